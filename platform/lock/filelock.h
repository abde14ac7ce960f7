#pragma once

#include <filesystem>

namespace zyr::platform {

enum class LockMode {
    Shared,    // opened for reading; any number of shared holders at once
    Exclusive, // opened for reading and writing; no other holder
};

enum class LockStatus {
    Locked,
    SharingViolation, // another holder's lock conflicts with the requested mode
    NotFound,         // the file does not exist (it is never created)
    Failed,           // any other failure; error() holds errno
};

// A lock on an existing file that lasts as long as the object holds its descriptor.
// flock(2) locks belong to the open file description, so two FileLock objects in one
// process conflict just as two processes do. Never blocks: a conflicting holder gives
// SharingViolation at once.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock &&other) noexcept;
    FileLock &operator=(FileLock &&other) noexcept;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Releases any lock held before, then opens and locks path.
    LockStatus lock(const std::filesystem::path &path, LockMode mode);
    void unlock();

    [[nodiscard]] bool isLocked() const { return m_fd >= 0; }
    [[nodiscard]] int descriptor() const { return m_fd; }
    [[nodiscard]] int error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

// Marks every descriptor above standard error close-on-exec, so that descriptors this
// process inherited (such as a lock handed down by its launcher) stay open here but do not
// leak into programs it starts later. Returns false when the descriptors could not be listed.
bool markInheritedDescriptorsCloseOnExec();

} // namespace zyr::platform
