/*
 * Wraps Linux file calls into the operations the rest of the program uses to read, create, replace
 * and remove files and folders. Opening goes through openNoSymlinks, which asks openat2 to refuse
 * symbolic links and falls back to a walk with openat when the kernel or a filter refuses that
 * call. Changes that must survive a power loss pair each unlink, rename, mkdir or rmdir with a
 * flush of the parent folder through syncDirectory. In testing builds, steps that change the file
 * system first report their name and path to one hook, kept in a function-local static that
 * setFileChangeHook replaces.
 */
#include "platform/os/fileio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace zyr::platform::os {

namespace {

#ifdef ZYR_TESTING_HOOKS
// A function-local static, so the hook exists before its first use, whatever the order of static
// initialisation.
FileChangeHook& fileChangeHook()
{
    static FileChangeHook hook;
    return hook;
}
#endif

void noteFileChange([[maybe_unused]] std::string_view operation, [[maybe_unused]] const std::filesystem::path& path)
{
#ifdef ZYR_TESTING_HOOKS
    // An empty std::function means no hook is set, and nothing is called.
    if (fileChangeHook())
        fileChangeHook()(operation, path);
#endif
}

// The path a descriptor was opened with, for the hook only.
std::filesystem::path descriptorPath([[maybe_unused]] int fd)
{
#ifdef ZYR_TESTING_HOOKS
    // The /proc lookup costs a readlink, so it runs only when a hook will receive the path; errors
    // leave an empty path.
    if (fileChangeHook()) {
        std::error_code ignored;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
    }
#endif
    return {};
}

// The same walk as openat2 with RESOLVE_NO_SYMLINKS, one component at a time, for kernels or
// sandboxes that refuse openat2: every directory is opened with O_NOFOLLOW, so a link
// anywhere on the way fails.
int openNoSymlinksByWalk(const std::filesystem::path& path, int flags, mode_t mode)
{
    // A path ending in a separator, such as "a/b/", has no file name, so it is refused as a
    // folder.
    const std::filesystem::path name = path.filename();
    if (name.empty()) {
        errno = EISDIR;
        return -1;
    }
    FileDescriptor dir;
    // A relative path starts from AT_FDCWD, used whenever dir is still invalid.
    if (path.is_absolute()) {
        dir = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.isValid())
            return -1;
    }
    // Only the parent folders are walked. For "/a/b/c.txt" the loop opens "a" under "/", then "b"
    // under "a", and the final openat below opens "c.txt" in "b".
    for (const std::filesystem::path& element : path.relative_path().parent_path()) {
        if (element.empty())
            continue;
        FileDescriptor next(::openat(dir.isValid() ? dir.get() : AT_FDCWD, element.c_str(),
                                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isValid())
            return -1;
        dir = std::move(next);
    }
    int fd;
    do {
        // Retried on EINTR like the openat2 call, so both ways give the same result for an
        // interrupted open.
        fd = ::openat(dir.isValid() ? dir.get() : AT_FDCWD, name.c_str(), flags | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool openat2Refused()
{
#ifdef ZYR_TESTING_HOOKS
    // Lets a test run the walk fallback on a kernel that does support openat2, by faking the
    // ENOSYS a refusing filter gives.
    if (std::getenv("ZYR_TEST_WITHOUT_OPENAT2") != nullptr) {
        errno = ENOSYS;
        return true;
    }
#endif
    return false;
}

int openNoSymlinks(const std::filesystem::path& path, int flags, mode_t mode)
{
    // long because syscall returns long; it stays -1 when openat2 is skipped, and errno is then
    // ENOSYS, which selects the walk.
    long fd = -1;
    if (!openat2Refused()) {
        // Zero-initialised: the kernel refuses an open_how whose unused fields are not zero.
        open_how how {};
        how.flags = static_cast<unsigned int>(flags);
        how.mode = mode;
        how.resolve = RESOLVE_NO_SYMLINKS;
        do {
            fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
    }
    // Seccomp filters that predate openat2 answer ENOSYS or EPERM.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        return openNoSymlinksByWalk(path, flags, mode);
    return static_cast<int>(fd);
}

} // namespace

FileDescriptor openRegularFileForReading(const std::filesystem::path& path)
{
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO.
    FileDescriptor file(openNoSymlinks(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0));
    // errno still holds the reason from the open, since nothing has run since.
    if (!file.isValid())
        return {};
    struct stat info {};
    if (fstat(file.get(), &info) != 0)
        return {};
    if (!S_ISREG(info.st_mode)) {
        // Closed before errno is set, so that close cannot overwrite the reason given to the
        // caller.
        file.close();
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return {};
    }
    // O_NONBLOCK is only needed for the open, so it is cleared here and later reads on the file
    // block as usual.
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {};
    return file;
}

FileDescriptor createFreshFile(const std::filesystem::path& path, mode_t mode)
{
    struct stat info {};
    // lstat, so a symbolic link is removed itself and its target is never touched. A failed unlink
    // is not checked: O_EXCL below then fails on whatever still stands there, and a folder fails
    // the same way.
    if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        noteFileChange("remove", path);
        unlink(path.c_str());
    }
    noteFileChange("create", path);
    // Created owner-only, then given its mode: nobody else can open it in between, and the
    // umask plays no part.
    FileDescriptor file(openNoSymlinks(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
    if (file.isValid() && fchmod(file.get(), mode) != 0) {
        // errno is saved because close and unlink below may change it.
        const int error = errno;
        file.close();
        unlink(path.c_str());
        errno = error;
        return {};
    }
    return file;
}

std::error_code createDirectories(const std::filesystem::path& path, mode_t mode)
{
    std::filesystem::path prefix;
    // lexically_normal removes "." and "x/.." parts first. For "/a/b" the prefixes checked are
    // "/", "/a", then "/a/b", each created only when lstat says it is missing.
    for (const std::filesystem::path& element : path.lexically_normal()) {
        if (element.empty())
            continue;
        prefix /= element;
        struct stat info {};
        if (lstat(prefix.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode))
                return std::make_error_code(std::errc::too_many_symbolic_link_levels);
            if (!S_ISDIR(info.st_mode))
                return std::make_error_code(std::errc::not_a_directory);
            continue;
        }
        // Any lstat failure other than ENOENT, such as EACCES, stops the walk with that reason.
        if (errno != ENOENT)
            return std::error_code(errno, std::generic_category());
        noteFileChange("mkdir", prefix);
        // Made with the mode at once where the umask allows (022 or less), so that an end
        // between mkdir and chmod can only leave a folder that is closed more than asked.
        if (mkdir(prefix.c_str(), mode) != 0) {
            // Made by someone else meanwhile: taken as it is, like any existing folder.
            if (errno == EEXIST && lstat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                continue;
            return std::error_code(errno, std::generic_category());
        }
        // Opened without following a link, so the mode lands on the folder just made.
        const FileDescriptor dir(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.isValid())
            return std::error_code(errno, std::generic_category());
        noteFileChange("chmod", prefix);
        if (fchmod(dir.get(), mode) != 0)
            return std::error_code(errno, std::generic_category());
        // Makes the new entry durable in its parent; for a relative first component the parent is
        // empty and syncDirectory flushes ".".
        if (!syncDirectory(prefix.parent_path()))
            return std::error_code(errno, std::generic_category());
    }
    return {};
}

bool removeFileDurably(const std::filesystem::path& path)
{
    struct stat info {};
    // A failed lstat falls through, and unlink then reports why the path cannot be removed.
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    noteFileChange("remove", path);
    if (unlink(path.c_str()) != 0)
        return false;
    return syncDirectory(path.parent_path());
}

std::error_code removeDirectoryDurably(const std::filesystem::path& path)
{
    struct stat info {};
    // lstat, so a symbolic link to a folder is not a folder here and gets not_a_directory.
    if (lstat(path.c_str(), &info) != 0)
        return std::error_code(errno, std::generic_category());
    if (!S_ISDIR(info.st_mode))
        return std::make_error_code(std::errc::not_a_directory);
    noteFileChange("rmdir", path);
    if (rmdir(path.c_str()) != 0) {
        // Some file systems say EEXIST for a folder that is not empty.
        return errno == EEXIST ? std::make_error_code(std::errc::directory_not_empty)
                               : std::error_code(errno, std::generic_category());
    }
    if (!syncDirectory(path.parent_path()))
        return std::error_code(errno, std::generic_category());
    return {};
}

void removeEmptyDirectories(const std::filesystem::path& start, const std::filesystem::path& stop)
{
    const std::filesystem::path last = stop.lexically_normal();
    // Example: start "/d/x/y" and stop "/d" remove "/d/x/y", then "/d/x", and end at "/d".
    // has_relative_path ends the walk at the root or at an empty path.
    for (std::filesystem::path dir = start.lexically_normal(); dir != last && dir.has_relative_path();
         dir = dir.parent_path()) {
        const std::filesystem::path relative = dir.lexically_relative(last);
        // An empty result means the two paths cannot be related (one absolute, one relative); a
        // leading ".." means dir lies outside stop. Both end the walk without removing anything.
        if (relative.empty() || *relative.begin() == "..")
            return;
        // A non-empty error_code is true, so the first folder that is not empty or cannot be
        // removed ends the walk.
        if (removeDirectoryDurably(dir))
            return;
    }
}

bool setMode(const FileDescriptor& file, mode_t mode)
{
    // The hook is told before the validity check, with an empty path for an invalid descriptor.
    noteFileChange("chmod", descriptorPath(file.get()));
    return file.isValid() && fchmod(file.get(), mode) == 0;
}

bool syncDirectory(const std::filesystem::path& dir)
{
    const FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.isValid() && fsync(fd.get()) == 0;
}

std::optional<FreeSpace> freeSpace(const std::filesystem::path& path)
{
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0)
        return std::nullopt;
    FreeSpace space;
    // f_bavail counts blocks of f_frsize; f_bsize stands in when a file system reports 0. Example:
    // 1000 free blocks of 4096 give 4096000 bytes.
    space.blockSize = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    space.bytes = static_cast<std::uint64_t>(info.f_bavail) * space.blockSize;
    // f_files of 0 means inodes are not counted, so inodes keeps its UINT64_MAX default.
    if (info.f_files != 0)
        space.inodes = info.f_favail;
    return space;
}

std::optional<std::uint64_t> fileSize(const FileDescriptor& file)
{
    struct stat info {};
    // A negative st_size is refused so that the cast below cannot wrap to a huge size.
    if (!file.isValid() || fstat(file.get(), &info) != 0 || info.st_size < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

void adviseSequential(const FileDescriptor& file)
{
    // Offset 0 and length 0 cover the whole file; the result is ignored because this is only a
    // hint.
    if (file.isValid())
        posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

long readSome(const FileDescriptor& file, void* buffer, std::size_t size)
{
    ssize_t result;
    do {
        result = ::read(file.get(), buffer, size);
    } while (result < 0 && errno == EINTR);
    // errno from the failed read is kept for the caller when -1 is returned.
    return static_cast<long>(result);
}

std::optional<std::size_t> readFull(const FileDescriptor& file, void* buffer, std::size_t size)
{
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const long got = readSome(file, out + done, size - done);
        if (got < 0)
            return std::nullopt;
        // End of file before size bytes gives a short count: asking for 100 bytes of a 60-byte
        // file returns 60.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool writeAll(const FileDescriptor& file, const void* data, std::size_t size)
{
    noteFileChange("write", descriptorPath(file.get()));
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(file.get(), in + done, size - done);
        // Only EINTR is retried; a write of 0 bytes ends the loop as a failure, so it cannot spin.
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool syncFile(const FileDescriptor& file)
{
    return file.isValid() && fsync(file.get()) == 0;
}

bool replaceFileDurably(const std::filesystem::path& from, const std::filesystem::path& to)
{
    noteFileChange("rename", to);
    // rename replaces to in one step, so a reader sees either the old file or the new one.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return false;
    return syncDirectory(to.parent_path());
}

PathKind inspectPath(const std::filesystem::path& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Unreadable;
    return S_ISLNK(info.st_mode) ? PathKind::SymbolicLink : PathKind::Other;
}

bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes)
{
    // For "config.json" the sibling is "config.json.new"; createFreshFile removes any one left by
    // an earlier failed attempt.
    std::filesystem::path temp = path;
    temp += ".new";
    FileDescriptor file = createFreshFile(temp);
    // close is checked too, since it may be the first to report a lost write, and the rename must
    // not publish such a file.
    if (!file.isValid() || !writeAll(file, bytes.data(), bytes.size()) || !syncFile(file) || !file.close())
        return false;
    return replaceFileDurably(temp, path);
}

void setFileChangeHook([[maybe_unused]] FileChangeHook hook)
{
#ifdef ZYR_TESTING_HOOKS
    // Other builds drop the hook, so noteFileChange calls nothing there.
    fileChangeHook() = std::move(hook);
#endif
}

} // namespace zyr::platform::os
