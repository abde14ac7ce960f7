/*
 * Builds install scenarios for the updater tests inside one temporary root. The constructor points
 * the signing key and machine registry variables at test values and marks the runtime
 * redistributable installed. A ReleaseSpec becomes a signed manifest, which install or reset
 * writes into the installation and stageRelease stages as release.manifest plus content-addressed
 * blobs. snapshot and modes read the installation back, while expected, installedModes and
 * expectedModes compute what it should hold, leaving out the runtime installer. UnprivilegedUser
 * creates a throwaway system account for running commands through setpriv and deletes it on
 * destruction.
 */
#include "tests/updater/installfixture.h"

#include "platform/registry/registry.h"
#include "update/core/updatecore.h"

#include <set>

#include <cstdlib>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zyr::updater::test {

namespace {
const std::string kRuntimeInstaller = "Prerequisites/vc_redist.x64.exe";
}

using zyr::update::test::BodyBuilder;
using zyr::update::test::ScopedEnv;

InstallFixture::InstallFixture()
{
    // Both variables stay set for the fixture's lifetime; the registry root is set before
    // setRuntimeVersion writes its key.
    key_ = std::make_unique<ScopedEnv>("ZYR_TEST_UPDATE_SIGNING_KEY", zyr::update::test::signingKey().publicBlobBase64);
    registry_ = std::make_unique<ScopedEnv>("ZYR_TEST_MACHINE_REGISTRY_ROOT", (root() / "registry").string());
    std::filesystem::create_directories(installDir());
    std::filesystem::create_directories(releaseDir() / "blobs");
    // This is the same version as ReleaseSpec's default runtime.
    setRuntimeVersion("14.40.33810.0");
}

void InstallFixture::setRuntimeVersion(const std::string& version)
{
    using namespace zyr::platform::registry;
    const std::wstring key = L"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
    createKey(Hive::LocalMachine, key);
    Value installed;
    installed.type = ValueType::Dword;
    installed.dword = 1;
    setValue(Hive::LocalMachine, key, L"Installed", installed);
    Value text;
    // Widening each byte is exact only for ASCII version strings.
    text.text = std::wstring(version.begin(), version.end());
    setValue(Hive::LocalMachine, key, L"Version", text);
}

std::string InstallFixture::signedManifest(const ReleaseSpec& release)
{
    BodyBuilder builder;
    builder.product = release.product;
    builder.sequence = std::to_string(release.sequence);
    builder.version = release.version;
    builder.viewerVersion = release.viewerVersion;
    builder.runtime = release.runtime;
    builder.expires = release.expires;
    // Clears BodyBuilder's default file lines, so only the release's files are listed, each with
    // its real size and digest.
    builder.fileLines.clear();
    for (const auto& [path, content] : release.files)
        builder.fileLines.push_back(BodyBuilder::fileLine(path, content.size(), zyr::update::sha256Bytes(content)));
    const std::string body = builder.build();
    // Signatures are cached by body text: a repeated body reuses its signature, and openssl signs
    // only a body not seen before.
    auto& signature = signatures_[body];
    if (signature.empty())
        signature = zyr::update::test::pssSignature(body);
    // The manifest text is the Base64 signature line, an LF, then the body.
    return signature + "\n" + body;
}

void InstallFixture::install(const ReleaseSpec& release)
{
    for (const auto& [path, content] : release.files) {
        std::filesystem::create_directories((installDir() / path).parent_path());
        zyr::update::test::writeFile(installDir() / path, content);
    }
    zyr::update::test::writeFile(installDir() / "ZYRUpdate.manifest", signedManifest(release));
    zyr::update::test::writeFile(installDir() / "ZYRUpdate.lock", "");
    // Modes are applied last, to files and to folders (paths ending in '/') alike.
    for (const auto& [path, mode] : installedModes(release))
        std::filesystem::permissions(installDir() / path, std::filesystem::perms(mode));
}

void InstallFixture::reset(const ReleaseSpec& release)
{
    // Removes the state directory along with everything else, so no earlier transaction state
    // survives.
    std::filesystem::remove_all(installDir());
    std::filesystem::create_directories(installDir());
    install(release);
}

std::string InstallFixture::stageRelease(const ReleaseSpec& release)
{
    const std::string manifest = signedManifest(release);
    zyr::update::test::writeFile(releaseDir() / "release.manifest", manifest);
    std::set<std::string> written;
    for (const auto& [path, content] : release.files) {
        const std::string sha = zyr::update::sha256Bytes(content);
        // Blobs are named by content digest, so two paths with equal content share one blob,
        // written once.
        if (written.insert(sha).second)
            zyr::update::test::writeFile(releaseDir() / "blobs" / (sha + ".bin"), content);
    }
    return manifest;
}

Files InstallFixture::snapshot() const
{
    Files files;
    const std::filesystem::path base = installDir();
    for (auto it = std::filesystem::recursive_directory_iterator(base); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(base).generic_string();
        if (relative == ".zyr-update") {
            // disable_recursion_pending skips the state directory's contents, and continue skips
            // the directory entry itself.
            it.disable_recursion_pending();
            continue;
        }
        // Entries that are not regular files, ".zyr-new" siblings and the lock file are left out.
        if (!it->is_regular_file() || relative.ends_with(".zyr-new") || relative == "ZYRUpdate.lock")
            continue;
        files[relative] = zyr::update::test::readFile(it->path());
    }
    return files;
}

Modes InstallFixture::modes() const
{
    Modes modes;
    const std::filesystem::path base = installDir();
    for (auto it = std::filesystem::recursive_directory_iterator(base); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(base).generic_string();
        if (relative == ".zyr-update") {
            it.disable_recursion_pending();
            continue;
        }
        if (relative == "ZYRUpdate.lock")
            continue;
        struct stat info {};
        // lstat reports a symbolic link itself instead of its target; an entry that has vanished
        // is skipped.
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        // The mask keeps the permission, setuid, setgid and sticky bits; folders get a trailing
        // '/', as in "Prerequisites/" mapped to 0755.
        modes[relative + (S_ISDIR(info.st_mode) ? "/" : "")] = info.st_mode & 07777;
    }
    return modes;
}

Modes InstallFixture::installedModes(const ReleaseSpec& release)
{
    Modes modes;
    for (const auto& [path, content] : release.files) {
        // The runtime installer gets no mode entry, matching expected(), which also leaves it out.
        if (path == kRuntimeInstaller)
            continue;
        const auto given = release.modes.find(path);
        const bool program = path == "Quarvel.exe" || path == "ZYRLogViewer.exe" || path == "ZYRUpdater.exe";
        // Precedence: a mode given in release.modes first, then 0755 for the three programs, then
        // 0644.
        modes[path] = given != release.modes.end() ? given->second : (program ? 0755u : 0644u);
        // Each slash yields the folder prefix up to and including it, so "a/b/c.txt" records "a/"
        // and "a/b/", each 0755 unless release.modes gives a mode.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string folder = path.substr(0, slash + 1);
            const auto folderGiven = release.modes.find(folder);
            modes[folder] = folderGiven != release.modes.end() ? folderGiven->second : 0755u;
        }
    }
    // The manifest is set to 0644 after the loop, overriding any mode release.modes gives it.
    modes["ZYRUpdate.manifest"] = 0644u;
    return modes;
}

Modes InstallFixture::expectedModes(const ReleaseSpec& before, const ReleaseSpec& release)
{
    const Modes old = installedModes(before);
    // Modes given for the new release are dropped, so its entries start from the defaults.
    ReleaseSpec defaults = release;
    defaults.modes.clear();
    Modes modes = installedModes(defaults);
    for (auto& [path, mode] : modes) {
        const auto kept = old.find(path);
        // An old mode is kept for a file both releases hold and for a folder both have. For
        // example, Quarvel.exe installed at 0700 and then replaced stays 0700, while a file that
        // is new in release gets 0644.
        if (kept != old.end() && (before.files.count(path) != 0 || path.ends_with('/')))
            mode = kept->second;
    }
    return modes;
}

Files InstallFixture::expected(const ReleaseSpec& release, const std::string& manifest)
{
    Files files;
    for (const auto& [path, content] : release.files) {
        // The runtime installer is left out of the expected files, and the given manifest text
        // stands for ZYRUpdate.manifest.
        if (path != kRuntimeInstaller)
            files[path] = content;
    }
    files["ZYRUpdate.manifest"] = manifest;
    return files;
}

UnprivilegedUser::UnprivilegedUser()
{
    // The process id and a random suffix keep names apart between concurrent test processes.
    name_ = "zyrtest" + std::to_string(::getpid() % 100000) + "x" + std::to_string(std::rand() % 1000);
    // Other programs may hold the account files' lock for a moment.
    for (int attempt = 0; attempt < 20 && !created_; ++attempt) {
        // Up to 20 attempts, 200 ms apart, about four seconds in all.
        const auto made = zyr::update::test::runCommand("useradd --system --no-create-home --shell /usr/sbin/nologin "
                                                        "--user-group " + name_ + " 2>/dev/null");
        created_ = made.exitCode == 0;
        if (!created_)
            ::usleep(200000);
    }
    // Without an account, the uid and gid keep their defaults and the destructor deletes nothing.
    if (!created_)
        return;
    // If the lookup fails, the defaults stay while created_ remains true, so the account is still
    // deleted at destruction.
    const struct passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr)
        return;
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
}

UnprivilegedUser::~UnprivilegedUser()
{
    // A process of the user that was just killed may still be on its way out.
    for (int attempt = 0; created_ && attempt < 50; ++attempt) {
        // Retried up to 50 times, 100 ms apart; after that, the account is left in place without
        // an error.
        if (zyr::update::test::runCommand("userdel " + name_ + " 2>/dev/null").exitCode == 0)
            break;
        ::usleep(100000);
    }
}

std::string UnprivilegedUser::run() const
{
    // --init-groups sets the supplementary groups from the account, and the trailing space lets
    // the caller append the command directly.
    return "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) + " --init-groups ";
}

} // namespace zyr::updater::test
