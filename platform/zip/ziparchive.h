#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::platform {

// Raised for every failure of the ZIP kit; what() carries libzip's text where there is one.
class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Small ZIP kit over libzip: open an archive for reading, or create one and save it.
// Entries are found by exact, case-sensitive name. Every read is bounded by a size cap,
// checked against the declared size and again while inflating.
class ZipArchive {
public:
    static constexpr std::size_t kDefaultReadCap = 64u * 1024u * 1024u;

    ZipArchive();
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;

    // Opens an existing archive read-only. Throws ZipError.
    void open(const std::string& path);
    // Starts a new, empty archive that save() writes to path (replacing a file of that name).
    void create(const std::string& path);
    bool isOpen() const;
    // Writes a created archive; entries are stored in the order they were added. Throws ZipError.
    void save();
    // Discards a created archive that was not saved; closes an opened one.
    void close();

    std::vector<std::string> entryNames() const;
    bool hasEntry(std::string_view name) const;
    // Declared uncompressed size of an entry. Throws ZipError when there is no such entry.
    std::uint64_t entrySize(std::string_view name) const;
    // Reads an entry's bytes. Throws ZipError when the entry is missing, damaged or larger than maxSize.
    std::string readEntry(std::string_view name, std::size_t maxSize = kDefaultReadCap) const;

    // An entry read piece by piece, with readEntry's checks: the cap against the declared size
    // and while inflating, the declared size once the entry ends. It must not outlive its archive.
    class EntryReader {
    public:
        EntryReader(EntryReader&&) noexcept;
        EntryReader& operator=(EntryReader&&) noexcept;
        ~EntryReader();
        std::uint64_t declaredSize() const;
        // Up to size bytes into buffer; 0 once the entry is read whole. Throws ZipError.
        std::size_t read(char* buffer, std::size_t size);

    private:
        friend class ZipArchive;
        struct Impl;
        explicit EntryReader(std::unique_ptr<Impl> impl);
        std::unique_ptr<Impl> d;
    };
    // Throws ZipError when the entry is missing or declares more than maxSize bytes.
    EntryReader openEntry(std::string_view name, std::size_t maxSize = kDefaultReadCap) const;

    // Adds an entry (deflated) to a created archive. Throws ZipError on a duplicate name.
    void addEntry(std::string_view name, std::string data);

private:
    void requireOpen() const;

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zyr::platform
