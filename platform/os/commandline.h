#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zyr::platform::os {

// Splits a command line into arguments by the Windows rules that quoteArgument's output is
// written for: blanks and tabs separate arguments outside quotes; 2n backslashes before a
// quotation mark give n backslashes and the mark opens or closes a quoted part; 2n+1
// backslashes before it give n backslashes and a literal mark; other backslashes are
// literal; inside a quoted part two quotation marks give one literal mark. Unlike Windows,
// the first argument follows the same rules as the others.
std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine);

// UTF-8 conversions at the border between wide command lines and the file system; invalid
// input throws std::runtime_error("Invalid text encoding").
std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);

} // namespace zyr::platform::os
