#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zyr::update::test {

// A fresh directory (symbolic links resolved in its parent) removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

struct CommandResult {
    int exitCode = -1;
    std::string output; // standard output
};
// Runs a shell command; standard error goes to the test's standard error.
CommandResult runCommand(const std::string& command);
std::string shellQuote(const std::string& text);

// Base64 by libcrypto, independent of the decoder under test.
std::string encodeBase64(const std::string& bytes);
std::string decodeBase64Peer(const std::string& text);

// RSA key pairs made by the openssl command line, once per build directory.
struct TestKey {
    std::filesystem::path privateKey;
    std::string publicBlobBase64; // CNG RSA public key blob, made by the helper script
};
const TestKey& signingKey();   // 3072 bits, the key manifests are verified with
const TestKey& otherKey();     // another 3072-bit key

// Signs body with "openssl dgst -sha256 -sign" and the given -sigopt options; returns the
// Base64 signature line (without LF).
std::string signWithOpenssl(const std::string& body, const TestKey& key,
                            const std::vector<std::string>& sigopts);
std::string pssSignature(const std::string& body, const TestKey& key = signingKey());

// A manifest body that passes every rule, built from editable parts.
struct BodyBuilder {
    std::string protocol = "ZYRUPDATER/1";
    std::string product = "zyr-suite-windows-x64";
    std::string sequence = "42";
    std::string expires = "4102444800"; // 2100-01-01
    std::string version = "26.2.1";
    std::string viewerVersion = "26.2";
    std::string runtime = "14.40.33810.0";
    std::string notes = "TmV3OiBmYXN0ZXIgc2Nhbi4="; // "New: faster scan."
    std::vector<std::string> fileLines;
    bool finalNewline = true;

    BodyBuilder();
    static std::string fileLine(const std::string& path, std::uint64_t size = 1,
                                const std::string& sha256 = std::string(64, 'a'));
    BodyBuilder& viewerOnly();
    std::string build() const;
};

} // namespace zyr::update::test
