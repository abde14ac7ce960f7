// Usage: zyr_sha256_bench [file] [rounds]
// Without a file, a 1 GiB file of pseudo-random bytes is made in $TMPDIR (or /tmp) and
// removed afterwards. Both sides hash the same file from the page cache; the best of the
// rounds counts.
#include "update/core/updatecore.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

// One GiB. The file is written in 1 MiB blocks (2^17 words of 8 bytes), so 1024 writes fill it
// exactly.
constexpr std::uint64_t kDefaultSize = 1ull << 30;

std::filesystem::path makeFile()
{
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; an unset or relative value falls back to /tmp. The process
    // id in the file name keeps concurrent runs from sharing a file.
    const std::filesystem::path dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    const std::filesystem::path path = dir / ("zyr-sha256-bench-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(path, std::ios::binary);
    // The fixed seed makes every generated file identical across runs.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < kDefaultSize; written += block.size() * sizeof(std::uint64_t)) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
    // The stream is checked once after all writes, because a failed write leaves it in the failed
    // state for every later write.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

std::string runOpenssl(const std::filesystem::path& path)
{
    // With -r the digest is printed first on the line, so the first 64 characters of output are
    // the hex digest.
    const std::string command = "openssl dgst -sha256 -r '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run openssl");
    char buffer[256] = {};
    const std::size_t got = fread(buffer, 1, sizeof buffer - 1, pipe);
    // Reading fewer than 64 bytes or a non-zero exit status both count as failure.
    if (pclose(pipe) != 0 || got < 64)
        throw std::runtime_error("openssl dgst failed");
    return std::string(buffer, 64);
}

template <typename F>
double bestSeconds(int rounds, F&& run)
{
    // The start value lies above any real timing, so the first round always becomes the best.
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const bool own = argc < 2;
        const std::filesystem::path path = own ? makeFile() : std::filesystem::path(argv[1]);
        // A count that is zero, negative or not a number becomes 1. Without a count, 5 rounds are
        // run.
        const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
        const double mib = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);

        std::string ours;
        std::string theirs;
        ours = zyr::update::sha256File(path); // warms the page cache
        const double oursSeconds = bestSeconds(rounds, [&] { ours = zyr::update::sha256File(path); });
        // Each openssl round starts a new process, so its timing includes process start-up.
        const double theirsSeconds = bestSeconds(rounds, [&] { theirs = runOpenssl(path); });
        if (own)
            std::filesystem::remove(path);

        std::printf("file: %.0f MiB, best of %d rounds\n", mib, rounds);
        std::printf("sha256File:          %8.3f s  %8.1f MiB/s\n", oursSeconds, mib / oursSeconds);
        std::printf("openssl dgst -sha256: %7.3f s  %8.1f MiB/s\n", theirsSeconds, mib / theirsSeconds);
        // openssl time divided by our time equals our throughput divided by openssl's. For
        // example, 2 s for ours and 1 s for openssl prints 0.500.
        std::printf("ratio (ours/openssl throughput): %.3f\n", theirsSeconds / oursSeconds);
        // The digests are compared only after the timings are printed. A mismatch still prints the
        // timings and then gives exit status 1.
        if (ours != theirs) {
            std::printf("DIGESTS DIFFER: %s vs %s\n", ours.c_str(), theirs.c_str());
            return 1;
        }
        std::printf("digests agree: %s\n", ours.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zyr_sha256_bench: %s\n", error.what());
        return 1;
    }
}
