#pragma once

#include "tests/update_core/testsupport.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace zyr::updater::test {

using Files = std::map<std::string, std::string>; // package path -> content
using Modes = std::map<std::string, unsigned>;    // relative path -> permission bits

struct ReleaseSpec {
    std::string product = "zyr-suite-windows-x64";
    std::uint64_t sequence = 10;
    std::string version = "26.2.0";
    std::string viewerVersion = "26.2";
    std::string runtime = "14.40.33810.0";
    std::string expires = "4102444800";
    Files files;
    // Modes the installer gave files and folders (ending in '/') of this release when it is
    // installed; the other files get 0755 for the three programs and 0644 otherwise, the
    // other folders 0755.
    Modes modes;
};

// A temporary installation and release directory with a test signing key and a test
// machine-wide registry in which the runtime redistributable is installed.
class InstallFixture {
public:
    InstallFixture();

    std::filesystem::path root() const { return temp_.path(); }
    std::filesystem::path installDir() const { return temp_.path() / "install"; }
    std::filesystem::path releaseDir() const { return temp_.path() / "release"; }
    std::filesystem::path stateDir() const { return installDir() / ".zyr-update"; }

    // Signed manifest text of release (signed once per distinct body).
    std::string signedManifest(const ReleaseSpec& release);
    // Puts release's files, its manifest as "ZYRUpdate.manifest" and the lock file in place.
    void install(const ReleaseSpec& release);
    // Empties the installation directory (state directory included), then installs release.
    void reset(const ReleaseSpec& release);
    // Writes "release.manifest" and the blobs of release; returns the manifest text.
    std::string stageRelease(const ReleaseSpec& release);
    void setRuntimeVersion(const std::string& version);

    // Every regular file of the installation by relative path, without the state
    // directory and ".zyr-new" siblings.
    Files snapshot() const;
    // The permission bits of every file and folder of the installation but the state
    // directory and the lock file, siblings included: folders end in '/'.
    Modes modes() const;
    // What the installation holds after release was installed from manifest text.
    static Files expected(const ReleaseSpec& release, const std::string& manifest);
    // The modes of release as installed by the installer.
    static Modes installedModes(const ReleaseSpec& release);
    // The modes after release was installed over before: a replaced file and a folder that
    // stays keep their modes, a new one gets the installer's default.
    static Modes expectedModes(const ReleaseSpec& before, const ReleaseSpec& release);

private:
    zyr::update::test::TempDir temp_;
    std::unique_ptr<zyr::update::test::ScopedEnv> key_;
    std::unique_ptr<zyr::update::test::ScopedEnv> registry_;
    std::map<std::string, std::string> signatures_;
};

// An ordinary user made for the test (removed with it) to drop to with setpriv; the
// unprivileged "nobody" when no user can be made.
class UnprivilegedUser {
public:
    UnprivilegedUser();
    ~UnprivilegedUser();
    UnprivilegedUser(const UnprivilegedUser&) = delete;
    UnprivilegedUser& operator=(const UnprivilegedUser&) = delete;

    unsigned uid() const { return uid_; }
    unsigned gid() const { return gid_; }
    // A shell command prefix that runs what follows as this user.
    std::string run() const;

private:
    std::string name_;
    bool created_ = false;
    unsigned uid_ = 65534;
    unsigned gid_ = 65534;
};

} // namespace zyr::updater::test
