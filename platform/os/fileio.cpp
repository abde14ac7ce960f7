#include "platform/os/fileio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace zyr::platform::os {

namespace {

// The same walk as openat2 with RESOLVE_NO_SYMLINKS, one component at a time, for kernels or
// sandboxes that refuse openat2: every directory is opened with O_NOFOLLOW, so a link
// anywhere on the way fails.
int openNoSymlinksByWalk(const std::filesystem::path& path, int flags, mode_t mode)
{
    const std::filesystem::path name = path.filename();
    if (name.empty()) {
        errno = EISDIR;
        return -1;
    }
    FileDescriptor dir;
    if (path.is_absolute()) {
        dir = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.isValid())
            return -1;
    }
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
        fd = ::openat(dir.isValid() ? dir.get() : AT_FDCWD, name.c_str(), flags | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool openat2Refused()
{
#ifdef ZYR_TESTING_HOOKS
    if (std::getenv("ZYR_TEST_WITHOUT_OPENAT2") != nullptr) {
        errno = ENOSYS;
        return true;
    }
#endif
    return false;
}

int openNoSymlinks(const std::filesystem::path& path, int flags, mode_t mode)
{
    long fd = -1;
    if (!openat2Refused()) {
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
    if (!file.isValid())
        return {};
    struct stat info {};
    if (fstat(file.get(), &info) != 0)
        return {};
    if (!S_ISREG(info.st_mode)) {
        file.close();
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return {};
    }
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {};
    return file;
}

FileDescriptor createFreshFile(const std::filesystem::path& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        unlink(path.c_str());
    return FileDescriptor(openNoSymlinks(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666));
}

std::optional<std::uint64_t> fileSize(const FileDescriptor& file)
{
    struct stat info {};
    if (!file.isValid() || fstat(file.get(), &info) != 0 || info.st_size < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

void adviseSequential(const FileDescriptor& file)
{
    if (file.isValid())
        posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

long readSome(const FileDescriptor& file, void* buffer, std::size_t size)
{
    ssize_t result;
    do {
        result = ::read(file.get(), buffer, size);
    } while (result < 0 && errno == EINTR);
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
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool writeAll(const FileDescriptor& file, const void* data, std::size_t size)
{
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(file.get(), in + done, size - done);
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
    if (::rename(from.c_str(), to.c_str()) != 0)
        return false;
    std::filesystem::path directory = to.parent_path();
    if (directory.empty())
        directory = ".";
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.isValid() && fsync(dir.get()) == 0;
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
    std::filesystem::path temp = path;
    temp += ".new";
    FileDescriptor file = createFreshFile(temp);
    if (!file.isValid() || !writeAll(file, bytes.data(), bytes.size()) || !syncFile(file) || !file.close())
        return false;
    return replaceFileDurably(temp, path);
}

} // namespace zyr::platform::os
