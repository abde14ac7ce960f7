#pragma once

#include "platform/crypto/sha256.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zyr::update {

// One SHA-256 computation. Throws "SHA-256 provider unavailable" or "Cannot create SHA-256
// hash" when it cannot be set up and "Hash failed" when a step fails.
class Sha256Hasher {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(const void* data, std::size_t size);
    // Ends the computation; call once.
    Digest finish();

private:
    platform::crypto::Sha256Algorithm algorithm_;
    platform::crypto::Sha256Hash hash_;
};

} // namespace zyr::update
