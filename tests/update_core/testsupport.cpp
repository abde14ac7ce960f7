/*
 * Provides helpers shared by the update tests: scoped temporary directories and environment
 * variables, whole-file reads and writes, and shell commands run through popen with single-quote
 * escaping. It also provides Base64 through libcrypto and RSA keys made by the openssl command
 * line. makeKey caches each key pair in a shared key directory under an exclusive file lock, and
 * signingKey and otherKey build their key once per process. signWithOpenssl writes the body into a
 * TempDir, signs it there and returns the signature as Base64. BodyBuilder starts from six file
 * lines and a set of header fields, which build joins with LF in a fixed order.
 */
#include "testsupport.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace zyr::update::test {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing six X characters in place, so pattern holds the created path
    // afterwards; canonical resolves symbolic links in the temporary directory's own path first.
    std::string pattern = (std::filesystem::canonical(std::filesystem::temp_directory_path()) / "zyr-update-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing, so a directory that cannot be
    // removed is left behind silently.
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value)
    : name_(name)
{
    // An unset variable is remembered as unset, so the destructor removes it again rather than
    // restoring an empty string.
    if (const char* old = std::getenv(name)) {
        hadValue_ = true;
        oldValue_ = old;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (hadValue_)
        setenv(name_.c_str(), oldValue_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream state covers both a failed open and a short write; an empty bytes string still
    // creates or truncates the file.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    // Through a string stream: GCC 12 at -O3 sees a null dereference in istreambuf_iterator.
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    // Only standard output is captured; if popen fails, the result keeps exitCode -1 and empty
    // output.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer {};
    std::size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), got);
    const int status = pclose(pipe);
    // A command ended by a signal has no exit status and reports -1, the same as a failed popen.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Wraps text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s' and the shell passes it as one word.
std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

std::string encodeBase64(const std::string& bytes)
{
    // EVP_EncodeBlock writes four characters per three input bytes plus a terminating NUL: 5 bytes
    // give 4 * ((5 + 2) / 3) = 8 characters plus 1, and resizing to the returned 8 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string decodeBase64Peer(const std::string& text)
{
    // Sized at three bytes per four characters, plus three spare bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0)
        throw std::runtime_error("peer cannot decode Base64");
    std::size_t size = static_cast<std::size_t>(length);
    // EVP_DecodeBlock keeps the bytes that padding stands for.
    if (!text.empty() && text.back() == '=')
        --size;
    // For example, "QQ==" decodes to a length of 3, and the two '=' checks bring it down to 1;
    // "QUI=" comes down to 2.
    if (text.size() > 1 && text[text.size() - 2] == '=')
        --size;
    out.resize(size);
    return out;
}

namespace {

TestKey makeKey(const std::string& name)
{
    const std::filesystem::path dir = ZYR_TEST_KEY_DIR;
    std::filesystem::create_directories(dir);
    // The lock serialises concurrent test processes that share the key directory, so only one of
    // them generates a given key; closing the descriptor at the end releases it.
    const int lockFd = open((dir / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lockFd < 0 || flock(lockFd, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock the test key directory");
    TestKey key;
    key.privateKey = dir / (name + ".pem");
    const std::filesystem::path blob = dir / (name + ".blob");
    // The blob is written last, so its presence marks a complete key pair; a run stopped earlier
    // regenerates both files.
    if (!std::filesystem::exists(blob)) {
        // Generating under a temporary name and renaming means the .pem name never holds a partly
        // written key.
        const std::filesystem::path temp = dir / (name + ".pem.tmp");
        const auto gen = runCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "
                                    + shellQuote(temp.string()) + " 2>/dev/null");
        if (gen.exitCode != 0)
            throw std::runtime_error("openssl genpkey failed");
        std::filesystem::rename(temp, key.privateKey);
        const auto script = runCommand("/usr/bin/python3 " + shellQuote(ZYR_CNG_BLOB_SCRIPT) + " "
                                       + shellQuote(key.privateKey.string()));
        if (script.exitCode != 0)
            throw std::runtime_error("cngpublicblob.py failed");
        // Only the script's first output line is kept, without its LF, and it also reaches the
        // blob name by rename.
        writeFile(dir / (name + ".blob.tmp"), script.output.substr(0, script.output.find('\n')));
        std::filesystem::rename(dir / (name + ".blob.tmp"), blob);
    }
    key.publicBlobBase64 = readFile(blob);
    close(lockFd);
    return key;
}

} // namespace

const TestKey& signingKey()
{
    // A function-local static builds the key once per process, on first use; if makeKey throws,
    // the static stays unbuilt and the next call tries again.
    static const TestKey key = makeKey("signing");
    return key;
}

const TestKey& otherKey()
{
    static const TestKey key = makeKey("other");
    return key;
}

std::string signWithOpenssl(const std::string& body, const TestKey& key, const std::vector<std::string>& sigopts)
{
    // The body and signature files live in a TempDir that is removed on return, so concurrent
    // signings never share files.
    TempDir dir;
    writeFile(dir / "body", body);
    std::string command = "openssl dgst -sha256 -sign " + shellQuote(key.privateKey.string());
    for (const std::string& option : sigopts)
        command += " -sigopt " + shellQuote(option);
    command += " -out " + shellQuote((dir / "sig").string()) + " " + shellQuote((dir / "body").string());
    if (runCommand(command).exitCode != 0)
        throw std::runtime_error("openssl dgst -sign failed");
    return encodeBase64(readFile(dir / "sig"));
}

std::string pssSignature(const std::string& body, const TestKey& key)
{
    // Uses PSS padding with a 32-byte salt over SHA-256.
    return signWithOpenssl(body, key, { "rsa_padding_mode:pss", "rsa_pss_saltlen:32" });
}

BodyBuilder::BodyBuilder()
{
    // The defaults give one line per program, one for each of the two version files and one for
    // the runtime installer, each with a distinct fake digest of 64 repeated characters.
    fileLines = {
        fileLine("Quarvel.exe", 1000, std::string(64, '1')),
        fileLine("ZYRLogViewer.exe", 2000, std::string(64, '2')),
        fileLine("ZYRUpdater.exe", 3000, std::string(64, '3')),
        fileLine("version.txt", 4, std::string(64, '4')),
        fileLine("ZYRLogViewer-version.txt", 4, std::string(64, '5')),
        fileLine("Prerequisites/vc_redist.x64.exe", 25000000, std::string(64, 'f')),
    };
}

std::string BodyBuilder::fileLine(const std::string& path, std::uint64_t size, const std::string& sha256)
{
    // Fields come in the order kind, size, digest, path, separated by tabs: fileLine("a") gives
    // file, 1, sixty-four 'a' characters and a.
    return "file\t" + std::to_string(size) + "\t" + sha256 + "\t" + path;
}

BodyBuilder& BodyBuilder::viewerOnly()
{
    // Switches to the viewer product and keeps only the viewer, the updater and version.txt.
    product = "zyr-viewer-windows-x64";
    fileLines = {
        fileLine("ZYRLogViewer.exe", 2000, std::string(64, '2')),
        fileLine("ZYRUpdater.exe", 3000, std::string(64, '3')),
        fileLine("version.txt", 4, std::string(64, '4')),
    };
    return *this;
}

std::string BodyBuilder::build() const
{
    std::ostringstream out;
    // The protocol line has no key, every other header line is key=value, and the file lines
    // follow notes in list order.
    out << protocol << "\nproduct=" << product << "\nsequence=" << sequence << "\nexpires=" << expires
        << "\nversion=" << version << "\nviewerVersion=" << viewerVersion << "\nruntime=" << runtime
        << "\nnotes=" << notes;
    for (const std::string& line : fileLines)
        out << '\n' << line;
    // Clearing finalNewline ends the body without an LF after its last line.
    if (finalNewline)
        out << '\n';
    return out.str();
}

} // namespace zyr::update::test
