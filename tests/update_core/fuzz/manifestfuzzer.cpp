// Input: one selector byte, then the data.
//   0: parseManifest on the data
//   1: verifySignedManifest on the data (signature line and body)
//   2: the data as a body, signed here with the harness key, then verifySignedManifest; a
//      correctly signed body must never be refused for its signature
//   3: decodeBase64 (an accepted text must be the one canonical encoding of its bytes) and
//      quoteArgument read back by splitCommandLine
#include "platform/os/commandline.h"
#include "update/core/manifest.h"
#include "update/core/updatecore.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef ZYR_TESTING_HOOKS
#error "the fuzzer needs a testing build (ZYR_TESTING_HOOKS) to set its own signing key"
#endif

namespace {

// The harness RSA key, made once in LLVMFuzzerInitialize and used by sign for every selector-2
// input; it lives for the whole run.
EVP_PKEY* g_key = nullptr;

std::string base64(const std::string& bytes)
{
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL; for 5
    // bytes that is 4*((5+2)/3)+1 = 9. The returned length excludes the NUL, so the resize drops
    // it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Reads one RSA key parameter as an unsigned big-endian byte string of minimal length; any failure
// aborts, since the harness cannot run without the key.
std::string bigEndian(const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(g_key, name, &bn) != 1)
        std::abort();
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

// Appends the 32-bit value least significant byte first.
void putLe32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Hashes the body with SHA-256 and signs the digest with RSA-PSS, SHA-256 and a 32-byte salt;
// selector 2 relies on the verifier accepting exactly this scheme.
std::string sign(const std::string& body)
{
    unsigned char digest[32];
    unsigned int digestLength = 0;
    EVP_Digest(body.data(), body.size(), digest, &digestLength, EVP_sha256(), nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_key, nullptr);
    // The buffer starts at the key's largest signature size and is trimmed to the length
    // EVP_PKEY_sign reports.
    std::string signature(static_cast<std::size_t>(EVP_PKEY_get_size(g_key)), '\0');
    std::size_t length = signature.size();
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) != 1
        || EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) != 1
        || EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, digest, digestLength) != 1)
        std::abort();
    EVP_PKEY_CTX_free(ctx);
    signature.resize(length);
    return signature;
}

// Returns the verifier's error text, or an empty string when the signed manifest is accepted.
std::string failureOf(const std::string& text)
{
    try {
        zyr::update::verifySignedManifest(text, false);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_key = EVP_RSA_gen(2048);
    if (g_key == nullptr)
        std::abort();
    // The public key is exported as six little-endian 32-bit header words (a fixed tag, the
    // 2048-bit length, the exponent and modulus byte counts, two zeros) followed by the big-endian
    // exponent and modulus, then handed on base64-encoded through ZYR_TEST_UPDATE_SIGNING_KEY.
    const std::string modulus = bigEndian(OSSL_PKEY_PARAM_RSA_N);
    const std::string exponent = bigEndian(OSSL_PKEY_PARAM_RSA_E);
    std::string blob;
    putLe32(blob, 0x31415352);
    putLe32(blob, 2048);
    putLe32(blob, static_cast<std::uint32_t>(exponent.size()));
    putLe32(blob, static_cast<std::uint32_t>(modulus.size()));
    putLe32(blob, 0);
    putLe32(blob, 0);
    blob += exponent + modulus;
    setenv("ZYR_TEST_UPDATE_SIGNING_KEY", base64(blob).c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte only picks the mode and is dropped from the data; an empty input has no
    // selector and has already returned.
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        try {
            const zyr::update::Manifest manifest = zyr::update::parseManifest(input);
            for (const zyr::update::File& file : manifest.files) {
                // Every manifest the parser returns must hold only safe relative paths and
                // 64-character digests; any breach aborts so the fuzzer reports it.
                if (!zyr::update::isSafeRelativePath(file.path) || file.sha256.size() != 64)
                    std::abort();
            }
        } catch (const std::runtime_error&) {
        }
        break;
    case 1:
        failureOf(input);
        break;
    case 2: {
        // Only refusals about the signature or key count as failures; the body is arbitrary, so
        // parse errors are expected and ignored.
        const std::string message = failureOf(base64(sign(input)) + "\n" + input);
        if (message == "Release signature is invalid" || message == "Missing release signature"
            || message == "Update signing key is not configured") {
            std::fprintf(stderr, "signed body refused: %s\n", message.c_str());
            std::abort();
        }
        break;
    }
    default: {
        try {
            const std::vector<std::uint8_t> bytes = zyr::update::decodeBase64(input);
            // An accepted text must equal the re-encoding of its bytes, so no two texts decode to
            // the same bytes.
            if (base64(std::string(bytes.begin(), bytes.end())) != input)
                std::abort();
        } catch (const std::runtime_error&) {
        }
        std::wstring wide;
        for (const char c : input)
            wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        try {
            const auto args = zyr::platform::os::splitCommandLine(zyr::update::quoteArgument(wide));
            if (args.size() != 1 || args[0] != wide)
                std::abort();
        } catch (const std::runtime_error&) {
        }
        break;
    }
    }
    return 0;
}
