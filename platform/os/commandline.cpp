#include "platform/os/commandline.h"

#include <cstddef>
#include <utility>

namespace zyr::platform::os {

std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine)
{
    std::vector<std::wstring> arguments;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    const auto isBlank = [](wchar_t c) { return c == L' ' || c == L'\t'; };

    while (true) {
        while (i < n && isBlank(commandLine[i]))
            ++i;
        if (i >= n)
            break;

        std::wstring argument;
        bool quoted = false;
        while (i < n && (quoted || !isBlank(commandLine[i]))) {
            const wchar_t c = commandLine[i];
            if (c == L'\\') {
                std::size_t run = 0;
                while (i < n && commandLine[i] == L'\\') {
                    ++run;
                    ++i;
                }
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

} // namespace zyr::platform::os
