/*
 * Checks parseManifest on bodies built by BodyBuilder, whose defaults form a valid suite package
 * that each case edits. The table of refusals pairs each named, broken body with the one error
 * text it must produce, and a parameterized suite runs every row under the row's own name. The
 * plain tests cover values accepted at their limits, letter-case handling of program names, the
 * entry-count limit, which rule reports first, and readManifestField reading a stream line by
 * line.
 */
#include "testsupport.h"
#include "update/core/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>

using zyr::update::Manifest;
using zyr::update::parseManifest;
using zyr::update::test::BodyBuilder;

namespace {

// Returns the message parseManifest throws, or "(parsed)" when the body is accepted.
std::string failureOf(const std::string& body)
{
    try {
        parseManifest(body);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(parsed)";
}

// Notes are carried base64-encoded, so the size counts decoded bytes: notesOfSize(65537) is 87384
// characters (4*21846) that decode to 65537 bytes.
std::string notesOfSize(std::size_t size)
{
    return zyr::update::test::encodeBase64(std::string(size, 'n'));
}

// One refusal row: a name for the test, a generator for the body, and the exact message the parser
// must throw.
struct RefusalCase {
    const char* name;
    std::function<std::string()> body;
    const char* expected;
};

BodyBuilder edited(const std::function<void(BodyBuilder&)>& edit)
{
    BodyBuilder builder;
    edit(builder);
    return builder;
}

// Appends extra file lines after the default ones, optionally on the viewer-only package, so the
// required files stay present and only the added lines can cause the refusal.
std::string withLines(const std::vector<std::string>& extra, bool viewer = false)
{
    BodyBuilder builder;
    if (viewer)
        builder.viewerOnly();
    builder.fileLines.insert(builder.fileLines.end(), extra.begin(), extra.end());
    return builder.build();
}

const std::string kLf = "\n";

// Bodies are built when each test runs. The rows also show ordering: CR, NUL or a body over 4 MiB
// fail as encoding before any field is read; an empty body fails on the protocol line; a second
// final LF counts as an empty file entry; and duplicates are compared ignoring case, including
// against the required files.
const RefusalCase kRefusals[] = {
    { "CrInBody", [] { auto b = BodyBuilder().build(); b.insert(20, "\r"); return b; }, "Invalid manifest encoding" },
    { "CrLfLineEnds", [] { std::string b; for (char c : BodyBuilder().build()) { if (c == '\n') b += '\r'; b += c; } return b; },
      "Invalid manifest encoding" },
    { "NulInBody", [] { auto b = BodyBuilder().build(); b.back() = '\0'; return b; }, "Invalid manifest encoding" },
    { "BodyOverFourMiB", [] { return BodyBuilder().build() + std::string(4194304, 'x'); }, "Invalid manifest encoding" },
    { "EmptyBody", [] { return std::string(); }, "Unsupported update protocol" },
    { "OtherProtocol", [] { return edited([](auto& b) { b.protocol = "ZYRUPDATER/2"; }).build(); },
      "Unsupported update protocol" },
    { "ProtocolWithBlank", [] { return edited([](auto& b) { b.protocol = "ZYRUPDATER/1 "; }).build(); },
      "Unsupported update protocol" },
    { "OnlyProtocol", [] { return std::string("ZYRUPDATER/1\n"); }, "Missing manifest field" },
    { "EndsAfterRuntime", [] { return std::string("ZYRUPDATER/1\nproduct=zyr-suite-windows-x64\nsequence=1\nexpires=1\n"
                                                  "version=1.0\nviewerVersion=1.0\nruntime=1.0\n"); },
      "Missing manifest field" },
    { "FieldsSwapped", [] { auto b = BodyBuilder().build(); auto p = b.find("sequence=42\n"); auto e = b.find("expires=");
                            // Moves the whole expires line, with its LF, in front of the sequence
                            // line; fields are read in a fixed order, so the swap is refused as
                            // unexpected.
                            auto eEnd = b.find('\n', e); std::string exp = b.substr(e, eEnd - e + 1);
                            b.erase(e, eEnd - e + 1); b.insert(p, exp); return b; },
      "Unexpected manifest field" },
    { "BlankBeforeEquals", [] { auto b = BodyBuilder().build(); b.replace(b.find("product="), 8, "product ="); return b; },
      "Unexpected manifest field" },
    { "KeyCaseDiffers", [] { auto b = BodyBuilder().build(); b.replace(b.find("viewerVersion="), 14, "viewerversion="); return b; },
      "Unexpected manifest field" },
    { "UnknownProduct", [] { return edited([](auto& b) { b.product = "zyr-suite-linux-x64"; }).build(); },
      "Unknown update product" },
    { "SequenceZero", [] { return edited([](auto& b) { b.sequence = "0"; }).build(); }, "Invalid release sequence" },
    { "SequenceSixteenZeros", [] { return edited([](auto& b) { b.sequence = std::string(16, '0'); }).build(); },
      "Invalid release sequence" },
    { "SequenceSeventeenDigits", [] { return edited([](auto& b) { b.sequence = "00000000000000001"; }).build(); },
      "Invalid integer" },
    { "SequencePlusSign", [] { return edited([](auto& b) { b.sequence = "+1"; }).build(); }, "Invalid integer" },
    { "SequenceEmpty", [] { return edited([](auto& b) { b.sequence = ""; }).build(); }, "Invalid integer" },
    { "ExpiresWithBlank", [] { return edited([](auto& b) { b.expires = "1 "; }).build(); }, "Invalid integer" },
    { "VersionOneNumber", [] { return edited([](auto& b) { b.version = "26"; }).build(); }, "Invalid manifest version" },
    { "VersionFiveNumbers", [] { return edited([](auto& b) { b.version = "1.2.3.4.5"; }).build(); }, "Invalid manifest version" },
    { "VersionPartTooLarge", [] { return edited([](auto& b) { b.version = "65536.0"; }).build(); }, "Invalid manifest version" },
    { "ViewerVersionBad", [] { return edited([](auto& b) { b.viewerVersion = "1..2"; }).build(); }, "Invalid manifest version" },
    { "RuntimeBad", [] { return edited([](auto& b) { b.runtime = "v14.40"; }).build(); }, "Invalid manifest version" },
    { "NotesNotBase64", [] { return edited([](auto& b) { b.notes = "TmV3 OiA="; }).build(); }, "Invalid base64" },
    { "NotesTooLarge", [] { return edited([](auto& b) { b.notes = notesOfSize(65537); }).build(); }, "Release notes too large" },
    { "SecondFinalNewline", [] { return BodyBuilder().build() + kLf; }, "Unexpected file entry" },
    { "EmptyLineBetweenFiles", [] { return edited([](auto& b) { b.fileLines.insert(b.fileLines.begin() + 1, ""); }).build(); },
      "Unexpected file entry" },
    { "FileWithoutTab", [] { return withLines({ "file" }); }, "Unexpected file entry" },
    { "FileKeywordCase", [] { return withLines({ "File\t1\t" + std::string(64, 'a') + "\tdata/a.txt" }); },
      "Unexpected file entry" },
    { "FileWithBlank", [] { return withLines({ "file 1\t" + std::string(64, 'a') + "\tdata/a.txt" }); },
      "Unexpected file entry" },
    { "DuplicateIgnoringCase", [] { return withLines({ BodyBuilder::fileLine("Data/a.txt"), BodyBuilder::fileLine("data/A.TXT") }); },
      "Unsafe or duplicate file path" },
    { "DuplicateOfRequired", [] { return withLines({ BodyBuilder::fileLine("zyrupdater.EXE") }); },
      "Unsafe or duplicate file path" },
    { "PathWithDotDot", [] { return withLines({ BodyBuilder::fileLine("data/../Quarvel.exe") }); },
      "Unsafe or duplicate file path" },
    { "PathMissing", [] { return withLines({ "file\t1\t" + std::string(64, 'a') }); }, "Unsafe or duplicate file path" },
    { "PathKeepsFurtherTabs", [] { return withLines({ BodyBuilder::fileLine("a.txt\tb.txt") }); },
      "Unsafe or duplicate file path" },
    { "LockFileAsPath", [] { return withLines({ BodyBuilder::fileLine("ZYRUpdate.lock") }); },
      "Unsafe or duplicate file path" },
    { "DigestUppercase", [] { return withLines({ BodyBuilder::fileLine("a.txt", 1, std::string(64, 'A')) }); },
      "Invalid SHA-256" },
    { "DigestShort", [] { return withLines({ BodyBuilder::fileLine("a.txt", 1, std::string(63, 'a')) }); },
      "Invalid SHA-256" },
    { "OnlySizeGiven", [] { return withLines({ "file\t1" }); }, "Unsafe or duplicate file path" },
    { "SizeEmpty", [] { return withLines({ "file\t\t" + std::string(64, 'a') + "\ta.txt" }); }, "Invalid integer" },
    { "SizeNegative", [] { return withLines({ "file\t-1\t" + std::string(64, 'a') + "\ta.txt" }); }, "Invalid integer" },
    { "SizeSeventeenDigits", [] { return withLines({ "file\t00000000000000001\t" + std::string(64, 'a') + "\ta.txt" }); },
      "Invalid integer" },
    { "FileOverOneGiB", [] { return withLines({ BodyBuilder::fileLine("big.bin", 1073741825) }); },
      "Package exceeds size limit" },
    { "TotalOverFourGiB", [] { return withLines({ BodyBuilder::fileLine("a.bin", 1073741824), BodyBuilder::fileLine("b.bin", 1073741824),
                                                  BodyBuilder::fileLine("c.bin", 1073741824), BodyBuilder::fileLine("d.bin", 1073741824) }); },
      "Package exceeds size limit" },
    { "NoFileLines", [] { return edited([](auto& b) { b.fileLines.clear(); }).build(); }, "Incomplete application package" },
    { "NoVersionTxt", [] { return edited([](auto& b) { b.fileLines.erase(b.fileLines.begin() + 3); }).build(); },
      "Incomplete application package" },
    { "NoUpdater", [] { return edited([](auto& b) { b.fileLines.erase(b.fileLines.begin() + 2); }).build(); },
      "Incomplete application package" },
    { "SuiteWithoutConfigurator", [] { return edited([](auto& b) { b.fileLines.erase(b.fileLines.begin()); }).build(); },
      "Incomplete suite package" },
    { "SuiteWithoutViewerVersion", [] { return edited([](auto& b) { b.fileLines.erase(b.fileLines.begin() + 4); }).build(); },
      "Incomplete suite package" },
    { "ViewerWithConfigurator", [] { return withLines({ BodyBuilder::fileLine("QUARVEL.exe") }, true); },
      "Viewer package contains configurator" },
    { "FileAlsoDirectory", [] { return withLines({ BodyBuilder::fileLine("data"), BodyBuilder::fileLine("data/a.txt") }); },
      "File/directory collision" },
    { "DirectoryListedAfterFile", [] { return withLines({ BodyBuilder::fileLine("Data/Sub/a.txt"), BodyBuilder::fileLine("data/sub") }); },
      "File/directory collision" },
    { "ExecutableAsDirectory", [] { return withLines({ BodyBuilder::fileLine("version.txt/x") }); },
      "File/directory collision" },
};

// gtest uses this to print a row, so failures show the row's name instead of raw bytes.
void PrintTo(const RefusalCase& row, std::ostream* out)
{
    *out << row.name;
}

class ManifestRefusal : public testing::TestWithParam<RefusalCase> { };

TEST_P(ManifestRefusal, GivesItsSentence)
{
    EXPECT_EQ(failureOf(GetParam().body()), GetParam().expected);
}

// The name generator uses row.name, so every row name must be unique and made only of letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Parse, ManifestRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

TEST(ManifestParse, ReadsEveryField)
{
    BodyBuilder builder;
    // Sixteen nines is the largest sixteen-digit sequence; SequenceSeventeenDigits shows a
    // seventeenth digit is refused even when it is a leading zero.
    builder.sequence = "9999999999999999";
    builder.expires = "0";
    // 65535 is accepted as a version part; VersionPartTooLarge refuses 65536.
    builder.version = "65535.0";
    builder.viewerVersion = "1.2.3.4";
    builder.runtime = "14.40.33810.00";
    // Once decoded, the notes hold non-ASCII UTF-8, a line feed and a tab, and they come back as
    // exactly those bytes.
    builder.notes = zyr::update::test::encodeBase64("Zm\xC4\x9Bny\n\tline two");
    const Manifest m = parseManifest(builder.build());
    EXPECT_EQ(m.product, "zyr-suite-windows-x64");
    EXPECT_EQ(m.sequence, 9999999999999999u);
    EXPECT_EQ(m.expires, 0u);
    EXPECT_EQ(m.version, "65535.0");
    EXPECT_EQ(m.viewerVersion, "1.2.3.4");
    EXPECT_EQ(m.runtime, "14.40.33810.00");
    EXPECT_EQ(m.notes, "Zm\xC4\x9Bny\n\tline two");
    ASSERT_EQ(m.files.size(), 6u);
    EXPECT_EQ(m.files[0].path, "Quarvel.exe");
    EXPECT_EQ(m.files[0].size, 1000u);
    EXPECT_EQ(m.files[0].sha256, std::string(64, '1'));
    EXPECT_EQ(m.files[5].path, "Prerequisites/vc_redist.x64.exe");
    EXPECT_EQ(m.files[5].size, 25000000u);
}

// Everything that starts or verifies a program names it exactly, so the manifest's letter
// case must not move it; any other path is kept as written.
TEST(ManifestParse, TheThreeProgramsKeepTheirNamesWhateverTheLetterCase)
{
    BodyBuilder builder;
    // The default lines are replaced by case-changed names and the package still counts as
    // complete, so required names are matched ignoring case. Version.TXT, a program name under a
    // subfolder and a name with an extra suffix must all keep their spelling; only the exact
    // top-level program names are renamed.
    builder.fileLines = {
        BodyBuilder::fileLine("QUARVEL.EXE"),
        BodyBuilder::fileLine("zyrlogviewer.exe"),
        BodyBuilder::fileLine("zyrUPDATER.exe"),
        BodyBuilder::fileLine("Version.TXT"),
        BodyBuilder::fileLine("zyrlogviewer-version.txt"),
        BodyBuilder::fileLine("Tools/zyrupdater.exe"),
        BodyBuilder::fileLine("zyrupdater.exe.txt"),
    };
    std::vector<std::string> paths;
    for (const auto& file : parseManifest(builder.build()).files)
        paths.push_back(file.path);
    EXPECT_EQ(paths, (std::vector<std::string> { "Quarvel.exe", "ZYRLogViewer.exe", "ZYRUpdater.exe", "Version.TXT",
                                                 "zyrlogviewer-version.txt", "Tools/zyrupdater.exe",
                                                 "zyrupdater.exe.txt" }));
}

TEST(ManifestParse, AcceptsTheLimitsThemselves)
{
    // Notes of exactly 64 KiB, empty notes, no final LF, a size of 0 and of exactly 1 GiB,
    // and a total of exactly 4 GiB.
    BodyBuilder builder;
    // 65536 decoded bytes, exactly 64 KiB, is accepted; NotesTooLarge refuses one more.
    builder.notes = notesOfSize(65536);
    EXPECT_EQ(parseManifest(builder.build()).notes.size(), 65536u);
    builder.notes.clear();
    builder.finalNewline = false;
    EXPECT_EQ(parseManifest(builder.build()).notes, "");

    BodyBuilder sizes;
    for (auto& line : sizes.fileLines)
        line = line.substr(0, 5) + '0' + line.substr(line.find('\t', 5));
    for (const char* name : { "a.bin", "b.bin", "c.bin", "d.bin" })
        sizes.fileLines.push_back(BodyBuilder::fileLine(name, 1073741824));
    const Manifest m = parseManifest(sizes.build());
    EXPECT_EQ(m.files.front().size, 0u);
    EXPECT_EQ(m.files.back().size, 1073741824u);
}

TEST(ManifestParse, ViewerPackageNeedsNoConfigurator)
{
    const Manifest m = parseManifest(BodyBuilder().viewerOnly().build());
    EXPECT_EQ(m.product, "zyr-viewer-windows-x64");
    EXPECT_EQ(m.files.size(), 3u);
}

TEST(ManifestParse, TwentyThousandEntriesAndNoMore)
{
    BodyBuilder builder;
    // The default lines count toward the 20000, so filler is added only up to that total; with six
    // defaults the names run from d/f6 to d/f19999.
    while (builder.fileLines.size() < 20000)
        builder.fileLines.push_back(BodyBuilder::fileLine("d/f" + std::to_string(builder.fileLines.size()), 1));
    EXPECT_EQ(parseManifest(builder.build()).files.size(), 20000u);
    builder.fileLines.push_back(BodyBuilder::fileLine("d/last", 1));
    // Too many entries share the "Package exceeds size limit" message with the byte limits.
    EXPECT_EQ(failureOf(builder.build()), "Package exceeds size limit");
}

TEST(ManifestParse, FirstFailingRuleWins)
{
    // A bad product is reported before a bad sequence; a bad path before its bad digest.
    BodyBuilder builder;
    builder.product = "other";
    builder.sequence = "x";
    EXPECT_EQ(failureOf(builder.build()), "Unknown update product");
    EXPECT_EQ(failureOf(withLines({ "file\tx\tXYZ\t../a" })), "Unsafe or duplicate file path");
    // This line has a safe path, and its bad digest is reported before its bad size "x", so the
    // order is path, then digest, then size.
    EXPECT_EQ(failureOf(withLines({ "file\tx\tXYZ\ta" })), "Invalid SHA-256");
}

TEST(ManifestParse, ReadManifestFieldTakesTheValueUnchanged)
{
    std::istringstream stream("notes= a b \nnotes\n");
    std::string line;
    // The value after "notes=" comes back with its leading and trailing blanks, and the stream is
    // left at the second line.
    EXPECT_EQ(zyr::update::readManifestField(stream, line, "notes"), " a b ");
    const auto message = [&] {
        try {
            zyr::update::readManifestField(stream, line, "notes");
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    // The line "notes" has no '=' and is consumed and refused as unexpected; the next call finds
    // the stream at its end and reports the field as missing.
    EXPECT_EQ(message(), "Unexpected manifest field");
    EXPECT_EQ(message(), "Missing manifest field");
}

} // namespace
