#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// Small, strict building blocks of every update decision. Every failure throws
// std::runtime_error with a fixed English sentence, or a std::filesystem::filesystem_error.
namespace zyr::update {

struct File;

inline constexpr std::size_t kHashChunkSize = 131072;
inline constexpr std::size_t kBase64InputLimit = 4194304;
inline constexpr std::size_t kMaxSafePathLength = 180;

// Lowercase hexadecimal SHA-256 of bytes; inputs over 4294967295 bytes are refused.
std::string sha256Bytes(const std::string& bytes);
// Lowercase hexadecimal SHA-256 of a file's content, read in kHashChunkSize pieces.
std::string sha256File(const std::filesystem::path& path);
std::string toHex(std::span<const std::uint8_t, 32> digest);

// Strict Base64 (standard alphabet, padded, no white space, zero pad bits).
std::vector<std::uint8_t> decodeBase64(const std::string& text);
// 1 to 16 ASCII digits.
std::uint64_t parseDecimal(const std::string& text);
// 2 to 4 dot-separated numbers of 1 to 5 digits, each at most 65535.
bool isValidVersion(const std::string& text);
// -1, 0 or 1; missing parts count as 0.
int compareVersions(const std::string& a, const std::string& b);
bool isSafeRelativePath(const std::string& path);
std::string toLowerAscii(std::string text);

// The whole file, refused when larger than limit bytes.
std::string readFileLimited(const std::filesystem::path& path, std::uint64_t limit);
// Atomic replacement through the sibling path + ".new", flushed before and after the move.
void writeStateFile(const std::filesystem::path& path, const std::string& bytes);
// One argument quoted so that the Windows splitting rules read it back unchanged.
std::wstring quoteArgument(const std::wstring& argument);
// Refuses a path when any existing prefix of its absolute, normal form is a symbolic link;
// prefixes that do not exist yet are allowed.
void checkUpdatePath(const std::filesystem::path& path);
// Version of the installed x64 runtime redistributable, "0.0" when not installed or unreadable.
std::string installedVcRuntimeVersion();
// True when path is a regular file with the entry's size and SHA-256.
bool fileMatches(const std::filesystem::path& path, const File& entry);

} // namespace zyr::update
