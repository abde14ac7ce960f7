/*
 * Checks update-core and platform routines against outside tools given the same input. The SHA-256
 * file and byte hashers are compared with the sha256sum command, and the command-line splitter is
 * compared with Python's subprocess.list2cmdline. Each peer tool runs through runCommand, so these
 * tests need sha256sum and /usr/bin/python3 on the host.
 */
#include "platform/os/commandline.h"
#include "testsupport.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <random>

using namespace zyr::update::test;
namespace fs = std::filesystem;

namespace {

// Runs sha256sum on the shell-quoted path and keeps the first 64 characters of its output, which
// is the hex digest before the file name; a nonzero exit is recorded as a test failure, but the
// prefix is still returned.
std::string sha256sum(const fs::path& path)
{
    const CommandResult result = runCommand("sha256sum " + shellQuote(path.string()));
    EXPECT_EQ(result.exitCode, 0);
    return result.output.substr(0, 64);
}

TEST(Sha256FilePeer, AgreesWithSha256sumAcrossChunkBoundaries)
{
    TempDir dir;
    // A fixed seed makes the random contents, and so any failure, repeatable.
    std::mt19937 random(11);
    constexpr std::size_t chunk = zyr::update::kHashChunkSize;
    // The sizes straddle the hasher's chunk size: empty, one byte, 55 and 64 (edges of SHA-256's
    // own 64-byte block padding), one below, at and one above a chunk, and several chunks with a
    // 17-byte tail.
    for (const std::size_t size : { std::size_t { 0 }, std::size_t { 1 }, std::size_t { 55 }, std::size_t { 64 },
                                    chunk - 1, chunk, chunk + 1, 2 * chunk, 3 * chunk + 17 }) {
        std::string content(size, '\0');
        for (char& c : content)
            c = static_cast<char>(random());
        const fs::path file = dir / ('f' + std::to_string(size));
        writeFile(file, content);
        EXPECT_EQ(zyr::update::sha256File(file), sha256sum(file)) << size;
        EXPECT_EQ(zyr::update::sha256Bytes(content), sha256sum(file)) << size;
    }
    // The comparison can fail: one changed byte changes the peer's digest.
    writeFile(dir / "a", std::string(chunk + 1, 'a'));
    writeFile(dir / "b", std::string(chunk, 'a') + "b");
    EXPECT_NE(zyr::update::sha256File(dir / "a"), sha256sum(dir / "b"));
}

// Python's subprocess.list2cmdline writes command lines for the Microsoft C runtime's rules;
// the splitter must read its lines back into the same arguments.
TEST(SplitCommandLinePeer, ReadsPythonList2cmdline)
{
    TempDir dir;
    const std::vector<std::string> args = {
        "plain", "with blank", "", "a\"b", "a\\\"b", "dir\\", "dir\\\\ x", "\\\\server\\share\\", "tab\there", "\"\"",
        "end\\\\", "C:\\Program Files\\ZYR\\ZYRUpdater.exe",
    };
    std::string script = "import subprocess, sys\nargs = [";
    for (const std::string& arg : args) {
        // Each argument is written as a list of byte values, so no quoting or escape in the Python
        // source can alter it, and decode() turns the bytes back into text.
        script += "bytes([";
        for (const char c : arg)
            script += std::to_string(static_cast<unsigned char>(c)) + ",";
        script += "]).decode(),";
    }
    script += "]\nsys.stdout.write(subprocess.list2cmdline(args))\n";
    writeFile(dir / "quote.py", script);
    const CommandResult result = runCommand("/usr/bin/python3 " + shellQuote((dir / "quote.py").string()));
    ASSERT_EQ(result.exitCode, 0);

    // Widening each char is exact here because every argument is ASCII, so the splitter sees the
    // same characters Python printed.
    const std::wstring line(result.output.begin(), result.output.end());
    std::vector<std::wstring> expected;
    for (const std::string& arg : args)
        expected.emplace_back(arg.begin(), arg.end());
    EXPECT_EQ(zyr::platform::os::splitCommandLine(line), expected);
}

} // namespace
