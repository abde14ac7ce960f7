/*
 * Tests verifySignedManifest, which reads a base64 signature line followed by a manifest body,
 * checks the signature with the public key blob taken from ZYR_TEST_UPDATE_SIGNING_KEY, and only
 * then parses the body into a Manifest, optionally refusing expired metadata. Signatures come from
 * helpers that sign with OpenSSL, so the verifier is checked against an outside implementation.
 * Failures arrive as std::runtime_error, and failureOf turns each one into its message so the
 * tests compare exact texts. The cases cover other padding parameters, tampered bodies and
 * signatures, forbidden bytes, the framing of the signature line, expiry and malformed key blobs.
 */
#include "testsupport.h"
#include "update/core/manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>

using namespace zyr::update;
using namespace zyr::update::test;

namespace {

// Returns the error message, or the marker (verified) when nothing is thrown; exceptions of other
// types are not caught and fail the test.
std::string failureOf(const std::string& text, bool checkExpiry = false)
{
    try {
        verifySignedManifest(text, checkExpiry);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(verified)";
}

std::uint64_t nowSeconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A signed text is the signature line, one newline, then the body exactly as it was signed.
std::string signedText(const std::string& body)
{
    return pssSignature(body) + "\n" + body;
}

class SignedManifest : public testing::Test {
protected:
    // The verifier reads its public key from this variable, so every test in the fixture runs
    // against the test key's public blob.
    ScopedEnv key { "ZYR_TEST_UPDATE_SIGNING_KEY", signingKey().publicBlobBase64 };
};

TEST_F(SignedManifest, OpensslSignatureVerifiesAndParses)
{
    BodyBuilder builder;
    // Notes travel base64-encoded in the body and come back decoded, with their UTF-8 bytes and
    // embedded newline intact.
    builder.notes = encodeBase64("R\xC3\xA4ttelse\nline 2");
    const std::string body = builder.build();
    const Manifest m = verifySignedManifest(signedText(body), true);
    EXPECT_EQ(m.product, "zyr-suite-windows-x64");
    EXPECT_EQ(m.sequence, 42u);
    EXPECT_EQ(m.expires, 4102444800u);
    EXPECT_EQ(m.version, "26.2.1");
    EXPECT_EQ(m.viewerVersion, "26.2");
    EXPECT_EQ(m.runtime, "14.40.33810.0");
    EXPECT_EQ(m.notes, "R\xC3\xA4ttelse\nline 2");
    ASSERT_EQ(m.files.size(), 6u);
    EXPECT_EQ(m.files[1].path, "ZYRLogViewer.exe");
    EXPECT_EQ(m.files[1].size, 2000u);
    EXPECT_EQ(m.files[1].sha256, std::string(64, '2'));
    EXPECT_EQ(m.files[5].path, "Prerequisites/vc_redist.x64.exe");

    // A viewer-only body carries a different product name and also verifies, here with expiry left
    // unchecked.
    const Manifest viewer = verifySignedManifest(signedText(BodyBuilder().viewerOnly().build()), false);
    EXPECT_EQ(viewer.product, "zyr-viewer-windows-x64");
}

struct SignatureCase {
    const char* name;
    std::function<std::string(const std::string& body)> text;
};

std::string flipped(std::string bytes, std::size_t index)
{
    // Flipping the lowest bit changes exactly one byte, which is enough to break a signature or a
    // digest.
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return bytes;
}

// Each row breaks the binding between signature and body: signatures made with other padding, salt
// or mask settings or with another key; a body changed after signing (a digit, a letter's case, a
// reordered file line, an added final newline); or a signature that is altered, shortened or given
// a leading zero byte. All must give the same message.
const SignatureCase kBadSignatures[] = {
    { "Salt20", [](const std::string& b) { return signWithOpenssl(b, signingKey(), { "rsa_padding_mode:pss", "rsa_pss_saltlen:20" }) + "\n" + b; } },
    { "Salt64", [](const std::string& b) { return signWithOpenssl(b, signingKey(), { "rsa_padding_mode:pss", "rsa_pss_saltlen:64" }) + "\n" + b; } },
    { "SaltMax", [](const std::string& b) { return signWithOpenssl(b, signingKey(), { "rsa_padding_mode:pss", "rsa_pss_saltlen:max" }) + "\n" + b; } },
    { "Pkcs1v15", [](const std::string& b) { return signWithOpenssl(b, signingKey(), { "rsa_padding_mode:pkcs1" }) + "\n" + b; } },
    { "Mgf1Sha1", [](const std::string& b) { return signWithOpenssl(b, signingKey(), { "rsa_padding_mode:pss", "rsa_pss_saltlen:32", "rsa_mgf1_md:sha1" }) + "\n" + b; } },
    { "OtherKey", [](const std::string& b) { return pssSignature(b, otherKey()) + "\n" + b; } },
    { "BodyByteFlipped", [](const std::string& b) { return pssSignature(b) + "\n" + flipped(b, b.find("sequence=42") + 10); } },
    { "PathCaseChanged", [](const std::string& b) { std::string t = b; t[t.find("Quarvel")] = 'q'; return pssSignature(b) + "\n" + t; } },
    { "LineMoved", [](const std::string& b) {
          std::string t = b;
          // Cuts the first file line, including its newline, and appends it at the end, so the
          // body keeps the same lines in a new order.
          const std::size_t first = t.find("file\t");
          const std::size_t end = t.find('\n', first);
          const std::string line = t.substr(first, end - first + 1);
          t.erase(first, line.size());
          t += line;
          return pssSignature(b) + "\n" + t; } },
    { "FinalNewlineAdded", [](const std::string& b) { return pssSignature(b) + "\n" + b + "\n"; } },
    { "SignatureByteFlipped", [](const std::string& b) {
          const std::string raw = decodeBase64Peer(pssSignature(b));
          return encodeBase64(flipped(raw, raw.size() / 2)) + "\n" + b; } },
    { "SignatureLastByteFlipped", [](const std::string& b) {
          const std::string raw = decodeBase64Peer(pssSignature(b));
          return encodeBase64(flipped(raw, raw.size() - 1)) + "\n" + b; } },
    { "SignatureTruncated", [](const std::string& b) {
          const std::string raw = decodeBase64Peer(pssSignature(b));
          return encodeBase64(raw.substr(1)) + "\n" + b; } },
    { "SignatureWithLeadingZero", [](const std::string& b) {
          // A leading zero byte leaves the signature's big-endian value unchanged but makes it one
          // byte longer, and it is still refused.
          return encodeBase64(std::string(1, '\0') + decodeBase64Peer(pssSignature(b))) + "\n" + b; } },
    { "EmptySignature", [](const std::string& b) { return "\n" + b; } },
};

void PrintTo(const SignatureCase& row, std::ostream* out)
{
    *out << row.name;
}

class BadSignature : public testing::TestWithParam<SignatureCase> {
protected:
    ScopedEnv key { "ZYR_TEST_UPDATE_SIGNING_KEY", signingKey().publicBlobBase64 };
};

TEST_P(BadSignature, IsRefused)
{
    const std::string body = BodyBuilder().build();
    // Shows that the body passes with a good signature, so a refusal can come only from the
    // signature.
    ASSERT_EQ(failureOf(signedText(body)), "(verified)"); // the same body with a good signature passes
    EXPECT_EQ(failureOf(GetParam().text(body)), "Release signature is invalid");
}

INSTANTIATE_TEST_SUITE_P(Verify, BadSignature, testing::ValuesIn(kBadSignatures),
                         [](const testing::TestParamInfo<SignatureCase>& row) { return std::string(row.param.name); });

TEST_F(SignedManifest, SignatureIsCheckedBeforeTheBody)
{
    BodyBuilder builder;
    builder.product = "unknown";
    const std::string body = builder.build();
    EXPECT_EQ(failureOf(signedText(body)), "Unknown update product");
    // An unknown product is reported only once the signature holds; when the first byte is
    // changed, the signature error wins.
    EXPECT_EQ(failureOf(pssSignature(body) + "\n" + flipped(body, 0)), "Release signature is invalid");
}

TEST_F(SignedManifest, ValidSignatureOverForbiddenBytes)
{
    const std::string body = BodyBuilder().build();
    std::string crlf;
    // Turns each LF into CRLF; signing the result shows that the encoding rule holds even for
    // validly signed text.
    for (const char c : body) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(failureOf(signedText(crlf)), "Invalid manifest encoding");
    std::string nul = body;
    nul.insert(nul.find("notes="), std::string(1, '\0'));
    EXPECT_EQ(failureOf(signedText(nul)), "Invalid manifest encoding");
    // A body ending in an extra newline is refused with the file-entry message, even though it is
    // signed.
    EXPECT_EQ(failureOf(signedText(body + "\n")), "Unexpected file entry");
}

TEST_F(SignedManifest, SignatureLineFramings)
{
    const std::string body = BodyBuilder().build();
    const std::string signature = pssSignature(body);
    // The test key yields a 512-character base64 signature, and the framing cases below are sized
    // around that.
    ASSERT_EQ(signature.size(), 512u);
    EXPECT_EQ(failureOf(""), "Missing release signature");
    // A signature with no newline and no body has no signature line at all.
    EXPECT_EQ(failureOf(signature), "Missing release signature");
    // 1024 characters pass the framing (and then fail as a signature); 1025 do not.
    EXPECT_EQ(failureOf(std::string(1024, 'A') + "\n" + body), "Release signature is invalid");
    EXPECT_EQ(failureOf(std::string(1025, 'A') + "\n" + body), "Missing release signature");
    // A blank before the newline becomes part of the base64 text, which is refused as base64.
    EXPECT_EQ(failureOf(signature + " \n" + body), "Invalid base64");
    // Split over two lines, the first 64 characters are read as the whole signature and the rest
    // as the start of the body, so the signature fails rather than the framing.
    EXPECT_EQ(failureOf(signature.substr(0, 64) + "\n" + signature.substr(64) + "\n" + body), "Release signature is invalid");
    std::string tooLong = signedText(body);
    // Pads the text to one byte past 4194304, and the size message is what comes back.
    tooLong.append(4194304 - tooLong.size() + 1, 'x');
    EXPECT_EQ(failureOf(tooLong), "Manifest exceeds size limit");
}

TEST_F(SignedManifest, ExpiryIsTestedOnlyWhenAsked)
{
    BodyBuilder builder;
    // Expiry at the current second already counts as expired, as does 0, while an hour ahead
    // passes.
    builder.expires = std::to_string(nowSeconds());
    const std::string current = signedText(builder.build());
    EXPECT_EQ(failureOf(current, true), "Release metadata has expired");
    EXPECT_EQ(failureOf(current, false), "(verified)");
    builder.expires = "0";
    EXPECT_EQ(failureOf(signedText(builder.build()), true), "Release metadata has expired");
    builder.expires = std::to_string(nowSeconds() + 3600);
    EXPECT_EQ(failureOf(signedText(builder.build()), true), "(verified)");
}

TEST(SigningKey, NotConfiguredOrMalformed)
{
    const std::string body = BodyBuilder().build();
    const std::string text = signedText(body);
    {
        // An empty variable reads as no key.
        ScopedEnv key("ZYR_TEST_UPDATE_SIGNING_KEY", "");
        EXPECT_EQ(failureOf(text), "Update signing key is not configured");
    }
    {
        ScopedEnv key("ZYR_TEST_UPDATE_SIGNING_KEY", "not base64!");
        EXPECT_EQ(failureOf(text), "Invalid base64");
    }
    // The public blob decodes to 411 bytes, and each variant below alters one part of it or its
    // length.
    const std::string blob = decodeBase64Peer(signingKey().publicBlobBase64);
    ASSERT_EQ(blob.size(), 411u);
    const auto withBlob = [&](const std::string& bytes) {
        ScopedEnv key("ZYR_TEST_UPDATE_SIGNING_KEY", encodeBase64(bytes));
        return failureOf(text);
    };
    EXPECT_EQ(withBlob(blob), "(verified)");
    std::string privateMagic = blob;
    privateMagic[3] = 0x32; // "RSA2", the private-key magic
    const std::string truncated = blob.substr(0, blob.size() - 1);
    std::string wrongBits = blob;
    wrongBits[4] = static_cast<char>(wrongBits[4] + 1);
    std::string primes = blob;
    primes[16] = 1;
    std::string evenModulus = blob;
    evenModulus.back() = static_cast<char>(evenModulus.back() & ~1);
    // Every damaged blob, including one with an extra zero byte and one cut to its first 24 bytes,
    // is treated as no key, with the same message as an empty variable.
    for (const std::string& bad : { privateMagic, truncated, blob + std::string(1, '\0'), wrongBits, primes, evenModulus,
                                    blob.substr(0, 24) })
        EXPECT_EQ(withBlob(bad), "Update signing key is not configured");
}

} // namespace
