#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zyr::platform::crypto {

// The SHA-256 implementation of libcrypto, fetched once per use.
class Sha256Algorithm {
public:
    Sha256Algorithm() = default;
    ~Sha256Algorithm();
    Sha256Algorithm(Sha256Algorithm&& other) noexcept;
    Sha256Algorithm& operator=(Sha256Algorithm&& other) noexcept;
    Sha256Algorithm(const Sha256Algorithm&) = delete;
    Sha256Algorithm& operator=(const Sha256Algorithm&) = delete;

    // False when libcrypto offers no SHA-256.
    bool open();
    bool isOpen() const { return md_ != nullptr; }
    const EVP_MD* handle() const { return md_; }

private:
    EVP_MD* md_ = nullptr;
};

// One running SHA-256 computation.
class Sha256Hash {
public:
    static constexpr std::size_t kDigestSize = 32;
    using Digest = std::array<std::uint8_t, kDigestSize>;

    Sha256Hash() = default;
    ~Sha256Hash();
    Sha256Hash(Sha256Hash&& other) noexcept;
    Sha256Hash& operator=(Sha256Hash&& other) noexcept;
    Sha256Hash(const Sha256Hash&) = delete;
    Sha256Hash& operator=(const Sha256Hash&) = delete;

    bool create(const Sha256Algorithm& algorithm);
    bool update(const void* data, std::size_t size);
    // Ends the computation; the object must be created again before reuse.
    bool finish(Digest& digest);

private:
    EVP_MD_CTX* ctx_ = nullptr;
};

} // namespace zyr::platform::crypto
