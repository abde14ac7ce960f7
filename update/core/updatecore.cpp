/*
 * Implements the strict checks and file helpers that update decisions rest on. Hashing runs
 * through Sha256Hasher and toHex. File reads and the state write call checkUpdatePath first, so a
 * symbolic link on any existing prefix of the path stops them. Version text must pass
 * isValidVersion before versionParts splits it, and the runtime version read from the registry
 * falls back to "0.0" whenever it is in doubt. Failures throw std::runtime_error with a fixed
 * sentence, while isSafeRelativePath and fileMatches answer with a bool.
 */
#include "update/core/updatecore.h"

#include "platform/crypto/base64.h"
#include "platform/os/fileio.h"
#include "platform/registry/registry.h"
#include "update/core/manifest.h"
#include "update/core/sha256hasher.h"

#include <array>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace zyr::update {

namespace {

// Sixteen digits keep every result below 10^16, well inside std::uint64_t, so parseDecimal cannot
// overflow.
constexpr std::size_t kMaxDecimalDigits = 16;
constexpr std::uint32_t kMaxVersionPart = 65535;
constexpr std::size_t kMaxVersionPartDigits = 5;
// Registry key under the local machine hive whose Installed and Version values readRuntimeVersion
// reads.
constexpr std::wstring_view kRuntimeKey = L"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
// The registry read of "Version" has a 256-byte buffer: 127 UTF-16 characters and a NUL.
constexpr std::size_t kMaxRuntimeVersionChars = 127;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Splits a valid version into its numbers; the fourth and missing parts are 0.
std::array<std::uint32_t, 4> versionParts(const std::string& text)
{
    // Relies on isValidVersion having accepted the text: at most three dots keep index below 4,
    // and each part fits. Slots that no part reaches keep their zero, so "1.2" gives {1, 2, 0, 0}.
    std::array<std::uint32_t, 4> parts {};
    std::size_t index = 0;
    for (const char c : text) {
        if (c == '.')
            ++index;
        else
            parts[index] = parts[index] * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return parts;
}

std::string readRuntimeVersion();

bool isReservedDeviceName(const std::string& stem)
{
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
        return true;
    // Matches COM0-COM9 and LPT0-LPT9 once lowered; names such as "com10" or "comx" are not
    // reserved here.
    return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && isDigit(stem[3]);
}

} // namespace

std::string toHex(std::span<const std::uint8_t, 32> digest)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // Each byte gives its high nibble first, so 0x3A becomes "3a" and the 32 bytes give 64
    // characters.
    for (const std::uint8_t byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
    return out;
}

std::string sha256Bytes(const std::string& bytes)
{
    Sha256Hasher hasher;
    // Inputs above 4294967295 bytes are refused with the same sentence as a failed hash step.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Hash failed");
    hasher.update(bytes.data(), bytes.size());
    return toHex(hasher.finish());
}

std::string sha256File(const std::filesystem::path& path)
{
    checkUpdatePath(path);
    const platform::os::FileDescriptor file = platform::os::openRegularFileForReading(path);
    if (!file.isValid())
        throw std::runtime_error("Cannot hash file");
    platform::os::adviseSequential(file);
    Sha256Hasher hasher;
    const auto buffer = std::make_unique<std::uint8_t[]>(kHashChunkSize);
    while (true) {
        // Reads until readSome returns 0 at end of file. A negative return is a read error, and
        // short positive reads are hashed as they come.
        const long got = platform::os::readSome(file, buffer.get(), kHashChunkSize);
        if (got < 0)
            throw std::runtime_error("File hash read failed");
        if (got == 0)
            break;
        hasher.update(buffer.get(), static_cast<std::size_t>(got));
    }
    return toHex(hasher.finish());
}

std::vector<std::uint8_t> decodeBase64(const std::string& text)
{
    // Empty text gives an empty vector without reaching the strict decoder. Text longer than
    // kBase64InputLimit is refused before any decoding.
    if (text.empty())
        return {};
    if (text.size() > kBase64InputLimit)
        throw std::runtime_error("Base64 exceeds size limit");
    auto bytes = platform::crypto::decodeBase64Strict(text);
    if (!bytes)
        throw std::runtime_error("Invalid base64");
    return std::move(*bytes);
}

std::uint64_t parseDecimal(const std::string& text)
{
    // Each character is checked inside the loop, so a sign, a space or a "0x" prefix throws.
    // Leading zeros are accepted, so "007" gives 7.
    if (text.empty() || text.size() > kMaxDecimalDigits)
        throw std::runtime_error("Invalid integer");
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c))
            throw std::runtime_error("Invalid integer");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

bool isValidVersion(const std::string& text)
{
    // The language of "[0-9]{1,5}(\.[0-9]{1,5}){1,3}" matched whole, then each part <= 65535.
    std::size_t parts = 0;
    // For "1.65535.0" the loop sees two dots, then the final part is counted, parts is 3 and the
    // text is valid. "1..2" fails at the second dot with digits at 0, "65536.0" fails once value
    // passes kMaxVersionPart, and "1" ends with parts 1.
    std::size_t digits = 0;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c == '.') {
            if (digits == 0)
                return false;
            ++parts;
            digits = 0;
            value = 0;
            continue;
        }
        // The digit count is tested before the value, so a sixth digit is refused even with
        // leading zeros, as in "000001".
        if (!isDigit(c) || ++digits > kMaxVersionPartDigits)
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > kMaxVersionPart)
            return false;
    }
    // Refuses an empty string and a trailing dot. The last part is counted here because no dot
    // follows it.
    if (digits == 0)
        return false;
    ++parts;
    return parts >= 2 && parts <= 4;
}

int compareVersions(const std::string& a, const std::string& b)
{
    if (!isValidVersion(a) || !isValidVersion(b))
        throw std::runtime_error("Invalid version");
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != right[i])
            return left[i] > right[i] ? 1 : -1;
    }
    return 0;
}

bool isSafeRelativePath(const std::string& path)
{
    // The path must be 1 to kMaxSafePathLength characters, drawn only from ASCII letters, digits,
    // '_', '-', '.' and '/', with no slash at either end.
    if (path.empty() || path.size() > kMaxSafePathLength)
        return false;
    if (path.front() == '/' || path.back() == '/')
        return false;
    for (const char c : path) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-'
            || c == '/' || c == '.';
        if (!allowed)
            return false;
    }
    std::size_t start = 0;
    // Walks the segments between slashes; after the last one, start becomes size + 1 and the loop
    // ends. An empty segment such as in "a//b", or one that starts or ends with '.', such as "."
    // or "..", fails.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view segment(path.data() + start, end - start);
        if (segment.empty() || segment.front() == '.' || segment.back() == '.')
            return false;
        // The device test uses the lowered part before the first dot, so "Con.txt" or "lpt1.log"
        // is refused in any folder.
        const std::string stem = toLowerAscii(std::string(segment.substr(0, segment.find('.'))));
        if (isReservedDeviceName(stem))
            return false;
        start = end + 1;
    }
    const std::string lowered = toLowerAscii(path);
    // Compares the whole lowered path, so the manifest and lock names are refused only at the top
    // level, while any path starting with "unins" is refused.
    if (lowered == "zyrupdate.manifest" || lowered == "zyrupdate.lock" || lowered.compare(0, 5, "unins") == 0)
        return false;
    return true;
}

std::string toLowerAscii(std::string text)
{
    for (char& c : text)
        c = lowerAscii(c);
    return text;
}

std::string readFileLimited(const std::filesystem::path& path, std::uint64_t limit)
{
    checkUpdatePath(path);
    const platform::os::FileDescriptor file = platform::os::openRegularFileForReading(path);
    if (!file.isValid())
        throw std::runtime_error("Cannot read file");
    const auto size = platform::os::fileSize(file);
    // A size that cannot be read, or one above limit or above half the size_t range, throws before
    // the buffer is allocated.
    if (!size || *size > limit || *size > std::numeric_limits<std::size_t>::max() / 2)
        throw std::runtime_error("File exceeds size limit");
    std::string content(static_cast<std::size_t>(*size), '\0');
    const auto got = platform::os::readFull(file, content.data(), content.size());
    // The byte count must equal the size seen before the read, so a short read throws.
    if (!got || *got != content.size())
        throw std::runtime_error("Incomplete file read");
    return content;
}

void writeStateFile(const std::filesystem::path& path, const std::string& bytes)
{
    checkUpdatePath(path);
    // The temporary file sits beside the target as path plus ".new" and gets the same link check
    // as the target.
    std::filesystem::path temp = path;
    temp += ".new";
    checkUpdatePath(temp);
    platform::os::FileDescriptor file = platform::os::createFreshFile(temp);
    if (!file.isValid())
        throw std::runtime_error("Cannot write update state");
    if (!platform::os::writeAll(file, bytes.data(), bytes.size()))
        throw std::runtime_error("Cannot flush update state");
    // A failing close can report a lost write-back, so it counts as a failed flush.
    if (!platform::os::syncFile(file) || !file.close())
        throw std::runtime_error("Cannot flush update state");
    // The temporary replaces path only after its data is written, synced and closed, so any
    // earlier failure leaves the previous state file in place.
    if (!platform::os::replaceFileDurably(temp, path))
        throw std::runtime_error("Cannot commit update state");
}

std::wstring quoteArgument(const std::wstring& argument)
{
    // Text holding a newline or NUL is refused rather than quoted.
    if (argument.find(L'\n') != std::wstring::npos || argument.find(L'\0') != std::wstring::npos)
        throw std::runtime_error("Invalid command argument");
    std::wstring out;
    out.reserve(argument.size() + 2);
    out.push_back(L'"');
    // Backslashes are held back until the next character settles their meaning. Before a quote
    // they are doubled and one more escapes the quote; before anything else they are copied
    // unchanged.
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

void checkUpdatePath(const std::filesystem::path& path)
{
    // The absolute, normal form is rebuilt one element at a time from the root, and each prefix is
    // inspected. Normalising first removes ".." so no element steps back up.
    const std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
    std::filesystem::path prefix;
    for (const std::filesystem::path& element : full) {
        if (element.empty())
            continue;
        prefix /= element;
        switch (platform::os::inspectPath(prefix)) {
        // Missing prefixes pass, so a path whose folders are not yet made is accepted; Other
        // covers existing entries that are not links.
        case platform::os::PathKind::Missing:
        case platform::os::PathKind::Other:
            break;
        case platform::os::PathKind::SymbolicLink:
            throw std::runtime_error("Reparse points are not allowed");
        case platform::os::PathKind::Unreadable:
            throw std::runtime_error("Cannot inspect update path");
        }
    }
}

std::string installedVcRuntimeVersion()
{
    // Any exception from the registry read becomes "0.0", the same answer as an absent runtime.
    try {
        return readRuntimeVersion();
    } catch (...) {
        return "0.0";
    }
}

namespace {

std::string readRuntimeVersion()
{
    using platform::registry::Hive;
    using platform::registry::ValueType;
    const auto installed = platform::registry::queryValue(Hive::LocalMachine, kRuntimeKey, L"Installed");
    // Installed must be a DWORD equal to 1; any other type or value counts as not installed.
    if (!installed || installed->type != ValueType::Dword || installed->dword != 1)
        return "0.0";
    const auto version = platform::registry::queryValue(Hive::LocalMachine, kRuntimeKey, L"Version");
    if (!version || version->type != ValueType::String || version->text.size() > kMaxRuntimeVersionChars)
        return "0.0";
    std::wstring_view text = version->text;
    if (!text.empty() && text.front() == L'v')
        text.remove_prefix(1);
    std::string narrow;
    narrow.reserve(text.size());
    // Only ASCII is narrowed; any wider character makes the answer "0.0" instead of being
    // transcoded.
    for (const wchar_t c : text) {
        if (static_cast<std::uint32_t>(c) > 127)
            return "0.0";
        narrow.push_back(static_cast<char>(c));
    }
    // The answer always passes isValidVersion, whether narrow or "0.0", so compareVersions on it
    // cannot throw.
    return isValidVersion(narrow) ? narrow : std::string("0.0");
}

} // namespace

bool fileMatches(const std::filesystem::path& path, const File& entry)
{
    // A missing file is just a mismatch. The size is compared before hashing, so a file of another
    // size is never read.
    if (!std::filesystem::exists(path))
        return false;
    checkUpdatePath(path);
    if (!std::filesystem::is_regular_file(path))
        return false;
    if (std::filesystem::file_size(path) != entry.size)
        return false;
    return sha256File(path) == entry.sha256;
}

} // namespace zyr::update
