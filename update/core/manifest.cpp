/*
 * Verifies and parses signed release manifests. verifySignedManifest splits off the base64
 * signature line and checks it as an RSA-PSS SHA-256 signature over the remaining body, using the
 * built-in signing key. Only after that check does it pass the body to parseManifest.
 * parseManifest reads a fixed-order header of key=value lines, followed by one tab-separated line
 * per file. Any deviation from that shape or from the size limits throws std::runtime_error, so
 * callers get either a complete Manifest or an exception.
 */
#include "update/core/manifest.h"

#include "platform/crypto/rsapublickey.h"
#include "update/core/sha256hasher.h"
#include "update/core/updatecore.h"
#include "update/core/updatefiles.h"
#include "updatesigningkey.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace zyr::update {

namespace {

constexpr std::string_view kProtocolTag = "ZYRUPDATER/1";

std::string signingKeyBase64()
{
#ifdef ZYR_TESTING_HOOKS
    // In builds with testing hooks, this environment variable, when set, replaces the compiled-in
    // key.
    if (const char* key = std::getenv("ZYR_TEST_UPDATE_SIGNING_KEY"); key != nullptr)
        return key;
#endif
    return std::string(kUpdateSigningKey);
}

std::uint64_t currentUnixSeconds()
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // A system clock set before 1970 yields 0 instead of wrapping to a huge unsigned value.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool isLowerHexDigest(const std::string& text)
{
    // The digest must be exactly 64 characters of 0-9 and a-f, so uppercase hex is rejected.
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

// Reads the next line and requires it to start with the key followed by '='. The value after the
// '=' is returned and may be empty. For key "sequence", the line "sequence=12" gives "12", while
// "sequence" alone or "sequences=12" throws. Each call consumes one line, so header fields must
// appear in exactly the order parseManifest asks for them.
std::string readManifestField(std::istream& stream, std::string& line, const char* key)
{
    if (!std::getline(stream, line))
        throw std::runtime_error("Missing manifest field");
    const std::string_view name(key);
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != '=')
        throw std::runtime_error("Unexpected manifest field");
    return line.substr(name.size() + 1);
}

Manifest parseManifest(const std::string& body)
{
    // Rejecting '\r' makes CRLF line endings fail here rather than leaving a trailing '\r' on
    // every field. NUL bytes are refused outright.
    if (body.size() > kManifestSizeLimit || body.find('\r') != std::string::npos
        || body.find('\0') != std::string::npos)
        throw std::runtime_error("Invalid manifest encoding");

    std::istringstream stream(body);
    std::string line;
    // The first line must equal the protocol tag exactly, with nothing after it.
    if (!std::getline(stream, line) || line != kProtocolTag)
        throw std::runtime_error("Unsupported update protocol");

    Manifest manifest;
    manifest.product = readManifestField(stream, line, "product");
    if (manifest.product != kSuiteProduct && manifest.product != kViewerProduct)
        throw std::runtime_error("Unknown update product");
    manifest.sequence = parseDecimal(readManifestField(stream, line, "sequence"));
    // Sequence 0 is refused. The expires field is parsed here but only compared against the clock
    // in verifySignedManifest.
    if (manifest.sequence == 0)
        throw std::runtime_error("Invalid release sequence");
    manifest.expires = parseDecimal(readManifestField(stream, line, "expires"));
    manifest.version = readManifestField(stream, line, "version");
    manifest.viewerVersion = readManifestField(stream, line, "viewerVersion");
    manifest.runtime = readManifestField(stream, line, "runtime");
    if (!isValidVersion(manifest.version) || !isValidVersion(manifest.viewerVersion)
        || !isValidVersion(manifest.runtime))
        throw std::runtime_error("Invalid manifest version");
    const std::vector<std::uint8_t> notes = decodeBase64(readManifestField(stream, line, "notes"));
    if (notes.size() > kNotesLimit)
        throw std::runtime_error("Release notes too large");
    manifest.notes.assign(notes.begin(), notes.end());

    // Holds every listed path in lowercase, so two paths that differ only in letter case count as
    // duplicates. The same set also serves the required-file and collision checks below.
    std::unordered_set<std::string> lowered;
    std::uint64_t total = 0;
    while (std::getline(stream, line)) {
        if (line.size() < 5 || line.compare(0, 5, "file\t") != 0)
            throw std::runtime_error("Unexpected file entry");
        const std::size_t sizeStart = 5;
        // Fields are split on the first two tabs after "file\t". A missing tab leaves sha256 and
        // path empty for the checks below to judge, and any further tabs stay inside path.
        std::size_t tab = line.find('\t', sizeStart);
        const std::string size = line.substr(sizeStart, tab == std::string::npos ? tab : tab - sizeStart);
        std::string sha256;
        std::string path;
        if (tab != std::string::npos) {
            const std::size_t shaStart = tab + 1;
            tab = line.find('\t', shaStart);
            sha256 = line.substr(shaStart, tab == std::string::npos ? tab : tab - shaStart);
            if (tab != std::string::npos)
                path = line.substr(tab + 1);
        }

        if (!isSafeRelativePath(path))
            throw std::runtime_error("Unsafe or duplicate file path");
        if (!lowered.insert(toLowerAscii(path)).second)
            throw std::runtime_error("Unsafe or duplicate file path");
        if (!isLowerHexDigest(sha256))
            throw std::runtime_error("Invalid SHA-256");
        const std::uint64_t bytes = parseDecimal(size);
        // Comparing against the remaining allowance, instead of adding to total first, cannot
        // overflow, because total never exceeds kMaxPackageTotalSize. The count limit is checked
        // before the push, so at most kMaxManifestFiles entries are kept.
        if (bytes > kMaxPackageFileSize || bytes > kMaxPackageTotalSize - total
            || manifest.files.size() >= kMaxManifestFiles)
            throw std::runtime_error("Package exceeds size limit");
        total += bytes;
        // The entry stores the converted installed path, while the lowercase set keeps the path as
        // it was listed.
        manifest.files.push_back(File { installedPackagePath(path), sha256, bytes });
    }

    const auto has = [&lowered](const char* name) { return lowered.count(name) != 0; };
    // Required files are looked up by their lowercase listed path, so a manifest may list them in
    // any letter case.
    if (!has("zyrlogviewer.exe") || !has("zyrupdater.exe") || !has("version.txt"))
        throw std::runtime_error("Incomplete application package");
    if (manifest.product == kSuiteProduct && (!has("quarvel.exe") || !has("zyrlogviewer-version.txt")))
        throw std::runtime_error("Incomplete suite package");
    if (manifest.product == kViewerProduct && has("quarvel.exe"))
        throw std::runtime_error("Viewer package contains configurator");
    // For each '/' in a stored path, the lowercased prefix before it is looked up among the listed
    // paths. For a stored path "a/b/c" the prefixes checked are "a" and "a/b", so a listed file
    // with either name is refused.
    for (const File& file : manifest.files) {
        const std::string path = toLowerAscii(file.path);
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (lowered.count(path.substr(0, slash)) != 0)
                throw std::runtime_error("File/directory collision");
        }
    }
    return manifest;
}

Manifest verifySignedManifest(const std::string& text, bool checkExpiry)
{
    if (text.size() > kManifestSizeLimit)
        throw std::runtime_error("Manifest exceeds size limit");
    const std::size_t newline = text.find('\n');
    // The total size is bounded first, and the signature line length is bounded before any base64
    // decoding.
    if (newline == std::string::npos || newline > kSignatureLineLimit)
        throw std::runtime_error("Missing release signature");
    const std::vector<std::uint8_t> signature = decodeBase64(text.substr(0, newline));
    // The signed body is everything after the first newline, byte for byte. It is hashed exactly
    // as is, so any change to it, line endings included, makes the signature check fail.
    const std::string body = text.substr(newline + 1);

    const std::vector<std::uint8_t> keyBlob = decodeBase64(signingKeyBase64());
    platform::crypto::RsaAlgorithm rsa;
    if (!rsa.open())
        throw std::runtime_error("RSA provider unavailable");
    platform::crypto::RsaPublicKey key;
    // A blob that does not import as a public key is reported as an unconfigured signing key.
    if (!key.importCngPublicBlob(rsa, keyBlob))
        throw std::runtime_error("Update signing key is not configured");

    Sha256Hasher hasher;
    hasher.update(body.data(), body.size());
    const Sha256Hasher::Digest digest = hasher.finish();
    // The signature is checked before the body is parsed, so parseManifest only ever sees text
    // that passed verification.
    if (!key.verifyPssSha256(digest, signature, kSignatureSaltLength))
        throw std::runtime_error("Release signature is invalid");

    Manifest manifest = parseManifest(body);
    // Expiry is inclusive: with expires 1000 and the clock at 1000, the manifest is already
    // expired. Passing checkExpiry as false skips only this comparison; the signature and parsing
    // rules still apply.
    if (checkExpiry && manifest.expires <= currentUnixSeconds())
        throw std::runtime_error("Release metadata has expired");
    return manifest;
}

} // namespace zyr::update
