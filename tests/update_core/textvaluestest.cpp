/*
 * Unit tests of the update core's text helpers: SHA-256 digests and hex output, strict decimal
 * parsing, version syntax and ordering, the relative-path filter and ASCII lowercasing. failureOf
 * runs a call and returns the message of the std::runtime_error it throws, or "(no failure)", so
 * expected errors are compared as text.
 */
#include "update/core/sha256hasher.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace zyr::update;

namespace {

template <typename F>
std::string failureOf(F&& call)
{
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no failure)";
}

TEST(Sha256, StandardDigests)
{
    EXPECT_EQ(sha256Bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This 56-byte message is long enough that its padding spills into a second block.
    EXPECT_EQ(sha256Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes run the hasher over many blocks.
    EXPECT_EQ(sha256Bytes(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, HasherInPiecesEqualsOneCall)
{
    const std::string data(300000, 'z');
    Sha256Hasher hasher;
    hasher.update(data.data(), 1);
    // A zero-length update between the pieces must change nothing.
    hasher.update(data.data() + 1, 0);
    hasher.update(data.data() + 1, data.size() - 1);
    EXPECT_EQ(toHex(hasher.finish()), sha256Bytes(data));
}

TEST(Hex, LowercaseHighNibbleFirst)
{
    std::array<std::uint8_t, 32> digest {};
    digest[0] = 0xAB;
    digest[1] = 0x0F;
    digest[31] = 0xF0;
    // Bytes 2 to 30 are zero and give 58 '0' characters; 0x0F keeps its leading zero as "0f".
    EXPECT_EQ(toHex(digest), "ab0f" + std::string(58, '0') + "f0");
}

TEST(Decimal, Parses)
{
    EXPECT_EQ(parseDecimal("0"), 0u);
    // Sixteen digits is the longest accepted input, leading zeros included; seventeen zeros fail
    // below, as do signs, spaces, exponents, hex prefixes and non-ASCII digits.
    EXPECT_EQ(parseDecimal("0000000000000000"), 0u);
    EXPECT_EQ(parseDecimal("9999999999999999"), 9999999999999999u);
    EXPECT_EQ(parseDecimal("0042"), 42u);
    for (const char* text : { "", "+1", "-1", " 1", "1 ", "00000000000000000", "1e3", "0x1", "\xD9\xA1" })
        EXPECT_EQ(failureOf([&] { parseDecimal(text); }), "Invalid integer") << text;
}

TEST(Version, Syntax)
{
    for (const char* good : { "1.0", "1.2.3.4", "65535.0", "0.0", "14.40.33810.00", "1.00000", "00000.65535" })
        EXPECT_TRUE(isValidVersion(good)) << good;
    // A valid version has two to four dot-separated parts, each made only of ASCII digits with a
    // value up to 65535; leading zeros are allowed, so "00000.65535" passes while "123456.1"
    // fails.
    for (const char* bad : { "", "1", "1.", ".1", "1..2", "1.2.3.4.5", "65536.0", "1.65536", "123456.1", "v1.0", "1.0 ",
                             "1,0", "-1.0", "1.0a", "99999.0" })
        EXPECT_FALSE(isValidVersion(bad)) << bad;
}

TEST(Version, Compare)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        { "1.10", "1.9", 1 },         { "1.9", "1.10", -1 },      { "2.0.0.1", "2.0", 1 },
        { "1.0", "1.0.0.0", 0 },      { "1.2", "1.2.0.0", 0 },    { "14.40.33810.00", "14.40.33810.0", 0 },
        { "014.1", "14.1", 0 },       { "0.0", "0.0.0.1", -1 },   { "65535.65535.65535.65535", "65535.65535.65535.65534", 1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(failureOf([] { compareVersions("1", "1.0"); }), "Invalid version");
    EXPECT_EQ(failureOf([] { compareVersions("1.0", "1.0.0.0.0"); }), "Invalid version");
}

TEST(SafeRelativePath, Accepts)
{
    // Device names are refused only as whole names, so "com10", "console.txt" and "lpt" pass; the
    // reserved top-level names are refused only at the top, so "x/zyrupdate.lock" passes.
    for (const char* path : { "Prerequisites/vc_redist.x64.exe", "a/b.c/d", "Quarvel.exe", "com10", "console.txt",
                              "dir/COM0x.log", "a-b_c/D.E.F", "lpt", "nul1.txt", "x/zyrupdate.lock", "data/uninstall.txt",
                              "auxiliary/readme" })
        EXPECT_TRUE(isSafeRelativePath(path)) << path;
    // 180 characters is the longest path accepted; 181 fails below.
    EXPECT_TRUE(isSafeRelativePath(std::string(180, 'a')));
}

TEST(SafeRelativePath, Refuses)
{
    // Refused are empty and absolute paths; empty, dot and dot-dot segments; leading or trailing
    // dots; backslashes, colons, spaces, control and non-ASCII bytes; and a leading tilde. Device
    // names with any extension in any case are refused too, as are the reserved top-level names in
    // any case.
    for (const char* path : { "", "/a", "a/", "a//b", "./a", "a/../b", "..", "a/.b", "a./b", "a/b.", "a\\b", "a b",
                              "C:/a", "a:b", "Aux.txt", "dir/COM3.log", "LPT9", "con", "x/prn.tar.gz", "NUL",
                              "ZYRUpdate.lock", "zyrupdate.MANIFEST", "uninstall.txt", "Unins000.exe", "unins",
                              "a\tb", "a\nb", "\xC3\xA4.txt", "a/b/.", "~a" })
        EXPECT_FALSE(isSafeRelativePath(path)) << path;
    EXPECT_FALSE(isSafeRelativePath(std::string(181, 'a')));
    // An embedded NUL is refused rather than ending the path early.
    EXPECT_FALSE(isSafeRelativePath(std::string("a\0b", 3)));
}

TEST(LowerAscii, OnlyLettersAtoZ)
{
    EXPECT_EQ(toLowerAscii("ABC xyz-09_Z"), "abc xyz-09_z");
    // Bytes just outside 'A' to 'Z', such as '@' and '[', and non-ASCII bytes stay unchanged.
    EXPECT_EQ(toLowerAscii("\xC3\x84\xC0@[`{"), "\xC3\x84\xC0@[`{");
}

} // namespace
