/*
 * Exercises the file-backed registry, where each hive maps to a directory taken from environment
 * variables, each key to a .key file under it, and each value to a tab-separated line. The fixture
 * points both hive roots into a fresh temporary directory, so every test starts with empty hives.
 * The tests cover the path rules for key names, round-tripping awkward names and values, refusing
 * malformed or linked key files, and how the installed VC runtime version is derived from two
 * values under one key.
 */
#include "platform/registry/registry.h"
#include "testsupport.h"
#include "update/core/updatecore.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zyr::platform::registry;
using zyr::update::test::ScopedEnv;
using zyr::update::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view kRuntimeKey = L"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";

// Builds a Dword value; only the type and dword fields are set, and the rest keep their defaults.
Value dword(std::uint32_t value)
{
    Value v;
    v.type = ValueType::Dword;
    v.dword = value;
    return v;
}

// Builds a String value the same way, filling only type and text.
Value text(const std::wstring& value)
{
    Value v;
    v.type = ValueType::String;
    v.text = value;
    return v;
}

class RegistryTest : public testing::Test {
protected:
    TempDir dir;
    // Member order matters: dir is constructed first, so both ScopedEnv members can name paths
    // inside it, and since members are destroyed in reverse order, both go before dir does.
    ScopedEnv machine { "ZYR_TEST_MACHINE_REGISTRY_ROOT", (dir / "machine").string() };
    ScopedEnv config { "XDG_CONFIG_HOME", (dir / "config").string() };
};

TEST_F(RegistryTest, RootsAndKeyFiles)
{
    EXPECT_EQ(hiveRoot(Hive::LocalMachine), dir / "machine");
    // The current-user hive is placed under XDG_CONFIG_HOME rather than under a variable of its
    // own.
    EXPECT_EQ(hiveRoot(Hive::CurrentUser), dir / "config" / "ZYRRacing" / "registry");
    EXPECT_EQ(keyFile(Hive::LocalMachine, L"SOFTWARE\\A b\\x64"), dir / "machine" / "SOFTWARE" / "A b" / "x64.key");
    // Each of these names is refused with an empty path: empty, leading, trailing or doubled
    // separators, dot or dot-dot segments, and forward slashes anywhere.
    for (const wchar_t* bad : { L"", L"\\a", L"a\\", L"a\\\\b", L"a\\..\\b", L"..", L".", L"a/b", L"a\\b/../c" })
        EXPECT_TRUE(keyFile(Hive::LocalMachine, bad).empty());
}

TEST_F(RegistryTest, ValuesRoundTripThroughTheFile)
{
    const std::wstring key = L"Software\\ZYR\\Test";
    EXPECT_FALSE(keyExists(Hive::CurrentUser, key));
    EXPECT_FALSE(setValue(Hive::CurrentUser, key, L"x", dword(1))); // the key must exist
    ASSERT_TRUE(createKey(Hive::CurrentUser, key));
    EXPECT_TRUE(keyExists(Hive::CurrentUser, key));

    // Holds a newline, tab, backslash and carriage return, which the line format has to escape,
    // plus characters outside ASCII, one of them beyond the 16-bit range.
    const std::wstring awkward = L"line\nbreak\ttab\\back\rcr\x00e4\x4e2d\U0001F600";
    ASSERT_TRUE(setValue(Hive::CurrentUser, key, L"", text(L"default")));
    ASSERT_TRUE(setValue(Hive::CurrentUser, key, awkward, text(awkward)));
    // Writing the same name twice replaces the value; the first write also uses the largest 32-bit
    // value.
    ASSERT_TRUE(setValue(Hive::CurrentUser, key, L"Installed", dword(4294967295u)));
    ASSERT_TRUE(setValue(Hive::CurrentUser, key, L"Installed", dword(1)));

    EXPECT_EQ(queryValue(Hive::CurrentUser, key, L"")->text, L"default");
    EXPECT_EQ(queryValue(Hive::CurrentUser, key, awkward)->text, awkward);
    const auto installed = queryValue(Hive::CurrentUser, key, L"Installed");
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->type, ValueType::Dword);
    EXPECT_EQ(installed->dword, 1u);
    EXPECT_FALSE(queryValue(Hive::CurrentUser, key, L"installed")); // names compare exactly
    EXPECT_FALSE(queryValue(Hive::LocalMachine, key, L"Installed"));

    const std::string content = zyr::update::test::readFile(keyFile(Hive::CurrentUser, key));
    // Three lines for three values show that the replaced Installed entry was not kept as a second
    // line and that the escaped control characters stay inside their own line.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
    EXPECT_NE(content.find("Installed\tREG_DWORD\t1\n"), std::string::npos);
    // No file with the .new suffix is left beside the key file once the writes finish.
    EXPECT_FALSE(fs::exists(keyFile(Hive::CurrentUser, key).string() + ".new"));
}

TEST_F(RegistryTest, MalformedKeyFileReadsAsMissing)
{
    const std::wstring key = L"K";
    ASSERT_TRUE(createKey(Hive::LocalMachine, key));
    const fs::path file = keyFile(Hive::LocalMachine, key);
    // Each content is broken in one way: a missing value field, an unsupported type, a dword above
    // 32 bits, a negative dword, an unknown escape, or a truncated UTF-8 sequence. setValue fails
    // on these too, so a write does not proceed over a file that cannot be read.
    for (const char* content : { "a\tREG_SZ", "a\tREG_BINARY\t00\n", "a\tREG_DWORD\t4294967296\n", "a\tREG_DWORD\t-1\n",
                                 "a\tREG_SZ\tbad\\escape\n", "a\tREG_SZ\t\xC3\n" }) {
        zyr::update::test::writeFile(file, content);
        EXPECT_FALSE(queryValue(Hive::LocalMachine, key, L"a")) << content;
        EXPECT_FALSE(setValue(Hive::LocalMachine, key, L"b", dword(1))) << content;
    }
    // A key file reached through a link is not read.
    zyr::update::test::writeFile(dir / "elsewhere.key", "a\tREG_DWORD\t1\n");
    fs::remove(file);
    fs::create_symlink(dir / "elsewhere.key", file);
    EXPECT_FALSE(queryValue(Hive::LocalMachine, key, L"a"));
}

TEST_F(RegistryTest, InstalledRuntimeVersion)
{
    struct Case {
        const char* name;
        std::optional<Value> installed;
        std::optional<Value> version;
        std::string expected;
    };
    // Only Installed equal to dword 1 together with a String Version holding a dotted version,
    // with at most one lowercase leading v removed, yields that version; every other row yields
    // 0.0. For example, v14.40.33810.00 gives 14.40.33810.00, while vv14.40, v14, and v14.40
    // followed by 122 blanks all give 0.0.
    const Case cases[] = {
        { "Current", dword(1), text(L"v14.40.33810.00"), "14.40.33810.00" },
        { "NoLeadingV", dword(1), text(L"14.38.33135.0"), "14.38.33135.0" },
        { "OnlyOneVDropped", dword(1), text(L"vv14.40"), "0.0" },
        { "UppercaseV", dword(1), text(L"V14.40"), "0.0" },
        { "NotInstalled", dword(0), text(L"v14.40.33810.00"), "0.0" },
        { "InstalledTwo", dword(2), text(L"v14.40.33810.00"), "0.0" },
        { "InstalledAsText", text(L"1"), text(L"v14.40.33810.00"), "0.0" },
        { "NoInstalled", std::nullopt, text(L"v14.40.33810.00"), "0.0" },
        { "NoVersion", dword(1), std::nullopt, "0.0" },
        { "VersionAsDword", dword(1), dword(14), "0.0" },
        { "NonAscii", dword(1), text(L"v14.40\x00e4"), "0.0" },
        { "NotAVersion", dword(1), text(L"v14"), "0.0" },
        { "TooLong", dword(1), text(L"v14.40" + std::wstring(122, L' ')), "0.0" },
    };
    for (const Case& c : cases) {
        // Each case starts from an empty machine hive, so values from the previous row cannot
        // carry over.
        fs::remove_all(dir / "machine");
        ASSERT_TRUE(createKey(Hive::LocalMachine, kRuntimeKey));
        if (c.installed) {
            ASSERT_TRUE(setValue(Hive::LocalMachine, kRuntimeKey, L"Installed", *c.installed));
        }
        if (c.version) {
            ASSERT_TRUE(setValue(Hive::LocalMachine, kRuntimeKey, L"Version", *c.version));
        }
        EXPECT_EQ(zyr::update::installedVcRuntimeVersion(), c.expected) << c.name;
    }
    // With the key gone entirely, the result is 0.0 as well.
    fs::remove_all(dir / "machine");
    EXPECT_EQ(zyr::update::installedVcRuntimeVersion(), "0.0");
}

} // namespace
