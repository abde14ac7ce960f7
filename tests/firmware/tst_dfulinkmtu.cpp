// The Secure DFU client on links with a small ATT MTU (the bootloader's own limit in the MTU
// exchange). Every write must fit MTU - 3 bytes: the stack refuses a longer write without
// response.

#include "dfuupdater.h"
#include "fakebluezfixture.h"
#include "firmware.h"
#include "httpsfixture.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kLongWaitMs = 60000;
// The characteristic whose write log is joined below and must equal the init packet followed by
// the image.
const QString kPacket = QStringLiteral("8ec90002-f315-4f60-9fb8-838830daea50");

// Encodes v as 4 little-endian bytes; for example, 5000 (0x1388) gives 88 13 00 00. It is used
// here as the image size at the start of the init packet.
QByteArray le32(std::uint32_t v)
{
    QByteArray out;
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((v >> shift) & 0xFFu));
    return out;
}

} // namespace

// Each data row uses its own bootloader address, so the devices added during one run never share
// an address. The fake peer started in initTestCase serves every row.
class TestDfuLinkMtu : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void writesFitTheLink_data();
    void writesFitTheLink();

private:
    zyr::test::FakeBluez bluez;
    QTemporaryDir dir;
};

void TestDfuLinkMtu::initTestCase()
{
    // Test mode redirects standard paths to test locations, so the updater's files stay out of the
    // user's real folders.
    QStandardPaths::setTestModeEnabled(true);
    QLoggingCategory::setFilterRules(QStringLiteral("zyr.firmware.dfu.debug=false"));
    QVERIFY(dir.isValid());
    zyr::test::FakeBluez::Options options;
    // Every simulated delay and the advertising interval are zero, so a row's run time comes from
    // the protocol exchange alone.
    options.delays = QJsonObject{{"connect", 0}, {"resolve", 0}, {"read", 0}, {"write", 0},
                                 {"disconnect", 0}, {"notify", 0}};
    options.advIntervalMs = 0;
    QVERIFY2(bluez.start(options), qPrintable(bluez.errorString()));
}

void TestDfuLinkMtu::writesFitTheLink_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("mtu");
    // MTU 23 allows 20-byte writes, and MTU 100 allows 97-byte writes.
    QTest::newRow("BLE minimum") << "D0:3D:00:00:00:01" << 23;
    QTest::newRow("MTU 100") << "D0:3D:00:00:01:01" << 100;
}

void TestDfuLinkMtu::writesFitTheLink()
{
    QFETCH(QString, address);
    QFETCH(int, mtu);
    // An init packet longer than one write at any MTU up to 303, and an image whose first
    // object is no multiple of the write size.
    QByteArray image(5000, Qt::Uninitialized);
    // Byte i is (31·i + 7) mod 256, giving 7, 38, 69 and so on, so a lost or reordered write
    // changes the joined bytes.
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    // 4 + 296 = 300 bytes, which equals MTU − 3 at MTU 303.
    const QByteArray init = le32(static_cast<std::uint32_t>(image.size())) + QByteArray(296, 'i');
    const QByteArray zip = zyr::test::makePackage(init, image, dir.path());
    QVERIFY(!zip.isEmpty());
    const QString path = dir.filePath(QStringLiteral("mtu.zip"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(zip) == zip.size());
    file.close();

    // An empty result means the fake peer refused the device; the reason is in lastError.
    QVERIFY2(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address, QJsonObject{{"mtu", mtu}}).isEmpty(),
             qPrintable(bluez.lastError()));
    DFUUpdater updater;
    updater.setFirmware(new Firmware(path));
    QVERIFY(updater.firmware()->isLoaded());
    QStringList errors;
    bool done = false;
    connect(&updater, &DFUUpdater::error, this, [&errors](const QString& e) { errors << e; });
    // Any progress value other than 100 sets done back to false.
    connect(&updater, &DFUUpdater::updateStatus, this, [&done](StateM, uint32_t progress) { done = progress == 100; });
    QBluetoothDeviceInfo info(QBluetoothAddress(address), QStringLiteral("DfuTarg"), 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    updater.reset();
    updater.connectToDevice(info);
    // The wait ends on completion or on the first error, and then no error may have been reported.
    QTRY_VERIFY_WITH_TIMEOUT(done || !errors.isEmpty(), kLongWaitMs);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));

    const QJsonArray ops = bluez.operations(address);
    // The fake peer's log must show no write that failed or that the bootloader refused.
    QVERIFY(zyr::test::FakeBluez::select(ops, QStringLiteral("write_failed")).isEmpty());
    QVERIFY(zyr::test::FakeBluez::select(ops, QStringLiteral("packet_refused")).isEmpty());
    // The packets, in order, are the init packet and then the image, each write within the link.
    QByteArray sent;
    qsizetype largest = 0;
    for (const QJsonValue& op : zyr::test::FakeBluez::select(ops, QStringLiteral("write"), kPacket)) {
        const QByteArray value = zyr::test::FakeBluez::valueOf(op);
        largest = std::max(largest, value.size());
        sent += value;
    }
    QCOMPARE(sent, init + image);
    // The largest write must equal MTU − 3 capped at 128, that is 20 for MTU 23 and 97 for MTU
    // 100. This shows the client fills writes up to the link's limit.
    QCOMPARE(largest, std::min<qsizetype>(mtu - 3, 128));
    const QJsonObject stored = bluez.call(address, QStringLiteral("image")).toObject();
    // The bootloader returns its stored image as hex; it must match the image byte for byte.
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
}

QTEST_GUILESS_MAIN(TestDfuLinkMtu)
#include "tst_dfulinkmtu.moc"
