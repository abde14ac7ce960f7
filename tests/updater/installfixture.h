#pragma once

#include "tests/update_core/testsupport.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace zyr::updater::test {

using Files = std::map<std::string, std::string>; // package path -> content

struct ReleaseSpec {
    std::string product = "zyr-suite-windows-x64";
    std::uint64_t sequence = 10;
    std::string version = "26.2.0";
    std::string viewerVersion = "26.2";
    std::string runtime = "14.40.33810.0";
    std::string expires = "4102444800";
    Files files;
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
    // What the installation holds after release was installed from manifest text.
    static Files expected(const ReleaseSpec& release, const std::string& manifest);

private:
    zyr::update::test::TempDir temp_;
    std::unique_ptr<zyr::update::test::ScopedEnv> key_;
    std::unique_ptr<zyr::update::test::ScopedEnv> registry_;
    std::map<std::string, std::string> signatures_;
};

} // namespace zyr::updater::test
