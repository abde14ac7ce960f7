#include "platform/lock/filelock.h"
#include "updater/updaterdispatch.h"
#include "updater/updaterfiles.h"

#include <csignal>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Exit codes of started programs are only readable when children are not reaped behind
    // the updater's back, as an ignored SIGCHLD inherited from the starter would have them.
    ::signal(SIGCHLD, SIG_DFL);
    std::vector<std::wstring> arguments;
    std::filesystem::path executable;
    try {
        for (int i = 0; i < argc; ++i)
            arguments.push_back(zyr::updater::fromUtf8(argv[i]));
        executable = zyr::updater::updaterPath();
    } catch (const std::exception& error) {
        // Arguments that are not text: the command line cannot be read, so no mode runs.
        if (arguments.size() < static_cast<std::size_t>(argc))
            return 1;
        zyr::updater::showErrorMessage(error.what());
        return 1;
    }
    if (arguments.empty())
        return 1;
    return zyr::updater::runUpdater(arguments, executable);
}
