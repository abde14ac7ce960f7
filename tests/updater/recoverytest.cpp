#include "tests/updater/installfixture.h"

#include "updater/installtransaction.h"
#include "updater/recovery.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <string>

namespace zyr::updater::test {
namespace {

using zyr::update::test::readFile;
using zyr::update::test::writeFile;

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
    writeFile(dir / "journal", "R\t12\t" + sha + "\tdata/a_b.txt\nD\t0\t-\tZYRUpdate.manifest\n");
    const std::vector<JournalEntry> entries = readJournal(dir);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].replaced);
    EXPECT_EQ(entries[0].size, 12u);
    EXPECT_EQ(entries[0].sha256, sha);
    EXPECT_EQ(entries[0].path, "data/a_b.txt");
    EXPECT_FALSE(entries[1].replaced);
    EXPECT_EQ(entries[1].sha256, "-");

    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "journal", c.text);
        EXPECT_NE(errorOf([&] { readJournal(dir); }).find(c.error), std::string::npos) << errorOf([&] { readJournal(dir); });
    }

    std::string large;
    for (std::size_t i = 0; i < kMaxJournalEntries - 1; ++i)
        large += "D\t0\t-\tf" + std::to_string(i) + "\n";
    writeFile(dir / "journal", large);
    EXPECT_EQ(readJournal(dir).size(), kMaxJournalEntries - 1);
    writeFile(dir / "journal", large + "D\t0\t-\tlast\n");
    EXPECT_EQ(errorOf([&] { readJournal(dir); }), "Recovery journal too large");
}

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
        writeFile(fx.stateDir() / "journal", journal);
    }

    void put(const std::string& path, const std::string& current, const std::string& backup)
    {
        writeFile(fx.installDir() / path, current);
        writeFile(fx.stateDir() / "backup" / path, backup);
    }

    static std::string line(const std::string& path, const std::string& content)
    {
        return "R\t" + std::to_string(content.size()) + "\t" + update::sha256Bytes(content) + "\t" + path + "\n";
    }

    InstallFixture fx;
    std::string journal;
};

TEST_F(Recovery, RestoresBackupsDeletesNewFilesAndRemovesTheJournal)
{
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
        writeFile(fx.stateDir() / "backup/data/x.txt", "old x");
    }
}

TEST_F(Recovery, ANewFileThatCannotBeRemovedFailsAndKeepsTheJournal)
{
    std::filesystem::remove(fx.installDir() / "data/added.txt");
    std::filesystem::create_directories(fx.installDir() / "data/added.txt/inside");
    EXPECT_EQ(errorOf([&] { recoverFromJournal(fx.installDir()); }), "Cannot remove incomplete new file");
    EXPECT_TRUE(std::filesystem::exists(fx.stateDir() / "journal"));
    std::filesystem::remove_all(fx.installDir() / "data/added.txt");
    recoverFromJournal(fx.installDir());
    EXPECT_FALSE(std::filesystem::exists(fx.stateDir() / "journal"));
}

TEST_F(Recovery, ASymbolicLinkInATargetPathIsRefused)
{
    std::filesystem::remove_all(fx.installDir() / "data");
    std::filesystem::create_directories(fx.root() / "elsewhere");
    writeFile(fx.root() / "elsewhere/added.txt", "victim");
    std::filesystem::create_directory_symlink(fx.root() / "elsewhere", fx.installDir() / "data");
    EXPECT_EQ(errorOf([&] { recoverFromJournal(fx.installDir()); }), "Reparse points are not allowed");
    EXPECT_EQ(readFile(fx.root() / "elsewhere/added.txt"), "victim");
}

} // namespace
} // namespace zyr::updater::test
