/*
 * These tests check ZipArchive against a Python zipfile peer script that is run through popen in a
 * shell. Archives that ZipArchive writes are listed by the peer as JSON, and archives the peer
 * builds from JSON entry lists are read back through ZipArchive. Each test works in its own
 * mkdtemp directory, which TearDown removes. The tests cover entry order and deflate level, exact
 * case-sensitive names, size caps for whole and piecewise reads, headers that declare a wrong
 * size, libzip error text, calls that don't fit the archive's state, moved-from objects, save
 * replacing a file, and discarded unsaved archives.
 */
#include "ziparchive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace fs = std::filesystem;
using zyr::platform::ZipArchive;
using zyr::platform::ZipError;

namespace {

// ZYR_PYTHON picks the interpreter only when it is set and non-empty; an empty value falls back to
// /usr/bin/python3 the same as an unset one.
std::string python()
{
    const char* configured = std::getenv("ZYR_PYTHON");
    return configured && *configured ? configured : "/usr/bin/python3";
}

// Each embedded single quote becomes '\'' (close the quote, add an escaped quote, reopen), so it's
// turns into 'it'\''s' and the shell passes it as one argument.
std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct PeerResult {
    // Stays -1 when popen fails or the peer is ended by a signal, which can't be confused with a
    // real exit code of 0 to 255.
    int exitCode = -1;
    std::string output;
};

// Runs the Python zipfile peer with the given arguments and collects its standard output.
PeerResult runPeer(const std::vector<std::string>& args)
{
    std::string command = shellQuoted(python()) + " " + shellQuoted(ZIP_PEER_SCRIPT);
    for (const auto& arg : args) {
        command += ' ';
        command += shellQuoted(arg);
    }
    // Standard error is thrown away so that only the peer's JSON reaches the pipe and the parser.
    command += " 2>/dev/null";
    PeerResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> buffer;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    // WEXITSTATUS is only meaningful after WIFEXITED, so a peer killed by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Returns JSON null when the peer exits non-zero, so a caller spots an unreadable archive with
// is_null or a failed is_array check; output that is not JSON makes parse throw.
nlohmann::json peerList(const fs::path& zip)
{
    const PeerResult result = runPeer({"list", zip.string()});
    if (result.exitCode != 0)
        return nullptr;
    return nlohmann::json::parse(result.output);
}

// zlib's crc32 seeded with 0 gives the same checksum a zip header stores, so it can be compared
// directly with the crc32 the peer lists.
std::uint32_t crcOf(const std::string& data)
{
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Since 7 and 256 share no factor, the first 256 values of (i * 7) & 0xFF hit every byte value,
// zero and high bytes included; 3000 bytes repeats that pattern.
std::string binaryData()
{
    std::string data;
    for (int i = 0; i < 3000; ++i)
        data.push_back(static_cast<char>((i * 7) & 0xFF));
    return data;
}

class ZipArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place inside the string's buffer, so pattern
        // holds the created directory's path afterwards.
        std::string pattern = (fs::temp_directory_path() / "zyr-zip-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Has the peer write an archive from a list of {name, method, data} entries.
    fs::path peerMake(const std::string& fileName, const nlohmann::json& entries)
    {
        // The entry list goes to a JSON file beside the archive, and only its path reaches the
        // peer's command line.
        const fs::path entriesPath = dir / (fileName + ".json");
        writeFile(entriesPath, entries.dump());
        const fs::path zip = dir / fileName;
        // Checked with EXPECT, so the path is returned even when the peer failed and the caller's
        // later checks fail instead.
        EXPECT_EQ(runPeer({"make", zip.string(), entriesPath.string()}).exitCode, 0);
        return zip;
    }

    fs::path dir;
};

TEST_F(ZipArchiveTest, PeerReadsOurArchiveInInsertionOrderDeflated)
{
    const std::string json = R"({"version":1,"name":"race"})";
    const std::string binary = binaryData();
    // One mebibyte of a single letter, which deflate shrinks far below the 64 KiB bound checked
    // further down.
    const std::string large(1u << 20, 'x');
    // Given out of name order, with the non-ASCII name sorting first, so a listing that matches
    // this order proves insertion order is kept rather than sorted.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"metadata.json", json},
        {"data.json", large},
        {"zeta/binary.bin", binary},
        {"a\xc3\xa4\xc3\x9f.txt", "non-ASCII name"},
    };

    const fs::path zip = dir / "ours.zyrlog";
    ZipArchive archive;
    archive.create(zip.string());
    for (const auto& [name, data] : entries)
        archive.addEntry(name, data);
    archive.save();
    // A successful save leaves the object closed.
    EXPECT_FALSE(archive.isOpen());

    const nlohmann::json listed = peerList(zip);
    ASSERT_TRUE(listed.is_array()) << "zipfile could not read the archive";
    ASSERT_EQ(listed.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].first);
        EXPECT_EQ(listed[i]["name"], entries[i].first);
        EXPECT_EQ(listed[i]["method"], "deflate");
        // zlib's usual level, not libzip's slow default of 9 ("maximum").
        EXPECT_EQ(listed[i]["level"], "normal");
        EXPECT_EQ(listed[i]["size"], entries[i].second.size());
        EXPECT_EQ(listed[i]["crc32"], crcOf(entries[i].second));
    }
    // Deflated for real: the megabyte of 'x' must not be stored as is.
    EXPECT_LT(fs::file_size(zip), 64u * 1024u);

    ZipArchive reader;
    reader.open(zip.string());
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.first);
    EXPECT_EQ(reader.entryNames(), names);
    for (const auto& [name, data] : entries)
        EXPECT_EQ(reader.readEntry(name), data) << name;
}

TEST_F(ZipArchiveTest, PeerCheckFailsOnWrongArchive)
{
    // The same check that passes our archives must notice a stored entry, a wrong order and
    // a damaged file, or it proves nothing.
    const fs::path stored = peerMake("stored.zip", nlohmann::json::array({
        {{"name", "b.txt"}, {"method", "store"}, {"hex", "6869"}},
        {{"name", "a.txt"}, {"method", "deflate"}, {"hex", "6869"}},
    }));
    const nlohmann::json listed = peerList(stored);
    ASSERT_TRUE(listed.is_array());
    // The peer lists in file order, so a check that passed stored entries or sorted names would
    // wrongly see deflate or a.txt here.
    EXPECT_NE(listed[0]["method"], "deflate");
    EXPECT_NE(listed[0]["name"], "a.txt");

    // The file starts with the zip local-header signature but has no valid structure, so the peer
    // must fail and peerList must return null.
    writeFile(dir / "garbage.zip", "PK\x03\x04 not really a zip archive");
    EXPECT_TRUE(peerList(dir / "garbage.zip").is_null());
}

TEST_F(ZipArchiveTest, ReadsPeerArchivesDeflatedAndStored)
{
    const std::string binary = binaryData();
    // Hex-encodes for the peer's hex field, high nibble first; byte 0x7B becomes "7b".
    std::string hex;
    for (const char byte : binary) {
        const auto c = static_cast<unsigned char>(byte);
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    const fs::path zip = peerMake("peer.zip", nlohmann::json::array({
        {{"name", "manifest.json"}, {"method", "deflate"}, {"hex", "7b7d"}},
        {{"name", "image.bin"}, {"method", "store"}, {"hex", hex}},
        {{"name", "Image.bin"}, {"method", "deflate"}, {"repeat", {{"byte", 65}, {"count", 100000}}}},
        {{"name", "empty.dat"}, {"method", "deflate"}, {"hex", ""}},
    }));

    ZipArchive archive;
    archive.open(zip.string());
    ASSERT_TRUE(archive.isOpen());
    EXPECT_EQ(archive.entryNames(),
              (std::vector<std::string>{"manifest.json", "image.bin", "Image.bin", "empty.dat"}));
    EXPECT_EQ(archive.readEntry("manifest.json"), "{}");
    EXPECT_EQ(archive.readEntry("image.bin"), binary);
    EXPECT_EQ(archive.readEntry("Image.bin"), std::string(100000, 'A'));
    EXPECT_EQ(archive.entrySize("Image.bin"), 100000u);
    EXPECT_EQ(archive.readEntry("empty.dat"), "");

    // Names match exactly and case-sensitively.
    EXPECT_FALSE(archive.hasEntry("MANIFEST.JSON"));
    EXPECT_FALSE(archive.hasEntry("manifest"));
    // A 15-byte view with a NUL inside must not match by stopping at the NUL.
    EXPECT_FALSE(archive.hasEntry(std::string_view("manifest.json\0x", 15)));
    EXPECT_THROW(archive.readEntry("IMAGE.BIN"), ZipError);

    // A cap of exactly the size reads; one byte less refuses.
    EXPECT_EQ(archive.readEntry("Image.bin", 100000).size(), 100000u);
    EXPECT_THROW(archive.readEntry("Image.bin", 99999), ZipError);
    // The cap applies to stored entries too: 2999 is one byte short of image.bin's 3000.
    EXPECT_THROW(archive.readEntry("image.bin", binary.size() - 1), ZipError);
}

TEST_F(ZipArchiveTest, RefusesBombsAndLyingHeaders)
{
    // An honest bomb: 32 MiB of zeros in a few kilobytes, refused by its declared size.
    const fs::path bomb = peerMake("bomb.zip", nlohmann::json::array({
        {{"name", "bomb.bin"}, {"method", "deflate"}, {"repeat", {{"byte", 0}, {"count", 32 << 20}}}},
    }));
    // Makes sure the peer really compressed the 32 MiB, so the refusal below rests on the declared
    // size and not on the file's size.
    ASSERT_LT(fs::file_size(bomb), 256u * 1024u);
    ZipArchive archive;
    archive.open(bomb.string());
    // entrySize reports the declared size without inflating anything.
    EXPECT_EQ(archive.entrySize("bomb.bin"), 32u << 20);
    EXPECT_THROW(archive.readEntry("bomb.bin", 1u << 20), ZipError);

    // A lying header: it declares 10 bytes but inflates to 8 MiB. The cap stops the inflation.
    const fs::path lying = dir / "lying.zip";
    // The peer writes 8 MiB of data but declares 10 bytes in the header.
    ASSERT_EQ(runPeer({"lying", lying.string(), std::to_string(8 << 20), "10"}).exitCode, 0);
    ZipArchive liar;
    liar.open(lying.string());
    // Shows the archive trusts the header here, so only the read-time cap can stop the inflation.
    ASSERT_EQ(liar.entrySize("bomb.bin"), 10u);
    try {
        liar.readEntry("bomb.bin", 1u << 20);
        FAIL() << "a lying header was inflated";
    } catch (const ZipError& error) {
        // Refused for passing the cap while inflating, not after inflating it all.
        EXPECT_NE(std::string(error.what()).find("larger than 1048576 bytes"), std::string::npos)
            << error.what();
    }
    // Under a generous cap it is still refused: the bytes do not match the declared size.
    EXPECT_THROW(liar.readEntry("bomb.bin"), ZipError);
}

TEST_F(ZipArchiveTest, ReadsAnEntryInPiecesUnderTheSameChecks)
{
    std::string text;
    // 50000 comma-separated numbers make an entry large enough to need many reads through the
    // small buffer below.
    for (int i = 0; i < 50000; ++i)
        text += std::to_string(i * 7919) + ',';
    const fs::path zip = dir / "pieces.zip";
    {
        ZipArchive writer;
        writer.create(zip.string());
        writer.addEntry("data.json", text);
        writer.save();
    }
    ZipArchive archive;
    archive.open(zip.string());
    ZipArchive::EntryReader reader = archive.openEntry("data.json");
    EXPECT_EQ(reader.declaredSize(), text.size());
    std::string pieces;
    // The buffer is much smaller than the entry, so read is called many times; the loop ends when
    // read returns 0.
    std::array<char, 777> buffer;
    while (const std::size_t count = reader.read(buffer.data(), buffer.size()))
        pieces.append(buffer.data(), count);
    EXPECT_EQ(pieces, text);
    // Once the end is reached, further reads keep returning 0 and do not throw.
    EXPECT_EQ(reader.read(buffer.data(), buffer.size()), 0u);

    // openEntry compares the cap with the declared size at open time, so it throws before any byte
    // is read.
    EXPECT_THROW(archive.openEntry("data.json", text.size() - 1), ZipError);
    EXPECT_THROW(archive.openEntry("absent.json"), ZipError);

    // A lying header passes the cap while inflating, piece by piece as at once.
    const fs::path lying = dir / "lying.zip";
    ASSERT_EQ(runPeer({"lying", lying.string(), std::to_string(8 << 20), "10"}).exitCode, 0);
    ZipArchive liar;
    liar.open(lying.string());
    // Opening succeeds because the declared 10 bytes are under the cap; the refusal can only come
    // while reading.
    ZipArchive::EntryReader bomb = liar.openEntry("bomb.bin", 1u << 20);
    std::size_t inflated = 0;
    EXPECT_THROW(
        {
            while (const std::size_t count = bomb.read(buffer.data(), buffer.size()))
                inflated += count;
        },
        ZipError);
    // Counts only the bytes returned before the throw, which must not go past the 1 MiB cap.
    EXPECT_LE(inflated, 1u << 20);
}

TEST_F(ZipArchiveTest, ErrorsCarryLibzipText)
{
    ZipArchive archive;
    try {
        archive.open((dir / "missing.zip").string());
        FAIL() << "opened a missing file";
    } catch (const ZipError& error) {
        // The message carries libzip's text for the missing file.
        EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(archive.isOpen());

    writeFile(dir / "text.zip", std::string(200, 'x'));
    try {
        archive.open((dir / "text.zip").string());
        FAIL() << "opened a text file";
    } catch (const ZipError& error) {
        EXPECT_NE(std::string(error.what()).find("Not a zip archive"), std::string::npos) << error.what();
    }

    // A flipped byte in a stored entry's data fails its CRC check.
    const fs::path zip = peerMake("crc.zip", nlohmann::json::array({
        {{"name", "plain.txt"}, {"method", "store"}, {"hex", "00112233445566778899"}},
    }));
    std::string bytes = readFile(zip);
    // Finds the stored data by its first four bytes. Offset at + 5 is the byte 0x55 of 00 11 22 33
    // 44 55 ..., which is set to 0x7F so the stored CRC no longer matches.
    const auto at = bytes.find(std::string("\x00\x11\x22\x33", 4));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] = '\x7F';
    writeFile(zip, bytes);
    archive.open(zip.string());
    EXPECT_THROW(archive.readEntry("plain.txt"), ZipError);
    EXPECT_THROW(archive.readEntry("absent.txt"), ZipError);
    EXPECT_THROW(archive.entrySize("absent.txt"), ZipError);

    // Operations that do not fit the archive's state.
    EXPECT_THROW(archive.addEntry("x", "y"), ZipError);
    EXPECT_THROW(archive.save(), ZipError);
    archive.close();
    EXPECT_THROW(archive.entryNames(), ZipError);
    EXPECT_THROW(archive.readEntry("plain.txt"), ZipError);

    // A closed object can be reused with create.
    archive.create((dir / "dup.zip").string());
    archive.addEntry("a", "1");
    EXPECT_THROW(archive.addEntry("a", "2"), ZipError);
    // An empty name is refused, while "A" differs from "a" in case and is accepted.
    EXPECT_THROW(archive.addEntry("", "2"), ZipError);
    EXPECT_NO_THROW(archive.addEntry("A", "2"));

    // A moved-from kit reports errors rather than crashing.
    ZipArchive moved = std::move(archive);
    EXPECT_EQ(moved.entryNames(), (std::vector<std::string>{"a", "A"}));
    EXPECT_FALSE(archive.isOpen()); // NOLINT(bugprone-use-after-move)
    EXPECT_THROW(archive.entryNames(), ZipError);
}

TEST_F(ZipArchiveTest, SaveReplacesExistingFile)
{
    const fs::path zip = dir / "out.zip";
    // Makes save replace a file that is not a zip at all.
    writeFile(zip, "an older file that is not an archive at all");

    ZipArchive archive;
    archive.create(zip.string());
    archive.addEntry("one.txt", "first");
    archive.save();

    // Saving again over the archive just written leaves only the new entries.
    archive.create(zip.string());
    archive.addEntry("two.txt", "second");
    archive.save();

    ZipArchive reader;
    reader.open(zip.string());
    EXPECT_EQ(reader.entryNames(), std::vector<std::string>{"two.txt"});
    EXPECT_EQ(reader.readEntry("two.txt"), "second");

    const nlohmann::json listed = peerList(zip);
    ASSERT_TRUE(listed.is_array());
    EXPECT_EQ(listed.size(), 1u);

    // No temporary file is left beside the archive.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(ZipArchiveTest, EmptyArchiveAndUnsavedArchive)
{
    const fs::path empty = dir / "empty.zip";
    ZipArchive archive;
    archive.create(empty.string());
    // Saving with no entries still writes a zip the peer can read, with an empty list.
    archive.save();
    const nlohmann::json listed = peerList(empty);
    ASSERT_TRUE(listed.is_array());
    EXPECT_TRUE(listed.empty());
    // The same object reopens the file it just saved.
    archive.open(empty.string());
    EXPECT_TRUE(archive.entryNames().empty());

    // A created archive that is closed without saving leaves no file.
    const fs::path discarded = dir / "discarded.zip";
    archive.create(discarded.string());
    archive.addEntry("a.txt", "a");
    // Closing a created archive without saving writes nothing to disk.
    archive.close();
    EXPECT_FALSE(fs::exists(discarded));

    // Saving into a folder that does not exist fails with a clear error.
    archive.create((dir / "no" / "such" / "dir.zip").string());
    archive.addEntry("a.txt", "a");
    EXPECT_THROW(archive.save(), ZipError);
}

} // namespace
