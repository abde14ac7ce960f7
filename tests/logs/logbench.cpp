// Throughput of the log road: assembly and decoding, the log file, zlib alone, the CSV.
// Usage: logbench [records] [--decode-only] [--python path/to/logpeer.py]
#include "logfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

// Wall time since the given point, on the steady clock so clock changes cannot skew a stage.
double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// ru_maxrss is taken as KiB, so dividing by 1024 gives MiB; it is the process's peak since start,
// so it never falls from one stage to the next.
double peakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Throughput is in decimal MB (bytes / seconds / 1e6); a zero duration prints 0 instead of
// dividing by zero.
void stage(const char* name, double s, double bytes)
{
    std::printf("%-28s %8.3f s %10.1f MB/s   peak %7.0f MiB\n", name, s, s > 0 ? bytes / s / 1e6 : 0.0, peakMiB());
    std::fflush(stdout);
}

// Appends the raw bytes of v in host byte order, with no padding between fields.
template <typename T>
void put(QByteArray& out, T v)
{
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, static_cast<qsizetype>(sizeof(T)));
}

// Builds a raw session stream: the header struct's bytes, then records packed back to back. Each
// record is 4 + 1 + 2 + 4 + 4 + 4 + 2 + 3 + 3 = 27 bytes whatever dot says, so dot must be 27 for
// logDotSize to match the bytes written.
QByteArray syntheticSession(std::uint32_t records, std::size_t dot)
{
    LogHeader h{};
    h.sessionNumber = 7;
    h.dotsCount = records;
    h.logDotSize = static_cast<std::uint8_t>(dot);
    const std::pair<const char*, std::uint8_t> params[] = {{"U, V", 0x46}, {"I", 0x35}, {"T", 0x41},    {"RPM", 0x54},
                                                           {"D", 0x27},    {"Gear", 0x38}, {"Thr", 0x69}, {"Flags", 0x5A}};
    for (std::size_t i = 0; i < std::size(params); ++i) {
        setLogText(h.paramNames[i], params[i].first);
        h.paramTypes[i] = params[i].second;
    }
    h.parametersCount = static_cast<std::uint8_t>(std::size(params));
    h.date = 0x14122400;
    h.time = 0x10304500;
    setLogText(h.country, "GB");
    h.num = 1234;

    QByteArray out(reinterpret_cast<const char*>(&h), static_cast<qsizetype>(sizeof h));
    out.reserve(static_cast<qsizetype>(sizeof h + records * dot));
    // A fixed seed gives the same stream on every run, so timings from different runs compare.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> real(-50.0f, 50.0f);
    for (std::uint32_t i = 0; i < records; ++i) {
        // The first field rises by 20 per record; 20 * i is computed as u32.
        put(out, 20 * i);
        out.append(char(7));
        put(out, static_cast<std::uint16_t>(rng()));
        put(out, static_cast<std::int32_t>(rng() >> 1));
        put(out, real(rng));
        put(out, static_cast<std::uint32_t>(rng()));
        put(out, static_cast<std::int16_t>(rng() >> 17));
        out.append(static_cast<char>(rng()));
        out.append(static_cast<char>(rng()));
        out.append(static_cast<char>(rng()));
        // Three zero bytes pad the record out to 27.
        out.append(3, '\0');
    }
    return out;
}

// Times raw deflate (windowBits -15, no zlib header) of the text at the default level. The output
// goes into one reused 1 MiB buffer and is thrown away; only its length is summed into compressed.
double zlibAlone(const std::string& text, std::size_t* compressed)
{
    const auto start = Clock::now();
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(1u << 20);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    *compressed = 0;
    int rc = Z_OK;
    // With Z_FINISH, deflate is called again each time the buffer fills, until it reports the
    // stream's end.
    while (rc != Z_STREAM_END) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, Z_FINISH);
        *compressed += out.size() - z.avail_out;
    }
    deflateEnd(&z);
    return seconds(start);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Debug messages are dropped so they neither cost time nor mix into the table.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    std::uint32_t records = 1000000;
    QString python;
    bool decodeOnly = false;
    const QStringList args = app.arguments();
    // Any argument that is not a flag is read as the record count; text that is not a number gives
    // 0.
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--decode-only"))
            decodeOnly = true;
        else if (args[i] == QLatin1String("--python") && i + 1 < args.size())
            python = args[++i];
        else
            records = args[i].toUInt();
    }
    constexpr std::size_t kDot = 27;
    // 9 records × 27 = 243 bytes per chunk.
    constexpr qsizetype kChunk = 9 * kDot; // about one BLE notification
    QTemporaryDir dir;

    auto start = Clock::now();
    const QByteArray stream = syntheticSession(records, kDot);
    std::printf("logbench: %u records x 8 channels, %lld bytes\n", records, static_cast<long long>(stream.size()));
    stage("build session", seconds(start), double(stream.size()));

    start = Clock::now();
    LogSession session;
    // Announcing the full size lets the session know how many records to expect.
    session.fullSessionSize = static_cast<std::uint64_t>(stream.size());
    // The header in notification-sized pieces, then whole records as the device sends them.
    constexpr qsizetype kHeader = qsizetype(kLogHeaderSize);
    // With a 1536-byte header this is six 244-byte pieces and one of 72. fromRawData does not
    // copy, so the timing counts decoding and not copying; stream outlives every piece.
    for (qsizetype at = 0; at < kHeader; at += 244)
        session.appendData(QByteArray::fromRawData(stream.constData() + at, std::min<qsizetype>(244, kHeader - at)));
    for (qsizetype at = kHeader; at < stream.size(); at += kChunk)
        session.appendData(QByteArray::fromRawData(stream.constData() + at, std::min(kChunk, stream.size() - at)));
    stage("assemble+decode", seconds(start), double(stream.size()));
    // A record count other than requested exits with 1, so a broken decoder cannot pass as fast.
    if (session.records().size() != qsizetype(records))
        return 1;
    if (decodeOnly)
        return 0;
    session.sessionName = QStringLiteral("Bench");
    session.setDeviceName(QStringLiteral("Bench"));

    start = Clock::now();
    std::string text = logDataText(session.records());
    const double textTime = seconds(start);
    stage("data.json text", textTime, double(text.size()));

    std::size_t compressed = 0;
    const double zlibTime = zlibAlone(text, &compressed);
    stage("zlib alone (level 6)", zlibTime, double(text.size()));
    const std::size_t textSize = text.size();
    // Swapping with an empty string frees the text, so it does not add to the peak memory of later
    // stages.
    std::string().swap(text);

    start = Clock::now();
    const QString archive = saveLogArchive(dir.path(), session);
    const double writeTime = seconds(start);
    // Throughput is taken against the data.json size, the same base as the zlib stage, so the
    // ratio printed below compares the two.
    stage("log file write (whole)", writeTime, double(textSize));
    std::printf("  data.json %zu bytes, deflated %zu; archive %lld bytes; write / zlib alone = %.2f\n", textSize,
                compressed, static_cast<long long>(QFileInfo(archive).size()), writeTime / zlibTime);

    start = Clock::now();
    exportLogCsv(dir.path(), session);
    // The CSV is found by the session's base name plus ".csv" only to measure its size.
    const QString csv = dir.filePath(logFileBaseName(session) + QStringLiteral(".csv"));
    stage("CSV", seconds(start), double(QFileInfo(csv).size()));

    if (!python.isEmpty()) {
        // Flushing first keeps this output ahead of the child's, which writes straight to the same
        // channels.
        std::printf("\n");
        std::fflush(stdout);
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        // ZYR_PYTHON overrides the interpreter; the script gets "bench" and the same record count.
        p.start(qEnvironmentVariable("ZYR_PYTHON", QStringLiteral("/usr/bin/python3")),
                {python, QStringLiteral("bench"), QString::number(records)});
        p.waitForFinished(-1);
    }
    return 0;
}
