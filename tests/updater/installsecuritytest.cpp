/*
 * Tests of the installation security checks and of the installed-version record in the test
 * registry. The isInsideDirectory test shows that it compares paths lexically.
 * InstallationSecurity runs only as root; it builds a Program Files tree under the fixture and
 * checks that elevated updates refuse locations outside it, symbolic links and any unprivileged
 * write access on the way. DisplayVersion seeds an uninstall entry, then checks when
 * updateDisplayVersion rewrites the version, when it leaves it alone and how a failed write is
 * reported.
 */
#include "tests/updater/installfixture.h"

#include "platform/registry/registry.h"
#include "updater/installsecurity.h"
#include "update/core/manifest.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace zyr::updater::test {
namespace {

using zyr::update::test::ScopedEnv;

// Catches any std::exception; an empty result means the action returned normally.
std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

TEST(IsInsideDirectory, IsLexical)
{
    struct Case {
        const char* path;
        const char* root;
        const char* relative;
    };
    // The result is the path relative to root as text: "." for the root itself and "" for a
    // relative input. Paths outside come back starting with "..", and neither letter case nor ".."
    // segments are normalised first.
    const Case cases[] = {
        { "/opt/zyr/suite", "/opt", "zyr/suite" },
        { "/opt", "/opt", "." },
        { "/opt (x86)/zyr", "/opt", "../opt (x86)/zyr" },
        { "/OPT/zyr", "/opt", "../OPT/zyr" },
        { "/opt/zyr/../../etc", "/opt", "zyr/../../etc" },
        { "relative/zyr", "/opt", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isInsideDirectory(c.path, c.root).generic_string(), c.relative) << c.path;
}

class InstallationSecurity : public testing::Test {
protected:
    void SetUp() override
    {
        // Without root, every test of this fixture is skipped, since the ownership changes need
        // root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the elevated checks need root";
        std::filesystem::create_directories(programFiles / "ZYR Racing" / "Suite");
    }

    // Members initialise in declaration order: fx comes first because programFiles and installDir
    // derive from its root, and prefix sets ZYR_TEST_PROGRAM_FILES before SetUp runs.
    InstallFixture fx;
    std::filesystem::path programFiles = fx.root() / "Program Files";
    std::filesystem::path installDir = programFiles / "ZYR Racing" / "Suite";
    ScopedEnv prefix { "ZYR_TEST_PROGRAM_FILES", programFiles.string() };
};

TEST_F(InstallationSecurity, ElevatedUpdatesNeedARootOwnedDirectoryInsideProgramFiles)
{
    EXPECT_EQ(errorOf([&] { checkInstallationSecurity(installDir); }), "");

    // A sibling whose name merely starts with Program Files, a different letter case and ".."
    // escapes all count as outside.
    const std::string outside = "Elevated updates require an installation inside Program Files";
    std::filesystem::create_directories(fx.root() / "Program Files (x86)/Suite");
    EXPECT_EQ(errorOf([&] { checkInstallationSecurity(fx.root() / "Program Files (x86)/Suite"); }), outside);
    EXPECT_EQ(errorOf([&] { checkInstallationSecurity(fx.root() / "program files/ZYR Racing/Suite"); }), outside);
    EXPECT_EQ(errorOf([&] { checkInstallationSecurity(programFiles / "../elsewhere"); }), outside);
    EXPECT_EQ(errorOf([&] { checkInstallationSecurity(programFiles / "ZYR Racing/../../elsewhere"); }), outside);

    // A symbolic link inside Program Files is refused even though its target is the directory that
    // passed above.
    std::filesystem::create_directory_symlink(installDir, programFiles / "Link");
    EXPECT_EQ(errorOf([&] { checkInstallationSecurity(programFiles / "Link"); }), "Reparse points are not allowed");
}

TEST_F(InstallationSecurity, AnyUnprivilegedWriteAccessOnTheWayIsRefused)
{
    const std::string writable = "Installation directory is writable by unprivileged users";
    using std::filesystem::perms;
    struct Case {
        const char* name;
        std::filesystem::path dir;
        std::function<void(const std::filesystem::path&)> open;
        std::function<void(const std::filesystem::path&)> close;
    };
    // Each case opens one write path and then closes it again; the second check proves the
    // directory passes once more, so the next case starts from a clean state.
    const Case cases[] = {
        { "group write on the directory", installDir,
          [](const auto& d) { std::filesystem::permissions(d, perms::group_write, std::filesystem::perm_options::add); },
          [](const auto& d) { std::filesystem::permissions(d, perms::group_write, std::filesystem::perm_options::remove); } },
        { "other write on a parent", installDir.parent_path(),
          [](const auto& d) { std::filesystem::permissions(d, perms::others_write, std::filesystem::perm_options::add); },
          [](const auto& d) { std::filesystem::permissions(d, perms::others_write, std::filesystem::perm_options::remove); } },
        { "owned by another user", installDir,
          [](const auto& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
          [](const auto& d) { ASSERT_EQ(::chown(d.c_str(), 0, 0), 0); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.open(c.dir);
        EXPECT_EQ(errorOf([&] { checkInstallationSecurity(installDir); }), writable);
        c.close(c.dir);
        EXPECT_EQ(errorOf([&] { checkInstallationSecurity(installDir); }), "");
    }
}

TEST_F(InstallationSecurity, AnUnelevatedUpdaterSkipsTheChecks)
{
    // With ZYR_TEST_UNELEVATED set, isElevated reports false, and the check passes even for a
    // missing path under an others-writable Program Files.
    ScopedEnv unelevated("ZYR_TEST_UNELEVATED", "1");
    EXPECT_FALSE(isElevated());
    std::filesystem::permissions(fx.root() / "Program Files", std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(errorOf([&] { checkInstallationSecurity(fx.root() / "anywhere"); }), "");
}

class DisplayVersion : public testing::Test {
protected:
    void setLocation(const std::wstring& location)
    {
        using namespace platform::registry;
        // An ASSERT inside a void helper returns only from the helper; the calling test keeps
        // running with the failure recorded.
        ASSERT_TRUE(createKey(Hive::LocalMachine, kUninstallKey));
        Value value;
        value.text = location;
        ASSERT_TRUE(setValue(Hive::LocalMachine, kUninstallKey, L"InstallLocation", value));
        // Each call also resets DisplayVersion to 26.1.0, so a later read shows whether
        // updateDisplayVersion changed it.
        value.text = L"26.1.0";
        ASSERT_TRUE(setValue(Hive::LocalMachine, kUninstallKey, L"DisplayVersion", value));
    }

    std::wstring displayVersion()
    {
        const auto value = platform::registry::queryValue(platform::registry::Hive::LocalMachine, kUninstallKey,
                                                          L"DisplayVersion");
        return value ? value->text : L"<missing>";
    }

    InstallFixture fx;
    // Only product and version are set; the other manifest fields keep their defaults.
    update::Manifest manifest = [] {
        update::Manifest m;
        m.product = "zyr-suite-windows-x64";
        m.version = "26.2.1";
        return m;
    }();
    std::wstring dir = fromUtf8Path(fx.installDir());

    // Widens byte by byte, which is exact only for ASCII paths.
    static std::wstring fromUtf8Path(const std::filesystem::path& p)
    {
        const std::string s = p.string();
        return std::wstring(s.begin(), s.end());
    }
};

TEST_F(DisplayVersion, FollowsTheInstallationWhateverTheLocationsSpelling)
{
    // A trailing slash, a "/./" tail and a NUL followed by junk all still name the installation;
    // the NUL survives because the wstring concatenation keeps explicit lengths.
    for (const std::wstring& location : { dir, dir + L"/", dir + L"/./", dir + std::wstring(1, L'\0') + L"junk" }) {
        setLocation(location);
        updateDisplayVersion(fx.installDir(), manifest);
        EXPECT_EQ(displayVersion(), L"26.2.1");
    }
}

TEST_F(DisplayVersion, LeavesOtherInstallationsAndViewerOnlyReleasesAlone)
{
    // The other location exists, so the mismatch lies in the path itself, not in a missing
    // directory.
    std::filesystem::create_directories(fx.root() / "other");
    setLocation(fromUtf8Path(fx.root() / "other"));
    updateDisplayVersion(fx.installDir(), manifest);
    EXPECT_EQ(displayVersion(), L"26.1.0");

    setLocation(dir);
    // A viewer-only product leaves the suite's version as it was, even when the location matches.
    update::Manifest viewer = manifest;
    viewer.product = "zyr-viewer-windows-x64";
    updateDisplayVersion(fx.installDir(), viewer);
    EXPECT_EQ(displayVersion(), L"26.1.0");

    // A location that no longer exists is another directory, not a failure.
    setLocation(fromUtf8Path(fx.root() / "gone"));
    EXPECT_NO_THROW(updateDisplayVersion(fx.installDir(), manifest));
    EXPECT_EQ(displayVersion(), L"26.1.0");
}

TEST_F(DisplayVersion, AVersionThatCannotBeWrittenIsReported)
{
    setLocation(dir);
    // The entry's new content goes to a sibling first; a folder in its place stops the write.
    const std::filesystem::path key = platform::registry::keyFile(platform::registry::Hive::LocalMachine, kUninstallKey);
    std::filesystem::create_directories(key.string() + ".new");
    EXPECT_EQ(errorOf([&] { updateDisplayVersion(fx.installDir(), manifest); }), "Cannot record the installed version");
    // After the failure, the old value still reads 26.1.0.
    EXPECT_EQ(displayVersion(), L"26.1.0");
}

TEST_F(DisplayVersion, AMissingKeyIsNotCreated)
{
    // setLocation is not called here, so the uninstall key never exists.
    updateDisplayVersion(fx.installDir(), manifest);
    EXPECT_FALSE(platform::registry::keyExists(platform::registry::Hive::LocalMachine, kUninstallKey));
}

} // namespace
} // namespace zyr::updater::test
