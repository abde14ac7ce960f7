/*
 * Tests how an update result is read. parseUpdateResult turns a result file's content into an
 * outcome and a message, and readUpdateResult combines that file with the state of an installation
 * directory and the digest of the manifest the application handed over. Both suites are
 * value-parameterised, with one named row per case; that name becomes the test name through
 * PrintTo and the name generator. The report suite also checks isReleaseInstalled against the same
 * directory.
 */
#include "update/core/updatecore.h"
#include "update/core/updatefiles.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace zyr::update;

namespace {

struct ResultCase {
    const char* name;
    std::string content;
    UpdateOutcome outcome;
    std::string text;
};

// gtest prints only the row's name, instead of the bytes of each field, which keeps messages short
// even for content with a NUL.
void PrintTo(const ResultCase& row, std::ostream* out)
{
    *out << row.name;
}

class ResultFile : public testing::TestWithParam<ResultCase> { };

TEST_P(ResultFile, TellsWhetherTheReleaseIsInstalled)
{
    const UpdateResult result = parseUpdateResult(GetParam().content);
    EXPECT_EQ(result.outcome, GetParam().outcome);
    EXPECT_EQ(result.text, GetParam().text);
}

const std::string kWarning = "Installed with warning: ";

// Only the exact text OK gives Installed, and only kWarning at the very start gives
// InstalledWithWarning, with the remainder as text. Anything else, including OK with a newline,
// lowercase ok or the prefix without its blank, is NotInstalled, with the whole content kept as
// text, NUL bytes included.
INSTANTIATE_TEST_SUITE_P(
    Contents, ResultFile,
    testing::Values(
        ResultCase { "Ok", "OK", UpdateOutcome::Installed, "" },
        ResultCase { "OkWithLineBreakIsNotOk", "OK\n", UpdateOutcome::NotInstalled, "OK\n" },
        ResultCase { "LowercaseOkIsNotOk", "ok", UpdateOutcome::NotInstalled, "ok" },
        ResultCase { "Empty", "", UpdateOutcome::NotInstalled, "" },
        ResultCase { "FailureBeforeCommit", "An application is still running", UpdateOutcome::NotInstalled,
                     "An application is still running" },
        ResultCase { "Warning", kWarning + "Cannot update the installed version", UpdateOutcome::InstalledWithWarning,
                     "Cannot update the installed version" },
        ResultCase { "WarningWithoutText", kWarning, UpdateOutcome::InstalledWithWarning, "" },
        ResultCase { "PrefixWithoutItsBlank", "Installed with warning:x", UpdateOutcome::NotInstalled,
                     "Installed with warning:x" },
        ResultCase { "PrefixNotAtTheStart", " " + kWarning + "x", UpdateOutcome::NotInstalled, " " + kWarning + "x" },
        ResultCase { "NulInsideTheText", std::string("a\0b", 3), UpdateOutcome::NotInstalled, std::string("a\0b", 3) }),
    [](const testing::TestParamInfo<ResultCase>& row) { return std::string(row.param.name); });

// What the restarted application is told, from the result file (if any) and from what the
// installation holds, against the release it handed over.
struct ReportCase {
    const char* name;
    std::optional<std::string> result;    // the result file's content; none when absent
    bool releaseInstalled;                // the installed manifest is the one handed over
    bool journalPending;
    bool handOverKnown;                   // the application knows what it handed over
    UpdateOutcome outcome;
    std::string text;
};

void PrintTo(const ReportCase& row, std::ostream* out)
{
    *out << row.name;
}

class UpdateReport : public testing::TestWithParam<ReportCase> { };

TEST_P(UpdateReport, SaysWhatTheInstallationHolds)
{
    const ReportCase& row = GetParam();
    const test::TempDir installation;
    // The id only names the result file; a fixed 32-character hex string keeps the path the same
    // in every row.
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string handedOver = "ZYRUPDATER/1 the release handed over";
    std::filesystem::create_directories(stateDirectory(installation.path()));
    // The installed manifest holds either the handed-over text or a different one, so its digest
    // matches sha256Bytes(handedOver) only when releaseInstalled is set.
    test::writeFile(installation.path() / kInstalledManifest,
                    row.releaseInstalled ? handedOver : "ZYRUPDATER/1 the release before");
    if (row.journalPending)
        test::writeFile(journalPath(installation.path()), "R\t1\t-\tZYRUpdate.manifest\n");
    if (row.result)
        test::writeFile(resultFilePath(installation.path(), id), *row.result);

    // When handOverKnown is false, an empty string is passed as the digest; the rows expect
    // Unknown then, unless the result file reports a warning.
    const UpdateResult result =
        readUpdateResult(installation.path(), id, row.handOverKnown ? sha256Bytes(handedOver) : std::string());
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(result.text, row.text);
    // isReleaseInstalled ignores the result file and is true only when the manifest matches and no
    // journal is pending.
    EXPECT_EQ(isReleaseInstalled(installation.path(), sha256Bytes(handedOver)),
              row.releaseInstalled && !row.journalPending);
}

const std::string kFailure = "An application is still running";

// With the hand-over known, OK and warning results are taken as given. Other text gives
// NotInstalled when the old manifest is present but InstalledWithWarning when the new one is. A
// missing file gives InstalledWithoutResult or Interrupted by the same test, and a pending journal
// counts as not installed.
INSTANTIATE_TEST_SUITE_P(
    Reports, UpdateReport,
    testing::Values(
        ReportCase { "Ok", "OK", true, false, true, UpdateOutcome::Installed, "" },
        ReportCase { "Warning", kWarning + "Cannot record the installed version", true, false, true,
                     UpdateOutcome::InstalledWithWarning, "Cannot record the installed version" },
        ReportCase { "FailureBeforeTheCommit", kFailure, false, false, true, UpdateOutcome::NotInstalled, kFailure },
        ReportCase { "FailureTextAfterTheCommitSaysInstalled", "Cannot commit update transaction", true, false, true,
                     UpdateOutcome::InstalledWithWarning, "Cannot commit update transaction" },
        ReportCase { "NoResultAfterTheCommitSaysInstalled", std::nullopt, true, false, true,
                     UpdateOutcome::InstalledWithoutResult, "" },
        ReportCase { "NoResultBeforeTheCommit", std::nullopt, false, false, true, UpdateOutcome::Interrupted, "" },
        // The manifest is written just before the journal is deleted: not yet committed.
        ReportCase { "NoResultWithTheJournalStillPending", std::nullopt, true, true, true, UpdateOutcome::Interrupted,
                     "" },
        // Without the release handed over nothing can be judged: here the new one is in place.
        ReportCase { "NoResultAndTheHandOverUnknown", std::nullopt, true, false, false, UpdateOutcome::Unknown, "" },
        ReportCase { "FailureAndTheHandOverUnknown", kFailure, true, false, false, UpdateOutcome::Unknown, kFailure },
        ReportCase { "WarningAndTheHandOverUnknownSaysInstalled", kWarning + "Cannot record the installed version", true,
                     false, false, UpdateOutcome::InstalledWithWarning, "Cannot record the installed version" }),
    [](const testing::TestParamInfo<ReportCase>& row) { return std::string(row.param.name); });

} // namespace
