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
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QScopeGuard>
#include <QTest>

#include <memory>

namespace {

constexpr int kLongWaitMs = 60000;
const QString kButtonless = QStringLiteral("8ec90003-f315-4f60-9fb8-838830daea50");
const QString kUploaded = QStringLiteral("Firmware was uploaded successully. Please reconnect to device.");
const QString kLeftInBootloader = QStringLiteral(
    "The device may have been left in its bootloader. Press Install or \"Install from local file\" again to finish the "
    "update, or use Tools > Recover device.");
const QString kNotConnected = QStringLiteral(
    "The device is not connected, so the firmware was not installed. Connect to the device and try again, or use "
    "Tools > Recover device if it was left in its bootloader.");
// A bootloader at a real one's pace: at this connection interval it restarts after the last
// execute before its answer gets out.
const QJsonObject kPacedBootloader{{"conn_interval_ms", 50}, {"erase_ms", 20}, {"write_ms", 1}};
const QString kReinstallMain = QStringLiteral("Bootloader firnware was uploaded successully. Reinstall main firmware?");
// BlueZ gives up on a device that does not advertise after about 20 s.
constexpr int kBluezConnectTimeoutMs = 20000;
// The tab's link waits this long for its device to come back after the switch; shorter than
// BlueZ's own time-out so that tests need not wait for that.
constexpr int kReconnectWindowMs = 2000;

QByteArray le32(std::uint32_t v)
{
    QByteArray out;
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((v >> shift) & 0xFFu));
    return out;
}

QByteArray makeImage(qsizetype size, quint32 seed)
{
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char& c : image)
        c = static_cast<char>(rng.bounded(256));
    return image;
}

// The bootloader takes the image size from the init packet's first four bytes; an image of a
// known version is named after the size (kind 1 application, 2 bootloader), and the device
// restarts reporting it.
QByteArray initFor(const QByteArray& image, const QString& version = QString(), char kind = 1)
{
    QByteArray init = le32(static_cast<std::uint32_t>(image.size()));
    if (const QVersionNumber v = QVersionNumber::fromString(version); v.segmentCount() == 2) {
        init += "FV";
        init += static_cast<char>(v.minorVersion());
        init += static_cast<char>(v.majorVersion());
        init += kind;
    }
    return init + QByteArray(140 - init.size(), 'i');
}

// A page wired to its device as the device tab wires them.
struct Rig {
    FirmwareDownloader list;
    FirmwareUpdateWidget page;
    std::shared_ptr<LimiterDevice> device;

    template <class T>
    T* child(const char* name) const
    {
        return page.findChild<T*>(QLatin1String(name));
    }
};

} // namespace

class TestFirmwareUpdateWidgetPeer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { QSettings().clear(); }
    void updateFromPromptFlashesTheBootloader();
    void secondInstallOnOneTab();
    void droppedTransferFinishesOnTheSameTab();
    void bootloaderFromFileWithoutListedMain();
    void localFileRefusedDuringTransfer();
    void failedSwitchIsReported_data();
    void failedSwitchIsReported();
    void updateEndsWithTheTabBack_data();
    void updateEndsWithTheTabBack();

private:
    std::unique_ptr<Rig> makeRig(const QString& limiter, std::uint16_t firmwareWord);
    // Connects the device and waits until the page's table is filled and the link can ask
    // for the bootloader.
    bool connectAndWait(Rig& rig, const QString& limiter);
    bool dfuReady(const QString& limiter);
    // Serves a package of this image; returns a list entry for it.
    QJsonObject servePackage(const QString& name, const QString& version, const QByteArray& image,
                             bool bootloader = false);
    QString writeLocalPackage(const QString& name, const QByteArray& image, bool bootloader = false);
    int bootloaderRequests(const QString& limiter);
    QByteArray storedImage(const QString& bootloader);
    static bool selectVersion(QTableWidget* table, const QString& version);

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

std::unique_ptr<Rig> TestFirmwareUpdateWidgetPeer::makeRig(const QString& limiter, std::uint16_t firmwareWord)
{
    auto rig = std::make_unique<Rig>();
    rig->device = zyr::test::makeDevice(limiter, 0x0312, firmwareWord);
    connect(&rig->page, &FirmwareUpdateWidget::enterDFUMode, rig->device.get(), &LimiterDevice::enterDFUMode);
    connect(rig->device.get(), &LimiterDevice::enteredDFUMode, &rig->page, &FirmwareUpdateWidget::onDFUModeEntered);
    rig->page.setDevice(rig->device);
    rig->page.setFirmwareDownloader(&rig->list);
    rig->page.show();
    return rig;
}

bool TestFirmwareUpdateWidgetPeer::dfuReady(const QString& limiter)
{
    // The link subscribes to the bootloader answer once its DFU service is up, on every
    // connection. BlueZ keeps a subscription across a reconnect, so whether the device
    // indicates tells nothing about the link: look for the link's own call on the link that
    // is up now.
    static const QStringList linkChanges = {QStringLiteral("connect"), QStringLiteral("drop"),
                                            QStringLiteral("disconnect"), QStringLiteral("power-off"),
                                            QStringLiteral("removed"), QStringLiteral("removed_temporary")};
    bool subscribed = false;
    for (const QJsonValue& value : bluez.operations(limiter)) {
        const QJsonObject op = value.toObject();
        const QString name = op.value(QStringLiteral("op")).toString();
        if (linkChanges.contains(name))
            subscribed = false;
        else if ((name == QLatin1String("start_notify") || name == QLatin1String("start_notify_again"))
                 && op.value(QStringLiteral("uuid")).toString().compare(kButtonless, Qt::CaseInsensitive) == 0)
            subscribed = true;
    }
    return subscribed;
}

bool TestFirmwareUpdateWidgetPeer::connectAndWait(Rig& rig, const QString& limiter)
{
    // After an update the application comes back once its bootloader has restarted; the link
    // may find it again by itself, or may have given up while the device was silent.
    return QTest::qWaitFor(
        [&] {
            const QJsonObject state = bluez.state(limiter);
            if (!state.value(QStringLiteral("advertising")).toBool())
                return false;
            const LimiterConnectionStatus status = rig.device->status();
            if (!state.value(QStringLiteral("connected")).toBool()
                && (status == LimiterConnectionStatus::Disconnected || status == LimiterConnectionStatus::ConnectionError))
                rig.device->connectDevice();
            return dfuReady(limiter) && rig.child<QPushButton>("pbInstallMain")->isEnabled()
                   && rig.child<QPushButton>("pbOpenFirmware")->isEnabled();
        },
        kLongWaitMs);
}

QJsonObject TestFirmwareUpdateWidgetPeer::servePackage(const QString& name, const QString& version,
                                                       const QByteArray& image, bool bootloader)
{
    const QByteArray package =
        zyr::test::makePackage(initFor(image, version, bootloader ? 2 : 1), image, work.path(), bootloader);
    const QString path = QStringLiteral("pkg/%1.zip").arg(name);
    const QString hash = server.put(path, package);
    return QJsonObject{{"firmware_type", bootloader ? "bootloader" : "main"}, {"description", "version " + version},
                       {"name", version},
                       {"url", server.url(path)}, {"hash", hash}, {"hardware_version", "3.1"},
                       {"firmware_version", version}, {"firmware_date", "01.06.2024"}};
}

QString TestFirmwareUpdateWidgetPeer::writeLocalPackage(const QString& name, const QByteArray& image, bool bootloader)
{
    const QByteArray zip = zyr::test::makePackage(initFor(image), image, work.path(), bootloader);
    const QString path = work.filePath(name);
    QFile file(path);
    if (zip.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(zip) != zip.size())
        return {};
    return path;
}

int TestFirmwareUpdateWidgetPeer::bootloaderRequests(const QString& limiter)
{
    return static_cast<int>(
        zyr::test::FakeBluez::select(bluez.operations(limiter), QStringLiteral("write"), kButtonless).size());
}

QByteArray TestFirmwareUpdateWidgetPeer::storedImage(const QString& bootloader)
{
    const QJsonObject stored = bluez.call(bootloader, QStringLiteral("image")).toObject();
    return QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1());
}

bool TestFirmwareUpdateWidgetPeer::selectVersion(QTableWidget* table, const QString& version)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == version) {
            table->setCurrentCell(row, 0);
            return true;
        }
    }
    return false;
}

void TestFirmwareUpdateWidgetPeer::updateFromPromptFlashesTheBootloader()
{
    const QString limiter = QStringLiteral("C0:F3:00:00:00:10");
    const QString bootloader = QStringLiteral("C0:F3:00:00:00:11");
    QVERIFY(!bluez.addDevice(QStringLiteral("limiter"), limiter,
                             QJsonObject{{"dfu_reboot_ms", 10}, {"bootloader", kPacedBootloader}})
                 .isEmpty());

    const QByteArray image = makeImage(6000, 6000);
    server.put(QStringLiteral("upd-fw.json"), QJsonDocument(QJsonArray{servePackage("main-2.0", "2.0", image)}).toJson());

    auto rig = makeRig(limiter, 0x0109);
    FirmwareUpdateWidget& page = rig->page;
    rig->device->connectDevice();

    QTRY_VERIFY_WITH_TIMEOUT(page.findChild<QDialog*>(QStringLiteral("FirmwareUpdatePrompt")), kLongWaitMs);
    QCOMPARE(rig->child<QLabel>("lblCurrentFirmware")->text(), QStringLiteral("1.9 [f250214  rel]"));
    QCOMPARE(rig->child<QLabel>("lblCalibrationDate")->text(), QStringLiteral("CAL2024  A1"));

    // The user answers once the link has started the DFU service's indications.
    QTRY_VERIFY_WITH_TIMEOUT(dfuReady(limiter), kLongWaitMs);

    zyr::test::ModalCloser closer;
    QSignalSpy requested(&page, &FirmwareUpdateWidget::updateRequested);
    page.findChild<QDialog*>(QStringLiteral("FirmwareUpdatePrompt"))->findChild<QPushButton*>(QStringLiteral("update"))->click();
    QCOMPARE(requested.size(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(!closer.texts.isEmpty(), kLongWaitMs);
    QCOMPARE(closer.texts, QStringList{kUploaded});

    // The limiter was asked once through its buttonless characteristic.
    const QJsonArray writes = zyr::test::FakeBluez::select(bluez.operations(limiter), QStringLiteral("write"), kButtonless);
    QCOMPARE(writes.size(), 1);
    QCOMPARE(zyr::test::FakeBluez::valueOf(writes.first()), QByteArray::fromHex("01"));
    QCOMPARE(storedImage(bootloader), image);
    // The page is ready for the next installation.
    QVERIFY(rig->child<QPushButton>("pbOpenFirmware")->isEnabled());
    QVERIFY(rig->child<QPushButton>("pbInstallMain")->isEnabled());

    // The device comes back in its application, which reports the version it was sent.
    QVERIFY(connectAndWait(*rig, limiter));
    QTRY_COMPARE_WITH_TIMEOUT(rig->child<QLabel>("lblUpdateState")->text(),
                              QStringLiteral("The device restarted with firmware 2.0."), kLongWaitMs);
    QCOMPARE(closer.texts, QStringList{kUploaded});
    rig->device->disconnectDevice();
}

void TestFirmwareUpdateWidgetPeer::secondInstallOnOneTab()
{
    const QString limiter = QStringLiteral("C0:F3:00:00:01:10");
    const QString bootloader = QStringLiteral("C0:F3:00:00:01:11");
    QVERIFY(!bluez.addDevice(QStringLiteral("limiter"), limiter, QJsonObject{{"dfu_reboot_ms", 10}}).isEmpty());
    const QByteArray first = makeImage(6000, 1);
    const QByteArray second = makeImage(7000, 2);
    const QByteArray third = makeImage(5000, 3);
    server.put(QStringLiteral("upd-fw.json"),
               QJsonDocument(QJsonArray{servePackage("main-2.1", "2.1", second), servePackage("main-2.0", "2.0", first)})
                   .toJson());
    const QString local = writeLocalPackage(QStringLiteral("third.zip"), third);
    QVERIFY(!local.isEmpty());

    // The device runs a newer firmware than listed: no prompt.
    auto rig = makeRig(limiter, 0x0300);
    auto* table = rig->child<QTableWidget>("cbMainFirmware");
    auto* progress = rig->child<QProgressBar>("pbUpdateProgress");
    QVERIFY(connectAndWait(*rig, limiter));
    zyr::test::ModalCloser closer;

    QVERIFY(selectVersion(table, QStringLiteral("2.0")));
    rig->child<QPushButton>("pbInstallMain")->click();
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{kUploaded}, kLongWaitMs);
    QCOMPARE(storedImage(bootloader), first);

    // The same tab again, from the table: the device is asked again to start its bootloader.
    QVERIFY(connectAndWait(*rig, limiter));
    QVERIFY(selectVersion(table, QStringLiteral("2.1")));
    QCOMPARE(progress->value(), 100);
    rig->child<QPushButton>("pbInstallMain")->click();
    // The last outcome goes until the new transfer reports.
    QVERIFY(progress->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!progress->isHidden() || closer.texts.size() > 1, kLongWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, (QStringList{kUploaded, kUploaded}), kLongWaitMs);
    QCOMPARE(storedImage(bootloader), second);

    // And from a local file.
    QVERIFY(connectAndWait(*rig, limiter));
    closer.fileToPick = local;
    rig->child<QPushButton>("pbOpenFirmware")->click();
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, (QStringList{kUploaded, kUploaded, kUploaded}), kLongWaitMs);
    QCOMPARE(storedImage(bootloader), third);
    QCOMPARE(bootloaderRequests(limiter), 3);
    rig->device->disconnectDevice();
}

void TestFirmwareUpdateWidgetPeer::droppedTransferFinishesOnTheSameTab()
{
    const QString limiter = QStringLiteral("C0:F3:00:00:06:10");
    const QString bootloader = QStringLiteral("C0:F3:00:00:06:11");
    QVERIFY(!bluez.addDevice(QStringLiteral("limiter"), limiter,
                             QJsonObject{{"dfu_reboot_ms", 10}, {"bootloader", kPacedBootloader}})
                 .isEmpty());
    const QByteArray listed = makeImage(9000, 7);
    const QByteArray local = makeImage(8000, 8);
    server.put(QStringLiteral("upd-fw.json"), QJsonDocument(QJsonArray{servePackage("main-2.0", "2.0", listed)}).toJson());
    const QString localPath = writeLocalPackage(QStringLiteral("dropped.zip"), local);
    QVERIFY(!localPath.isEmpty());

    auto rig = makeRig(limiter, 0x0300);
    auto* install = rig->child<QPushButton>("pbInstallMain");
    auto* open = rig->child<QPushButton>("pbOpenFirmware");
    auto* progress = rig->child<QProgressBar>("pbUpdateProgress");
    zyr::test::ModalCloser closer;
    closer.fileToPick = localPath;

    // The link to the bootloader drops in the middle of the image; the device stays in its
    // bootloader, and the next press on the same button finishes what was started. Each round
    // begins with the application back, which is asked again.
    int round = 0;
    for (const auto& [button, image] : {std::pair{install, listed}, std::pair{open, local}}) {
        ++round;
        QVERIFY(connectAndWait(*rig, limiter));
        button->click();
        QTRY_VERIFY_WITH_TIMEOUT(progress->value() >= 30 || !closer.texts.isEmpty(), kLongWaitMs);
        QVERIFY(closer.texts.isEmpty());
        QVERIFY(bluez.dropLink(bootloader));
        QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 1, kLongWaitMs);
        QVERIFY2(closer.texts.first().endsWith(kLeftInBootloader), qPrintable(closer.texts.first()));
        QVERIFY(storedImage(bootloader) != image);
        QVERIFY(install->isEnabled() && open->isEnabled());
        closer.texts.clear();

        button->click();
        QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{kUploaded}, kLongWaitMs);
        QCOMPARE(storedImage(bootloader), image);
        QCOMPARE(bootloaderRequests(limiter), round);
        closer.texts.clear();
    }
    rig->device->disconnectDevice();
}

void TestFirmwareUpdateWidgetPeer::bootloaderFromFileWithoutListedMain()
{
    const QString limiter = QStringLiteral("C0:F3:00:00:07:10");
    const QString bootloader = QStringLiteral("C0:F3:00:00:07:11");
    QVERIFY(!bluez.addDevice(QStringLiteral("limiter"), limiter, QJsonObject{{"dfu_reboot_ms", 10}}).isEmpty());
    // The list has main firmware, but none for this device's hardware.
    QJsonObject other = servePackage("main-other", "2.0", makeImage(5000, 9));
    other.insert(QStringLiteral("hardware_version"), QStringLiteral("4.1"));
    server.put(QStringLiteral("upd-fw.json"), QJsonDocument(QJsonArray{other}).toJson());
    const QByteArray image = makeImage(5000, 10);
    const QString path = writeLocalPackage(QStringLiteral("boot.zip"), image, true);
    QVERIFY(!path.isEmpty());

    auto rig = makeRig(limiter, 0x0300);
    rig->device->connectDevice();
    // The list is fetched once the device has sent its information.
    QTRY_VERIFY_WITH_TIMEOUT(rig->list.listState() == 2 && dfuReady(limiter), kLongWaitMs);
    QCOMPARE(rig->child<QTableWidget>("cbMainFirmware")->rowCount(), 0);
    zyr::test::ModalCloser closer;
    closer.fileToPick = path;
    closer.answer = QMessageBox::Yes;
    QSignalSpy requested(&rig->page, &FirmwareUpdateWidget::updateRequested);
    rig->child<QPushButton>("pbOpenFirmware")->click();
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 2, kLongWaitMs);
    QCOMPARE(closer.texts,
             (QStringList{QStringLiteral("Bootloader firnware was uploaded successully. Reinstall main firmware?"),
                          QStringLiteral("The firmware list has no main firmware for this device. Install its "
                                         "package with \"Install from local file\".")}));
    QCOMPARE(storedImage(bootloader), image);
    QCOMPARE(requested.size(), 0);
    rig->device->disconnectDevice();
}

void TestFirmwareUpdateWidgetPeer::localFileRefusedDuringTransfer()
{
    const QString limiter = QStringLiteral("C0:F3:00:00:02:10");
    const QString bootloader = QStringLiteral("C0:F3:00:00:02:11");
    QVERIFY(!bluez.addDevice(QStringLiteral("limiter"), limiter, QJsonObject{{"dfu_reboot_ms", 10}}).isEmpty());
    const QByteArray first = makeImage(24000, 4);
    const QByteArray other = makeImage(5000, 5);
    server.put(QStringLiteral("upd-fw.json"), QJsonDocument(QJsonArray{servePackage("main-2.0", "2.0", other)}).toJson());
    const QString a = writeLocalPackage(QStringLiteral("a.zip"), first);
    const QString b = writeLocalPackage(QStringLiteral("b.zip"), other);
    QVERIFY(!a.isEmpty() && !b.isEmpty());

    auto rig = makeRig(limiter, 0x0300);
    QVERIFY(connectAndWait(*rig, limiter));
    zyr::test::ModalCloser closer;
    closer.fileToPick = a;
    auto* open = rig->child<QPushButton>("pbOpenFirmware");
    open->click();
    QTRY_VERIFY_WITH_TIMEOUT(rig->child<QProgressBar>("pbUpdateProgress")->value() >= 20 || !closer.texts.isEmpty(),
                             kLongWaitMs);
    QVERIFY(closer.texts.isEmpty());

    // At 20% of package A the user tries package B.
    closer.fileToPick = b;
    open->click();
    QCOMPARE(closer.fileDialogTitles.size(), 1);
    QVERIFY(!open->isEnabled());
    QVERIFY(!rig->child<QPushButton>("pbInstallMain")->isEnabled());
    // The disabled buttons are not the only guard: the page's own entries refuse as well.
    QSignalSpy requested(&rig->page, &FirmwareUpdateWidget::updateRequested);
    emit open->clicked();
    QCOMPARE(closer.fileDialogTitles.size(), 1);
    emit rig->child<QTableWidget>("cbMainFirmware")->cellDoubleClicked(0, 0);
    QCOMPARE(requested.size(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 2, kLongWaitMs);
    QTest::qWait(300);
    QStringList texts = closer.texts;
    texts.sort();
    QCOMPARE(texts, (QStringList{QStringLiteral("A firmware update is already in progress."), kUploaded}));
    QCOMPARE(storedImage(bootloader), first);
    QCOMPARE(bootloaderRequests(limiter), 1);
    rig->device->disconnectDevice();
}

void TestFirmwareUpdateWidgetPeer::failedSwitchIsReported_data()
{
    QTest::addColumn<QString>("limiter");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("linkDown");
    QTest::addColumn<int>("switchTimeoutMs");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("message");

    QTest::newRow("refused") << "C0:F3:00:00:03:10" << "200104" << false << 1500 << 1
                             << "The device refused to start its bootloader (code 4).";
    // An answer too short to read: the page stops waiting after its time-out.
    QTest::newRow("never confirmed") << "C0:F3:00:00:04:10" << "" << false << 1500 << 1
                                     << "The device did not start its bootloader.";
    // The device dropped off the air and the link is trying to get it back: the request cannot
    // go out, and the page says so at once rather than after its time-out.
    QTest::newRow("link down") << "C0:F3:00:00:05:10" << "200101" << true << 10 * kLongWaitMs << 0
                               << "The device did not start its bootloader.";
}

void TestFirmwareUpdateWidgetPeer::failedSwitchIsReported()
{
    QFETCH(QString, limiter);
    QFETCH(QString, answer);
    QFETCH(bool, linkDown);
    QFETCH(int, switchTimeoutMs);
    QFETCH(int, requests);
    QFETCH(QString, message);

    QVERIFY(!bluez.addDevice(QStringLiteral("limiter"), limiter, QJsonObject{{"dfu_reboot_ms", 10}}).isEmpty());
    QVERIFY(bluez.setFaults(limiter, QJsonObject{{"dfu_response", answer}}));
    server.put(QStringLiteral("upd-fw.json"),
               QJsonDocument(QJsonArray{servePackage("main-2.0", "2.0", makeImage(5000, 6))}).toJson());

    auto rig = makeRig(limiter, 0x0300);
    rig->page.setBootloaderSwitchTimeout(switchTimeoutMs);
    QVERIFY(connectAndWait(*rig, limiter));
    if (linkDown) {
        // The reconnect waits for the device for longer than this row takes.
        const zyr::test::FakeBluez::Options defaults;
        QVERIFY(bluez.setTimeouts(defaults.temporaryTimeoutMs, 10 * kLongWaitMs));
        QVERIFY(bluez.setDeviceProperties(limiter, QJsonObject{{"Advertising", false}}));
        QVERIFY(bluez.dropLink(limiter));
        // Once the link asks for the device again it has let go of the old link's services.
        QTRY_VERIFY_WITH_TIMEOUT(bluez.state(limiter).value(QStringLiteral("connecting")).toBool(), kLongWaitMs);
        QVERIFY(bluez.setTimeouts(defaults.temporaryTimeoutMs, defaults.connectTimeoutMs));
    }
    auto* install = rig->child<QPushButton>("pbInstallMain");
    auto* open = rig->child<QPushButton>("pbOpenFirmware");
    install->click();
    QVERIFY(!install->isEnabled() && !open->isEnabled());

    QMessageBox* box = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) != nullptr,
                             kLongWaitMs);
    QCOMPARE(box->text(), message);
    // The buttons are back while the message is still shown; no progress was reported.
    QVERIFY(install->isEnabled() && open->isEnabled());
    QVERIFY(rig->child<QLabel>("lblUpdateState")->isHidden());
    box->button(QMessageBox::Ok)->click();
    QCOMPARE(bootloaderRequests(limiter), requests);

    // After a disconnection, a double click on the table starts a new installation.
    rig->device->disconnectDevice();
    QTRY_COMPARE_WITH_TIMEOUT(rig->device->status(), LimiterConnectionStatus::Disconnected, kLongWaitMs);
    QSignalSpy requested(&rig->page, &FirmwareUpdateWidget::updateRequested);
    auto* table = rig->child<QTableWidget>("cbMainFirmware");
    const QRect cell = table->visualItemRect(table->item(0, 0));
    zyr::test::ModalCloser closer;
    // The view takes a double click on the item that the first press picked.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(requested.size(), 1);
    // Without a device to switch, the downloaded package is put aside, the user is told, and
    // the page is free.
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{kNotConnected}, kLongWaitMs);
    QVERIFY(open->isEnabled());
    QCOMPARE(bootloaderRequests(limiter), requests);
}

void TestFirmwareUpdateWidgetPeer::updateEndsWithTheTabBack_data()
{
    QTest::addColumn<QString>("limiter");
    // The transfer outlasts the tab's reconnect window, or ends while the link still waits.
    QTest::addColumn<bool>("outlastsWindow");
    QTest::addColumn<bool>("bootloaderFirst");
    // For a bootloader package: "Reinstall main firmware?" is answered while the device is still
    // away (its application held off the air), or once the tab shows it back.
    QTest::addColumn<bool>("answerAtOnce");

    QTest::newRow("main firmware") << "C0:F3:00:00:08:10" << true << false << false;
    QTest::newRow("bootloader, yes at once") << "C0:F3:00:00:09:10" << true << true << true;
    QTest::newRow("bootloader, yes once the tab is back") << "C0:F3:00:00:0A:10" << true << true << false;
    QTest::newRow("bootloader within the window, yes at once") << "C0:F3:00:00:0B:10" << false << true << true;
}

// A transfer that outlasts the tab's reconnect window: the tab's link has given up on the
// device before the bootloader even shows, by construction (the bootloader is held off the
// air until then). Once the transfer ends the tab has its device back, and the main firmware
// that follows a bootloader package reaches the device whenever "Yes" is answered, also while
// the link still waits for the device after a short transfer.
void TestFirmwareUpdateWidgetPeer::updateEndsWithTheTabBack()
{
    QFETCH(QString, limiter);
    QFETCH(bool, outlastsWindow);
    QFETCH(bool, bootloaderFirst);
    QFETCH(bool, answerAtOnce);
    QString bootloader;
    QVERIFY(dfu::nextAddress(limiter, bootloader).isEmpty());

    const zyr::test::FakeBluez::Options defaults;
    QVERIFY(bluez.setTimeouts(defaults.temporaryTimeoutMs, kBluezConnectTimeoutMs));
    const QByteArray window = qgetenv("ZYR_TEST_CONNECT_TIMEOUT_MS");
    // Otherwise the link's own time-out is longer than BlueZ's, as in a release build.
    if (outlastsWindow)
        qputenv("ZYR_TEST_CONNECT_TIMEOUT_MS", QByteArray::number(kReconnectWindowMs));
    const auto restore = qScopeGuard([&] {
        bluez.setTimeouts(defaults.temporaryTimeoutMs, defaults.connectTimeoutMs);
        if (window.isEmpty())
            qunsetenv("ZYR_TEST_CONNECT_TIMEOUT_MS");
        else
            qputenv("ZYR_TEST_CONNECT_TIMEOUT_MS", window);
    });

    QVERIFY(!bluez.addDevice(QStringLiteral("limiter"), limiter, QJsonObject{{"dfu_reboot_ms", 10}}).isEmpty());
    // The limiter's bootloader, silent until it is started, and then held off the air.
    QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), bootloader, kPacedBootloader).isEmpty());
    QVERIFY(bluez.setDeviceProperties(bootloader, QJsonObject{{"Advertising", false}}));
    QVERIFY(bluez.setFaults(bootloader, QJsonObject{{"hold_restart", true}}));

    const QByteArray main = makeImage(2500, 11);
    const QByteArray boot = makeImage(1500, 12);
    server.put(QStringLiteral("upd-fw.json"),
               QJsonDocument(QJsonArray{servePackage("main-2.1", "2.1", main), servePackage("boot-1.3", "1.3", boot, true)})
                   .toJson());

    // The device runs a newer firmware than listed: no prompt.
    auto rig = makeRig(limiter, 0x0300);
    QVERIFY(connectAndWait(*rig, limiter));
    QVERIFY(rig->child<QLabel>("lblCurrentBootloaderFirmware")->text().startsWith(QLatin1String("1.2 ")));
    QSignalSpy statuses(rig->device.get(), &LimiterDevice::statusChanged);
    auto closer = std::make_unique<zyr::test::ModalCloser>();
    closer->answer = QMessageBox::Yes;
    if (bootloaderFirst && !answerAtOnce)
        closer.reset();
    rig->child<QPushButton>(bootloaderFirst ? "pbInstallBootloader" : "pbInstallMain")->click();

    const QVariantList gaveUp{QVariant::fromValue(LimiterConnectionStatus::ConnectionError)};
    if (outlastsWindow) {
        // The device went to its bootloader, and the tab's link gave up waiting for it.
        QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(gaveUp), kLongWaitMs);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!zyr::test::FakeBluez::select(bluez.operations(bootloader), QStringLiteral("restart_held")).isEmpty(),
                                 kLongWaitMs);
    }
    QVERIFY(!bluez.state(limiter).value(QStringLiteral("advertising")).toBool());
    if (bootloaderFirst && answerAtOnce)
        QVERIFY(bluez.setFaults(limiter, QJsonObject{{"hold_restart", true}}));
    QVERIFY(bluez.setFaults(bootloader, QJsonObject{{"hold_restart", QJsonValue::Null}}));
    QVERIFY(bluez.setDeviceProperties(bootloader, QJsonObject{{"Advertising", true}}));

    auto* state = rig->child<QLabel>("lblUpdateState");
    if (bootloaderFirst) {
        if (answerAtOnce) {
            // The device is not back yet when "Yes" comes: the page looks for it in both places.
            QTRY_COMPARE_WITH_TIMEOUT(closer->texts, QStringList{kReinstallMain}, kLongWaitMs);
            QCOMPARE(storedImage(bootloader), boot);
            QTRY_VERIFY_WITH_TIMEOUT(
                state->text().startsWith(QLatin1String("Looking for the device")) || closer->texts.size() > 1, kLongWaitMs);
            QVERIFY2(closer->texts == QStringList{kReinstallMain}, qPrintable(closer->texts.join(QStringLiteral(" | "))));
            // Still waiting for the device, the link reports nothing that tells it is away.
            if (!outlastsWindow)
                QVERIFY(!statuses.contains(gaveUp));
            QVERIFY(bluez.setFaults(limiter, QJsonObject{{"hold_restart", QJsonValue::Null}}));
            QVERIFY(bluez.setDeviceProperties(limiter, QJsonObject{{"Advertising", true}}));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()), kLongWaitMs);
            QCOMPARE(qobject_cast<QMessageBox*>(QApplication::activeModalWidget())->text(), kReinstallMain);
            QCOMPARE(storedImage(bootloader), boot);
            // The tab has its device back and shows the bootloader it now runs.
            QTRY_VERIFY_WITH_TIMEOUT(
                rig->child<QLabel>("lblCurrentBootloaderFirmware")->text().startsWith(QLatin1String("1.3 ")),
                kLongWaitMs);
            closer = std::make_unique<zyr::test::ModalCloser>();
            closer->answer = QMessageBox::Yes;
            QTRY_COMPARE_WITH_TIMEOUT(closer->texts, QStringList{kReinstallMain}, kLongWaitMs);
        }
    }

    // The main firmware ends stored, and the tab is connected to the device, which reports it.
    QStringList expected{kUploaded};
    if (bootloaderFirst)
        expected.prepend(kReinstallMain);
    QTRY_COMPARE_WITH_TIMEOUT(closer->texts.size(), expected.size(), kLongWaitMs);
    QCOMPARE(closer->texts, expected);
    QCOMPARE(storedImage(bootloader), main);
    QTRY_COMPARE_WITH_TIMEOUT(state->text(), QStringLiteral("The device restarted with firmware 2.1."), kLongWaitMs);
    QCOMPARE(rig->device->deviceInformation().firmware.versionWord, std::uint16_t{0x0201});
    QTRY_COMPARE_WITH_TIMEOUT(rig->device->status(), LimiterConnectionStatus::ServicesDiscovered, kLongWaitMs);
    if (bootloaderFirst)
        QVERIFY(rig->child<QLabel>("lblCurrentBootloaderFirmware")->text().startsWith(QLatin1String("1.3 ")));
    rig->device->disconnectDevice();
}

QTEST_MAIN(TestFirmwareUpdateWidgetPeer)
#include "tst_firmwareupdatewidget_peer.moc"
