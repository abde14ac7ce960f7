/*
 * Wraps libzip in a two-mode object: open() keeps a read-only libzip handle and answers queries
 * from it, while create() collects entries in memory and only save() writes them to disk. The mode
 * in Impl picks the branch each query takes, so names, sizes and reads behave alike on an opened
 * archive and on a created one not yet saved. EntryReader serves an entry either by inflating
 * through libzip or by copying the pending string, applying the caller's size cap in both cases.
 * open() and create() reset the state first; save() and close() return it to Closed.
 */
#include "ziparchive.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zyr::platform {

namespace {

// Size of the stack buffer readEntry fills on each pass.
constexpr std::size_t kReadChunk = 64u * 1024u;
// zlib's usual level; libzip's own default for deflate is the much slower level 9.
constexpr zip_uint32_t kDeflateLevel = 6;

// Turns the error code zip_open reports into libzip's text.
std::string libzipText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

// zip_discard drops the handle without writing, so a handle released here, including one abandoned
// when save() throws, leaves the target untouched.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// An empty archive is just the end of central directory record; libzip removes the file
// instead of writing one.
void writeEmptyArchive(const std::string& path)
{
    // 22 bytes with the first four set and the remaining 18 zero.
    static constexpr std::array<std::uint8_t, 22> kEmpty = {0x50, 0x4B, 0x05, 0x06};
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(path.c_str(), 0, 0, &error);
    if (!source) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipError("Cannot write " + quoted(path) + ": " + text);
    }
    zip_error_fini(&error);
    // Each step runs only if the one before succeeded; the error text is taken before rollback and
    // free release the source.
    const bool ok = zip_source_begin_write(source) == 0
        && zip_source_write(source, kEmpty.data(), kEmpty.size()) == static_cast<zip_int64_t>(kEmpty.size())
        && zip_source_commit_write(source) == 0;
    if (!ok) {
        const std::string text = zip_error_strerror(zip_source_error(source));
        zip_source_rollback_write(source);
        zip_source_free(source);
        throw ZipError("Cannot write " + quoted(path) + ": " + text);
    }
    zip_source_free(source);
}

} // namespace

// mode says whether archive or pending is in use; path is the file opened, or the one save() will
// write.
struct ZipArchive::Impl {
    enum class Mode { Closed, Reading, Writing };

    Mode mode = Mode::Closed;
    std::string path;
    std::unique_ptr<zip_t, ZipCloser> archive; // Reading
    // A vector rather than a map keeps the order addEntry saw, which save() writes.
    std::vector<std::pair<std::string, std::string>> pending; // Writing, in insertion order

    void reset()
    {
        archive.reset();
        pending.clear();
        path.clear();
        mode = Mode::Closed;
    }

    // Index of an entry of the opened archive, or -1.
    zip_int64_t locate(std::string_view name) const
    {
        // zip_name_locate takes a C string, so a name with an embedded NUL would match a shorter
        // one; such names, and the empty name, are reported as absent.
        if (name.empty() || name.find('\0') != std::string_view::npos)
            return -1;
        const std::string key(name);
        return zip_name_locate(archive.get(), key.c_str(), 0);
    }

    // Linear search; addEntry keeps names unique, so the first match is the only one.
    const std::string* pendingData(std::string_view name) const
    {
        const auto it = std::find_if(pending.begin(), pending.end(),
                                     [name](const auto& entry) { return entry.first == name; });
        return it == pending.end() ? nullptr : &it->second;
    }

    std::string archiveError() const { return zip_strerror(archive.get()); }


    [[noreturn]] static void noEntry(std::string_view name)
    {
        throw ZipError("No entry " + quoted(name) + " in the archive");
    }
};

ZipArchive::ZipArchive()
    : d(std::make_unique<Impl>())
{
}

ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;

void ZipArchive::open(const std::string& path)
{
    // A moved-from object has no Impl, so it is rebuilt here and the object can be reused.
    if (!d)
        d = std::make_unique<Impl>();
    // Resetting before zip_open leaves the object Closed if the open throws.
    d->reset();
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!archive)
        throw ZipError("Cannot open " + quoted(path) + ": " + libzipText(code));
    d->archive.reset(archive);
    d->path = path;
    d->mode = Impl::Mode::Reading;
}

void ZipArchive::create(const std::string& path)
{
    if (!d)
        d = std::make_unique<Impl>();
    d->reset();
    // Checked after the reset, so an empty path still closes whatever was open.
    if (path.empty())
        throw ZipError("Cannot create an archive without a file name");
    d->path = path;
    d->mode = Impl::Mode::Writing;
}

// False on a moved-from object, so every query on it throws through requireOpen.
bool ZipArchive::isOpen() const
{
    return d && d->mode != Impl::Mode::Closed;
}

void ZipArchive::requireOpen() const
{
    if (!isOpen())
        throw ZipError("No archive is open");
}

void ZipArchive::save()
{
    if (!d || d->mode != Impl::Mode::Writing)
        throw ZipError("No created archive to save");
    const std::string path = d->path;

    // With no entries libzip would write nothing, so the empty archive is written directly.
    if (d->pending.empty()) {
        writeEmptyArchive(path);
        d->reset();
        return;
    }

    int code = 0;
    // libzip writes a temporary file beside the target and renames it over the target on close.
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive)
        throw ZipError("Cannot create " + quoted(path) + ": " + libzipText(code));

    // With freep 0, zip_source_buffer borrows data without copying, so the pending strings must
    // outlive zip_close, which is why d->reset() comes only after it. A throw in this loop leaves
    // the created archive and its entries in place while the deleter discards the half-built
    // handle.
    for (const auto& [name, data] : d->pending) {
        zip_source_t* source = zip_source_buffer(archive.get(), data.data(), data.size(), 0);
        if (!source)
            throw ZipError("Cannot add " + quoted(name) + ": " + zip_strerror(archive.get()));
        const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // After a failed zip_file_add the source is still the caller's to free; after success
            // the archive owns it.
            zip_source_free(source);
            throw ZipError("Cannot add " + quoted(name) + ": " + zip_strerror(archive.get()));
        }
        if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) != 0)
            throw ZipError("Cannot compress " + quoted(name) + ": " + zip_strerror(archive.get()));
    }

    // On failure the handle stays valid and the deleter discards it; on success libzip has freed
    // it, hence release().
    if (zip_close(archive.get()) != 0)
        throw ZipError("Cannot write " + quoted(path) + ": " + zip_strerror(archive.get()));
    archive.release(); // zip_close freed it
    d->reset();
}

void ZipArchive::close()
{
    if (d)
        d->reset();
}

std::vector<std::string> ZipArchive::entryNames() const
{
    requireOpen();
    std::vector<std::string> names;
    // A created archive lists its pending names in insertion order.
    if (d->mode == Impl::Mode::Writing) {
        for (const auto& entry : d->pending)
            names.push_back(entry.first);
        return names;
    }
    const zip_int64_t count = zip_get_num_entries(d->archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(d->archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (!name)
            throw ZipError("Cannot read the entry names: " + d->archiveError());
        names.emplace_back(name);
    }
    return names;
}

bool ZipArchive::hasEntry(std::string_view name) const
{
    requireOpen();
    if (d->mode == Impl::Mode::Writing)
        return d->pendingData(name) != nullptr;
    return d->locate(name) >= 0;
}

std::uint64_t ZipArchive::entrySize(std::string_view name) const
{
    requireOpen();
    if (d->mode == Impl::Mode::Writing) {
        const std::string* data = d->pendingData(name);
        if (!data)
            Impl::noEntry(name);
        return data->size();
    }
    const zip_int64_t index = d->locate(name);
    if (index < 0)
        Impl::noEntry(name);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(d->archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0)
        throw ZipError("Cannot read entry " + quoted(name) + ": " + d->archiveError());
    // Without a known size the cap could not be checked before reading.
    if ((stat.valid & ZIP_STAT_SIZE) == 0)
        throw ZipError("Entry " + quoted(name) + " has no size");
    return stat.size;
}

// declared is the size known before reading, delivered the bytes handed out so far, and ended is
// set once the entry has been read to its end.
struct ZipArchive::EntryReader::Impl {
    std::string name;
    std::size_t maxSize = 0;
    std::uint64_t declared = 0;
    std::uint64_t delivered = 0;
    bool ended = false;
    // Reading: the open entry. Writing: the pending data, delivered from memory.
    std::unique_ptr<zip_file_t, FileCloser> file;
    const std::string* pending = nullptr;

    ZipError tooLarge() const
    {
        return ZipError("Entry " + quoted(name) + " is larger than " + std::to_string(maxSize) + " bytes");
    }
};

ZipArchive::EntryReader::EntryReader(std::unique_ptr<Impl> impl)
    : d(std::move(impl))
{
}

ZipArchive::EntryReader::EntryReader(EntryReader&&) noexcept = default;
ZipArchive::EntryReader& ZipArchive::EntryReader::operator=(EntryReader&&) noexcept = default;
ZipArchive::EntryReader::~EntryReader() = default;

std::uint64_t ZipArchive::EntryReader::declaredSize() const
{
    return d->declared;
}

std::size_t ZipArchive::EntryReader::read(char* buffer, std::size_t size)
{
    // A request for 0 bytes returns 0 without marking the end.
    if (d->ended || size == 0)
        return 0;
    if (d->pending) {
        // Pending data was checked against the cap when the reader was opened; the first call that
        // finds nothing left marks the end.
        const std::size_t count = std::min<std::size_t>(size, d->pending->size() - d->delivered);
        std::copy_n(d->pending->data() + d->delivered, count, buffer);
        d->delivered += count;
        d->ended = count == 0;
        return count;
    }
    // The declared size may lie: stop as soon as the cap is passed.
    const zip_int64_t got = zip_fread(d->file.get(), buffer, static_cast<zip_uint64_t>(size));
    if (got < 0)
        throw ZipError("Cannot read entry " + quoted(d->name) + ": " + zip_file_strerror(d->file.get()));
    const auto count = static_cast<std::size_t>(got);
    // delivered never passes maxSize, so the subtraction cannot wrap; with a cap of 100 and 90
    // delivered, a chunk of 20 exceeds the 10 left and throws.
    if (count > d->maxSize - d->delivered)
        throw d->tooLarge();
    d->delivered += count;
    // At the end the count must equal the declared size; 50 bytes against a declared 60 throws as
    // damaged.
    if (count == 0) {
        d->ended = true;
        if (d->delivered != d->declared)
            throw ZipError("Entry " + quoted(d->name) + " is damaged: " + std::to_string(d->delivered)
                           + " bytes instead of " + std::to_string(d->declared));
    }
    return count;
}

ZipArchive::EntryReader ZipArchive::openEntry(std::string_view name, std::size_t maxSize) const
{
    requireOpen();
    auto reader = std::make_unique<EntryReader::Impl>();
    reader->name = std::string(name);
    reader->maxSize = maxSize;

    if (d->mode == Impl::Mode::Writing) {
        reader->pending = d->pendingData(name);
        if (!reader->pending)
            Impl::noEntry(name);
        reader->declared = reader->pending->size();
        if (reader->declared > maxSize)
            throw reader->tooLarge();
        return EntryReader(std::move(reader));
    }

    // entrySize throws for a missing entry, so the index located below is valid.
    reader->declared = entrySize(name);
    if (reader->declared > maxSize)
        throw reader->tooLarge();
    const zip_int64_t index = d->locate(name);
    reader->file.reset(zip_fopen_index(d->archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!reader->file)
        throw ZipError("Cannot open entry " + quoted(name) + ": " + d->archiveError());
    return EntryReader(std::move(reader));
}

std::string ZipArchive::readEntry(std::string_view name, std::size_t maxSize) const
{
    EntryReader reader = openEntry(name, maxSize);
    std::string data;
    // The declared size was already held to maxSize in openEntry, so this reservation is bounded.
    data.reserve(static_cast<std::size_t>(reader.declaredSize()));
    std::array<char, kReadChunk> chunk;
    // Runs until read returns 0, which also performs the end-of-entry size check.
    while (const std::size_t count = reader.read(chunk.data(), chunk.size()))
        data.append(chunk.data(), count);
    return data;
}

void ZipArchive::addEntry(std::string_view name, std::string data)
{
    if (!d || d->mode != Impl::Mode::Writing)
        throw ZipError("Entries can only be added to a created archive");
    // The same names locate treats as absent are refused here, which also keeps names usable as C
    // strings for zip_file_add.
    if (name.empty() || name.find('\0') != std::string_view::npos)
        throw ZipError("Invalid entry name " + quoted(name));
    // Refusing duplicates here means save() never adds two entries with one name.
    if (d->pendingData(name))
        throw ZipError("Duplicate entry " + quoted(name));
    // The data is moved in and kept until save() succeeds or the archive is reset.
    d->pending.emplace_back(std::string(name), std::move(data));
}

} // namespace zyr::platform
