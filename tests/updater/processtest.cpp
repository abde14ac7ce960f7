/*
 * Runs real /bin/sh children through the platform process wrapper and checks three things. Exit
 * statuses must be reported faithfully, including when SIGCHLD is ignored so that the kernel reaps
 * the child before its status can be read. A process started from an already opened descriptor
 * must run the file that was opened, not whatever the path names by then. The argument vector of a
 * live process must read back intact, while an ended one yields an empty list.
 */
#include "tests/updater/installfixture.h"

#include "platform/os/fileio.h"
#include "platform/os/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace zyr::updater::test {
namespace {

using platform::os::Process;
using zyr::update::test::readFile;
using zyr::update::test::writeFile;

// Ignores SIGCHLD for the lifetime of the object, as a starter may hand it down.
struct IgnoredSigchld {
    // Saves the handler in effect so the destructor can put it back. With SIG_IGN installed,
    // exited children are reaped by the kernel, so no status is left for a later wait to collect.
    IgnoredSigchld() { previous = std::signal(SIGCHLD, SIG_IGN); }
    ~IgnoredSigchld() { std::signal(SIGCHLD, previous); }
    void (*previous)(int);
};

TEST(Process, AnExitCodeThatCannotBeReadIsNeverSuccess)
{
    struct Case {
        const char* name;
        const wchar_t* arguments;
        bool ignoreSigchld;
        int exitCode;
    };
    // A shell that kills itself with signal 9 is expected as 128 + SIGKILL, that is 137. A status
    // that was reaped unseen must come out as -1, never as the 0 or 1 the shell exited with.
    const Case cases[] = {
        { "exit 0", L"-c \"exit 0\"", false, 0 },
        { "exit 3", L"-c \"exit 3\"", false, 3 },
        { "killed", L"-c \"kill -9 $$\"", false, 128 + SIGKILL },
        { "exit 0, reaped unseen", L"-c \"exit 0\"", true, -1 },
        { "exit 1, reaped unseen", L"-c \"exit 1\"", true, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty unless the case asks for it, so SIGCHLD is ignored only while that case's
        // process is started and waited for. It is restored when the optional goes out of scope at
        // the end of the iteration.
        std::optional<IgnoredSigchld> ignored;
        if (c.ignoreSigchld)
            ignored.emplace();
        Process process = platform::os::startProcess("/bin/sh", c.arguments, "/", false);
        ASSERT_TRUE(process.wait(10000));
        EXPECT_EQ(process.exitCode(), c.exitCode);
    }
}

TEST(Process, RunsTheFileItWasGivenOpenWhateverThePathNamesLater)
{
    InstallFixture fx;
    const std::filesystem::path program = fx.root() / "program";
    const std::filesystem::path out = fx.root() / "out";
    std::filesystem::copy_file("/bin/sh", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    // Opened before the path is replaced: the descriptor keeps the copied shell's inode alive
    // after its name is removed and reused.
    const platform::os::FileDescriptor opened = platform::os::openRegularFileForReading(program);
    ASSERT_TRUE(opened.isValid());
    // Another program put in its place after the check.
    std::filesystem::remove(program);
    writeFile(program, "#!/bin/sh\necho swapped > '" + out.string() + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    // Started from the descriptor, the shell copy runs the -c command and writes "checked". Had
    // the path been executed instead, the replacement script would have written "swapped".
    Process process = platform::os::startProcess(opened, program, L"-c \"echo checked > '" + std::wstring(out.wstring()) + L"'\"",
                                                 "/", false);
    ASSERT_TRUE(process.wait(10000));
    EXPECT_EQ(process.exitCode(), 0);
    EXPECT_EQ(readFile(out), "checked\n");
}

TEST(Process, ArgumentsBelongToTheProcessWhileItRuns)
{
    // The shell stays the process (no exec of its last command) and keeps the extra arguments.
    Process running = platform::os::startProcess("/bin/sh", L"-c \"sleep 30; exit 0\" zyr \"a b\"", "/", false);
    // Read while `sleep 30` keeps the shell alive, so the vector belongs to the running process
    // and includes the extra arguments after the -c script.
    const auto arguments = platform::os::processArguments(running);
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(*arguments, (std::vector<std::string> { "/bin/sh", "-c", "sleep 30; exit 0", "zyr", "a b" }));
    ::kill(running.pid(), SIGKILL);
    ASSERT_TRUE(running.wait(10000));
    // Reopened by pid after it has been waited for. The test expects a present but empty result
    // rather than an absent one.
    Process ended = platform::os::openProcess(static_cast<unsigned long>(running.pid()));
    const auto none = platform::os::processArguments(ended);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

} // namespace
} // namespace zyr::updater::test
