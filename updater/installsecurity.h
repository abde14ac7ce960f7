#pragma once

#include "updater/updaterplaces.h"

#include <filesystem>

namespace zyr::update {
struct Manifest;
}

namespace zyr::updater {

inline constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3C7E52A9-6B1D-4E80-9F24-D08B7A1C65E3}_is1";

// Lexical relative path of path from root; empty when there is none.
std::filesystem::path isInsideDirectory(const std::filesystem::path& path, const std::filesystem::path& root);
// For an elevated process: the directory must lie inside the Program Files prefix, and it,
// every folder above it up to the prefix and every folder below it (the state directory
// among them) must be owned by root, carry no group or other write bit and no extended ACL.
// Returns at once when the process is not elevated.
void checkInstallationSecurity(const std::filesystem::path& installDir);
// True when a result file may be written into the state directory, which is made first when
// it is missing: always for an unelevated updater (it writes with its own rights); for an
// elevated one, when the state directory and every folder above it are closed to
// unprivileged users as the security check demands (a missing state directory is made only
// when its parents are).
bool prepareStateDirectory(const std::filesystem::path& installDir);
// Writes the manifest's version as "DisplayVersion" of the suite's uninstall key when its
// "InstallLocation" names installDir; "Cannot record the installed version" when that write
// fails.
void updateDisplayVersion(const std::filesystem::path& installDir, const update::Manifest& manifest);

} // namespace zyr::updater
