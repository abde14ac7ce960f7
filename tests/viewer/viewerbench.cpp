// Time to the first plot of a log file, and its peak memory, next to the floor measured in the
// same run: inflating data.json and a SAX parse of it with the same JSON library. Then the
// repaint of the dense first graph, unselected and selected.
// Usage: viewer_bench [records...] [--minimal MB]
//   records: log sizes of 8 channels (default 10000 100000 1000000); the last line is
//   "ratio R at <largest> records" with R = first plot / floor.
//   --minimal MB: also a log of about MB megabytes of minimal one-value records.
// Each file is written by a child process (viewer_bench --write), so the measuring process
// holds nothing of it; peak memory is the growth of the resident set during one stage.
#include "logjson.h"
#include "logsession.h"
#include "plotview.h"

#include "platform/zip/ziparchive.h"

#include <nlohmann/json.hpp>
#include <qcustomplot.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Only printed in the header. writeLog builds exactly this many values per record.
constexpr int kChannels = 8;
// Each size is measured this many times and medians are printed; with 3 runs the median is the
// middle value.
constexpr int kRuns = 3;

double secondsSince(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Resident and peak resident set of this process, in bytes.
double statusBytes(const char* key)
{
    // The kernel reports these fields in kB. For a line "VmRSS:   20480 kB", stod skips the spaces
    // and stops at " kB", giving 20480 * 1024 = 20971520 bytes. A missing key gives 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::string(key).size())) * 1024.0;
    }
    return 0;
}

// Starts a stage: the peak is reset to what is resident now.
double stageStart()
{
    // The baseline is read after the reset, so the later VmHWM starts no lower than it.
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusBytes("VmRSS:");
}

double stagePeakGrowth(double baseline)
{
    // Near 0 when nothing in the stage rose above the resident set at its start.
    return statusBytes("VmHWM:") - baseline;
}

double mib(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

// The vector is taken by value, so sorting leaves the caller's order alone. Index size/2 picks the
// middle of 3 (index 1) and the upper middle of 4 (index 2).
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

nlohmann::json metadata(const std::vector<std::string>& channels)
{
    // One entry per channel name; parametersCount below repeats the count.
    nlohmann::json parameters = nlohmann::json::array();
    for (const std::string& name : channels)
        parameters.push_back(nlohmann::json::array({name, 1, 5}));
    return {{"blVersion", 257},        {"date", 0x14122400u},   {"deviceName", "Bench"},
            {"energyRefJ", 75600},     {"escName", ""},         {"escVersion", 0},
            {"fwVersion", 517},        {"hwVersion", 4355},     {"latitude", 4294967296.0},
            {"loggerFreqHz", 50},      {"longitude", 4294967296.0},
            {"modelName", ""},         {"motorName", ""},       {"motorPoles", 14},
            {"parametersDesc", {{"logDotSize", 37}, {"parameters", parameters}, {"parametersCount", channels.size()}, {"version", 1}}},
            {"settSetName", "Bench"},  {"settingsSet", 1},      {"time", 0x10304500u},
            {"userName", "Bench"},     {"userRegNum", {{"country", "GB"}, {"num", 1234}}},
            {"head", {{"dotsCount", 1}, {"header", 0}, {"previousSessionAddress", 0}, {"sessionNumber", 7}}}};
}

void saveArchive(const std::string& path, const std::string& meta, std::string data)
{
    zyr::platform::ZipArchive zip;
    zip.create(path);
    zip.addEntry("metadata.json", meta);
    zip.addEntry("data.json", std::move(data));
    zip.save();
}

// A race log as the configurator writes it: 8 float channels at 50 Hz, noisy and smooth ones.
int writeLog(const std::string& path, int records)
{
    // The whole record list is built, turned into data.json text, and cleared before zipping. This
    // runs in a child process, so none of it counts against the measured stages.
    QList<LogRecord> list;
    list.reserve(records);
    // The fixed seed makes every child write the same log for a given record count.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    float walk = 0;
    for (int i = 0; i < records; ++i) {
        LogRecord r;
        // A 20 ms step is 50 Hz, matching loggerFreqHz. Record 3 is stamped 60 ms.
        r.common.time_ms = static_cast<std::uint32_t>(20 * i);
        r.common.sessionNumber = 7;
        walk += noise(rng);
        // Seconds since the start, used by the smooth channels.
        const float t = static_cast<float>(i) * 0.02f;
        // Eight values per record: noise around 12, a random walk, a sine of amplitude 40, a saw
        // from 0 to 999, small noise around 3.3, a slow cosine, random integers below 100, and a
        // slow ramp from 25.
        r.data = {LogValue(12.0f + noise(rng)),   LogValue(walk),
                  LogValue(40.0f * std::sin(t)),  LogValue(static_cast<float>(i % 1000)),
                  LogValue(3.3f + 0.1f * noise(rng)), LogValue(std::cos(t * 0.1f)),
                  LogValue(static_cast<float>(rng() % 100)), LogValue(25.0f + 0.01f * t)};
        list.append(std::move(r));
    }
    std::string data = logDataText(list);
    list.clear();
    saveArchive(path, metadata({"U", "Walk", "Sine", "Saw", "Cell", "Slow", "Thr", "Temp"}).dump(4), std::move(data));
    return 0;
}

// Minimal records of one value, about megabytes long in all, compact as another writer might.
int writeMinimalLog(const std::string& path, int megabytes)
{
    std::string data = "[";
    // Megabytes shifted by 20 gives bytes: 2 gives 2097152. The last record may overshoot the
    // target by one record's length.
    const std::size_t target = static_cast<std::size_t>(megabytes) << 20;
    for (std::uint64_t i = 0; data.size() < target; ++i) {
        // Written without spaces. For i = 12 this appends {"common":{"time_ms":12},"data":[2]},
        // with a trailing comma.
        data += R"({"common":{"time_ms":)" + std::to_string(i) + R"(},"data":[)" + std::to_string(i % 10) + "]},";
    }
    // The final trailing comma becomes the closing bracket of the array.
    data.back() = ']';
    saveArchive(path, metadata({"A"}).dump(4), std::move(data));
    return 0;
}

// SAX events taken and dropped: what any reader of data.json has to do at the least.
struct NullHandler {
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(nlohmann::json::number_integer_t) { return true; }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
    bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(nlohmann::json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    // Stops the parse at the first error, so the floor time then covers only the text read so far.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Time, peak resident growth, and the inflated size of data.json for one measured stage.
struct Stage {
    double seconds = 0;
    double peakGrowth = 0;
    std::size_t inflated = 0;
};

// Inflates all of data.json into one string, passing a limit argument of 4 GiB, and SAX-parses it
// without building a document.
Stage measureFloor(const QString& path)
{
    Stage stage;
    const double baseline = stageStart();
    const auto start = Clock::now();
    {
        zyr::platform::ZipArchive zip;
        zip.open(path.toStdString());
        const std::string text = zip.readEntry("data.json", std::size_t{4} << 30);
        NullHandler handler;
        if (!nlohmann::json::sax_parse(text, &handler))
            std::fprintf(stderr, "floor: data.json does not parse\n");
        // The inflated size is the divisor for the peak/x and data.json columns.
        stage.inflated = text.size();
    }
    // Time and peak are read after the block, so freeing the archive and text is included.
    stage.seconds = secondsSince(start);
    stage.peakGrowth = stagePeakGrowth(baseline);
    return stage;
}

struct PlotStage : Stage {
    double repaint = 0;
    double selectedRepaint = 0;
};

// Time and peak are taken once the first plot is painted, before any repaint timing, so the
// repaints add to neither.
PlotStage measurePlot(const QString& path, bool repaints)
{
    PlotStage stage;
    const double baseline = stageStart();
    const auto start = Clock::now();
    {
        PlotView view(path);
        view.resize(1280, 720);
        view.show();
        QEventLoop loop;
        QObject::connect(&view, &PlotView::loadFinished, &loop, &QEventLoop::quit);
        // The loop only runs while loading is still pending; a load already finished or failed
        // would leave nothing to quit it.
        if (view.state() == LogLoader::State::Loading)
            loop.exec();
        // The first plot is on screen once the pending paint events are through.
        QCoreApplication::processEvents();
        stage.seconds = secondsSince(start);
        stage.peakGrowth = stagePeakGrowth(baseline);
        if (view.state() != LogLoader::State::Loaded) {
            std::fprintf(stderr, "plot: %s\n", qPrintable(view.errorString()));
            // A failed load leaves both repaint times at 0.
            return stage;
        }
        if (repaints) {
            QCustomPlot* plot = view.plot();
            // Five immediate replots; the median of QCustomPlot's own replot times, in
            // milliseconds.
            const auto replotTime = [plot] {
                std::vector<double> times;
                for (int i = 0; i < 5; ++i) {
                    plot->replot(QCustomPlot::rpImmediateRefresh);
                    times.push_back(plot->replotTime());
                }
                return median(times);
            };
            stage.repaint = replotTime();
            QCPGraph* graph = view.plotSeries().first().graph;
            // Selects every point of the first series' graph, so the second timing covers drawing
            // it all as selected.
            graph->setSelection(QCPDataSelection(QCPDataRange(0, graph->dataCount())));
            stage.selectedRepaint = replotTime();
        }
    }
    return stage;
}

// Runs this binary in a writer mode and waits with no timeout. The child's output is forwarded,
// and only a normal exit with code 0 counts as success.
bool writeInChild(const QString& self, const QStringList& arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(self, arguments);
    return child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The writer modes return before QApplication exists, so a child never starts a GUI
    // application.
    if (argc == 4 && std::string(argv[1]) == "--write")
        return writeLog(argv[2], std::stoi(argv[3]));
    if (argc == 4 && std::string(argv[1]) == "--write-minimal")
        return writeMinimalLog(argv[2], std::stoi(argv[3]));

    // A platform the user has set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Debug messages and warnings mentioning propagateSizeHints are dropped; everything else goes
    // to stderr.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && !text.contains(QLatin1String("propagateSizeHints")))
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    std::vector<int> sizes;
    int minimalMegabytes = 0;
    const QStringList args = app.arguments();
    // "viewer_bench 5000 --minimal 64" gives sizes {5000} and a 64 MB minimal log. A trailing
    // --minimal with no number, or any non-number, is read as a record count of 0.
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--minimal") && i + 1 < args.size())
            minimalMegabytes = args[++i].toInt();
        else
            sizes.push_back(args[i].toInt());
    }
    if (sizes.empty())
        sizes = {10000, 100000, 1000000};

    QTemporaryDir dir;
    std::printf("viewer_bench: %d channels, median of %d runs; peak = growth of the resident set\n", kChannels, kRuns);
    std::printf("%10s %12s %10s %10s %11s %11s %7s %9s %10s %10s\n", "records", "data.json", "floor s", "plot s",
                "floor peak", "plot peak", "peak/x", "ratio", "repaint ms", "selected ms");
    double ratio = 0;
    for (const int records : sizes) {
        const QString path = dir.filePath(QStringLiteral("bench%1.zyrlog").arg(records));
        if (!writeInChild(app.applicationFilePath(), {QStringLiteral("--write"), path, QString::number(records)}))
            return 1;
        std::vector<double> floorTimes, plotTimes, floorPeaks, plotPeaks, repaints, selected;
        std::size_t inflated = 0;
        // Each run measures the floor, then the plot. Only the first run times repaints.
        for (int run = 0; run < kRuns; ++run) {
            const Stage floor = measureFloor(path);
            const PlotStage plot = measurePlot(path, run == 0);
            inflated = floor.inflated;
            floorTimes.push_back(floor.seconds);
            plotTimes.push_back(plot.seconds);
            floorPeaks.push_back(floor.peakGrowth);
            plotPeaks.push_back(plot.peakGrowth);
            if (run == 0) {
                repaints.push_back(plot.repaint);
                selected.push_back(plot.selectedRepaint);
            }
        }
        // Overwritten for each size, so the last line reports the last size given. That is the
        // largest only when sizes ascend, as the defaults do.
        ratio = median(plotTimes) / median(floorTimes);
        // peak/x divides the median plot peak by the inflated data.json bytes: a 300 MiB peak on
        // 100 MiB of text prints 3.00.
        std::printf("%10d %8.1f MiB %10.3f %10.3f %7.1f MiB %7.1f MiB %7.2f %9.2f %10.1f %10.1f\n", records,
                    mib(double(inflated)), median(floorTimes), median(plotTimes), mib(median(floorPeaks)),
                    mib(median(plotPeaks)), median(plotPeaks) / double(inflated), ratio, repaints.front(),
                    selected.front());
        // Each row appears as soon as it is measured, even when stdout is a pipe.
        std::fflush(stdout);
        // Frees the disk space before writing the next, larger log.
        QFile::remove(path);
    }
    // The minimal log is measured once, without repaints, against its own floor.
    if (minimalMegabytes > 0) {
        const QString path = dir.filePath(QStringLiteral("minimal.zyrlog"));
        if (!writeInChild(app.applicationFilePath(),
                          {QStringLiteral("--write-minimal"), path, QString::number(minimalMegabytes)}))
            return 1;
        const Stage floor = measureFloor(path);
        const PlotStage plot = measurePlot(path, false);
        std::printf("minimal records: file %.1f MiB, data.json %.1f MiB; floor %.3f s, plot %.3f s; "
                    "plot peak %.1f MiB (%.2f x data.json)\n",
                    mib(double(QFileInfo(path).size())), mib(double(floor.inflated)), floor.seconds, plot.seconds,
                    mib(plot.peakGrowth), plot.peakGrowth / double(floor.inflated));
    }
    std::printf("ratio %.2f at %d records\n", ratio, sizes.back());
    return 0;
}
