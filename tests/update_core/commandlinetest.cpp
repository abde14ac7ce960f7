/*
 * Checks quoteArgument and splitCommandLine against tables of expected Windows command-line
 * quoting and parsing, then checks that the two agree. A fixed list plus random arguments, each
 * quoted and joined with blanks, must split back into the same list. quoteArgument must also throw
 * "Invalid command argument" for a line feed or NUL.
 */
#include "platform/os/commandline.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using zyr::platform::os::splitCommandLine;
using zyr::update::quoteArgument;

namespace {

// Makes a wide string printable in a gtest message: code units below 128 are kept and any other
// becomes '?', so L"\x00e4" prints as "?".
std::string narrow(const std::wstring& text)
{
    std::string out;
    for (const wchar_t c : text)
        out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

TEST(QuoteArgument, Table)
{
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    const Case cases[] = {
        { L"", LR"("")" },
        { L"plain", LR"("plain")" },
        { L"with blank", LR"("with blank")" },
        { LR"(C:\Program Files\ZYR\)", LR"("C:\Program Files\ZYR\\")" },
        { LR"(a"b)", LR"("a\"b")" },
        { LR"(a\"b)", LR"("a\\\"b")" },
        { LR"(a\\"b)", LR"("a\\\\\"b")" },
        { LR"(a\b\\c)", LR"("a\b\\c")" },
        { LR"(\\server\share\)", LR"("\\server\share\\")" },
        { L"\"", LR"("\"")" },
        { L"tab\there", L"\"tab\there\"" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(quoteArgument(c.in), c.out) << narrow(c.in);
}

TEST(QuoteArgument, RefusesLineFeedAndNul)
{
    // The middle case is built with an explicit length of 3 so the embedded NUL stays in the
    // string; a plain literal would end at it.
    for (const std::wstring& bad : { std::wstring(L"a\nb"), std::wstring(L"a\0b", 3), std::wstring(L"\n") }) {
        try {
            quoteArgument(bad);
            ADD_FAILURE() << "accepted " << narrow(bad);
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid command argument");
        }
    }
    // A carriage return is not refused and stays inside the quotes unchanged.
    EXPECT_EQ(quoteArgument(L"a\rb"), L"\"a\rb\"");
}

TEST(SplitCommandLine, WindowsRules)
{
    struct Case {
        std::wstring line;
        std::vector<std::wstring> args;
    };
    const Case cases[] = {
        { L"", {} },
        { L"   \t ", {} },
        { L"a b\tc", { L"a", L"b", L"c" } },
        { LR"("a b" c)", { L"a b", L"c" } },
        { LR"("" "")", { L"", L"" } },
        { LR"(a\\b c\d)", { LR"(a\\b)", LR"(c\d)" } },
        { LR"(a\\\"b)", { LR"(a\"b)" } },
        { LR"(a\\\\"b c")", { LR"(a\\b c)" } },
        { LR"("a""b" c)", { LR"(a"b)", L"c" } },
        { LR"(ab"c d"ef)", { L"abc def" } },
        { LR"("open)", { L"open" } },
        { LR"(x\)", { LR"(x\)" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitCommandLine(c.line), c.args) << narrow(c.line);
}

TEST(SplitCommandLine, ReadsBackQuotedArguments)
{
    std::vector<std::wstring> args = {
        L"", L" ", LR"(C:\Program Files\ZYR\ZYRUpdater.exe)", LR"(dir\)", LR"(dir\\)", LR"(a"b)", LR"(a\"b)", LR"(\")",
        LR"(""")", L"--zyr-update-result", L"0123456789abcdef0123456789abcdef", L"tab\tand \x00e4\x4e2d",
        LR"(\\server\share\)", L"end\\\\\\",
    };
    std::mt19937 random(3);
    // Blank, tab, backslash and quote are the characters that change how a line splits, so random
    // runs of them, 0 to 7 long (random() % 8), exercise the backslash-before-quote rules.
    const std::wstring alphabet = L"ab \t\\\"";
    for (int i = 0; i < 300; ++i) {
        std::wstring arg(static_cast<std::size_t>(random() % 8), L' ');
        for (wchar_t& c : arg)
            c = alphabet[random() % alphabet.size()];
        args.push_back(arg);
    }
    std::wstring line;
    for (const std::wstring& arg : args)
        line += quoteArgument(arg) + L" ";
    EXPECT_EQ(splitCommandLine(line), args);
}

} // namespace
