#pragma once

namespace zyr::platform::os {

// Owns one open file descriptor and closes it on destruction.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) { }
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    bool isValid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes now; false when close reports an error (for a written file, a lost write).
    bool close();

private:
    int fd_ = -1;
};

} // namespace zyr::platform::os
