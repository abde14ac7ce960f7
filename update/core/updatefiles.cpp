#include "update/core/updatefiles.h"

#include <stdexcept>

#include <sys/random.h>
#include <sys/types.h>

namespace zyr::update {

namespace {

bool isLowerHexDigit(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
}

} // namespace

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
    if (content == kResultOk)
        return { UpdateOutcome::Installed, {} };
    const std::string_view prefix = kResultWarningPrefix;
    if (content.starts_with(prefix))
        return { UpdateOutcome::InstalledWithWarning, std::string(content.substr(prefix.size())) };
    return { UpdateOutcome::NotInstalled, std::string(content) };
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
        if (!isLowerHexDigit(static_cast<wchar_t>(static_cast<unsigned char>(c))))
            return false;
    }
    return true;
}

std::string newUpdateId()
{
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        throw std::runtime_error("Cannot create update identifier");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kDigits[b >> 4];
        id += kDigits[b & 0xF];
    }
    return id;
}

} // namespace zyr::update
