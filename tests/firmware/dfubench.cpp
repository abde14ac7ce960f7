// Flashes images of two sizes into the fake peer's bootloader (delays zero), then one image
// into a bootloader at a real one's pace, and prints the wall time and the client's CPU time
// per image byte. Not a test: run it by hand on a Release build without sanitizers.
//
//     dfu_bench [small KiB = 256] [large KiB = 1024] [connection interval ms = 30] [paced KiB = 16]
//
// The paced bootloader takes requests and sends answers only at connection events, needs
// 20 ms to erase a flash page and 1 ms to write a packet, and restarts once it has executed
// the last object, as a real one does. An interval of 0 leaves the paced run out.

#include "dfuupdater.h"
#include "fakebluezfixture.h"
#include "firmware.h"

#include "platform/zip/ziparchive.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

QString writePackage(const QTemporaryDir& dir, const QByteArray& init, const QByteArray& image)
{
    const QString path = dir.filePath(QStringLiteral("bench-%1.zip").arg(image.size()));
    zyr::platform::ZipArchive zip;
    zip.create(path.toStdString());
    zip.addEntry("manifest.json", R"({"manifest":{"application":{"dat_file":"app.dat","bin_file":"app.bin"}}})");
    zip.addEntry("app.dat", init.toStdString());
    zip.addEntry("app.bin", image.toStdString());
    zip.save();
    return path;
}

bool flash(zyr::test::FakeBluez& bluez, const QTemporaryDir& dir, qsizetype size, const QString& address,
           int intervalMs)
{
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator rng(static_cast<quint32>(size));
    for (char& c : image)
        c = static_cast<char>(rng.bounded(256));
    QByteArray init;
    for (int shift = 0; shift < 32; shift += 8)
        init.append(static_cast<char>((static_cast<quint32>(size) >> shift) & 0xFFu));
    init.append(QByteArray(136, 'i'));

    QJsonObject options;
    if (intervalMs > 0)
        options = QJsonObject{{"conn_interval_ms", intervalMs}, {"erase_ms", 20}, {"write_ms", 1}};
    if (bluez.addDevice(QStringLiteral("dfu_bootloader"), address, options).isEmpty()) {
        std::fprintf(stderr, "cannot add the bootloader: %s\n", qPrintable(bluez.lastError()));
        return false;
    }
    DFUUpdater updater;
    updater.setFirmware(new Firmware(writePackage(dir, init, image)));
    QEventLoop loop;
    QString failure;
    bool done = false;
    // CPU time at each quarter of the image: a per-byte cost that rises from quarter to
    // quarter would show work that grows with the bytes already sent.
    double quarterCpu[4] = {};
    int quarter = 0;
    double lastMark = 0;
    QObject::connect(&updater, &DFUUpdater::updateStatus, &loop, [&](StateM, uint32_t progress) {
        if (quarter < 3 && progress >= static_cast<uint32_t>(25 * (quarter + 1)) && progress < 100) {
            const double now = processCpuSeconds();
            quarterCpu[quarter++] = now - lastMark;
            lastMark = now;
        }
        if (progress == 100) {
            quarterCpu[3] = processCpuSeconds() - lastMark;
            done = true;
            loop.quit();
        }
    });
    QObject::connect(&updater, &DFUUpdater::error, &loop, [&](const QString& e) {
        failure = e;
        loop.quit();
    });
    QBluetoothDeviceInfo info(QBluetoothAddress(address), QStringLiteral("DfuTarg"), 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);

    QElapsedTimer wall;
    const double cpu0 = processCpuSeconds();
    wall.start();
    lastMark = cpu0;
    updater.reset();
    updater.connectToDevice(info);
    loop.exec();
    const double seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const double cpu = processCpuSeconds() - cpu0;
    if (!done) {
        std::fflush(stdout);
        std::fprintf(stderr, "transfer failed: %s\n", qPrintable(failure));
        return false;
    }
    const QJsonObject stored = bluez.call(address, QStringLiteral("image")).toObject();
    const bool exact = QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()) == image;
    std::printf("finished %8lld bytes  %7.2f s  %6.1f KiB/s  client CPU %6.3f s = %7.1f ns/byte  image %s\n",
                static_cast<long long>(size), seconds, static_cast<double>(size) / 1024.0 / seconds, cpu,
                cpu * 1e9 / static_cast<double>(size), exact ? "byte-exact" : "DIFFERS");
    std::printf("          client CPU per byte by quarter of the image: %.0f %.0f %.0f %.0f ns\n",
                quarterCpu[0] * 4e9 / static_cast<double>(size), quarterCpu[1] * 4e9 / static_cast<double>(size),
                quarterCpu[2] * 4e9 / static_cast<double>(size), quarterCpu[3] * 4e9 / static_cast<double>(size));
    std::fflush(stdout);
    return exact;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("zyr.firmware.dfu.debug=false\nqt.bluetooth*=false"));
    const qsizetype small = (argc > 1 ? std::stoll(argv[1]) : 256) * 1024;
    const qsizetype large = (argc > 2 ? std::stoll(argv[2]) : 1024) * 1024;
    const int intervalMs = argc > 3 ? std::stoi(argv[3]) : 30;
    const qsizetype paced = (argc > 4 ? std::stoll(argv[4]) : 16) * 1024;

    zyr::test::FakeBluez bluez;
    zyr::test::FakeBluez::Options options;
    options.delays = QJsonObject{{"connect", 0}, {"resolve", 0}, {"read", 0}, {"write", 0},
                                 {"disconnect", 0}, {"notify", 0}};
    options.advIntervalMs = 0;
    if (!bluez.start(options)) {
        std::fprintf(stderr, "cannot start the fake peer: %s\n", qPrintable(bluez.errorString()));
        return 1;
    }
    QTemporaryDir dir;
    std::printf("unpaced bootloader\n");
    bool ok = flash(bluez, dir, small, QStringLiteral("D0:BE:00:00:00:01"), 0)
        && flash(bluez, dir, large, QStringLiteral("D0:BE:00:00:00:02"), 0);
    if (ok && intervalMs > 0) {
        std::printf("bootloader with a %d ms connection interval, 20 ms page erase, 1 ms packet write\n", intervalMs);
        ok = flash(bluez, dir, paced, QStringLiteral("D0:BE:00:00:00:03"), intervalMs);
    }
    return ok ? 0 : 1;
}
