#pragma once

#include "platform/os/filedescriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace zyr::platform::os {

// Opens an existing file for reading. No symbolic link is followed in any component of the
// path, and only a regular file is accepted: a directory, FIFO, socket or device is refused
// without ever blocking on it. Invalid on failure (errno tells why).
FileDescriptor openRegularFileForReading(const std::filesystem::path& path);

// Creates path afresh for writing with exactly mode, whatever the umask, first removing
// whatever non-directory stood there, so no existing file or link target is ever written
// through. No symbolic link is followed in any component. Invalid on failure.
FileDescriptor createFreshFile(const std::filesystem::path& path, mode_t mode = 0644);

// Creates every missing folder of path with exactly mode, whatever the umask. An existing
// component must be a folder; a symbolic link anywhere fails. Empty on success.
std::error_code createDirectories(const std::filesystem::path& path, mode_t mode = 0755);

// Removes a file (never a folder) and flushes its folder. False when it could not be removed.
bool removeFileDurably(const std::filesystem::path& path);

// Removes the empty folders from start up to, not including, stop (which must contain start),
// stopping at the first that is not empty or cannot be removed.
void removeEmptyDirectories(const std::filesystem::path& start, const std::filesystem::path& stop);

// Removes path, which must be an empty folder (never a link or a file), and flushes its
// parent. Empty on success; the reason otherwise (directory_not_empty when it holds something).
std::error_code removeDirectoryDurably(const std::filesystem::path& path);

// Sets the permission bits of an open file exactly.
bool setMode(const FileDescriptor& file, mode_t mode);

// Flushes a folder (the working directory for an empty path, as the parent of a bare file
// name), so that entries created, renamed or removed in it are durable.
bool syncDirectory(const std::filesystem::path& dir);

// Space left for an unprivileged writer on the file system that holds path.
struct FreeSpace {
    std::uint64_t bytes = 0;
    std::uint64_t blockSize = 4096;
    std::uint64_t inodes = UINT64_MAX; // UINT64_MAX when the file system does not count them
};
std::optional<FreeSpace> freeSpace(const std::filesystem::path& path);

// Size of an open regular file; empty when it cannot be queried.
std::optional<std::uint64_t> fileSize(const FileDescriptor& file);

// Hints that the file will be read once from start to end.
void adviseSequential(const FileDescriptor& file);

// One read of up to size bytes, retried on EINTR: bytes read, 0 at the end, -1 on error.
long readSome(const FileDescriptor& file, void* buffer, std::size_t size);

// Reads until size bytes or the end of the file; returns how many bytes were read, or
// empty on a read error.
std::optional<std::size_t> readFull(const FileDescriptor& file, void* buffer, std::size_t size);

// Writes every byte; false on an error or a short write that makes no progress.
bool writeAll(const FileDescriptor& file, const void* data, std::size_t size);

// Flushes the file's data and metadata to the device.
bool syncFile(const FileDescriptor& file);

// Moves from over to (replacing it) and flushes the directory of to, so the move itself
// survives a power loss. False when either step fails.
bool replaceFileDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// What lstat says about one path, without following a final symbolic link.
enum class PathKind {
    Missing,       // the path or one of its parents does not exist
    SymbolicLink,
    Other,         // exists and is not a symbolic link
    Unreadable,    // lstat failed for another reason (permissions, name too long, ...)
};
PathKind inspectPath(const std::filesystem::path& path);

// Writes bytes to path atomically: a sibling with ".new" appended is created afresh, written,
// flushed, then moved over path with the directory flushed. False on any failure; the
// sibling may then remain and path is unchanged.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);

// Testing builds call hook before every operation of this layer that changes the file system
// (create, write, chmod, rename, remove, mkdir, rmdir), with its name and path, so that a
// test can end the process at any one of them. Other builds ignore it.
using FileChangeHook = std::function<void(std::string_view operation, const std::filesystem::path& path)>;
void setFileChangeHook(FileChangeHook hook);

} // namespace zyr::platform::os
