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

} // namespace zyr::platform::os
