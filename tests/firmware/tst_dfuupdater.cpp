// The Secure DFU client against the fake BlueZ peer's bootloader, through Qt's BlueZ backend.
// Packages are built with Python's zipfile, so the package reader is checked against an
// independent writer.

#include "dfuupdater.h"
#include "fakebluezfixture.h"
#include "firmware.h"
#include "linkcloser.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

#include <memory>

// Tests the Secure DFU client by driving real transfers against the fake BlueZ peer's bootloader
// through Qt's Bluetooth stack. Each test builds a package from a generated init packet and image,
// adds a bootloader under a fresh address, and runs a DFUUpdater. It records every status and
// error the updater signals in an Outcome, and waits until that outcome is finished. The test then
// checks the reported state sequence, the progress values, the image the fake stored, and the
// operations the fake logged. The declared metatype lets QList<int> serve as a data-driven column
// of expected states.
Q_DECLARE_METATYPE(QList<int>)

namespace {

// Upper bound for every QTRY wait. A passing test returns as soon as its condition holds, so this
// only limits how long a hung run takes to fail.
constexpr int kLongWaitMs = 60000;
// Init packets are always padded to this size, which is why the offset errors below report "of 140
// bytes".
constexpr qsizetype kInitSize = 140;
// The peer's links have an MTU of 247: the init packet goes in one write of up to 244 bytes,
// the image in packets of 128.
constexpr qsizetype kInitWrite = 244;
// With these sizes, uploads() turns a 140-byte init packet into a single write and a 4096-byte
// object into 32.
constexpr qsizetype kPacket = 128;
// The fault table uses this control point UUID to make the fake fail writes to it.
const QString kControlPoint = QStringLiteral("8ec90001-f315-4f60-9fb8-838830daea50");

// Standard zlib CRC-32 of the first n bytes, started from 0. It gives the value a receipt must
// carry once n bytes have been sent.
std::uint32_t crcOf(const QByteArray& data, qsizetype n)
{
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.constData()), static_cast<z_size_t>(n)));
}

// Encodes the value least significant byte first, always as four bytes. For example, 4097 (0x1001)
// becomes 01 10 00 00.
QByteArray le32(std::uint32_t v)
{
    QByteArray out;
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((v >> shift) & 0xFFu));
    return out;
}

// The bootloader takes the image size from the init packet's first four bytes.
QByteArray makeInit(qsizetype imageSize)
{
    // The first four bytes hold the size. Each further byte is 0x40 plus its index modulo 26, so
    // the padding is deterministic and the same size always gives the same init packet.
    QByteArray init = le32(static_cast<std::uint32_t>(imageSize));
    while (init.size() < kInitSize)
        init.append(static_cast<char>(0x40 + init.size() % 26));
    return init;
}

// A given seed always yields the same bytes. Tests seed with the image size or a fixed number, so
// a failing row can be replayed exactly.
QByteArray makeImage(qsizetype size, quint32 seed)
{
    // Uninitialized is safe here because the loop below overwrites every byte.
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char& c : image)
        c = static_cast<char>(rng.bounded(256));
    return image;
}

// One UploadInit (3) or UploadData (8) per write of `size` bytes.
QList<int> uploads(int state, qsizetype size)
{
    // This is a ceiling division. A 140-byte init fits one 244-byte write, giving {3}. A 1720-byte
    // data remainder gives (1720 + 127) / 128 = 14 entries of 8.
    const qsizetype write = state == 3 ? kInitWrite : kPacket;
    return QList<int>((size + write - 1) / write, state);
}

QList<int> initFresh()
{
    // The states expected for a fresh command object, ending with the single init upload and state
    // 5.
    return QList<int>{0, 1, 2} << uploads(3, kInitSize) << 5;
}

// CreateData, one UploadData per write and ExecuteData for every object from `from`.
QList<int> dataObjects(qsizetype imageSize, qsizetype from = 0)
{
    // Objects are 4096 bytes, with the last one shorter. For example, 4097 bytes gives {7, 32×8,
    // 10, 7, 8, 10}. A `from` at or beyond imageSize gives an empty list.
    QList<int> states;
    for (qsizetype start = from; start < imageSize; start += 4096) {
        const qsizetype size = std::min<qsizetype>(4096, imageSize - start);
        states << 7 << uploads(8, size) << 10;
    }
    return states;
}

// Hex text is how the fake's JSON options and results carry raw bytes, both the held state and the
// stored image.
QString hexText(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// Collects what the updater signals during a run. Each status pairs a state number with a progress
// value.
struct Outcome {
    QList<QPair<int, uint>> statuses;
    QStringList errors;

    // A run counts as over once any error has arrived, or once the latest status reports progress
    // 100. QTRY waits poll this.
    bool finished() const { return !errors.isEmpty() || (!statuses.isEmpty() && statuses.last().second == 100); }
    // Drops the progress values, so that sequences can be compared against lists built by
    // initFresh(), uploads() and dataObjects().
    QList<int> states() const
    {
        QList<int> out;
        for (const auto& s : statuses)
            out << s.first;
        return out;
    }
};

} // namespace

// One fake BlueZ instance serves every test. Each test adds its own devices under fresh addresses,
// so faults and stored state from one test do not leak into the next.
class TestDfuUpdater : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void transfersImages_data();
    void transfersImages();
    void pacedBootloader_data();
    void pacedBootloader();
    void faultsEndInOneError_data();
    void faultsEndInOneError();
    void findsBootloaderAfterButtonlessRequest();
    void repeatedDiscoveryStartsOneTransfer();
    void retryOnTheSameClientAfterAFailure();
    void abortedConnectionAttemptIsReleasedAndLetsTheNextRunThrough();
    void runsOnAnotherDeviceAndBackWaitForTheFirstLinkToEnd_data();
    void runsOnAnotherDeviceAndBackWaitForTheFirstLinkToEnd();
    void refusesToRunWithoutPackage();
    void refusesAddressWithoutSuccessor_data();
    void refusesAddressWithoutSuccessor();

private:
    // Every call yields a new bootloader address.
    QString nextAddress();
    // Returns the path of a zip package, or an empty string if it could not be written.
    QString makePackage(const QByteArray& init, const QByteArray& image);
    // Creates an updater whose status and error signals append to `outcome`. The outcome must
    // outlive the updater, because the lambdas hold it by reference.
    std::unique_ptr<DFUUpdater> makeUpdater(const QString& package, Outcome& outcome);
    // A new bootloader with these options and faults, and a client sending it this image.
    std::unique_ptr<DFUUpdater> flashNewBootloader(const QString& address, const QJsonObject& options,
                                                   const QJsonObject& faults, const QByteArray& image,
                                                   Outcome& outcome, int responseTimeoutMs = 20000);
    // The address is used as given, with a fixed name and LE-only configuration.
    static QBluetoothDeviceInfo deviceInfo(const QString& address);
    // The number of write operations the fake has logged for the address. It is used to prove
    // nothing is sent after an error.
    int writeCount(const QString& address);

    // Started once in initTestCase. Every test relies on it.
    zyr::test::FakeBluez bluez;
    // Holds every package and its .dat and .bin sources for the whole run.
    QTemporaryDir dir;
    // Only nextAddress() advances this counter. Its two hex digits stay valid up to 255 devices.
    int deviceCounter = 0;
    // Gives each package its own file name, so a test never overwrites a package another updater
    // may still read.
    int packageCounter = 0;
};

void TestDfuUpdater::initTestCase()
{
    // Keeps the updater's standard paths away from the user's real locations.
    QStandardPaths::setTestModeEnabled(true);
    // Silences the client's per-packet debug logging, which the large transfers would otherwise
    // flood.
    QLoggingCategory::setFilterRules(QStringLiteral("zyr.firmware.dfu.debug=false"));
    QVERIFY(dir.isValid());
    zyr::test::FakeBluez::Options options;
    // Zero delays make the fake answer as fast as it can. Only pacedBootloader adds timing of its
    // own, through per-device options.
    options.delays = QJsonObject{{"connect", 0}, {"resolve", 0}, {"read", 0}, {"write", 0},
                                 {"disconnect", 0}, {"notify", 0}};
    options.advIntervalMs = 50;
    QVERIFY2(bluez.start(options), qPrintable(bluez.errorString()));
    // Every test adds "dfu_bootloader" devices, so the suite stops here if the fake does not offer
    // that type.
    QVERIFY(bluez.deviceTypes().contains(QStringLiteral("dfu_bootloader")));
}

QString TestDfuUpdater::nextAddress()
{
    ++deviceCounter;
    // For example, a counter of 26 gives "D0:5A:00:00:1A:00". The "D0" prefix keeps these
    // addresses apart from the fixed "C0" ones used by the discovery tests.
    return QStringLiteral("D0:5A:00:00:%1:00").arg(deviceCounter, 2, 16, QLatin1Char('0')).toUpper();
}

QString TestDfuUpdater::makePackage(const QByteArray& init, const QByteArray& image)
{
    const QString base = dir.filePath(QStringLiteral("pkg%1").arg(++packageCounter));
    QFile initFile(base + ".dat");
    QFile imageFile(base + ".bin");
    // An empty result tells the caller that set-up failed. The caller checks this before any
    // Bluetooth work starts.
    if (!initFile.open(QIODevice::WriteOnly) || !imageFile.open(QIODevice::WriteOnly))
        return {};
    initFile.write(init);
    imageFile.write(image);
    initFile.close();
    imageFile.close();

    // The package is written by Python's zipfile, with the manifest naming fw/app.dat and
    // fw/app.bin, so the reader is checked against an independent writer. The script takes the
    // base path as its only argument.
    const QString script = QStringLiteral(
        "import json, sys, zipfile\n"
        "base = sys.argv[1]\n"
        "manifest = {'manifest': {'application': {'dat_file': 'fw/app.dat', 'bin_file': 'fw/app.bin'}}}\n"
        "with zipfile.ZipFile(base + '.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('manifest.json', json.dumps(manifest))\n"
        "    z.write(base + '.dat', 'fw/app.dat')\n"
        "    z.write(base + '.bin', 'fw/app.bin')\n");
    // ZYR_PYTHON overrides the interpreter when set.
    QString python = qEnvironmentVariable("ZYR_PYTHON");
    if (python.isEmpty())
        python = QStringLiteral("/usr/bin/python3");
    QProcess process;
    process.start(python, {QStringLiteral("-c"), script, base});
    // A timeout after 30 s or a non-zero exit both mean no usable package. A missing interpreter
    // also fails this check.
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    return base + ".zip";
}

std::unique_ptr<DFUUpdater> TestDfuUpdater::makeUpdater(const QString& package, Outcome& outcome)
{
    auto updater = std::make_unique<DFUUpdater>();
    auto* firmware = new Firmware(package);
    updater->setFirmware(firmware);
    // Progress arrives as uint32_t and is stored as uint. The state is cast to int so that it
    // compares with the expected lists.
    connect(updater.get(), &DFUUpdater::updateStatus, this,
            [&outcome](StateM state, uint32_t progress) { outcome.statuses.append({static_cast<int>(state), progress}); });
    connect(updater.get(), &DFUUpdater::error, this, [&outcome](const QString& e) { outcome.errors << e; });
    return updater;
}

std::unique_ptr<DFUUpdater> TestDfuUpdater::flashNewBootloader(const QString& address, const QJsonObject& options,
                                                               const QJsonObject& faults, const QByteArray& image,
                                                               Outcome& outcome, int responseTimeoutMs)
{
    const QString package = makePackage(makeInit(image.size()), image);
    // Any of the three steps failing ends the outcome with an error, so the caller's QTRY wait
    // finishes at once instead of running into kLongWaitMs.
    if (package.isEmpty() || bluez.addDevice(QStringLiteral("dfu_bootloader"), address, options).isEmpty()
        || !bluez.setFaults(address, faults)) {
        outcome.errors << QStringLiteral("set-up failed: %1").arg(bluez.lastError());
        return {};
    }
    auto updater = makeUpdater(package, outcome);
    // The fault tests pass 1500 here for dropped responses, so the timeout error arrives quickly.
    updater->setResponseTimeout(responseTimeoutMs);
    // reset() is called before every connectToDevice() in this file.
    updater->reset();
    updater->connectToDevice(deviceInfo(address));
    return updater;
}

QBluetoothDeviceInfo TestDfuUpdater::deviceInfo(const QString& address)
{
    // Class of device 0, because the address alone identifies the peer.
    QBluetoothDeviceInfo info(QBluetoothAddress(address), QStringLiteral("DfuTarg"), 0);
    // Marks the device as Low Energy only, which is what QLowEnergyController needs for a central
    // link.
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    return info;
}

int TestDfuUpdater::writeCount(const QString& address)
{
    // Only entries selected as "write" are counted. Other operations such as connects or
    // notifications do not change the count.
    return static_cast<int>(zyr::test::FakeBluez::select(bluez.operations(address), QStringLiteral("write")).size());
}

void TestDfuUpdater::transfersImages_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QJsonObject>("options");
    // Bytes of the image the bootloader already holds (executed up to "executed"), or -1.
    QTest::addColumn<int>("heldBytes");
    QTest::addColumn<int>("executed");
    QTest::addColumn<int>("objectSize");
    QTest::addColumn<bool>("heldIsOtherImage");
    QTest::addColumn<QList<int>>("states");

    // Rows with larger command objects let the fake accept a held state that includes an executed
    // init packet.
    const QJsonObject bigCommand{{"command_max", 1024}};
    // Each row gives the image size, device options, held state (-1 for none), executed bytes,
    // object size, whether the held data is from another image, and the expected states without
    // the final report at 100%.
    QTest::newRow("4096 bytes, one object") << 4096 << QJsonObject() << -1 << 0 << 0 << false
                                            << QList<int>(initFresh() << 6 << dataObjects(4096));
    // One byte past an object boundary forces a second data object of one byte: {7, 8, 10}.
    QTest::newRow("4097 bytes, second object of 1 byte") << 4097 << QJsonObject() << -1 << 0 << 0 << false
                                                         << QList<int>(initFresh() << 6 << dataObjects(4097));
    QTest::newRow("about 100 KiB") << 102700 << QJsonObject() << -1 << 0 << 0 << false
                                   << QList<int>(initFresh() << 6 << dataObjects(102700));
    QTest::newRow("fresh bootloader with large command objects creates them")
        << 3000 << bigCommand << -1 << 0 << 0 << false << QList<int>(initFresh() << 6 << dataObjects(3000));

    // A resumed transfer asks for receipts before its first packet.
    QTest::newRow("resume inside the object") << 3000 << bigCommand << 1280 << 0 << 3000 << false
                                              << QList<int>(QList<int>{0, 5, 6, 2} << uploads(8, 3000 - 1280) << 10);

    // A full object is executed (again, if it was) before the next one is created.
    QTest::newRow("resume at an executed object boundary")
        << 10000 << QJsonObject{{"command_max", 1024}, {"data_max", 16384}} << 4096 << 4096 << 0 << false
        << QList<int>(QList<int>{0, 5, 6, 10} << dataObjects(10000, 4096).mid(0, 1) << 2
                                              << dataObjects(10000, 4096).mid(1));
    // 6000 − 4096 = 1904 bytes remain, sent as 15 packets in one new object.
    QTest::newRow("full object never executed is executed, then the rest")
        << 6000 << QJsonObject{{"command_max", 1024}, {"data_max", 16384}} << 4096 << 0 << 4096 << false
        << QList<int>(QList<int>{0, 5, 6, 10, 7, 2} << uploads(8, 6000 - 4096) << 10);
    // In both rows the client starts over. It creates the command object again (1, 2, one init
    // upload, 5), then sends all data objects from offset zero.
    QTest::newRow("held data of a larger image restarts from the command object")
        << 10000 << bigCommand << 4480 << 4096 << 4096 << false
        << QList<int>(QList<int>{0, 5, 6, 1, 2} << uploads(3, kInitSize) << 5 << 6 << dataObjects(10000));
    QTest::newRow("held data of another image restarts from the command object")
        << 10000 << bigCommand << 4480 << 4096 << 4096 << true
        << QList<int>(QList<int>{0, 5, 6, 1, 2} << uploads(3, kInitSize) << 5 << 6 << dataObjects(10000));
}

void TestDfuUpdater::transfersImages()
{
    // When heldBytes is −1, the fetched executed, objectSize and heldIsOtherImage values are
    // ignored.
    QFETCH(int, imageSize);
    QFETCH(QJsonObject, options);
    QFETCH(int, heldBytes);
    QFETCH(int, executed);
    QFETCH(int, objectSize);
    QFETCH(bool, heldIsOtherImage);
    QFETCH(QList<int>, states);

    // The image size doubles as the seed, so each row's image is distinct and reproducible.
    const QByteArray image = makeImage(imageSize, static_cast<quint32>(imageSize));
    const QByteArray init = makeInit(imageSize);
    const QString package = makePackage(init, image);
    QVERIFY(!package.isEmpty());

    if (heldBytes >= 0) {
        // Seed 99 makes data that differs from the image being sent, while keeping the same length
        // as the real prefix.
        const QByteArray held = heldIsOtherImage ? makeImage(heldBytes, 99) : image.left(heldBytes);
        // The fake starts already holding this command and data, as if an earlier transfer had
        // stopped there.
        options.insert(QStringLiteral("state"),
                       QJsonObject{{"command", hexText(init)}, {"command_executed", true},
                                   {"data", hexText(held)}, {"executed", executed}, {"object_size", objectSize}});
    }
    const QString address = nextAddress();
    QVERIFY2(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address, options).isEmpty(),
             qPrintable(bluez.lastError()));

    Outcome outcome;
    auto updater = makeUpdater(package, outcome);
    QVERIFY(updater->firmware()->isLoaded());
    updater->reset();
    updater->connectToDevice(deviceInfo(address));
    // Success shows up as progress 100, and failure as any error.
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished(), kLongWaitMs);

    QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join('\n')));
    // The run ends on state 10 with progress 100.
    QCOMPARE(outcome.statuses.last(), qMakePair(10, 100u));
    uint previous = 0;
    // Every status before the last is checked. Progress stays at 99 or below and never goes
    // backwards, so 100 is reported only once, at the end.
    for (qsizetype i = 0; i + 1 < outcome.statuses.size(); ++i) {
        QVERIFY2(outcome.statuses[i].second <= 99, qPrintable(QString::number(i)));
        QVERIFY(outcome.statuses[i].second >= previous);
        previous = outcome.statuses[i].second;
    }
    QList<int> seen = outcome.states();
    // The final (10, 100) report is dropped, because the row's expected list stops at the last
    // ExecuteData.
    seen.removeLast();
    QCOMPARE(seen, states);

    const QJsonObject stored = bluez.call(address, QStringLiteral("image")).toObject();
    QVERIFY(stored.value(QStringLiteral("stored")).toBool());
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
    // An empty "packet_refused" log shows the bootloader accepted every packet it was sent.
    QVERIFY(zyr::test::FakeBluez::select(bluez.operations(address), QStringLiteral("packet_refused")).isEmpty());
    // The bootloader restarts after the last execute; the dropped link is no error.
    QTRY_VERIFY_WITH_TIMEOUT(!bluez.state(address).value(QStringLiteral("connected")).toBool(), kLongWaitMs);
    // Gives a late disconnect signal time to reach the client, so an error raised by it would show
    // up.
    QTest::qWait(100);
    QVERIFY(outcome.errors.isEmpty());
}

void TestDfuUpdater::pacedBootloader_data()
{
    QTest::addColumn<double>("intervalMs");
    QTest::addColumn<QJsonObject>("faults");
    QTest::addColumn<QString>("error");

    // A bootloader restarts once it has executed the last object; at longer connection
    // intervals its link drops before the answer to that execute gets out.
    for (const double interval : {7.5, 15.0, 30.0, 50.0})
        QTest::addRow("%g ms", interval) << interval << QJsonObject() << QString();
    // 5000 bytes: the init packet and 40 image packets. A drop right after the last packet
    // comes before the last execute was sent.
    QTest::newRow("50 ms, link lost before the last execute")
        << 50.0 << QJsonObject{{"disconnect_after_packets", 41}} << QStringLiteral("Connection to the device was lost");
}

void TestDfuUpdater::pacedBootloader()
{
    QFETCH(double, intervalMs);
    QFETCH(QJsonObject, faults);
    QFETCH(QString, error);

    // 5000 bytes means two data objects, 4096 and 904.
    const QByteArray image = makeImage(5000, 5000);
    const QString address = nextAddress();
    const QJsonObject pace{{"conn_interval_ms", intervalMs}, {"erase_ms", 20}, {"write_ms", 1}};
    Outcome outcome;
    auto updater = flashNewBootloader(address, pace, faults, image, outcome);
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished(), kLongWaitMs);
    // The link is down either way; whatever it did, the outcome stands alone.
    QTRY_VERIFY_WITH_TIMEOUT(!bluez.state(address).value(QStringLiteral("connected")).toBool(), kLongWaitMs);
    QTest::qWait(200);

    const QJsonObject stored = bluez.call(address, QStringLiteral("image")).toObject();
    if (error.isEmpty()) {
        QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join('\n')));
        QCOMPARE(outcome.statuses.last(), qMakePair(10, 100u));
        // Two ExecuteData states for the two objects, plus the final report at 100%, make three
        // entries of state 10.
        QCOMPARE(outcome.states().count(10), 3);
        QVERIFY(stored.value(QStringLiteral("stored")).toBool());
        QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
    } else {
        QCOMPARE(outcome.errors, QStringList{error});
        // A lost link never reports progress 100.
        for (const auto& status : outcome.statuses)
            QVERIFY(status.second <= 99);
        QVERIFY(!stored.value(QStringLiteral("stored")).toBool());
    }
}

void TestDfuUpdater::faultsEndInOneError_data()
{
    QTest::addColumn<QJsonObject>("faults");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("timeoutMs");

    // The same 4097-byte image that faultsEndInOneError sends, so crc256 matches what the fake
    // sees.
    const QByteArray image = makeImage(4097, 4097);
    // Receipt 1 confirms the init packet; the 3rd confirms 256 bytes of the image.
    const std::uint32_t crc256 = crcOf(image, 256);
    // 1048576 is the offset the report_offset rows make the fake claim. The 140 is kInitSize,
    // because both rows fail while the init packet is the data in hand.
    const QString bigOffset = QStringLiteral("Offset reported by the device is beyond the data: 1048576 of 140 bytes");

    // Each row pairs a fault on one response with the single, exact error text the client must
    // report. The third column is the response timeout given to the client.
    QTest::newRow("select response of 14 bytes")
        << QJsonObject{{"short_response", QJsonObject{{"6", 14}}}}
        << "Select response incorrect size: 14 instead of 15" << 20000;
    QTest::newRow("select response with another opcode")
        << QJsonObject{{"malformed_response", QJsonObject{{"6", "600701000200000000000000000000"}}}}
        << "Select response incorrect header: 7 1 instead of 6 1" << 20000;
    QTest::newRow("select refused") << QJsonObject{{"result", QJsonObject{{"6", 8}}}}
                                    << "Select refused by the device: Operation not permitted (8)" << 20000;
    QTest::newRow("select offset beyond the init packet")
        << QJsonObject{{"report_offset", QJsonObject{{"6", 1048576}}}} << bigOffset << 20000;
    QTest::newRow("create response of 2 bytes") << QJsonObject{{"short_response", QJsonObject{{"1", 2}}}}
                                                << "Create response incorrect size: 2 instead of 3" << 20000;
    QTest::newRow("command object refused") << QJsonObject{{"result", QJsonObject{{"1", 4}}}}
                                            << "Create refused by the device: Insufficient resources (4)" << 20000;
    // The "skip" entry lets the first matching response through, so the refusal hits a later
    // request rather than the first one.
    QTest::newRow("data object refused")
        << QJsonObject{{"result", QJsonObject{{"1", QJsonObject{{"code", 4}, {"skip", 1}}}}}}
        << "Create refused by the device: Insufficient resources (4)" << 20000;
    QTest::newRow("PRN response of 1 byte") << QJsonObject{{"short_response", QJsonObject{{"2", 1}}}}
                                            << "Set PRN response incorrect size: 1 instead of 3" << 20000;
    QTest::newRow("PRN refused") << QJsonObject{{"result", QJsonObject{{"2", 3}}}}
                                 << "Set PRN command failed: Invalid parameter (3)" << 20000;
    QTest::newRow("receipt of 10 bytes") << QJsonObject{{"short_response", QJsonObject{{"3", 10}}}}
                                         << "Receipt incorrect size: 10 instead of 11" << 20000;
    // The expected text is built from the same receipt bytes, with le32 offset and CRC, joined by
    // colons.
    QTest::newRow("receipt with a failed result")
        << QJsonObject{{"result", QJsonObject{{"3", QJsonObject{{"code", 10}, {"skip", 2}}}}}}
        << "Unexpected data in upload state: "
               + QString::fromLatin1((QByteArray::fromHex("60030a") + le32(256) + le32(crc256)).toHex(':'))
        << 20000;
    QTest::newRow("receipt offset beyond the data")
        << QJsonObject{{"report_offset", QJsonObject{{"3", 1048576}}}} << bigOffset << 20000;
    QTest::newRow("wrong CRC in a receipt")
        << QJsonObject{{"bad_receipt_crc", 3}}
        << QStringLiteral("CRC32 is incorrect\n Expected: %1\nReceived: %2")
               .arg(QString::number(crc256, 16), QString::number(crc256 ^ 0xFFFFFFFFu, 16))
        << 20000;
    QTest::newRow("init packet rejected") << QJsonObject{{"result", QJsonObject{{"4", 5}}}}
                                          << "Init packet rejected by the device: Invalid object (5)" << 20000;
    QTest::newRow("firmware rejected")
        << QJsonObject{{"result", QJsonObject{{"4", QJsonObject{{"code", 8}, {"skip", 1}}}}}}
        << "Firmware rejected by the device: Operation not permitted (8)" << 20000;
    QTest::newRow("execute response of 2 bytes") << QJsonObject{{"short_response", QJsonObject{{"4", 2}}}}
                                                 << "Execute response incorrect size: 2 instead of 3" << 20000;
    // The 1500 ms timeout makes each dropped response end in a timeout quickly.
    QTest::newRow("select response dropped") << QJsonObject{{"drop_response", QJsonArray{"6"}}}
                                             << "The device did not respond in time" << 1500;
    QTest::newRow("receipt dropped") << QJsonObject{{"drop_response", QJsonArray{"3"}}}
                                     << "The device did not respond in time" << 1500;
    QTest::newRow("link lost after 5 packets") << QJsonObject{{"disconnect_after_packets", 5}}
                                               << "Connection to the device was lost" << 20000;
    // This text comes from Qt's mapping of the BlueZ error.
    QTest::newRow("connection refused")
        << QJsonObject{{"refuse_connect", true}}
        << "Cannot connect to remote device. Unknown Error" << 20000; // Qt maps BlueZ's Failed to UnknownError
    QTest::newRow("control point write fails")
        << QJsonObject{{"fail_write", QJsonArray{kControlPoint}}} << "DFU service error: CharacteristicWriteError"
        << 20000;
    // The fake hides the 16-bit 0xFE59 service, the same one findsBootloaderAfterButtonlessRequest
    // opens.
    QTest::newRow("no DFU service")
        << QJsonObject{{"missing_service", QJsonArray{"0000fe59-0000-1000-8000-00805f9b34fb"}}}
        << "The device has no DFU service" << 20000;
}

void TestDfuUpdater::faultsEndInOneError()
{
    QFETCH(QJsonObject, faults);
    QFETCH(QString, error);
    QFETCH(int, timeoutMs);

    const QByteArray image = makeImage(4097, 4097);
    const QString address = nextAddress();
    Outcome outcome;
    auto updater = flashNewBootloader(address, QJsonObject(), faults, image, outcome, timeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished(), kLongWaitMs);
    // Taken right after the error, so any later write shows up as a difference.
    const int writesAtError = writeCount(address);

    // Nothing more is sent, and no second error follows.
    QTest::qWait(timeoutMs == 20000 ? 400 : timeoutMs + 500);
    QCOMPARE(outcome.errors, QStringList{error});
    QCOMPARE(writeCount(address), writesAtError);
    for (const auto& status : outcome.statuses)
        QVERIFY(status.second <= 99);
    // No fault lets the fake store an image.
    QVERIFY(!bluez.call(address, QStringLiteral("image")).toObject().value(QStringLiteral("stored")).toBool());
}

void TestDfuUpdater::findsBootloaderAfterButtonlessRequest()
{
    // The limiter's last byte is FF: its bootloader's address carries into the byte before.
    const QString limiter = QStringLiteral("C0:5A:00:00:10:FF");
    const QString bootloader = QStringLiteral("C0:5A:00:00:11:00");
    // Asked to restart into its bootloader, the limiter waits 10 ms before the bootloader appears
    // at the next address.
    QVERIFY(!bluez.addDevice(QStringLiteral("limiter"), limiter, QJsonObject{{"dfu_reboot_ms", 10}}).isEmpty());

    {
        std::unique_ptr<QLowEnergyController> link(QLowEnergyController::createCentral(deviceInfo(limiter)));
        link->connectToDevice();
        QTRY_COMPARE_WITH_TIMEOUT(link->state(), QLowEnergyController::ConnectedState, kLongWaitMs);
        link->discoverServices();
        QTRY_COMPARE_WITH_TIMEOUT(link->state(), QLowEnergyController::DiscoveredState, kLongWaitMs);
        std::unique_ptr<QLowEnergyService> service(
            link->createServiceObject(QBluetoothUuid(static_cast<quint16>(0xFE59))));
        QVERIFY(service);
        service->discoverDetails();
        QTRY_COMPARE_WITH_TIMEOUT(service->state(), QLowEnergyService::RemoteServiceDiscovered, kLongWaitMs);
        const QLowEnergyCharacteristic buttonless =
            service->characteristic(QBluetoothUuid(QStringLiteral("8ec90003-f315-4f60-9fb8-838830daea50")));
        QVERIFY(buttonless.isValid());
        // Writing 0x0002 to the Client Characteristic Configuration turns on indications, as the
        // Bluetooth standard defines. The value is sent least significant byte first, "0200".
        service->writeDescriptor(
            buttonless.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration),
            QByteArray::fromHex("0200"));
        service->writeCharacteristic(buttonless, QByteArray::fromHex("01"));
        // The limiter drops the link once it has restarted, which shows the request was taken.
        QTRY_COMPARE_WITH_TIMEOUT(link->state(), QLowEnergyController::UnconnectedState, kLongWaitMs);
    }
    // Waiting for the bootloader to exist keeps the run below from depending on how fast the
    // restart is.
    QTRY_COMPARE_WITH_TIMEOUT(bluez.state(bootloader).value(QStringLiteral("type")).toString(),
                              QStringLiteral("dfu_bootloader"), kLongWaitMs);

    const QByteArray image = makeImage(5000, 5000);
    Outcome outcome;
    auto updater = makeUpdater(makePackage(makeInit(image.size()), image), outcome);
    // Only the limiter's address is passed. The image has to end up on the device at the next
    // address.
    updater->start(limiter);
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished(), kLongWaitMs);
    QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join('\n')));
    QCOMPARE(outcome.statuses.last(), qMakePair(10, 100u));
    const QJsonObject stored = bluez.call(bootloader, QStringLiteral("image")).toObject();
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
}

void TestDfuUpdater::repeatedDiscoveryStartsOneTransfer()
{
    // The application address is never added to the fake. The bootloader sits at the next address,
    // ending in 01.
    const QString application = QStringLiteral("C0:5A:00:00:20:00");
    const QString bootloader = QStringLiteral("C0:5A:00:00:20:01");
    QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), bootloader).isEmpty());

    const QByteArray image = makeImage(4500, 4500);
    Outcome outcome;
    auto updater = makeUpdater(makePackage(makeInit(image.size()), image), outcome);
    updater->start(application);
    // The first status means the run is already going when the duplicate discoveries arrive.
    QTRY_VERIFY_WITH_TIMEOUT(!outcome.statuses.isEmpty(), kLongWaitMs);
    // The platform reports the same device again while the first link is in use.
    for (int i = 0; i < 2; ++i) {
        // The private slot is invoked by name, directly, standing in for the platform reporting
        // the device again.
        QVERIFY(QMetaObject::invokeMethod(updater.get(), "onDeviceDiscovered", Qt::DirectConnection,
                                          Q_ARG(QBluetoothDeviceInfo, deviceInfo(bootloader))));
    }
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished(), kLongWaitMs);
    QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join('\n')));
    // A single state 0 and a single connect mean the duplicate reports started nothing.
    QCOMPARE(outcome.states().count(0), 1);
    const QJsonArray ops = bluez.operations(bootloader);
    QCOMPARE(zyr::test::FakeBluez::select(ops, QStringLiteral("connect")).size(), 1);
    const QJsonObject stored = bluez.call(bootloader, QStringLiteral("image")).toObject();
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
}

void TestDfuUpdater::retryOnTheSameClientAfterAFailure()
{
    const QByteArray image = makeImage(6000, 6001);
    const QString package = makePackage(makeInit(image.size()), image);
    const QString address = nextAddress();
    QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address).isEmpty());
    // The first data object is refused when executed.
    QVERIFY(bluez.setFaults(address, QJsonObject{{"result", QJsonObject{{"4", QJsonObject{{"code", 8}, {"skip", 1}}}}}}));

    Outcome outcome;
    auto updater = makeUpdater(package, outcome);
    updater->reset();
    updater->connectToDevice(deviceInfo(address));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished(), kLongWaitMs);
    QCOMPARE(outcome.errors, QStringList{QStringLiteral("Firmware rejected by the device: Operation not permitted (8)")});

    // The retry goes through the same client, whose earlier link is still up.
    QVERIFY(bluez.clearFaults(address));
    // The outcome is cleared so that finished() waits for the second run, rather than seeing the
    // first run's error.
    outcome.statuses.clear();
    outcome.errors.clear();
    // The test gives the updater a new Firmware before the second run.
    updater->setFirmware(new Firmware(package));
    updater->reset();
    updater->connectToDevice(deviceInfo(address));
    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished(), kLongWaitMs);
    QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join('\n')));
    const QJsonObject stored = bluez.call(address, QStringLiteral("image")).toObject();
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
}

// A run abandoned while its connection attempt waits for a silent bootloader: the next run on
// the same client and device starts at once, while the abandoned attempt is still being
// cancelled, and is the only one to report.
void TestDfuUpdater::abortedConnectionAttemptIsReleasedAndLetsTheNextRunThrough()
{
    const QByteArray image = makeImage(3000, 7001);
    const QString package = makePackage(makeInit(image.size()), image);
    const QString address = nextAddress();
    QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address).isEmpty());
    // With advertising off, the connection attempt waits, which leaves time to abort it.
    QVERIFY(bluez.setDeviceProperties(address, QJsonObject{{"Advertising", false}}));

    Outcome outcome;
    auto updater = makeUpdater(package, outcome);
    updater->setResponseTimeout(5000);
    updater->reset();
    updater->connectToDevice(deviceInfo(address));
    QTRY_VERIFY_WITH_TIMEOUT(bluez.state(address).value(QStringLiteral("connecting")).toBool(), kLongWaitMs);
    // Exactly one controller is held, the pending attempt. The QPointer then shows whether it gets
    // deleted.
    const QList<QLowEnergyController*> attempt = updater->findChildren<QLowEnergyController*>();
    QCOMPARE(attempt.size(), 1);
    const QPointer<QLowEnergyController> aborted = attempt.constFirst();
    updater->abort();
    updater->reset();
    updater->connectToDevice(deviceInfo(address));
    // Advertising is turned on only after the new run has started, so the bootloader can be
    // reached only from that point.
    QVERIFY(bluez.setDeviceProperties(address, QJsonObject{{"Advertising", true}}));

    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished(), kLongWaitMs);
    QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join('\n')));
    // The aborted attempt never came up, so Qt signals no disconnected() for it: its
    // controller is let go once it has turned unconnected.
    QVERIFY2(aborted.isNull(), "the aborted attempt's controller is still held");
    // The full expected sequence, including the final 10, appears once, with nothing from the
    // aborted attempt.
    QCOMPARE(outcome.states(), QList<int>(initFresh() << 6 << dataObjects(image.size()) << 10));
    const QJsonObject stored = bluez.call(address, QStringLiteral("image")).toObject();
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
}

// A run on bootloader P left mid-transfer for a run on Q, and that one for P again, all while
// BlueZ still ends the client's first link to P (held by the fake): the new controller of P
// connects only once that link has ended. Started at once, it would ride the old link and lose
// it, or meet its end as the failure of its own Connect while BlueZ connects P for nobody.
void TestDfuUpdater::runsOnAnotherDeviceAndBackWaitForTheFirstLinkToEnd_data()
{
    QTest::addColumn<QString>("hold");
    QTest::newRow("the first link ends when released") << QString();
    // In this row the fake ends the held link as soon as a new controller reads the Connected
    // property, and not when released.
    QTest::newRow("the first link ends as a new controller reads Connected") << QStringLiteral("until_read");
}

void TestDfuUpdater::runsOnAnotherDeviceAndBackWaitForTheFirstLinkToEnd()
{
    QFETCH(QString, hold);
    // A plain true holds the disconnect until it is released, and a string names the condition
    // that ends it.
    const QJsonValue holdDisconnect = hold.isEmpty() ? QJsonValue(true) : QJsonValue(hold);
    const QByteArray image = makeImage(5000, 8001);
    const QString package = makePackage(makeInit(image.size()), image);
    const QString first = nextAddress();
    const QString second = nextAddress();
    // Both stop answering once asked to execute the init packet: a run waits mid-transfer.
    for (const QString& address : {first, second}) {
        QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address).isEmpty());
        // The key 4 matches the execute requests that carry the init packet, so each run stops
        // waiting there.
        QVERIFY(bluez.setFaults(address, QJsonObject{{"drop_response", QJsonArray{4}}}));
    }
    // The fake holds back the end of the first link to `first`, so that link is still closing when
    // the client comes back.
    QVERIFY(bluez.setFaults(first, QJsonObject{{"hold_disconnect", holdDisconnect}}));
    const auto dropped = [this](const QString& address) {
        return !zyr::test::FakeBluez::select(bluez.operations(address), QStringLiteral("response_dropped")).isEmpty();
    };

    Outcome outcome;
    auto updater = makeUpdater(package, outcome);
    updater->reset();
    updater->connectToDevice(deviceInfo(first));
    QTRY_VERIFY_WITH_TIMEOUT(dropped(first), kLongWaitMs);

    updater->reset();
    updater->connectToDevice(deviceInfo(second));
    // Switching devices starts ending the first link. The fake then reports it as held before the
    // second run stops at its own execute.
    QTRY_VERIFY_WITH_TIMEOUT(bluez.state(first).value(QStringLiteral("disconnect_held")).toBool(), kLongWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(dropped(second), kLongWaitMs);

    // Null values remove these faults from `first`. This lets the third run finish, after its held
    // link has been released.
    QVERIFY(bluez.setFaults(first, QJsonObject{{"drop_response", QJsonValue::Null}, {"hold_disconnect", QJsonValue::Null}}));
    outcome.statuses.clear();
    outcome.errors.clear();
    updater->setFirmware(new Firmware(package));
    updater->reset();
    updater->connectToDevice(deviceInfo(first));
    // The first link ends here, unless a new controller's read of Connected has ended it.
    bluez.releaseDisconnect(first);

    QTRY_VERIFY_WITH_TIMEOUT(outcome.finished(), kLongWaitMs);
    QVERIFY2(outcome.errors.isEmpty(), qPrintable(outcome.errors.join('\n')));
    const QJsonObject stored = bluez.call(first, QStringLiteral("image")).toObject();
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
    // An empty string means the fake saw the second link to `first` come up only after the first
    // had ended. Otherwise the string describes the wrong order.
    const QString order = zyr::test::FakeBluez::secondLinkAfterTheFirstEnded(bluez.operations(first));
    QVERIFY2(order.isEmpty(), qPrintable(order));

    // The client gone, BlueZ holds no link it made.
    updater.reset();
    QTRY_VERIFY_WITH_TIMEOUT(LinkCloser::closingCount() == 0, kLongWaitMs);
    for (const QString& address : {first, second})
        QVERIFY2(!bluez.state(address).value(QStringLiteral("connected")).toBool(), qPrintable(address));
}

void TestDfuUpdater::refusesToRunWithoutPackage()
{
    Outcome outcome;
    const QString address = nextAddress();
    QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address).isEmpty());
    // The package file does not exist, so the Firmware never loads.
    auto updater = makeUpdater(dir.filePath(QStringLiteral("absent.zip")), outcome);
    updater->connectToDevice(deviceInfo(address));
    // The error is expected synchronously, with no event loop turn.
    QCOMPARE(outcome.errors, QStringList{QStringLiteral("No firmware loaded")});
    updater->setFirmware(nullptr);
    // Without any Firmware, start() reports a second error.
    updater->start(address);
    QCOMPARE(outcome.errors.size(), 2);
    QTest::qWait(200);
    // The 200 ms wait gives a stray connection time to show up. None may reach the device.
    QVERIFY(zyr::test::FakeBluez::select(bluez.operations(address), QStringLiteral("connect")).isEmpty());
}

void TestDfuUpdater::refusesAddressWithoutSuccessor_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("not an address") << "not an address";
    QTest::newRow("empty") << "";
    // An all-FF address has no next address for a bootloader to take.
    QTest::newRow("last address") << "FF:FF:FF:FF:FF:FF";
}

void TestDfuUpdater::refusesAddressWithoutSuccessor()
{
    QFETCH(QString, address);
    const QByteArray image = makeImage(4096, 1);
    Outcome outcome;
    auto updater = makeUpdater(makePackage(makeInit(image.size()), image), outcome);
    QVERIFY(updater->firmware()->isLoaded());
    const auto scans = [this] {
        // Counts discovery starts that the fake logged under an empty address.
        return zyr::test::FakeBluez::select(bluez.operations(QString()), QStringLiteral("start_discovery")).size();
    };
    const qsizetype scansBefore = scans();
    updater->start(address);
    // The error comes at once, and no scan looks for a device that cannot exist.
    QCOMPARE(outcome.errors, QStringList{QStringLiteral("Invalid device address: \"%1\"").arg(address)});
    QVERIFY(outcome.statuses.isEmpty());
    // After 300 ms, neither a second error nor a scan may have followed.
    QTest::qWait(300);
    QCOMPARE(outcome.errors.size(), 1);
    QCOMPARE(scans(), scansBefore);
}

// Without a GUI, the core event loop drives Qt Bluetooth and the QTRY waits.
QTEST_GUILESS_MAIN(TestDfuUpdater)
#include "tst_dfuupdater.moc"
