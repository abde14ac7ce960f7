#include "updater/installsecurity.h"

#include "platform/os/fileio.h"
#include "platform/registry/registry.h"
#include "updater/updaterfiles.h"
#include "update/core/manifest.h"
#include "update/core/updatecore.h"

#include <cerrno>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace zyr::updater {

namespace {

constexpr std::size_t kInstallLocationLimit = 32768;

enum class DirectoryCheck { Safe, Writable, Unreadable };

DirectoryCheck checkDirectory(const std::filesystem::path& dir)
{
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return DirectoryCheck::Unreadable;
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return DirectoryCheck::Writable;
    // Any access or default ACL may grant more than the mode bits show.
    for (const char* name : { "system.posix_acl_access", "system.posix_acl_default" }) {
        if (::lgetxattr(dir.c_str(), name, nullptr, 0) >= 0)
            return DirectoryCheck::Writable;
        if (errno != ENODATA && errno != ENOTSUP)
            return DirectoryCheck::Unreadable;
    }
    return DirectoryCheck::Safe;
}

} // namespace

std::filesystem::path isInsideDirectory(const std::filesystem::path& path, const std::filesystem::path& root)
{
    return path.lexically_relative(root);
}

void checkInstallationSecurity(const std::filesystem::path& installDir)
{
    if (!isElevated())
        return;
    const std::filesystem::path programFiles = programFilesDir();
    if (programFiles.empty() || !programFiles.is_absolute())
        throw std::runtime_error("Cannot locate Program Files");
    // Normal forms first, so that no ".." inside the path can lead the walk below out of
    // the prefix.
    const std::filesystem::path relative = isInsideDirectory(installDir.lexically_normal(), programFiles.lexically_normal());
    if (relative.empty() || *relative.begin() == ".." || relative.has_root_path())
        throw std::runtime_error("Elevated updates require an installation inside Program Files");
    update::checkUpdatePath(installDir);

    bool writable = false;
    std::filesystem::path dir = programFiles.lexically_normal();
    if (dir.has_filename() == false && dir != dir.root_path())
        dir = dir.parent_path();
    std::vector<std::filesystem::path> chain { dir };
    for (const std::filesystem::path& element : relative) {
        if (element == "." || element.empty())
            continue;
        dir /= element;
        chain.push_back(dir);
    }
    // Below the installation directory too: the elevated updater writes in its folders and
    // runs from its state directory, so none of them may be open to anyone else.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(installDir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error))
            chain.push_back(it->path());
        else
            it.disable_recursion_pending();
    }
    if (error)
        throw std::runtime_error("Cannot inspect installation permissions");
    for (const std::filesystem::path& folder : chain) {
        switch (checkDirectory(folder)) {
        case DirectoryCheck::Safe:
            break;
        case DirectoryCheck::Writable:
            writable = true;
            break;
        case DirectoryCheck::Unreadable:
            throw std::runtime_error("Cannot inspect installation permissions");
        }
    }
    if (writable)
        throw std::runtime_error("Installation directory is writable by unprivileged users");
}

namespace {

// Every folder from the root down to dir exists and is closed to unprivileged users; a
// root-owned sticky folder such as /tmp counts as closed, as it lets nobody move what lies in it.
bool isClosedToOthers(const std::filesystem::path& dir)
{
    const std::filesystem::path normal = dir.lexically_normal();
    if (!normal.is_absolute())
        return false;
    std::filesystem::path folder;
    for (const std::filesystem::path& element : normal) {
        if (element.empty())
            continue;
        folder /= element;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return false;
        const bool sticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
        if (!sticky && checkDirectory(folder) != DirectoryCheck::Safe)
            return false;
    }
    return true;
}

} // namespace

bool prepareStateDirectory(const std::filesystem::path& installDir)
{
    const std::filesystem::path stateDir = stateDirectory(installDir);
    const bool elevated = isElevated();
    struct stat info {};
    if (::lstat(stateDir.c_str(), &info) != 0) {
        // A fresh installation, as the installer leaves it. Nobody else can meddle with a
        // folder made where only root may write.
        struct stat parent {};
        if (errno != ENOENT || ::lstat(installDir.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)
            || (elevated && !isClosedToOthers(installDir)))
            return false;
        if (platform::os::createDirectories(stateDir))
            return false;
    }
    return !elevated || isClosedToOthers(stateDir);
}

void updateDisplayVersion(const std::filesystem::path& installDir, const update::Manifest& manifest)
{
    using platform::registry::Hive;
    if (manifest.product != update::kSuiteProduct)
        return;
    if (!platform::registry::keyExists(Hive::LocalMachine, kUninstallKey))
        return;
    const auto location = platform::registry::queryValue(Hive::LocalMachine, kUninstallKey, L"InstallLocation");
    if (!location || location->type != platform::registry::ValueType::String
        || location->text.size() >= kInstallLocationLimit)
        return;
    const std::wstring text = location->text.substr(0, location->text.find(L'\0'));
    const std::filesystem::path recorded(toUtf8(text));
    // A location that no longer exists is another directory, not a failure.
    std::error_code missing;
    if (!std::filesystem::exists(recorded, missing))
        return;
    if (!std::filesystem::equivalent(recorded, installDir))
        return;
    platform::registry::Value version;
    version.type = platform::registry::ValueType::String;
    version.text = widenAscii(manifest.version);
    // The files are in place by now: the caller reports this as a warning, not a failure.
    if (!platform::registry::setValue(Hive::LocalMachine, kUninstallKey, L"DisplayVersion", version))
        throw std::runtime_error("Cannot record the installed version");
}

} // namespace zyr::updater
