// FileLock against itself and against util-linux flock(1), an independent holder.
#include "filelock.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using zyr::platform::FileLock;
using zyr::platform::LockMode;
using zyr::platform::LockStatus;

namespace {

// Creates a fresh directory under the system temp path and deletes it, with its contents, on
// destruction. mkdtemp fills in the XXXXXX in place, which is why the pattern is a mutable string.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "zyr-lock-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempDir() { fs::remove_all(m_path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    [[nodiscard]] const fs::path &path() const { return m_path; }

private:
    fs::path m_path;
};

fs::path makeFile(const fs::path &dir, const char *name)
{
    const fs::path path = dir / name;
    // Creates or truncates the file to zero length; the lock tests need it to exist, since locking
    // a missing file fails with NotFound.
    std::ofstream(path) << "";
    return path;
}

// Exit code of the shell command, or -1 when it did not exit normally, e.g. when killed by a
// signal.
int runShell(const std::string &command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// flock(1) asking without waiting: 0 when it got the lock, 1 when someone holds a conflicting one.
int peerTry(const fs::path &path, LockMode mode)
{
    return runShell(std::string("flock -n ") + (mode == LockMode::Shared ? "-s " : "-x ") + "'" + path.string()
                    + "' true");
}

// flock(1) holding a lock in a child until the pipe to it closes.
class PeerHolder
{
public:
    // Returns only once flock(1) has printed "locked", i.e. holds the lock. The shell then blocks
    // in read until the pipe to its stdin closes.
    PeerHolder(const fs::path &path, LockMode mode)
    {
        const std::string command = std::string("flock ") + (mode == LockMode::Shared ? "-s " : "-x ") + "-o '"
                                    + path.string() + "' -c 'echo locked; read line'";
        std::array<int, 2> toPeer{};
        std::array<int, 2> fromPeer{};
        // O_CLOEXEC keeps every pipe end out of the exec'd shell. The copies that dup2 makes on
        // stdin and stdout carry no close-on-exec flag, so only those survive exec.
        if (::pipe2(toPeer.data(), O_CLOEXEC) != 0 || ::pipe2(fromPeer.data(), O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(toPeer[0], STDIN_FILENO);
            ::dup2(fromPeer[1], STDOUT_FILENO);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(toPeer[0]);
        ::close(fromPeer[1]);
        m_input = toPeer[1];
        std::array<char, 16> line{};
        // Blocks until the child writes its line or exits. EOF, or anything not starting with
        // "locked", means the lock was not taken.
        const ssize_t got = ::read(fromPeer[0], line.data(), line.size());
        ::close(fromPeer[0]);
        if (got <= 0 || std::string(line.data(), static_cast<size_t>(got)).rfind("locked", 0) != 0)
            throw std::runtime_error("flock(1) did not take the lock");
    }
    // Closing the write end gives read line EOF, the shell exits and flock(1) releases the lock.
    // waitpid reaps the child, so the lock is gone once the destructor returns.
    ~PeerHolder()
    {
        ::close(m_input);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    PeerHolder(const PeerHolder &) = delete;
    PeerHolder &operator=(const PeerHolder &) = delete;

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

// One case: the mode held first, the mode asked for second, and the status the second request must
// get.
struct Pair
{
    LockMode first;
    LockMode second;
    LockStatus expected;
};

class TwoHolders : public ::testing::TestWithParam<Pair>
{};

} // namespace

// Two FileLock objects in one process must conflict as two processes would, so all three tests
// share one table of expectations.
TEST_P(TwoHolders, SecondHolderSeesTheFirstOneInTheSameProcess)
{
    const TempDir dir;
    const fs::path path = makeFile(dir.path(), "ZYRUpdate.lock");
    FileLock first;
    ASSERT_EQ(first.lock(path, GetParam().first), LockStatus::Locked);
    FileLock second;
    EXPECT_EQ(second.lock(path, GetParam().second), GetParam().expected);
    EXPECT_EQ(second.isLocked(), GetParam().expected == LockStatus::Locked);
}

TEST_P(TwoHolders, AnotherProcessSeesOurLock)
{
    const TempDir dir;
    const fs::path path = makeFile(dir.path(), "ZYRUpdate.lock");
    FileLock ours;
    ASSERT_EQ(ours.lock(path, GetParam().first), LockStatus::Locked);
    // peerTry answers 0 when flock(1) got the lock and 1 when it was refused; the expected status
    // is mapped onto those codes.
    EXPECT_EQ(peerTry(path, GetParam().second), GetParam().expected == LockStatus::Locked ? 0 : 1);
}

// The peer holds its lock for the whole test, and the lock call must come back with the status
// instead of blocking.
TEST_P(TwoHolders, WeSeeAnotherProcessLockWithoutWaiting)
{
    const TempDir dir;
    const fs::path path = makeFile(dir.path(), "ZYRUpdate.lock");
    const PeerHolder peer(path, GetParam().first);
    FileLock ours;
    EXPECT_EQ(ours.lock(path, GetParam().second), GetParam().expected);
}

// Only shared-then-shared lets both hold; every pair with an exclusive side conflicts. The name
// lambda turns each pair into a test name such as SharedThenExclusive.
INSTANTIATE_TEST_SUITE_P(Modes, TwoHolders,
                         ::testing::Values(Pair{LockMode::Shared, LockMode::Shared, LockStatus::Locked},
                                           Pair{LockMode::Shared, LockMode::Exclusive, LockStatus::SharingViolation},
                                           Pair{LockMode::Exclusive, LockMode::Shared, LockStatus::SharingViolation},
                                           Pair{LockMode::Exclusive, LockMode::Exclusive,
                                                LockStatus::SharingViolation}),
                         [](const ::testing::TestParamInfo<Pair> &param) {
                             const auto name = [](LockMode mode) {
                                 return mode == LockMode::Shared ? std::string("Shared") : std::string("Exclusive");
                             };
                             return name(param.param.first) + "Then" + name(param.param.second);
                         });

TEST(FileLock, MissingFileIsNotFoundAndNotCreated)
{
    const TempDir dir;
    FileLock lock;
    // A missing file is reported as NotFound with errno ENOENT, and no file is left behind.
    EXPECT_EQ(lock.lock(dir.path() / "ZYRUpdate.lock", LockMode::Shared), LockStatus::NotFound);
    EXPECT_EQ(lock.error(), ENOENT);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(fs::exists(dir.path() / "ZYRUpdate.lock"));
}

TEST(FileLock, ReleasedByUnlockDestructionAndRelock)
{
    const TempDir dir;
    const fs::path path = makeFile(dir.path(), "ZYRUpdate.lock");
    const fs::path other = makeFile(dir.path(), "other.lock");
    {
        FileLock lock;
        ASSERT_EQ(lock.lock(path, LockMode::Shared), LockStatus::Locked);
        // A shared hold must refuse an exclusive peer (1), and unlock() must then let it in (0).
        ASSERT_EQ(peerTry(path, LockMode::Exclusive), 1);
        lock.unlock();
        EXPECT_EQ(peerTry(path, LockMode::Exclusive), 0);

        ASSERT_EQ(lock.lock(path, LockMode::Shared), LockStatus::Locked);
        // Locking another file lets go of the first.
        ASSERT_EQ(lock.lock(other, LockMode::Shared), LockStatus::Locked);
        EXPECT_EQ(peerTry(path, LockMode::Exclusive), 0);
        EXPECT_EQ(peerTry(other, LockMode::Exclusive), 1);
    }
    // Leaving the scope destroyed the lock, which released other.lock.
    EXPECT_EQ(peerTry(other, LockMode::Exclusive), 0);
}

TEST(FileLock, MoveKeepsTheLockWithTheNewOwner)
{
    const TempDir dir;
    const fs::path path = makeFile(dir.path(), "ZYRUpdate.lock");
    FileLock target;
    {
        FileLock source;
        ASSERT_EQ(source.lock(path, LockMode::Shared), LockStatus::Locked);
        // source is destroyed at the scope end, yet the peer below is still refused: the hold
        // moved to target.
        target = std::move(source);
    }
    EXPECT_TRUE(target.isLocked());
    EXPECT_EQ(peerTry(path, LockMode::Exclusive), 1);
    FileLock constructed(std::move(target));
    EXPECT_FALSE(target.isLocked()); // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(peerTry(path, LockMode::Exclusive), 1);
}

TEST(FileLock, LockDescriptorIsNotInherited)
{
    const TempDir dir;
    const fs::path path = makeFile(dir.path(), "ZYRUpdate.lock");
    FileLock lock;
    ASSERT_EQ(lock.lock(path, LockMode::Shared), LockStatus::Locked);
    // In the shell, /proc/self is the shell itself, so exit 1 means this descriptor number is not
    // open in the child: the lock descriptor was closed on exec.
    EXPECT_EQ(runShell("test -e /proc/self/fd/" + std::to_string(lock.descriptor())), 1);
}

TEST(InheritedDescriptors, MarkedCloseOnExecButKeptOpen)
{
    // Opened without O_CLOEXEC, so it would pass to any child.
    const int inherited = ::open("/dev/null", O_RDONLY);
    // Must not be a standard stream, because those are expected to keep their flags, as the stderr
    // check below shows.
    ASSERT_GT(inherited, STDERR_FILENO);
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(inherited);
    // Shows that the probe sees an inheritable descriptor at all.
    ASSERT_EQ(runShell(probe), 0);
    const int stderrFlags = ::fcntl(STDERR_FILENO, F_GETFD);

    ASSERT_TRUE(zyr::platform::markInheritedDescriptorsCloseOnExec());

    EXPECT_NE(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFD), stderrFlags);
    // After marking, the same probe no longer finds the descriptor in the child, while it stays
    // open here until the close below.
    EXPECT_EQ(runShell(probe), 1);
    ::close(inherited);
}
