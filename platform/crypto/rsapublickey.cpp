/*
 * Loads an RSA public key from a CNG public key blob into libcrypto and checks RSA-PSS signatures
 * with it. importCngPublicBlob validates the header and both numbers, then builds an EVP_PKEY from
 * n and e through OSSL_PARAM, and clears the error queue on failure. verifyPssSha256 needs a
 * successfully imported key. An import also requires an RsaAlgorithm that has been opened.
 */
#include "platform/crypto/rsapublickey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace zyr::platform::crypto {

namespace {

constexpr std::uint32_t kMinBits = 1024;
constexpr std::uint32_t kMaxBits = 16384;

// Reads little-endian, so bytes 01 02 03 04 at offset give 0x04030201. The caller must ensure
// offset + 4 <= size; importBlob reads offsets up to 20 only after checking that kHeaderSize bytes
// are present.
std::uint32_t readLe32(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8
        | static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

} // namespace

RsaAlgorithm::~RsaAlgorithm()
{
    EVP_KEYMGMT_free(keymgmt_);
}

bool RsaAlgorithm::open()
{
    EVP_KEYMGMT_free(keymgmt_);
    keymgmt_ = EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr);
    return keymgmt_ != nullptr;
}

RsaPublicKey::~RsaPublicKey()
{
    EVP_PKEY_free(key_);
}

bool RsaPublicKey::importCngPublicBlob(const RsaAlgorithm& algorithm, std::span<const std::uint8_t> blob)
{
    const bool ok = importBlob(algorithm, blob);
    // A refused key leaves nothing in the thread's error queue for later callers to trip over.
    if (!ok)
        ERR_clear_error();
    return ok;
}

bool RsaPublicKey::importBlob(const RsaAlgorithm& algorithm, std::span<const std::uint8_t> blob)
{
    // The old key is dropped first, so any failed import leaves the object invalid instead of
    // holding the previous key.
    EVP_PKEY_free(key_);
    key_ = nullptr;
    modulusSize_ = 0;
    if (!algorithm.isOpen() || blob.size() < kHeaderSize)
        return false;

    const std::uint32_t magic = readLe32(blob, 0);
    const std::uint32_t bitLength = readLe32(blob, 4);
    const std::uint32_t exponentSize = readLe32(blob, 8);
    const std::uint32_t modulusSize = readLe32(blob, 12);
    const std::uint32_t prime1Size = readLe32(blob, 16);
    const std::uint32_t prime2Size = readLe32(blob, 20);
    if (magic != kPublicMagic || prime1Size != 0 || prime2Size != 0)
        return false;
    // modulusSize must equal the bit length rounded up to whole bytes: 2048 bits gives 256 and
    // 2049 gives 257. The 16384-bit cap keeps both sizes at or below 2048, so the int casts for
    // BN_bin2bn hold.
    if (bitLength < kMinBits || bitLength > kMaxBits || modulusSize != (bitLength + 7) / 8)
        return false;
    if (exponentSize == 0 || exponentSize > modulusSize)
        return false;
    // Widening to size_t keeps the sum from wrapping. For 2048 bits with a 3-byte exponent, the
    // blob must be exactly 24 + 3 + 256 = 283 bytes, with no trailing bytes.
    if (blob.size() != kHeaderSize + std::size_t { exponentSize } + modulusSize)
        return false;

    const std::uint8_t* exponentBytes = blob.data() + kHeaderSize;
    const std::uint8_t* modulusBytes = exponentBytes + exponentSize;
    std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(exponentBytes, static_cast<int>(exponentSize), nullptr));
    std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(modulusBytes, static_cast<int>(modulusSize), nullptr));
    if (!e || !n)
        return false;
    // The modulus must really have the stated length, and both numbers must be odd and > 1.
    if (static_cast<std::uint32_t>(BN_num_bits(n.get())) != bitLength || !BN_is_odd(n.get())
        || !BN_is_odd(e.get()) || BN_is_one(e.get()))
        return false;

    // libcrypto takes n and e as OSSL_PARAM values. Each intermediate object is freed by its
    // unique_ptr on every return path.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1
        || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return false;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params)
        return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return false;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || key == nullptr)
        return false;
    // key_ and modulusSize_ are set together only here, so a valid key always comes with its
    // matching modulus size.
    key_ = key;
    modulusSize_ = modulusSize;
    return true;
}

bool RsaPublicKey::verifyPssSha256(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature,
                                   int saltLength) const
{
    // digest is the 32-byte SHA-256 hash, not the message itself. A signature of any length other
    // than the modulus size is refused before libcrypto sees it.
    if (key_ == nullptr || digest.size() != 32 || signature.size() != modulusSize_ || saltLength < 0)
        return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1)
        return false;
    // The salt length is fixed: "auto" or "max" would accept signatures made with any salt.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1
        || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1
        || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1
        || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLength) != 1)
        return false;
    const bool ok =
        EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    // Clearing the queue after a failed check keeps it empty for later callers, as the import
    // does.
    if (!ok)
        ERR_clear_error();
    return ok;
}

} // namespace zyr::platform::crypto
