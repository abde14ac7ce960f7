/*
 * Builds the update state paths under an installation, reads the updater's result file, and makes
 * and checks update identifiers. readUpdateResult combines a parsed result file with
 * isReleaseInstalled, which needs no journal present and the installed manifest's hash to equal
 * the handed-over release hash. newUpdateId yields 32 lowercase hexadecimal digits, the form
 * isValidUpdateToken accepts and that names the pid and result files.
 */
#include "update/core/updatefiles.h"

#include "update/core/updatecore.h"

#include <optional>
#include <stdexcept>
#include <system_error>

#include <sys/random.h>
#include <sys/types.h>

namespace zyr::update {

namespace {

bool isLowerHexDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
}

} // namespace

std::string installedPackagePath(std::string path)
{
    const std::string lowered = toLowerAscii(path);
    // The whole path is compared without case, and a match returns the fixed spelling, so
    // "quarvel.EXE" becomes "Quarvel.exe" while "bin/quarvel.exe" stays unchanged.
    for (const char* program : { kQuarvelExe, kViewerExe, kUpdaterExe }) {
        if (lowered == toLowerAscii(program))
            return program;
    }
    return path;
}

std::filesystem::path stateDirectory(const std::filesystem::path& installDir)
{
    return installDir / kStateDirName;
}

std::filesystem::path journalPath(const std::filesystem::path& installDir)
{
    return stateDirectory(installDir) / kJournalName;
}

std::filesystem::path pidFilePath(const std::filesystem::path& installDir, const std::string& updateId)
{
    return stateDirectory(installDir) / ("pid-" + updateId + ".txt");
}

std::filesystem::path resultFilePath(const std::filesystem::path& installDir, const std::string& updateId)
{
    return stateDirectory(installDir) / ("result-" + updateId + ".txt");
}

UpdateResult parseUpdateResult(std::string_view content)
{
    // Only the exact text "OK" counts as installed; "ok" or "OK\n" falls through to NotInstalled
    // with the text kept.
    if (content == kResultOk)
        return { UpdateOutcome::Installed, {} };
    const std::string_view prefix = kResultWarningPrefix;
    if (content.starts_with(prefix))
        return { UpdateOutcome::InstalledWithWarning, std::string(content.substr(prefix.size())) };
    return { UpdateOutcome::NotInstalled, std::string(content) };
}

bool isReleaseInstalled(const std::filesystem::path& installDir, std::string_view releaseManifestSha256)
{
    if (releaseManifestSha256.empty())
        return false;
    try {
        std::error_code error;
        // symlink_status does not follow a link, so a journal that is a link still counts as
        // pending. A missing journal is no error; any other error answers false.
        const bool pending = std::filesystem::exists(std::filesystem::symlink_status(journalPath(installDir), error));
        if (error && error != std::errc::no_such_file_or_directory)
            return false;
        return !pending
            && sha256Bytes(readFileLimited(installDir / kInstalledManifest, kManifestReadLimit)) == releaseManifestSha256;
    } catch (const std::exception&) {
        return false;
    }
}

UpdateResult readUpdateResult(const std::filesystem::path& installDir, const std::string& updateId,
                              std::string_view handedOverSha256)
{
    std::optional<UpdateResult> result;
    try {
        result = parseUpdateResult(readFileLimited(resultFilePath(installDir, updateId), kManifestReadLimit));
    } catch (const std::exception&) {
    }
    // An installed outcome from the file is final. Otherwise, with no handed-over hash the outcome
    // is Unknown. If the release is installed, a failure text becomes InstalledWithWarning and a
    // missing file InstalledWithoutResult. If it is not, the failure text stands, or with no file
    // the outcome is Interrupted.
    if (result && result->outcome != UpdateOutcome::NotInstalled)
        return *result;
    if (handedOverSha256.empty())
        return { UpdateOutcome::Unknown, result ? std::move(result->text) : std::string() };
    const bool installed = isReleaseInstalled(installDir, handedOverSha256);
    if (result)
        return installed ? UpdateResult { UpdateOutcome::InstalledWithWarning, std::move(result->text) } : *result;
    return { installed ? UpdateOutcome::InstalledWithoutResult : UpdateOutcome::Interrupted, {} };
}

bool isValidUpdateToken(std::wstring_view token)
{
    if (token.size() != kUpdateIdLength)
        return false;
    for (wchar_t c : token) {
        if (!isLowerHexDigit(c))
            return false;
    }
    return true;
}

bool isValidUpdateToken(std::string_view token)
{
    if (token.size() != kUpdateIdLength)
        return false;
    for (char c : token) {
        // Goes through unsigned char so the shared wide check sees the byte value 0 to 255.
        if (!isLowerHexDigit(static_cast<wchar_t>(static_cast<unsigned char>(c))))
            return false;
    }
    return true;
}

std::string newUpdateId()
{
    unsigned char bytes[16];
    // With flags 0, getrandom waits for the system random source; any count other than 16 throws
    // instead of leaving a partial identifier.
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        throw std::runtime_error("Cannot create update identifier");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    // The 16 bytes give 32 hexadecimal digits, high nibble first, matching kUpdateIdLength.
    for (unsigned char b : bytes) {
        id += kDigits[b >> 4];
        id += kDigits[b & 0xF];
    }
    return id;
}

} // namespace zyr::update
