#pragma once

#include "platform/os/filedescriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zyr::platform::os {

// Opens an existing file for reading. No symbolic link is followed in any component of the
// path, and only a regular file is accepted: a directory, FIFO, socket or device is refused
// without ever blocking on it. Invalid on failure (errno tells why).
FileDescriptor openRegularFileForReading(const std::filesystem::path& path);

// Creates path afresh for writing (mode 0666 less the umask), first removing whatever
// non-directory stood there, so no existing file or link target is ever written through.
// No symbolic link is followed in any component. Invalid on failure.
FileDescriptor createFreshFile(const std::filesystem::path& path);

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

} // namespace zyr::platform::os
