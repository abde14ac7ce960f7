/*
 * Maps registry keys onto small text files under a hive root, and reads or rewrites a whole key
 * file on each call. keyFile turns a backslash-separated key into a path. readKey parses a file
 * into Entry records by unescaping, decoding UTF-8 and then reading the type, and serialize runs
 * the same steps backwards. setValue chains readKey, a change in memory and serialize before an
 * atomic write. Nothing is cached between calls, so each call sees the file as it is on disk, and
 * a key must exist, made by createKey, before setValue can store into it.
 */
#include "platform/registry/registry.h"

#include "platform/os/fileio.h"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace zyr::platform::registry {

namespace {

// Key files larger than this count as unreadable, which bounds the string readKey allocates.
constexpr std::size_t kMaxKeyFileSize = 1024 * 1024;

// One decoded line of a key file; entries keep their line order, and when a name appears twice the
// lookups below use the first.
struct Entry {
    std::wstring name;
    Value value;
};

// Encodes each wide character as one UTF-8 sequence of one to four bytes; U+00E9 (0xE9) gives 0xC0
// | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Values above U+10FFFF and surrogate values fail the whole
// conversion rather than produce bytes fromUtf8 would refuse.
std::optional<std::string> toUtf8(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t wc : text) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Strict decoding: the lead byte fixes how many continuation bytes follow and the smallest value
// that length may carry, so the overlong pair 0xC0 0x80 decodes to 0, below its minimum 0x80, and
// is refused. Stray continuation bytes, truncated sequences, surrogates and values above U+10FFFF
// are refused too.
std::optional<std::wstring> fromUtf8(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t c;
        std::size_t extra;
        std::uint32_t minimum;
        if (lead < 0x80) {
            c = lead;
            extra = 0;
            minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1Fu;
            extra = 1;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0Fu;
            extra = 2;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07u;
            extra = 3;
            minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        // Fewer than extra bytes remain after the lead; a three-byte lead as the last byte leaves
        // 1 <= 2.
        if (text.size() - i <= extra)
            return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3Fu);
        }
        if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        out.push_back(static_cast<wchar_t>(c));
        i += extra + 1;
    }
    return out;
}

// Escapes backslash, TAB, LF, CR and NUL so that no field holds a raw TAB or line break, which
// keeps the one-line, three-field layout readKey splits on.
std::string escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// A backslash at the very end, or one followed by any other character, makes the field invalid
// instead of being kept literally.
std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i >= text.size())
            return std::nullopt;
        switch (text[i]) {
        case '\\': out.push_back('\\'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case '0': out.push_back('\0'); break;
        default: return std::nullopt;
        }
    }
    return out;
}

// Takes 1 to 10 plain decimal digits with no sign or spaces; ten digits cannot overflow the 64-bit
// accumulator, and the last check refuses values such as "4294967296" that do not fit in 32 bits.
// Leading zeros are accepted.
std::optional<std::uint32_t> parseDword(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Fails as a whole on any bad line, so callers never act on part of a damaged key.
std::optional<std::vector<Entry>> readKey(const std::filesystem::path& file)
{
    os::FileDescriptor fd = os::openRegularFileForReading(file);
    if (!fd.isValid())
        return std::nullopt;
    const auto size = os::fileSize(fd);
    if (!size || *size > kMaxKeyFileSize)
        return std::nullopt;
    std::string content(static_cast<std::size_t>(*size), '\0');
    const auto got = os::readFull(fd, content.data(), content.size());
    // A short read, such as from a file that shrank after its size was taken, counts as
    // unreadable.
    if (!got || *got != content.size())
        return std::nullopt;

    std::vector<Entry> entries;
    std::size_t start = 0;
    // The last line needs no trailing newline, and empty lines, including the one after a final
    // newline, are skipped.
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string_view line(content.data() + start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        const std::size_t tab1 = line.find('\t');
        // The first two raw TABs split the line, which is unambiguous because name TABs are
        // escaped; a line without two TABs makes the file malformed.
        const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos)
            return std::nullopt;
        const auto name = unescape(line.substr(0, tab1));
        const std::string_view type = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const auto raw = unescape(line.substr(tab2 + 1));
        if (!name || !raw)
            return std::nullopt;
        const auto wideName = fromUtf8(*name);
        if (!wideName)
            return std::nullopt;
        Entry entry;
        entry.name = *wideName;
        // Any type other than these two exact strings makes the file malformed.
        if (type == "REG_SZ") {
            const auto text = fromUtf8(*raw);
            if (!text)
                return std::nullopt;
            entry.value.type = ValueType::String;
            entry.value.text = *text;
        } else if (type == "REG_DWORD") {
            const auto dword = parseDword(*raw);
            if (!dword)
                return std::nullopt;
            entry.value.type = ValueType::Dword;
            entry.value.dword = *dword;
        } else {
            return std::nullopt;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Writes entries in vector order in the layout readKey parses, with a DWORD in the decimal form
// parseDword reads back. Text that cannot be encoded fails the whole result, so no partial file is
// written.
std::optional<std::string> serialize(const std::vector<Entry>& entries)
{
    std::string out;
    for (const Entry& entry : entries) {
        const auto name = toUtf8(entry.name);
        if (!name)
            return std::nullopt;
        out += escape(*name);
        if (entry.value.type == ValueType::String) {
            const auto text = toUtf8(entry.value.text);
            if (!text)
                return std::nullopt;
            out += "\tREG_SZ\t" + escape(*text);
        } else {
            out += "\tREG_DWORD\t" + std::to_string(entry.value.dword);
        }
        out.push_back('\n');
    }
    return out;
}

// A relative XDG_CONFIG_HOME is passed over for HOME; without an absolute HOME the result is
// empty, and keyFile then refuses every current-user key.
std::filesystem::path userRoot()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/')
            return {};
        base = std::filesystem::path(home) / ".config";
    }
    return base / "ZYRRacing" / "registry";
}

} // namespace

std::filesystem::path hiveRoot(Hive hive)
{
    if (hive == Hive::CurrentUser)
        return userRoot();
#ifdef ZYR_TESTING_HOOKS
    // The override counts only when it is an absolute path.
    if (const char* root = std::getenv("ZYR_TEST_MACHINE_REGISTRY_ROOT"); root != nullptr && root[0] == '/')
        return root;
#endif
    return ZYR_MACHINE_REGISTRY_ROOT;
}

// Appends each backslash-separated component as a folder and the last with ".key":
// "SOFTWARE\Vendor\Product" gives <root>/SOFTWARE/Vendor/Product.key. A leading, trailing or
// doubled backslash gives an empty component and so an empty path.
std::filesystem::path keyFile(Hive hive, std::wstring_view key)
{
    std::filesystem::path file = hiveRoot(hive);
    if (file.empty() || key.empty())
        return {};
    std::size_t start = 0;
    while (true) {
        const std::size_t end = key.find(L'\\', start);
        const std::wstring_view part = key.substr(start, end == std::wstring_view::npos ? end : end - start);
        // These checks keep each component a single name one level below the previous one.
        if (part.empty() || part == L"." || part == L".." || part.find(L'/') != std::wstring_view::npos
            || part.find(L'\0') != std::wstring_view::npos)
            return {};
        const auto utf8 = toUtf8(part);
        if (!utf8)
            return {};
        if (end == std::wstring_view::npos) {
            file /= *utf8 + ".key";
            return file;
        }
        file /= *utf8;
        start = end + 1;
    }
}

bool keyExists(Hive hive, std::wstring_view key)
{
    // A folder holding only subkeys does not count; the key's own file must open as a regular
    // file.
    const std::filesystem::path file = keyFile(hive, key);
    return !file.empty() && os::openRegularFileForReading(file).isValid();
}

bool createKey(Hive hive, std::wstring_view key)
{
    const std::filesystem::path file = keyFile(hive, key);
    if (file.empty())
        return false;
    // An existing key file is left as it is, so its values survive.
    if (keyExists(hive, key))
        return true;
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return false;
    // An empty file is a key with no values, since readKey returns an empty list for it.
    return os::writeFileAtomically(file, {});
}

std::optional<Value> queryValue(Hive hive, std::wstring_view key, std::wstring_view name)
{
    const std::filesystem::path file = keyFile(hive, key);
    if (file.empty())
        return std::nullopt;
    const auto entries = readKey(file);
    if (!entries)
        return std::nullopt;
    for (const Entry& entry : *entries) {
        if (entry.name == name)
            return entry.value;
    }
    return std::nullopt;
}

bool setValue(Hive hive, std::wstring_view key, std::wstring_view name, const Value& value)
{
    const std::filesystem::path file = keyFile(hive, key);
    if (file.empty())
        return false;
    // readKey also fails on a missing file, so this never creates a key, and a malformed file is
    // left alone rather than overwritten.
    auto entries = readKey(file);
    if (!entries)
        return false;
    bool replaced = false;
    // Only the first entry of that name changes; a new name goes at the end, keeping the others in
    // order.
    for (Entry& entry : *entries) {
        if (entry.name == name) {
            entry.value = value;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        entries->push_back(Entry { std::wstring(name), value });
    const auto content = serialize(*entries);
    return content && os::writeFileAtomically(file, *content);
}

} // namespace zyr::platform::registry
