/*
 * Splits a command line into arguments using backslash and quote rules. It also converts between
 * wide strings and UTF-8, throwing std::runtime_error on any invalid code point or byte sequence.
 */
#include "platform/os/commandline.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace zyr::platform::os {

std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine)
{
    std::vector<std::wstring> arguments;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    const auto isBlank = [](wchar_t c) { return c == L' ' || c == L'\t'; };

    // Only spaces and tabs count as blanks. An empty or all-blank line gives no arguments, while
    // "" gives one empty argument.
    while (true) {
        while (i < n && isBlank(commandLine[i]))
            ++i;
        if (i >= n)
            break;

        std::wstring argument;
        bool quoted = false;
        // Inside quotes, blanks belong to the argument, and an unclosed quote runs to the end of
        // the line.
        while (i < n && (quoted || !isBlank(commandLine[i]))) {
            const wchar_t c = commandLine[i];
            if (c == L'\\') {
                std::size_t run = 0;
                while (i < n && commandLine[i] == L'\\') {
                    ++run;
                    ++i;
                }
                // Backslashes are special only before a quote. An odd run, such as three, gives
                // one backslash and a literal quote. An even run, such as two, gives one
                // backslash. A run not followed by a quote is copied unchanged.
                if (i < n && commandLine[i] == L'"') {
                    argument.append(run / 2, L'\\');
                    if (run % 2 == 1) {
                        argument.push_back(L'"');
                        ++i;
                    }
                    // An even run leaves the mark to be handled as a quote below.
                } else {
                    argument.append(run, L'\\');
                }
                continue;
            }
            if (c == L'"') {
                // Inside quotes, two quotes in a row give one literal quote and keep quoting on,
                // so "a""b" gives a"b.
                if (quoted && i + 1 < n && commandLine[i + 1] == L'"') {
                    argument.push_back(L'"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument.push_back(c);
            ++i;
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::string toUtf8(std::wstring_view text)
{
    std::string out;
    for (wchar_t wc : text) {
        // Each wchar_t is taken as one code point, and surrogate values or values above 0x10FFFF
        // throw. Example: 0xE9 is below 0x800, so it becomes the two bytes 0xC3 0xA9.
        const auto c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw std::runtime_error("Invalid text encoding");
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring fromUtf8(std::string_view text)
{
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t c = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            c = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            c = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            c = lead & 0x07u;
        } else {
            throw std::runtime_error("Invalid text encoding");
        }
        // The whole sequence must fit in the text: a lead byte that needs two more bytes but sits
        // second-to-last throws instead of reading past the end.
        if (i + extra >= text.size() && extra != 0)
            throw std::runtime_error("Invalid text encoding");
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                throw std::runtime_error("Invalid text encoding");
            c = (c << 6) | (next & 0x3Fu);
        }
        // kMinimum rejects overlong forms. For example, 0xC0 0x80 decodes to 0, which is below the
        // 0x80 minimum for one extra byte, so it throws.
        static constexpr std::uint32_t kMinimum[] = { 0, 0x80, 0x800, 0x10000 };
        if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw std::runtime_error("Invalid text encoding");
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return out;
}

} // namespace zyr::platform::os
