/*
 * Checks the update core's file helpers on POSIX in TempDir trees, comparing the runtime_error
 * text each failure throws. Reading is bounded by an inclusive size limit, and only regular files
 * are read, without blocking on a FIFO. A symbolic link anywhere on a checked path is refused as a
 * reparse point. State files are written to a "<name>.new" sibling and then moved over the target,
 * so each failure case also checks which of the two files survives. The last test repeats the
 * no-follow rules with openat2 turned off.
 */
#include "platform/os/fileio.h"
#include "testsupport.h"
#include "update/core/manifest.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>

using namespace zyr::update;
using zyr::update::test::readFile;
using zyr::update::test::TempDir;
using zyr::update::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Returns the what() text of a runtime_error thrown by the call, or "(no failure)" if it returns;
// other exception types pass through.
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

TEST(ReadFileLimited, LimitIsInclusive)
{
    TempDir dir;
    writeFile(dir / "f", std::string(100, 'x'));
    // A limit equal to the file size is accepted: 100 bytes read with a limit of 100, while 99
    // fails.
    EXPECT_EQ(readFileLimited(dir / "f", 100), std::string(100, 'x'));
    EXPECT_EQ(failureOf([&] { readFileLimited(dir / "f", 99); }), "File exceeds size limit");
    writeFile(dir / "empty", "");
    EXPECT_EQ(readFileLimited(dir / "empty", 0), "");
}

TEST(ReadFileLimited, RefusesWhatIsNotARegularFile)
{
    TempDir dir;
    fs::create_directory(dir / "sub");
    EXPECT_EQ(failureOf([&] { readFileLimited(dir / "missing", 10); }), "Cannot read file");
    EXPECT_EQ(failureOf([&] { readFileLimited(dir / "sub", 10); }), "Cannot read file");
    // /dev/null can be opened but is a character device, so it is refused like a directory or a
    // missing path.
    EXPECT_EQ(failureOf([&] { readFileLimited("/dev/null", 10); }), "Cannot read file");
}

// A FIFO without a writer would block a plain open for reading forever.
TEST(ReadFileLimited, RefusesFifoWithoutBlocking)
{
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& call : { std::function<void()>([&] { readFileLimited(fifo, 10); }),
                              std::function<void()>([&] { sha256File(fifo); }) }) {
        // The call runs on its own thread so a blocked open shows up as a timeout instead of
        // hanging the test.
        auto result = std::async(std::launch::async, [&] { return failureOf(call); });
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Unblock the reader so the test can end, then fail.
            const int fd = open(fifo.c_str(), O_WRONLY);
            close(fd);
            FAIL() << "blocked on a FIFO";
        }
        const std::string message = result.get();
        EXPECT_TRUE(message == "Cannot read file" || message == "Cannot hash file") << message;
    }
}

TEST(CheckUpdatePath, RefusesSymbolicLinksOnTheWay)
{
    TempDir dir;
    fs::create_directory(dir / "real");
    writeFile(dir / "real" / "file", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "real" / "file", dir / "filelink");

    EXPECT_NO_THROW(checkUpdatePath(dir / "real" / "file"));
    // Components that do not exist yet are accepted, as long as the existing prefix holds no link;
    // a path continuing below a regular file is accepted too.
    EXPECT_NO_THROW(checkUpdatePath(dir / "real" / "not" / "yet" / "there"));
    EXPECT_NO_THROW(checkUpdatePath(dir / "real" / "file" / "below-a-file"));
    EXPECT_EQ(failureOf([&] { checkUpdatePath(dir / "filelink"); }), "Reparse points are not allowed");
    EXPECT_EQ(failureOf([&] { checkUpdatePath(dir / "link" / "file"); }), "Reparse points are not allowed");
    // The parent is a link: refused even though the file does not exist yet.
    EXPECT_EQ(failureOf([&] { checkUpdatePath(dir / "link" / "new-file"); }), "Reparse points are not allowed");
    EXPECT_EQ(failureOf([&] { checkUpdatePath(dir / "link"); }), "Reparse points are not allowed");
    // ".." is resolved lexically, as on Windows: link/.. names dir itself.
    EXPECT_NO_THROW(checkUpdatePath(dir / "link" / ".." / "real"));
}

TEST(CheckUpdatePath, RelativePathsAreMadeAbsolute)
{
    TempDir dir;
    fs::create_directory_symlink(dir.path(), dir / "self");
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    // The lambdas capture nothing because the relative paths resolve against the current directory
    // set just above, and it is restored before any expectation runs.
    const std::string viaLink = failureOf([] { checkUpdatePath("self/journal"); });
    const std::string direct = failureOf([] { checkUpdatePath("state/journal"); });
    fs::current_path(old);
    EXPECT_EQ(viaLink, "Reparse points are not allowed");
    EXPECT_EQ(direct, "(no failure)");
}

TEST(CheckUpdatePath, UninspectablePrefix)
{
    TempDir dir;
    // A 300-character component is longer than the 255-byte name limit of common file systems, so
    // the prefix cannot be examined and the path gets its own message rather than being treated as
    // absent.
    EXPECT_EQ(failureOf([&] { checkUpdatePath(dir / std::string(300, 'n') / "x"); }), "Cannot inspect update path");
}

TEST(WriteStateFile, CreatesAndReplaces)
{
    TempDir dir;
    const fs::path target = dir / "journal";
    writeStateFile(target, "first");
    EXPECT_EQ(readFile(target), "first");
    // The second content has an embedded NUL and a final line feed, built with an explicit length
    // of 8, to show the bytes are written unchanged.
    writeStateFile(target, std::string("se\0cond\n", 8));
    EXPECT_EQ(readFile(target), std::string("se\0cond\n", 8));
    EXPECT_FALSE(fs::exists(dir / "journal.new"));
}

TEST(WriteStateFile, StaleSiblingIsOverwritten)
{
    TempDir dir;
    // A leftover 5000-byte sibling, larger than the new content, must be replaced rather than
    // appended to or left beside the result.
    writeFile(dir / "result.txt.new", std::string(5000, 's'));
    writeStateFile(dir / "result.txt", "OK");
    EXPECT_EQ(readFile(dir / "result.txt"), "OK");
    EXPECT_FALSE(fs::exists(dir / "result.txt.new"));
}

TEST(WriteStateFile, NeverWritesThroughALink)
{
    TempDir dir;
    fs::create_directory(dir / "elsewhere");
    writeFile(dir / "elsewhere" / "victim", "keep");
    // state.new is a link to a file outside; the write must refuse it instead of writing through
    // it, and the outside file still holds "keep".
    fs::create_symlink(dir / "elsewhere" / "victim", dir / "state.new");
    EXPECT_EQ(failureOf([&] { writeStateFile(dir / "state", "x"); }), "Reparse points are not allowed");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linkdir");
    // A linked parent directory is refused as well, and neither the file nor its sibling appears
    // in the directory it points to.
    EXPECT_EQ(failureOf([&] { writeStateFile(dir / "linkdir" / "fresh", "x"); }), "Reparse points are not allowed");
    EXPECT_EQ(readFile(dir / "elsewhere" / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "fresh"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "fresh.new"));
}

TEST(WriteStateFile, SiblingCannotBeCreated)
{
    TempDir dir;
    writeFile(dir / "state", "old");
    // A non-empty directory at the sibling name cannot be replaced, so the write fails and the old
    // target keeps "old".
    fs::create_directory(dir / "state.new");
    writeFile(dir / "state.new" / "inside", "x");
    EXPECT_EQ(failureOf([&] { writeStateFile(dir / "state", "new"); }), "Cannot write update state");
    EXPECT_EQ(readFile(dir / "state"), "old");
    EXPECT_EQ(failureOf([&] { writeStateFile(dir / "missing-dir" / "state", "new"); }), "Cannot write update state");
}

TEST(WriteStateFile, FailedWriteKeepsOldTargetAndSibling)
{
    TempDir dir;
    writeFile(dir / "state", "old");
    // A file size limit makes the write come back short (EFBIG instead of SIGXFSZ).
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the
    // process; the handler and the limit are restored right after the call.
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit oldLimit {};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    rlimit small = oldLimit;
    // With a 1000-byte soft limit, the 5000-byte write stops at 1000 bytes, which is why the
    // sibling is expected to be exactly 1000 bytes long.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string message = failureOf([&] { writeStateFile(dir / "state", std::string(5000, 'n')); });
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    sigaction(SIGXFSZ, &previous, nullptr);

    // A short write is reported as a flush failure; the old target stays and the partial sibling
    // is left in place.
    EXPECT_EQ(message, "Cannot flush update state");
    EXPECT_EQ(readFile(dir / "state"), "old");
    ASSERT_TRUE(fs::exists(dir / "state.new"));
    EXPECT_EQ(fs::file_size(dir / "state.new"), 1000u);
}

TEST(WriteStateFile, FailedMoveKeepsSibling)
{
    TempDir dir;
    // A non-empty directory at the target name makes only the final move fail, after the sibling
    // has been fully written.
    fs::create_directory(dir / "state");
    writeFile(dir / "state" / "inside", "x");
    EXPECT_EQ(failureOf([&] { writeStateFile(dir / "state", "new"); }), "Cannot commit update state");
    EXPECT_EQ(readFile(dir / "state.new"), "new");
    EXPECT_EQ(readFile(dir / "state" / "inside"), "x");
}

TEST(Sha256File, EmptyAndRefusals)
{
    TempDir dir;
    writeFile(dir / "empty", "");
    EXPECT_EQ(sha256File(dir / "empty"), sha256Bytes(""));
    fs::create_directory(dir / "sub");
    EXPECT_EQ(failureOf([&] { sha256File(dir / "sub"); }), "Cannot hash file");
    EXPECT_EQ(failureOf([&] { sha256File(dir / "missing"); }), "Cannot hash file");
    fs::create_symlink(dir / "empty", dir / "link");
    // A link to a regular file is refused outright, not followed.
    EXPECT_EQ(failureOf([&] { sha256File(dir / "link"); }), "Reparse points are not allowed");
}

TEST(FileMatches, SizeAndDigest)
{
    TempDir dir;
    const std::string content = "package file";
    writeFile(dir / "f", content);
    fs::create_directory(dir / "d");
    const File entry { "f", sha256Bytes(content), content.size() };

    EXPECT_TRUE(fileMatches(dir / "f", entry));
    EXPECT_FALSE(fileMatches(dir / "missing", entry));
    // A directory listed with size 0 still does not match, so a matching size alone is not enough.
    EXPECT_FALSE(fileMatches(dir / "d", File { "d", entry.sha256, 0 }));
    EXPECT_FALSE(fileMatches(dir / "f", File { "f", entry.sha256, content.size() + 1 }));
    EXPECT_FALSE(fileMatches(dir / "f", File { "f", sha256Bytes("package fil3"), content.size() }));
    // An uppercase digest is not the same text.
    std::string upper = entry.sha256;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(fileMatches(dir / "f", File { "f", upper, content.size() }));

    fs::create_symlink(dir / "f", dir / "link");
    // A link to an existing file throws instead of returning false, unlike the dangling link
    // below.
    EXPECT_EQ(failureOf([&] { fileMatches(dir / "link", entry); }), "Reparse points are not allowed");
    // A dangling link is nothing at the path.
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_FALSE(fileMatches(dir / "dangling", entry));
}

} // namespace

namespace {

// The component walk used where openat2 is refused keeps the same rules.
TEST(NoFollowOpen, WalkWithoutOpenat2)
{
    zyr::update::test::ScopedEnv without("ZYR_TEST_WITHOUT_OPENAT2", "1");
    TempDir dir;
    fs::create_directory(dir / "real");
    writeFile(dir / "real" / "file", "content");
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "real" / "file", dir / "real" / "filelink");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_TRUE(zyr::platform::os::openRegularFileForReading(dir / "real" / "file").isValid());
    // The walk refuses this path, while checkUpdatePath above accepts link/.. lexically, so a path
    // crossing a link is refused here even when ".." leads back out.
    EXPECT_FALSE(zyr::platform::os::openRegularFileForReading(dir / "link" / ".." / "real" / "file").isValid());
    for (const char* refused : { "link/file", "real/filelink", "fifo", "real", "real/missing" })
        EXPECT_FALSE(zyr::platform::os::openRegularFileForReading(dir / refused).isValid()) << refused;
    // createFreshFile through a linked directory fails and leaves nothing in the real directory.
    EXPECT_FALSE(zyr::platform::os::createFreshFile(dir / "link" / "new").isValid());
    EXPECT_FALSE(fs::exists(dir / "real" / "new"));

    // writeStateFile also works over the walk, and the content reads back within a 100-byte limit.
    writeStateFile(dir / "real" / "state", "walked");
    EXPECT_EQ(readFileLimited(dir / "real" / "state", 100), "walked");
}

} // namespace
