#include "filelock.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zyr::platform {

FileLock::~FileLock()
{
    unlock();
}

FileLock::FileLock(FileLock &&other) noexcept
    : m_fd(other.m_fd)
    , m_error(other.m_error)
{
    other.m_fd = -1;
}

FileLock &FileLock::operator=(FileLock &&other) noexcept
{
    if (this != &other) {
        unlock();
        m_fd = other.m_fd;
        m_error = other.m_error;
        other.m_fd = -1;
    }
    return *this;
}

LockStatus FileLock::lock(const std::filesystem::path &path, LockMode mode)
{
    unlock();
    m_error = 0;
    // O_NONBLOCK keeps a FIFO planted in place of the lock file from stalling the open.
    const int access = mode == LockMode::Shared ? O_RDONLY : O_RDWR;
    const int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        m_error = errno;
        return m_error == ENOENT ? LockStatus::NotFound : LockStatus::Failed;
    }
    const int operation = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int rc = 0;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        m_error = errno;
        ::close(fd);
        return m_error == EWOULDBLOCK ? LockStatus::SharingViolation : LockStatus::Failed;
    }
    m_fd = fd;
    return LockStatus::Locked;
}

void FileLock::unlock()
{
    if (m_fd >= 0) {
        ::close(m_fd); // closing the last descriptor of the description drops the lock
        m_fd = -1;
    }
}

bool markInheritedDescriptorsCloseOnExec()
{
    // Collect first: changing flags while reading /proc/self/fd is fine, but the
    // directory stream itself holds a descriptor that must be skipped.
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        const int fd = static_cast<int>(value);
        if (fd > STDERR_FILENO && fd != own)
            fds.push_back(fd);
    }
    ::closedir(dir);
    for (const int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return true;
}

} // namespace zyr::platform
