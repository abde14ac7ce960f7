#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace zyr::update {

// One file of a release.
struct File {
    // Relative, '/' separators, as written in the manifest; the three programs under their
    // fixed names (installedPackagePath).
    std::string path;
    std::string sha256;  // 64 lowercase hexadecimal characters
    std::uint64_t size = 0;
};

// A parsed signed release manifest.
struct Manifest {
    std::string product;
    std::string version;
    std::string viewerVersion;
    std::string runtime;
    std::string notes;          // decoded UTF-8 text
    std::uint64_t sequence = 0;
    std::uint64_t expires = 0;  // seconds since 1970-01-01 UTC
    std::vector<File> files;    // in manifest order
};

inline constexpr std::size_t kManifestSizeLimit = 4194304;
inline constexpr std::size_t kSignatureLineLimit = 1024;
inline constexpr std::size_t kNotesLimit = 65536;
inline constexpr std::size_t kMaxManifestFiles = 20000;
inline constexpr std::uint64_t kMaxPackageFileSize = 1073741824;
inline constexpr std::uint64_t kMaxPackageTotalSize = 4294967296;
inline constexpr int kSignatureSaltLength = 32;
inline constexpr char kSuiteProduct[] = "zyr-suite-windows-x64";
inline constexpr char kViewerProduct[] = "zyr-viewer-windows-x64";

// Verifies the signature line over the body with the build's signing key, parses the body
// and, when checkExpiry is set, refuses a manifest whose expiry is at most the current second.
// Throws std::runtime_error with a fixed sentence on every failure.
Manifest verifySignedManifest(const std::string& text, bool checkExpiry);

// Parses and checks a manifest body (everything after the signature line).
Manifest parseManifest(const std::string& body);

// Reads the next line into line and returns what follows "key=".
std::string readManifestField(std::istream& stream, std::string& line, const char* key);

} // namespace zyr::update
