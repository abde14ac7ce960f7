#include "update/core/updatefiles.h"

#include <gtest/gtest.h>

#include <string>

using namespace zyr::update;

namespace {

struct ResultCase {
    const char* name;
    std::string content;
    UpdateOutcome outcome;
    std::string text;
};

class ResultFile : public testing::TestWithParam<ResultCase> { };

TEST_P(ResultFile, TellsWhetherTheReleaseIsInstalled)
{
    const UpdateResult result = parseUpdateResult(GetParam().content);
    EXPECT_EQ(result.outcome, GetParam().outcome);
    EXPECT_EQ(result.text, GetParam().text);
}

const std::string kWarning = "Installed with warning: ";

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

} // namespace
