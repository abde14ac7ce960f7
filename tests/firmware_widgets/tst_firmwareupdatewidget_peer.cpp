// The firmware page end to end: the list and the package from a loopback HTTPS server, the
// bootloader request through the real device link and the transfer through the DFU client,
// both over Qt's BlueZ backend against the fake peer's limiter and its bootloader.

#include "devicerecords.h"
#include "fakebluezfixture.h"
#include "firmware.h"
#include "firmwaredownloader.h"
#include "firmwareupdatewidget.h"
#include "httpsfixture.h"
#include "widgettestutil.h"

#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

constexpr int kLongWaitMs = 60000;
const QString kButtonless = QStringLiteral("8ec90003-f315-4f60-9fb8-838830daea50");

QByteArray le32(std::uint32_t v)
{
    QByteArray out;
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((v >> shift) & 0xFFu));
    return out;
}

} // namespace

class TestFirmwareUpdateWidgetPeer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void updateFromPromptFlashesTheBootloader();

private:
    zyr::test::FakeBluez bluez;
    zyr::test::HttpsServer server;
    QTemporaryDir home;
    QTemporaryDir work;
};

void TestFirmwareUpdateWidgetPeer::initTestCase()
{
    QVERIFY(home.isValid() && work.isValid());
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("ZyrTest"));
    QCoreApplication::setApplicationName(QStringLiteral("FirmwarePagePeerTest"));
    QLoggingCategory::setFilterRules(QStringLiteral("zyr.*.debug=false"));
    zyr::device::registerDeviceRecordMetaTypes();
    qRegisterMetaType<Firmware*>();

    zyr::test::FakeBluez::Options options;
    options.delays = QJsonObject{{"connect", 0}, {"resolve", 0}, {"read", 0}, {"write", 0},
                                 {"disconnect", 0}, {"notify", 0}};
    options.advIntervalMs = 50;
    QVERIFY2(bluez.start(options), qPrintable(bluez.errorString()));
    QVERIFY2(server.start(true), qPrintable(server.errorString()));
    setFirmwareListUrlsForTesting({server.url(QStringLiteral("upd-fw.json"))});
}

void TestFirmwareUpdateWidgetPeer::updateFromPromptFlashesTheBootloader()
{
    const QString limiter = QStringLiteral("C0:F3:00:00:00:10");
    const QString bootloader = QStringLiteral("C0:F3:00:00:00:11");
    QVERIFY(!bluez.addDevice(QStringLiteral("limiter"), limiter, QJsonObject{{"dfu_reboot_ms", 10}}).isEmpty());

    QByteArray image(6000, Qt::Uninitialized);
    QRandomGenerator rng(6000);
    for (char& c : image)
        c = static_cast<char>(rng.bounded(256));
    // The bootloader takes the image size from the init packet's first four bytes.
    const QByteArray init = le32(static_cast<std::uint32_t>(image.size())) + QByteArray(136, 'i');
    const QByteArray package = zyr::test::makePackage(init, image, work.path());
    QVERIFY(!package.isEmpty());
    const QString hash = server.put(QStringLiteral("pkg/main-2.0.zip"), package);
    const QJsonArray list{QJsonObject{{"firmware_type", "main"}, {"description", "new"}, {"name", "2.0"},
                                      {"url", server.url(QStringLiteral("pkg/main-2.0.zip"))}, {"hash", hash},
                                      {"hardware_version", "3.1"}, {"firmware_version", "2.0"},
                                      {"firmware_date", "01.06.2024"}}};
    server.put(QStringLiteral("upd-fw.json"), QJsonDocument(list).toJson());

    FirmwareDownloader listDownloader;
    FirmwareUpdateWidget page;
    auto device = zyr::test::makeDevice(limiter, 0x0312, 0x0109);
    // As the device tab wires them.
    connect(&page, &FirmwareUpdateWidget::enterDFUMode, device.get(), &LimiterDevice::enterDFUMode);
    connect(device.get(), &LimiterDevice::enteredDFUMode, &page, &FirmwareUpdateWidget::onDFUModeEntered);
    page.setDevice(device);
    page.setFirmwareDownloader(&listDownloader);
    page.show();
    QSignalSpy infoUpdated(device.get(), &LimiterDevice::deviceInformationUpdated);
    device->connectDevice();

    QTRY_VERIFY_WITH_TIMEOUT(page.findChild<QDialog*>(QStringLiteral("FirmwareUpdatePrompt")), kLongWaitMs);
    QCOMPARE(page.findChild<QLabel*>(QStringLiteral("lblCurrentFirmware"))->text(), QStringLiteral("1.9 [f250214  rel]"));
    QCOMPARE(page.findChild<QLabel*>(QStringLiteral("lblCalibrationDate"))->text(), QStringLiteral("CAL2024  A1"));

    // The user answers once the link has started the DFU service's indications.
    const auto dfuReady = [&] {
        const QJsonArray notifying = bluez.state(limiter).value(QStringLiteral("notifying")).toArray();
        for (const QJsonValue& uuid : notifying) {
            if (uuid.toString().compare(kButtonless, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(dfuReady(), kLongWaitMs);

    zyr::test::ModalCloser closer;
    QSignalSpy requested(&page, &FirmwareUpdateWidget::updateRequested);
    page.findChild<QDialog*>(QStringLiteral("FirmwareUpdatePrompt"))->findChild<QPushButton*>(QStringLiteral("update"))->click();
    QCOMPARE(requested.size(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(!closer.texts.isEmpty(), kLongWaitMs);
    QCOMPARE(closer.texts, QStringList{QStringLiteral("Firmware was uploaded successully. Please reconnect to device.")});

    // The limiter was asked once through its buttonless characteristic.
    const QJsonArray writes = zyr::test::FakeBluez::select(bluez.operations(limiter), QStringLiteral("write"), kButtonless);
    QCOMPARE(writes.size(), 1);
    QCOMPARE(zyr::test::FakeBluez::valueOf(writes.first()), QByteArray::fromHex("01"));
    const QJsonObject stored = bluez.call(bootloader, QStringLiteral("image")).toObject();
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
    QVERIFY(page.findChild<QPushButton*>(QStringLiteral("pbOpenFirmware")) != nullptr);
    device->disconnectDevice();
}

QTEST_MAIN(TestFirmwareUpdateWidgetPeer)
#include "tst_firmwareupdatewidget_peer.moc"
