#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_keymgmt_st EVP_KEYMGMT;
typedef struct evp_pkey_st EVP_PKEY;

namespace zyr::platform::crypto {

// libcrypto's RSA key management, fetched once per use.
class RsaAlgorithm {
public:
    RsaAlgorithm() = default;
    ~RsaAlgorithm();
    RsaAlgorithm(const RsaAlgorithm&) = delete;
    RsaAlgorithm& operator=(const RsaAlgorithm&) = delete;

    bool open();
    bool isOpen() const { return keymgmt_ != nullptr; }

private:
    EVP_KEYMGMT* keymgmt_ = nullptr;
};

// An RSA public key read from a CNG public key blob: a 24-byte little-endian header (magic
// 0x31415352, bit length, exponent size, modulus size, two prime sizes of 0), then the
// exponent and the modulus, both big-endian.
class RsaPublicKey {
public:
    static constexpr std::uint32_t kPublicMagic = 0x31415352;
    static constexpr std::size_t kHeaderSize = 24;

    RsaPublicKey() = default;
    ~RsaPublicKey();
    RsaPublicKey(const RsaPublicKey&) = delete;
    RsaPublicKey& operator=(const RsaPublicKey&) = delete;

    // False when the blob is malformed or libcrypto refuses the key.
    bool importCngPublicBlob(const RsaAlgorithm& algorithm, std::span<const std::uint8_t> blob);
    bool isValid() const { return key_ != nullptr; }

    // RSA-PSS with SHA-256 for the message digest and MGF1, and a salt of exactly saltLength
    // bytes. The signature must be as long as the modulus.
    bool verifyPssSha256(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature,
                         int saltLength) const;

private:
    bool importBlob(const RsaAlgorithm& algorithm, std::span<const std::uint8_t> blob);

    EVP_PKEY* key_ = nullptr;
    std::size_t modulusSize_ = 0;
};

} // namespace zyr::platform::crypto
