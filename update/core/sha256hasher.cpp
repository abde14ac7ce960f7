/*
 * Wraps the platform SHA-256 primitives so that every failing step throws: the constructor opens
 * the algorithm and creates the hash, update feeds bytes, and finish yields the 32-byte digest.
 */
#include "update/core/sha256hasher.h"

#include <stdexcept>

namespace zyr::update {

Sha256Hasher::Sha256Hasher()
{
    if (!algorithm_.open())
        throw std::runtime_error("SHA-256 provider unavailable");
    if (!hash_.create(algorithm_))
        throw std::runtime_error("Cannot create SHA-256 hash");
}

void Sha256Hasher::update(const void* data, std::size_t size)
{
    if (!hash_.update(data, size))
        throw std::runtime_error("Hash failed");
}

Sha256Hasher::Digest Sha256Hasher::finish()
{
    Digest digest {};
    if (!hash_.finish(digest))
        throw std::runtime_error("Hash failed");
    return digest;
}

} // namespace zyr::update
