// The firmware page on its own: tables, update prompt, list and download failures and the
// progress display, with the list served by a loopback HTTPS server. The device is not
// connected; its versions come from an advertisement and its link signals are sent by hand.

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
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTest>

using zyr::test::ModalCloser;

namespace {

// Tests a FirmwareUpdateWidget on its own, with the firmware list served as upd-fw.json by a
// loopback HTTPS server that setFirmwareListUrlsForTesting points list downloads at. init gives
// each test a fresh page and list downloader. bind then attaches a device built by makeDevice from
// a hardware word and a firmware word. deviceInfoArrives emits the device's information signal,
// after which the page refreshes the list and may offer an update. ModalCloser answers message
// boxes and file dialogs and records their texts and titles. kWaitMs bounds every QTRY wait.
constexpr int kWaitMs = 30000;
// Every download goes to the loopback server (a missing file unless a test serves it).
QString g_defaultUrl;

// Twenty equal bytes as 40 hex digits: 1 gives "0101…01". The number only tells entries apart, as
// in "hash 1" below.
QString hashOf(int n)
{
    return QString::fromLatin1(QByteArray(20, static_cast<char>(n)).toHex());
}

// Description is "d " plus the version, and name equals the version. Entries without their own url
// get g_defaultUrl, which the server never serves.
QJsonObject entry(const QString& type, const QString& hardware, const QString& version, const QString& date, int hash,
                  const QString& url = QString())
{
    return QJsonObject{{"firmware_type", type}, {"description", "d " + version}, {"name", version},
                       {"url", url.isEmpty() ? g_defaultUrl : url}, {"hash", hashOf(hash)}, {"hardware_version", hardware},
                       {"firmware_version", version}, {"firmware_date", date}};
}

// Collects a column's texts, with an empty string for a cell that has no item.
QStringList column(const QTableWidget* table, int col)
{
    QStringList out;
    for (int row = 0; row < table->rowCount(); ++row)
        out << (table->item(row, col) ? table->item(row, col)->text() : QString());
    return out;
}

} // namespace

class TestFirmwareUpdateWidget : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void tablesShowFittingEntries_data();
    void tablesShowFittingEntries();
    void promptOffersNewestMainFirmware_data();
    void promptOffersNewestMainFirmware();
    void cancelledPromptWaitsForReconnect();
    void doNotOfferStopsRefreshAndPrompt();
    void promptWaitsForModalWindow();
    void listFailureShowsNotFound();
    void failedDownloadIsShownAndInstallCanRestart();
    void progressAtEndAsksByPackageKind_data();
    void progressAtEndAsksByPackageKind();
    void localFileErrorsAndCancel();

private:
    void serveList(const QJsonArray& entries);
    // Null while the page has no prompt dialog; the tests use it both to find the prompt and to
    // check it is gone.
    QDialog* prompt() const { return page->findChild<QDialog*>(QStringLiteral("FirmwareUpdatePrompt")); }
    template <class T>
    T* child(const char* name) const
    {
        return page->findChild<T*>(QLatin1String(name));
    }
    // Builds the device from the two words and gives the page the device first and then the list
    // downloader.
    void bind(std::uint16_t hardwareWord, std::uint16_t firmwareWord);
    void deviceInfoArrives() { emit device->deviceInformationUpdated(); }

    zyr::test::HttpsServer server;
    QTemporaryDir home;
    QTemporaryDir work;
    // The page only gets a raw pointer to this, so it must outlive the page.
    std::unique_ptr<FirmwareDownloader> listDownloader;
    std::unique_ptr<FirmwareUpdateWidget> page;
    std::shared_ptr<LimiterDevice> device;
    // Seven entries over three firmware types and hardware 3.1, 3.2 and 3.10, served again before
    // each test.
    QJsonArray list;
};

void TestFirmwareUpdateWidget::initTestCase()
{
    QVERIFY(home.isValid() && work.isValid());
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("ZyrTest"));
    QCoreApplication::setApplicationName(QStringLiteral("FirmwarePageTest"));
    QLoggingCategory::setFilterRules(QStringLiteral("zyr.firmware.*.debug=false"));
    qRegisterMetaType<Firmware*>();
    QVERIFY2(server.start(true), qPrintable(server.errorString()));
    setFirmwareListUrlsForTesting({server.url(QStringLiteral("upd-fw.json"))});
    g_defaultUrl = server.url(QStringLiteral("pkg/missing.zip"));

    list = QJsonArray{entry("main", "3.1", "2.0", "01.01.2024", 1), entry("main", "3.1", "2.0.0", "01.02.2024", 2),
                      entry("main", "3.1", "1.9", "01.03.2024", 3), entry("main", "3.2", "5.0", "01.04.2024", 4),
                      entry("main", "3.10", "7.0", "01.05.2024", 7),
                      entry("bootloader", "3.1", "1.1", "02.01.2024", 5), entry("esc", "3.1", "0.5", "03.01.2024", 6)};
}

void TestFirmwareUpdateWidget::init()
{
    // Clears firmware/offerUpdates and firmware_file left by an earlier test.
    QSettings().clear();
    // Served afresh because some tests replace or remove the list.
    serveList(list);
    listDownloader = std::make_unique<FirmwareDownloader>();
    page = std::make_unique<FirmwareUpdateWidget>();
    page->show();
}

void TestFirmwareUpdateWidget::cleanup()
{
    // The page goes first, since it refers to the device and the downloader that are released
    // after it.
    page.reset();
    device.reset();
    listDownloader.reset();
}

void TestFirmwareUpdateWidget::serveList(const QJsonArray& entries)
{
    server.put(QStringLiteral("upd-fw.json"), QJsonDocument(entries).toJson());
}

void TestFirmwareUpdateWidget::bind(std::uint16_t hardwareWord, std::uint16_t firmwareWord)
{
    device = zyr::test::makeDevice(QStringLiteral("C0:F1:00:00:00:01"), hardwareWord, firmwareWord);
    page->setDevice(device);
    page->setFirmwareDownloader(listDownloader.get());
}

void TestFirmwareUpdateWidget::tablesShowFittingEntries_data()
{
    QTest::addColumn<int>("hardwareWord");
    QTest::addColumn<QStringList>("main");
    QTest::addColumn<int>("selectedMain");
    QTest::addColumn<QStringList>("bootloader");
    QTest::addColumn<QStringList>("esc");

    // Newest date first; 2.0.0 beats 2.0 in the plain comparison.
    QTest::newRow("hardware 3.1.2") << 0x0312 << QStringList{"1.9", "2.0.0", "2.0"} << 1 << QStringList{"1.1"}
                                    << QStringList{"0.5"};
    // Per the row name, 0x03A0 is 3.10.0; only the 3.10 main entry 7.0 fits, and 3.1 does not
    // match it as a prefix.
    QTest::newRow("hardware 3.10.0 is not 3.1") << 0x03A0 << QStringList{"7.0"} << 0 << QStringList{}
                                                << QStringList{};
}

void TestFirmwareUpdateWidget::tablesShowFittingEntries()
{
    QFETCH(int, hardwareWord);
    QFETCH(QStringList, main);
    QFETCH(int, selectedMain);
    QFETCH(QStringList, bootloader);
    QFETCH(QStringList, esc);

    // The device already runs the newest fitting version, so no prompt interferes.
    bind(static_cast<std::uint16_t>(hardwareWord), 0x0900);
    // Waits for the one refresh that the device information triggers.
    QSignalSpy refreshed(listDownloader.get(), &FirmwareDownloader::refreshFinished);
    deviceInfoArrives();
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.size(), 1, kWaitMs);

    auto* mainTable = child<QTableWidget>("cbMainFirmware");
    QCOMPARE(column(mainTable, 0), main);
    QCOMPARE(mainTable->currentRow(), selectedMain);
    QCOMPARE(column(child<QTableWidget>("cbBootloaderFirmware"), 0), bootloader);
    QCOMPARE(column(child<QTableWidget>("cbESCFirmware"), 0), esc);
    QCOMPARE(child<QPushButton>("pbInstallMain")->isEnabled(), !main.isEmpty());
    QCOMPARE(child<QPushButton>("pbInstallBootloader")->isEnabled(), !bootloader.isEmpty());
    QCOMPARE(child<QPushButton>("pbInstallESC")->isEnabled(), !esc.isEmpty());
    if (main.first() == QLatin1String("1.9")) {
        // The date 01.03.2024 is read day first and shown as Fri Mar 1 2024.
        QCOMPARE(column(mainTable, 1).first(), QStringLiteral("Fri Mar 1 2024"));
        QCOMPARE(column(mainTable, 2).first(), QStringLiteral("d 1.9"));
    }
    QCOMPARE(mainTable->horizontalHeaderItem(2)->text(), QStringLiteral("Description"));
    QVERIFY(!prompt());
}

void TestFirmwareUpdateWidget::promptOffersNewestMainFirmware_data()
{
    QTest::addColumn<int>("firmwareWord");
    QTest::addColumn<QString>("available");

    // 2.0 and 2.0.0 are equal here; the first in the list wins.
    QTest::newRow("installed 1.9") << 0x0109 << QStringLiteral("2.0");
    // 0x0200 is 2.0, equal to the newest, so no prompt appears.
    QTest::newRow("installed equals newest") << 0x0200 << QString();
}

void TestFirmwareUpdateWidget::promptOffersNewestMainFirmware()
{
    QFETCH(int, firmwareWord);
    QFETCH(QString, available);

    bind(0x0312, static_cast<std::uint16_t>(firmwareWord));
    QSignalSpy refreshed(listDownloader.get(), &FirmwareDownloader::refreshFinished);
    deviceInfoArrives();
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.size(), 1, kWaitMs);
    if (available.isEmpty()) {
        // Waits a moment so that a late prompt would still be caught.
        QTest::qWait(300);
        QVERIFY(!prompt());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(prompt() && prompt()->isVisible(), kWaitMs);
    QCOMPARE(prompt()->findChild<QLabel*>(QStringLiteral("versions"))->text(),
             QStringLiteral("Device: ZYR-LIM\nInstalled: %1\nAvailable: %2")
                 .arg(QVersionNumber(firmwareWord >> 8, firmwareWord & 0xFF).toString(), available));

    // "Update" installs the offered entry (hash 1), not the pre-selected 2.0.0.
    FirmwareDownloader* images = nullptr;
    for (auto* downloader : page->findChildren<FirmwareDownloader*>())
        images = downloader;
    QVERIFY(images);
    QSignalSpy requested(page.get(), &FirmwareUpdateWidget::updateRequested);
    ModalCloser closer;
    prompt()->findChild<QPushButton*>(QStringLiteral("update"))->click();
    QCOMPARE(requested.size(), 1);
    // In the newest-first table, row 2 is the 2.0 entry with hash 1 that the prompt offered.
    QCOMPARE(child<QTableWidget>("cbMainFirmware")->currentRow(), 2);
    // While an update runs, neither a local file nor another install can be started.
    QVERIFY(!child<QPushButton>("pbOpenFirmware")->isEnabled());
    QVERIFY(!child<QPushButton>("pbInstallMain")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(prompt() == nullptr, kWaitMs);
}

void TestFirmwareUpdateWidget::cancelledPromptWaitsForReconnect()
{
    bind(0x0312, 0x0109);
    deviceInfoArrives();
    QTRY_VERIFY_WITH_TIMEOUT(prompt() && prompt()->isVisible(), kWaitMs);
    prompt()->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!prompt(), kWaitMs);

    // More device information on the same connection brings no second prompt.
    deviceInfoArrives();
    QTest::qWait(800);
    QVERIFY(!prompt());

    // A Disconnected status allows a prompt again on the next information.
    emit device->statusChanged(LimiterConnectionStatus::Disconnected);
    QSignalSpy refreshed(listDownloader.get(), &FirmwareDownloader::refreshFinished);
    deviceInfoArrives();
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.size(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(prompt() && prompt()->isVisible(), kWaitMs);

    // A disconnection closes an open prompt.
    emit device->statusChanged(LimiterConnectionStatus::ConnectionError);
    QTRY_VERIFY_WITH_TIMEOUT(!prompt(), kWaitMs);
}

void TestFirmwareUpdateWidget::doNotOfferStopsRefreshAndPrompt()
{
    bind(0x0312, 0x0109);
    deviceInfoArrives();
    QTRY_VERIFY_WITH_TIMEOUT(prompt() && prompt()->isVisible(), kWaitMs);
    // "never" stores firmware/offerUpdates as false.
    prompt()->findChild<QPushButton*>(QStringLiteral("never"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!prompt(), kWaitMs);
    QCOMPARE(QSettings().value(QStringLiteral("firmware/offerUpdates")).toBool(), false);

    emit device->statusChanged(LimiterConnectionStatus::Disconnected);
    QSignalSpy refreshed(listDownloader.get(), &FirmwareDownloader::refreshFinished);
    deviceInfoArrives();
    QCOMPARE(listDownloader->listState(), 2);
    QTest::qWait(800);
    // With offers off, the information after a reconnect triggers no automatic refresh.
    QCOMPARE(refreshed.size(), 0);
    QVERIFY(!prompt());

    // The user's own refresh still fills the tables.
    child<QPushButton>("pbRefreshFirmwareList")->click();
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.size(), 1, kWaitMs);
    // Three rows: the 3.1 main entries for hardware 3.1.2.
    QCOMPARE(child<QTableWidget>("cbMainFirmware")->rowCount(), 3);
}

void TestFirmwareUpdateWidget::promptWaitsForModalWindow()
{
    // An application-modal box is already showing when the information arrives.
    QMessageBox blocker(QMessageBox::Information, QString(), QStringLiteral("busy"), QMessageBox::Ok, page.get());
    blocker.setWindowModality(Qt::ApplicationModal);
    blocker.show();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == &blocker, kWaitMs);

    bind(0x0312, 0x0109);
    QSignalSpy refreshed(listDownloader.get(), &FirmwareDownloader::refreshFinished);
    deviceInfoArrives();
    // The list still refreshes behind the box, but the prompt is held back until the box closes.
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.size(), 1, kWaitMs);
    QTest::qWait(1200);
    QVERIFY(!prompt());
    blocker.close();
    QTRY_VERIFY_WITH_TIMEOUT(prompt() && prompt()->isVisible(), kWaitMs);
}

void TestFirmwareUpdateWidget::listFailureShowsNotFound()
{
    // The list URL now fails, so the downloader reports an error.
    server.remove(QStringLiteral("upd-fw.json"));
    bind(0x0312, 0x0109);
    QSignalSpy failed(listDownloader.get(), &FirmwareDownloader::error);
    deviceInfoArrives();
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, kWaitMs);
    for (const char* name : {"cbMainFirmware", "cbBootloaderFirmware", "cbESCFirmware"}) {
        // Each table gets a single placeholder row, and its header still reads Version.
        QCOMPARE(column(child<QTableWidget>(name), 0), QStringList{QStringLiteral("Not found")});
        QCOMPARE(child<QTableWidget>(name)->horizontalHeaderItem(0)->text(), QStringLiteral("Version"));
    }
    for (const char* name : {"pbInstallMain", "pbInstallBootloader", "pbInstallESC"})
        QVERIFY(!child<QPushButton>(name)->isEnabled());
    // A double click on the placeholder row starts nothing.
    QSignalSpy requested(page.get(), &FirmwareUpdateWidget::updateRequested);
    auto* table = child<QTableWidget>("cbMainFirmware");
    table->setCurrentCell(0, 0);
    // The placeholder row holds no entry, so a double click on it requests no update.
    emit table->cellDoubleClicked(0, 0);
    QCOMPARE(requested.size(), 0);
    QVERIFY(!prompt());
}

void TestFirmwareUpdateWidget::failedDownloadIsShownAndInstallCanRestart()
{
    // The served file does not match the listed hash.
    const QString url = server.url(QStringLiteral("pkg/wrong.zip"));
    // The served bytes cannot match the listed hash 9, so the download fails its check.
    server.put(QStringLiteral("pkg/wrong.zip"), QByteArray("something else"));
    serveList({entry("bootloader", "3.1", "1.2", "01.01.2024", 9, url)});
    bind(0x0312, 0x0900);
    QSignalSpy refreshed(listDownloader.get(), &FirmwareDownloader::refreshFinished);
    deviceInfoArrives();
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.size(), 1, kWaitMs);
    QVERIFY(child<QPushButton>("pbInstallBootloader")->isEnabled());

    QSignalSpy dfuRequested(page.get(), &FirmwareUpdateWidget::enterDFUMode);
    ModalCloser closer;
    child<QPushButton>("pbInstallBootloader")->click();
    // The install button stays off while the download runs.
    QVERIFY(!child<QPushButton>("pbInstallBootloader")->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{QStringLiteral("Firmware file corrupted, can't update")}, kWaitMs);
    QVERIFY(child<QPushButton>("pbOpenFirmware")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("pbInstallBootloader")->isEnabled(), kWaitMs);
    // A package that fails its check never asks the device to enter DFU mode.
    QCOMPARE(dfuRequested.size(), 0);

    // A second attempt starts again.
    QSignalSpy requested(page.get(), &FirmwareUpdateWidget::updateRequested);
    child<QPushButton>("pbInstallBootloader")->click();
    // The second click requests an update again and fails the same way, which gives a second box.
    QCOMPARE(requested.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 2, kWaitMs);
}

void TestFirmwareUpdateWidget::progressAtEndAsksByPackageKind_data()
{
    QTest::addColumn<bool>("bootloader");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("installsMain");

    // The text is compared exactly as the page shows it.
    const QString reinstall = QStringLiteral("Bootloader firnware was uploaded successully. Reinstall main firmware?");
    QTest::newRow("application") << false << int(QMessageBox::Ok)
                                 << "Firmware was uploaded successully. Please reconnect to device." << false;
    QTest::newRow("bootloader, no") << true << int(QMessageBox::No) << reinstall << false;
    QTest::newRow("bootloader, yes") << true << int(QMessageBox::Yes) << reinstall << true;
}

void TestFirmwareUpdateWidget::progressAtEndAsksByPackageKind()
{
    QFETCH(bool, bootloader);
    QFETCH(int, answer);
    QFETCH(QString, text);
    QFETCH(bool, installsMain);

    // The device already runs the newest main firmware, so no prompt interferes.
    bind(0x0312, 0x0900);
    QSignalSpy refreshed(listDownloader.get(), &FirmwareDownloader::refreshFinished);
    deviceInfoArrives();
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.size(), 1, kWaitMs);

    // The tables are not used here; the package is set directly on the page's DFUUpdater.
    const QByteArray zip = zyr::test::makePackage(QByteArray(16, 'i'), QByteArray(100, 'b'), work.path(), bootloader);
    const QString path = work.filePath(QStringLiteral("kind.zip"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(zip) == zip.size());
    file.close();

    auto* dfu = page->findChild<DFUUpdater*>();
    QVERIFY(dfu);
    dfu->setFirmware(new Firmware(path));
    QVERIFY(child<QLabel>("lblUpdateState")->isHidden());
    // The first progress signal reveals the state label and sets the bar.
    emit dfu->updateStatus(StateM::UploadData, 42);
    QVERIFY(!child<QLabel>("lblUpdateState")->isHidden());
    QCOMPARE(child<QLabel>("lblUpdateState")->text(), QStringLiteral("Upload main firmware"));
    QCOMPARE(child<QProgressBar>("pbUpdateProgress")->value(), 42);
    // A state value with no text of its own is shown with its number.
    emit dfu->updateStatus(static_cast<StateM>(11), 43);
    QCOMPARE(child<QLabel>("lblUpdateState")->text(), QStringLiteral("Unknown state: 11"));

    QSignalSpy requested(page.get(), &FirmwareUpdateWidget::updateRequested);
    ModalCloser closer;
    closer.answer = static_cast<QMessageBox::StandardButton>(answer);
    // 100 at ExecuteData is the end of a transfer, and it asks a question that depends on the
    // package kind.
    emit dfu->updateStatus(StateM::ExecuteData, 100);
    QCOMPARE(child<QProgressBar>("pbUpdateProgress")->value(), 100);
    // The box does not block: the page goes on and acts on the answer when it comes.
    QVERIFY(closer.texts.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!closer.texts.isEmpty(), kWaitMs);
    QCOMPARE(closer.texts.first(), text);
    // Only "Yes" after a bootloader package requests the main firmware install.
    QTRY_COMPARE_WITH_TIMEOUT(requested.size(), installsMain ? 1 : 0, kWaitMs);
    QTest::qWait(100);
    // The short extra wait confirms that no second request follows.
    QCOMPARE(requested.size(), installsMain ? 1 : 0);
}

void TestFirmwareUpdateWidget::localFileErrorsAndCancel()
{
    bind(0x0312, 0x0900);
    QSignalSpy dfuRequested(page.get(), &FirmwareUpdateWidget::enterDFUMode);
    ModalCloser closer;
    // The closer has no fileToPick yet, so the file dialog closes without a file and nothing else
    // happens.
    child<QPushButton>("pbOpenFirmware")->click();
    QCOMPARE(closer.fileDialogTitles, QStringList{QStringLiteral("Please select firmware update file")});
    QVERIFY(closer.texts.isEmpty());

    const QString broken = work.filePath(QStringLiteral("broken.zip"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("not a zip") > 0);
    file.close();
    closer.fileToPick = broken;
    child<QPushButton>("pbOpenFirmware")->click();
    // A file that is not a zip is reported in a box that starts with "Error: ", and it is not
    // stored as firmware_file.
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 1, kWaitMs);
    QVERIFY2(closer.texts.first().startsWith(QStringLiteral("Error: ")), qPrintable(closer.texts.first()));
    QVERIFY(!QSettings().contains(QStringLiteral("firmware_file")));

    const QByteArray zip = zyr::test::makePackage(QByteArray(16, 'i'), QByteArray(100, 'a'), work.path());
    const QString good = work.filePath(QStringLiteral("good.zip"));
    QFile goodFile(good);
    QVERIFY(goodFile.open(QIODevice::WriteOnly) && goodFile.write(zip) == zip.size());
    goodFile.close();
    closer.fileToPick = good;
    child<QPushButton>("pbOpenFirmware")->click();
    // A valid package asks the device for DFU mode once, stores the path, and hands the image to
    // the DFUUpdater.
    QCOMPARE(dfuRequested.size(), 1);
    QCOMPARE(QSettings().value(QStringLiteral("firmware_file")).toString(), good);
    QCOMPARE(page->findChild<DFUUpdater*>()->firmware()->image(), QByteArray(100, 'a'));
    // While the device is asked to start its bootloader, no second package can be chosen.
    QVERIFY(!child<QPushButton>("pbOpenFirmware")->isEnabled());
    child<QPushButton>("pbOpenFirmware")->click();
    // The click on the disabled button opens no dialog, so the count stays at the three earlier
    // file dialogs.
    QCOMPARE(closer.fileDialogTitles.size(), 3);
    QCOMPARE(dfuRequested.size(), 1);
}

QTEST_MAIN(TestFirmwareUpdateWidget)
#include "tst_firmwareupdatewidget.moc"
