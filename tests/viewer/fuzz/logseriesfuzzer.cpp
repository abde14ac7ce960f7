// Input: one selector byte, then the data.
//   0: the data is a log file, read as the viewer reads one for plotting
//   1: the data is "metadata.json", a zero byte, then "data.json": packed into a log archive
//      with the ZIP kit, then read as in 0
//   2: the next byte gives the channel count (low 5 bits) and the piece size in which the text
//      streams in (high 3 bits); the rest is data.json, read into series under a small cap of
//      values and compared with the same rules applied to the JSON library's document tree
// A read either fails with a reason or gives one series per channel, sorted by time.
#include "logloader.h"
#include "logseries.h"
#include "tests/viewer/logseriestree.h"

#include "platform/zip/ziparchive.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string g_path;
constexpr std::uint64_t kSmallCap = 5000;

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void checkSeries(const LoadedLog& log)
{
    check(log.series.size() == log.channels.size(), "one series per channel");
    for (const auto& series : log.series) {
        check(series != nullptr, "a series exists");
        for (auto it = series->constBegin(); it != series->constEnd(); ++it) {
            check(std::isfinite(it->key), "keys are finite");
            if (it != series->constBegin())
                check((it - 1)->key <= it->key, "keys are sorted");
        }
    }
}

void readFile(const std::string& bytes)
{
    {
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    LoadControl control;
    const LoadOutcome outcome = readLogForPlot(QString::fromStdString(g_path), control);
    check(outcome.ok != !outcome.error.isEmpty(), "a failure has a reason, a success none");
    if (outcome.ok)
        checkSeries(outcome.log);
    else
        check(outcome.log.channels.isEmpty() && outcome.log.series.isEmpty(), "a failure plots nothing");
}

void readSeries(const std::string& text, std::size_t channels, std::size_t pieceSize)
{
    TextPieces source(text, pieceSize);
    std::optional<QList<QSharedPointer<QCPGraphDataContainer>>> series;
    try {
        series = LogSeriesReader::read(source, channels, nullptr, kSmallCap);
    } catch (const LoadError& error) {
        check(!error.text().isEmpty(), "a refusal has a reason");
    }
    const auto expected = treeSeries(text, channels, kSmallCap);
    check(series.has_value() == expected.has_value(), "streamed and tree reading agree on refusal");
    if (!series)
        return;
    check(series->size() == static_cast<qsizetype>(channels), "one series per channel");
    for (std::size_t c = 0; c < channels; ++c) {
        const auto& got = *series->at(static_cast<qsizetype>(c));
        const auto& want = (*expected)[c];
        check(got.size() == static_cast<int>(want.size()), "as many points as the tree gives");
        for (std::size_t i = 0; i < want.size(); ++i) {
            const QCPGraphData& point = *(got.constBegin() + static_cast<int>(i));
            check(point.key == want[i].first, "the tree's keys");
            check(point.value == want[i].second || (std::isnan(point.value) && std::isnan(want[i].second)),
                  "the tree's values");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/zyr-logseries-fuzz-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        std::abort();
    close(fd);
    g_path = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        readFile(input);
        break;
    case 1: {
        const std::size_t split = input.find('\0');
        if (split == std::string::npos)
            return 0;
        zyr::platform::ZipArchive zip;
        zip.create(g_path);
        zip.addEntry("metadata.json", input.substr(0, split));
        zip.addEntry("data.json", input.substr(split + 1));
        zip.save();
        std::ifstream in(g_path, std::ios::binary);
        readFile(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        break;
    }
    default: {
        if (input.empty())
            return 0;
        const auto shape = static_cast<unsigned char>(input[0]);
        const std::size_t channels = shape & 31u;
        const std::size_t pieceSize = std::size_t{1} << (shape >> 5);
        readSeries(input.substr(1), channels, pieceSize);
        break;
    }
    }
    return 0;
}
