/*
 * Wraps libcrypto's SHA-256 in two owning types: Sha256Algorithm holds the fetched EVP_MD, and
 * Sha256Hash holds a digest context made from it. Calls go in the order open, create, any number
 * of update, then finish. Moves hand the pointer over and leave the source empty.
 */
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <utility>

namespace zyr::platform::crypto {

Sha256Algorithm::~Sha256Algorithm()
{
    EVP_MD_free(md_);
}

Sha256Algorithm::Sha256Algorithm(Sha256Algorithm&& other) noexcept
    : md_(std::exchange(other.md_, nullptr))
{
}

Sha256Algorithm& Sha256Algorithm::operator=(Sha256Algorithm&& other) noexcept
{
    if (this != &other) {
        EVP_MD_free(md_);
        md_ = std::exchange(other.md_, nullptr);
    }
    return *this;
}

bool Sha256Algorithm::open()
{
    EVP_MD_free(md_);
    md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md_ != nullptr;
}

Sha256Hash::~Sha256Hash()
{
    EVP_MD_CTX_free(ctx_);
}

Sha256Hash::Sha256Hash(Sha256Hash&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr))
{
}

Sha256Hash& Sha256Hash::operator=(Sha256Hash&& other) noexcept
{
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

bool Sha256Hash::create(const Sha256Algorithm& algorithm)
{
    // Freeing any earlier context first lets create restart a computation. If it fails, ctx_ stays
    // null, so update and finish refuse.
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    if (!algorithm.isOpen())
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return false;
    if (EVP_DigestInit_ex2(ctx, algorithm.handle(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    ctx_ = ctx;
    return true;
}

bool Sha256Hash::update(const void* data, std::size_t size)
{
    if (ctx_ == nullptr)
        return false;
    // An empty update succeeds without calling libcrypto, so a null data pointer with size 0 is
    // accepted.
    if (size == 0)
        return true;
    return EVP_DigestUpdate(ctx_, data, size) == 1;
}

bool Sha256Hash::finish(Digest& digest)
{
    if (ctx_ == nullptr)
        return false;
    unsigned int length = 0;
    const bool ok = EVP_DigestFinal_ex(ctx_, digest.data(), &length) == 1 && length == kDigestSize;
    // The context is freed whether or not the final step succeeded, so every finish needs a new
    // create before reuse.
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    return ok;
}

} // namespace zyr::platform::crypto
