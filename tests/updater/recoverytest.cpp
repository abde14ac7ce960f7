/*
 * Tests the reading of the recovery journal and the rollback built on it. Each journal line has
 * four tab-separated fields: a kind letter, a size, a SHA-256 or "-", and a relative path. R marks
 * a replaced file with a backup, D a file the transaction added, and F a folder it made, which is
 * allowed only after the ZYRJOURNAL/2 header. The Recovery fixture builds an installation holding
 * new content, a backup folder of old content and a matching journal. Each test damages one part
 * and expects either the old release back with the journal gone, or a refusal that changes
 * nothing.
 */
#include "tests/updater/installfixture.h"

#include "updater/installtransaction.h"
#include "updater/recovery.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace zyr::updater::test {
namespace {

using zyr::update::test::readFile;
using zyr::update::test::writeFile;

// Returns the what() text of any std::exception the action throws, or an empty string when it
// throws nothing, so that errors can be compared as plain text.
std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

TEST(ReadJournal, ParsesEntriesAndRefusesMalformedLines)
{
    InstallFixture fx;
    const std::filesystem::path dir = fx.root() / "state";
    std::filesystem::create_directories(dir);
    const std::string sha(64, 'a');
    // Two lines without a header: an R line with a 12-byte size and a 64-character digest, and a D
    // line whose digest field is "-".
    writeFile(dir / "journal", "R\t12\t" + sha + "\tdata/a_b.txt\nD\t0\t-\tZYRUpdate.manifest\n");
    const std::vector<JournalEntry> entries = readJournal(dir);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].replaced);
    EXPECT_EQ(entries[0].size, 12u);
    EXPECT_EQ(entries[0].sha256, sha);
    EXPECT_EQ(entries[0].path, "data/a_b.txt");
    EXPECT_FALSE(entries[1].replaced);
    EXPECT_EQ(entries[1].sha256, "-");
    // Lines read without the version header are all marked as coming from a journal that does not
    // list its folders.
    EXPECT_TRUE(entries[0].foldersUnlisted && entries[1].foldersUnlisted);

    // A journal that lists the folders its transaction makes.
    writeFile(dir / "journal", "ZYRJOURNAL/2\nF\t0\t-\tplugins\nF\t0\t-\tplugins/sub\nD\t0\t-\tplugins/sub/a.so\n");
    // With the header, F lines come back as folder entries in file order, outermost first, and
    // none of the entries is marked as unlisted.
    const std::vector<JournalEntry> listed = readJournal(dir);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed[0].folder && listed[1].folder && !listed[2].folder);
    EXPECT_EQ(listed[1].path, "plugins/sub");
    EXPECT_FALSE(listed[0].foldersUnlisted || listed[2].foldersUnlisted);

    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // Each text must throw an error whose message contains the given fragment. The out-of-range
    // size only needs "stoull" somewhere in the message, while "+1" and an empty size are refused
    // by the size check itself. A header with no lines after it counts as empty, and a second
    // header counts as a malformed line.
    const Case cases[] = {
        { "lowercase kind", "r\t1\t-\ta.txt\n", "Invalid recovery journal" },
        { "unknown kind", "X\t1\t-\ta.txt\n", "Invalid recovery journal" },
        { "too few fields", "R\t1\ta.txt\n", "Invalid recovery journal" },
        { "escaping path", "D\t0\t-\t../outside.txt\n", "Invalid recovery journal" },
        { "absolute path", "D\t0\t-\t/etc/passwd\n", "Invalid recovery journal" },
        { "empty size", "R\t\t" + sha + "\ta.txt\n", "Invalid journal size" },
        { "signed size", "R\t+1\t" + sha + "\ta.txt\n", "Invalid journal size" },
        { "size out of range", "R\t99999999999999999999\t" + sha + "\ta.txt\n", "stoull" },
        { "empty", "", "Empty recovery journal" },
        { "folder line without the header", "F\t0\t-\tplugins\n", "Invalid recovery journal" },
        { "escaping folder", "ZYRJOURNAL/2\nF\t0\t-\t../outside\n", "Invalid recovery journal" },
        { "header only", "ZYRJOURNAL/2\n", "Empty recovery journal" },
        { "header twice", "ZYRJOURNAL/2\nZYRJOURNAL/2\nD\t0\t-\ta.txt\n", "Invalid recovery journal" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "journal", c.text);
        // The second readJournal after << runs only to print the actual message when the expected
        // fragment is missing.
        EXPECT_NE(errorOf([&] { readJournal(dir); }).find(c.error), std::string::npos) << errorOf([&] { readJournal(dir); });
    }

    std::string large;
    // kMaxJournalEntries - 1 lines are accepted, and one more line is refused, so a journal may
    // never reach the limit itself.
    for (std::size_t i = 0; i < kMaxJournalEntries - 1; ++i)
        large += "D\t0\t-\tf" + std::to_string(i) + "\n";
    writeFile(dir / "journal", large);
    EXPECT_EQ(readJournal(dir).size(), kMaxJournalEntries - 1);
    writeFile(dir / "journal", large + "D\t0\t-\tlast\n");
    EXPECT_EQ(errorOf([&] { readJournal(dir); }), "Recovery journal too large");

    // The byte limit, which a transaction checks its journal against before it starts.
    std::string full;
    // Appends one D line whose path is padded with 'x' to exactly length characters. With the six
    // characters of "D\t0\t-\t" and the newline, each line takes length + 7 bytes.
    auto add = [&full](std::size_t i, std::size_t length) {
        std::string path = "p/" + std::to_string(i) + "_";
        path.resize(length, 'x');
        full += "D\t0\t-\t" + path + "\n";
    };
    std::size_t i = 0;
    // Fills the file with 187-byte lines while more than 195 bytes remain. A remainder of 188 to
    // 195 bytes is first cut by one 107-byte line, so the final path, of remaining - 7 characters,
    // is never longer than 180. For example, a remainder of 190 leaves 83, and the last path is 76
    // characters long.
    while (kJournalByteLimit - full.size() > 195)
        add(i++, 180);
    if (kJournalByteLimit - full.size() > 187)
        add(i++, 100);
    add(i, kJournalByteLimit - full.size() - 7);
    // The file now ends exactly on kJournalByteLimit.
    ASSERT_EQ(full.size(), kJournalByteLimit);
    writeFile(dir / "journal", full);
    // A file of exactly the byte limit is read without error. One byte more is refused with the
    // size error rather than with a parse error.
    EXPECT_LT(readJournal(dir).size(), kMaxJournalEntries);
    writeFile(dir / "journal", full + "\n");
    EXPECT_EQ(errorOf([&] { readJournal(dir); }), "File exceeds size limit");
}

// The fixture's state: Quarvel.exe and data/x.txt hold new content, with their old content under
// backup. data/added.txt exists as a new file, and data/gone.txt is a new file that no longer
// exists. The journal lists all four, replaced and new lines mixed.
class Recovery : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(fx.stateDir() / "backup/data");
        std::filesystem::create_directories(fx.installDir() / "data");
        put("Quarvel.exe", "new quarvel", "old quarvel");
        put("data/x.txt", "new x", "old x");
        writeFile(fx.installDir() / "data/added.txt", "added");
        journal = line("Quarvel.exe", "old quarvel") + "D\t0\t-\tdata/added.txt\n" + "D\t0\t-\tdata/gone.txt\n"
            + line("data/x.txt", "old x");
        // journal keeps the exact text, so tests can append lines to it and check that a refused
        // recovery left it byte for byte.
        writeFile(fx.stateDir() / "journal", journal);
    }

    void put(const std::string& path, const std::string& current, const std::string& backup)
    {
        writeFile(fx.installDir() / path, current);
        writeFile(fx.stateDir() / "backup" / path, backup);
    }

    // Builds the R line for a backup of content, with its byte count and its SHA-256. The tests
    // expect recovery to refuse a backup that does not match this line.
    static std::string line(const std::string& path, const std::string& content)
    {
        return "R\t" + std::to_string(content.size()) + "\t" + update::sha256Bytes(content) + "\t" + path + "\n";
    }

    InstallFixture fx;
    std::string journal;
};

TEST_F(Recovery, RestoresBackupsDeletesNewFilesAndRemovesTheJournal)
{
    // Expected result: only the backups remain, added.txt is deleted, the absent gone.txt counts
    // as already removed, and the journal is deleted.
    recoverFromJournal(fx.installDir());
    EXPECT_EQ(fx.snapshot(), (Files { { "Quarvel.exe", "old quarvel" }, { "data/x.txt", "old x" } }));
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
    // Nothing to do the second time.
    recoverFromJournal(fx.installDir());
}

TEST_F(Recovery, AnIncompleteBackupStopsBeforeAnyChange)
{
    const Files before = fx.snapshot();
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    // Each damage makes one backup disagree with its R line. Because the snapshot and the journal
    // are compared with their earlier state, the check must come before any file is changed.
    const Case cases[] = {
        { "missing", [&] { std::filesystem::remove(fx.stateDir() / "backup/data/x.txt"); } },
        { "other content", [&] { writeFile(fx.stateDir() / "backup/data/x.txt", "old y"); } },
        { "other size", [&] { writeFile(fx.stateDir() / "backup/data/x.txt", "old x!"); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        EXPECT_EQ(errorOf([&] { recoverFromJournal(fx.installDir()); }), "Recovery backup is incomplete");
        EXPECT_EQ(fx.snapshot(), before);
        EXPECT_EQ(readFile(fx.stateDir() / "journal"), journal);
        // Puts the backup back so that each case damages only one thing.
        writeFile(fx.stateDir() / "backup/data/x.txt", "old x");
    }
}

TEST_F(Recovery, ANewFileThatCannotBeRemovedFailsAndKeepsTheJournal)
{
    std::filesystem::remove(fx.installDir() / "data/added.txt");
    // A non-empty folder stands where the new file was, so it cannot be removed. Recovery must
    // then fail and keep the journal for a later attempt, which succeeds once the folder is gone.
    std::filesystem::create_directories(fx.installDir() / "data/added.txt/inside");
    EXPECT_EQ(errorOf([&] { recoverFromJournal(fx.installDir()); }), "Cannot remove incomplete new file");
    EXPECT_TRUE(std::filesystem::exists(fx.stateDir() / "journal"));
    std::filesystem::remove_all(fx.installDir() / "data/added.txt");
    recoverFromJournal(fx.installDir());
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
}

TEST_F(Recovery, ANewFileUnderWhatIsAFileAgainCountsAsGone)
{
    // Left by a transaction that put a file where the old release had one: "data/x.txt" is
    // a file, so nothing can exist below it.
    writeFile(fx.stateDir() / "journal", journal + "D\t0\t-\tdata/x.txt/inner.bin\n");
    recoverFromJournal(fx.installDir());
    EXPECT_EQ(fx.snapshot(), (Files { { "Quarvel.exe", "old quarvel" }, { "data/x.txt", "old x" } }));
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
}

TEST_F(Recovery, RemovesLeftoverSiblingsAndTheFoldersMadeForNewFiles)
{
    // The leftovers are a half-written .zyr-new copy beside a new file two folders deep and beside
    // a replaced file, and a .manifest.new beside the manifest. The journal here has no header,
    // yet the test still expects data/new and data/new/deeper to go.
    std::filesystem::create_directories(fx.installDir() / "data/new/deeper");
    writeFile(fx.installDir() / "data/new/deeper/file.bin.zyr-new", "half a copy");
    writeFile(fx.installDir() / "data/x.txt.zyr-new", "half a copy");
    writeFile(fx.installDir() / "ZYRUpdate.manifest.new", "half a manifest");
    put("ZYRUpdate.manifest", "new manifest", "old manifest");
    writeFile(fx.stateDir() / "journal",
              journal + "D\t0\t-\tdata/new/deeper/file.bin\n" + line("ZYRUpdate.manifest", "old manifest"));
    recoverFromJournal(fx.installDir());
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.installDir())) {
        const std::string relative = entry.path().lexically_relative(fx.installDir()).generic_string();
        // The state folder is skipped. Whatever else remains must be exactly the restored files
        // and the data folder.
        if (!relative.starts_with(".zyr-update"))
            left.push_back(relative);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { "Quarvel.exe", "ZYRUpdate.manifest", "data", "data/x.txt" }));
}

// What a rollback leaves of the folders around new files: those the transaction made go,
// deepest first, once empty; every other folder stays.
TEST_F(Recovery, RemovesExactlyTheFoldersTheTransactionMade)
{
    // made is a versioned journal that lists added and added/sub as folders the transaction made.
    const std::string header(kJournalFoldersHeader);
    const std::string made = header + "F\t0\t-\tadded\nF\t0\t-\tadded/sub\n";
    struct Case {
        const char* name;
        std::string journal;
        std::vector<std::string> folders; // made before the recovery, outermost first
        Files files;                      // put there before the recovery
        std::vector<std::string> left;    // what stays, beside the restored files
    };
    const std::vector<Case> cases = {
        { "new file two folders deep", made + "D\t0\t-\tadded/sub/new.bin\n", { "added", "added/sub" },
          { { "added/sub/new.bin", "new" } }, {} },
        // As a transaction that ended between its two mkdirs leaves it, or a recovery that
        // ended between its two removals.
        { "only the outer folder", made + "D\t0\t-\tadded/sub/new.bin\n", { "added" }, {}, {} },
        { "folder that was there before", header + "D\t0\t-\tkept/new.bin\n", { "kept" }, { { "kept/new.bin", "new" } },
          { "kept" } },
        { "folder that holds what the update did not put there", made + "D\t0\t-\tadded/sub/new.bin\n",
          { "added", "added/sub" }, { { "added/sub/new.bin", "new" }, { "added/mine.txt", "the user's" } },
          { "added", "added/mine.txt" } },
        { "journal of an earlier updater", "D\t0\t-\tadded/sub/new.bin\n", { "added", "added/sub" },
          { { "added/sub/new.bin", "new" } }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with neither folder present, so leftovers of the previous case cannot
        // count.
        std::filesystem::remove_all(fx.installDir() / "added");
        std::filesystem::remove_all(fx.installDir() / "kept");
        for (const std::string& folder : c.folders)
            std::filesystem::create_directory(fx.installDir() / folder);
        for (const auto& [path, content] : c.files)
            writeFile(fx.installDir() / path, content);
        // The case's lines come first, so that the header, when there is one, is the journal's
        // first line; the fixture's own entries follow.
        writeFile(fx.stateDir() / "journal", c.journal + journal);
        recoverFromJournal(fx.installDir());
        EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.installDir())) {
            const std::string relative = entry.path().lexically_relative(fx.installDir()).generic_string();
            // Only the case's folders are compared here. The fixture's part is checked through
            // data/x.txt below.
            if (!relative.starts_with(".zyr-update") && !relative.starts_with("data") && relative != "Quarvel.exe")
                left.push_back(relative);
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(readFile(fx.installDir() / "data/x.txt"), "old x");
    }
}

TEST_F(Recovery, PutsBackTheModeOfEveryBackup)
{
    ::chmod((fx.stateDir() / "backup/data/x.txt").c_str(), 0750);
    ::chmod((fx.stateDir() / "backup/Quarvel.exe").c_str(), 0755);
    // Content already restored, mode not yet: only the mode changes.
    writeFile(fx.installDir() / "Quarvel.exe", "old quarvel");
    ::chmod((fx.installDir() / "Quarvel.exe").c_str(), 0600);
    // Recovery is expected to give each restored file its backup's permission bits. This includes
    // Quarvel.exe, whose content already matches and whose mode alone differs.
    recoverFromJournal(fx.installDir());
    struct stat info {};
    ASSERT_EQ(::stat((fx.installDir() / "data/x.txt").c_str(), &info), 0);
    // 07777 keeps the permission bits together with the setuid, setgid and sticky bits, dropping
    // the file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((fx.installDir() / "Quarvel.exe").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(Recovery, ASymbolicLinkInATargetPathIsRefused)
{
    std::filesystem::remove_all(fx.installDir() / "data");
    std::filesystem::create_directories(fx.root() / "elsewhere");
    writeFile(fx.root() / "elsewhere/added.txt", "victim");
    // data becomes a symlink to a folder outside the installation that holds a file named like the
    // journal's new file. Recovery must refuse rather than delete through the link.
    std::filesystem::create_directory_symlink(fx.root() / "elsewhere", fx.installDir() / "data");
    EXPECT_EQ(errorOf([&] { recoverFromJournal(fx.installDir()); }), "Reparse points are not allowed");
    EXPECT_EQ(readFile(fx.root() / "elsewhere/added.txt"), "victim");
}

} // namespace
} // namespace zyr::updater::test
