#include "testsupport.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using zyr::update::decodeBase64;

namespace {

std::string decoded(const std::string& text)
{
    const auto bytes = decodeBase64(text);
    return std::string(bytes.begin(), bytes.end());
}

std::string failureOf(const std::string& text)
{
    try {
        decodeBase64(text);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(decoded)";
}

TEST(Base64, DecodesStrictText)
{
    EXPECT_TRUE(decodeBase64("").empty());
    EXPECT_EQ(decoded("Zg=="), "f");
    EXPECT_EQ(decoded("Zm8="), "fo");
    EXPECT_EQ(decoded("Zm9v"), "foo");
    EXPECT_EQ(decoded("+/+/"), "\xFB\xFF\xBF");
    EXPECT_EQ(decoded("AAAA"), std::string(3, '\0'));
}

TEST(Base64, RefusesLooseText)
{
    const char* const refused[] = {
        "Zg",        // length not a multiple of 4
        "Zg=",       // ditto
        "Zm9vY",     // ditto
        "Z===",      // three pad characters
        "====",
        "Zg==Zg==",  // padding in the middle
        "Z=g=",
        "Zh==",      // pad bits not zero
        "Zm9=",      // ditto
        "Zm 9v",     // white space
        "Zm9v\n",
        " Zm9v",
        "Zm9v\r\nZm9v",
        "-_8=",      // URL alphabet
        "Zm9\x80",   // non-ASCII
        "Zm9\0"      // NUL inside the text
    };
    for (const char* text : refused)
        EXPECT_EQ(failureOf(text), "Invalid base64") << text;
    EXPECT_EQ(failureOf(std::string("Zm9\0", 4)), "Invalid base64");
}

TEST(Base64, SizeLimitIsOnTheText)
{
    EXPECT_EQ(decodeBase64(std::string(4194304, 'A')).size(), 3145728u);
    EXPECT_EQ(failureOf(std::string(4194308, 'A')), "Base64 exceeds size limit");
    // The limit is checked before the text: an over-long invalid text reports the size.
    EXPECT_EQ(failureOf(std::string(4194305, '*')), "Base64 exceeds size limit");
}

TEST(Base64, AgreesWithLibcryptoEncoder)
{
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 70; ++length) {
        std::string bytes(length, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string text = zyr::update::test::encodeBase64(bytes);
        EXPECT_EQ(decoded(text), bytes) << text;
        if (!text.empty()) {
            // Every single-character change outside the alphabet is refused.
            std::string broken = text;
            broken[length % text.size()] = '.';
            EXPECT_EQ(failureOf(broken), "Invalid base64") << broken;
        }
    }
}

} // namespace
