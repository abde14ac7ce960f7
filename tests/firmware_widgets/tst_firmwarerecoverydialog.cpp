// The recovery dialog over Qt's BlueZ backend against the fake peer: the scan list, package
// choice and a recovery of a device that sits in its bootloader.

#include "fakebluezfixture.h"
#include "firmware.h"
#include "firmwarerecoverydialog.h"
#include "httpsfixture.h"
#include "linkcloser.h"
#include "widgettestutil.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTest>

namespace {

// Tests drive a FirmwareRecoveryDialog through child widgets found by object name, and feed scan
// results straight into its onDeviceDiscovered slot. A ModalCloser picks files and records message
// box texts. One FakeBluez started in initTestCase plays every bootloader peer. Each test adds
// peers at its own address, so peers left from earlier tests never share an address with a later
// one. Packages are zipped by makePackage around an init packet from writePackage. Checks read
// each peer's state, stored image and logged operations back from the fake. kLongWaitMs bounds
// every QTRY wait on a whole transfer or a held disconnect.
constexpr int kLongWaitMs = 60000;

// Builds a scan result like one the dialog's scanner reports: marked as Low Energy only, with
// class of device 0 and the given RSSI.
QBluetoothDeviceInfo seen(const QString& address, const QString& name, qint16 rssi)
{
    QBluetoothDeviceInfo info(QBluetoothAddress(address), name, 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    info.setRssi(rssi);
    return info;
}

// Encodes v little-endian, lowest byte first, in four bytes: 0x01020304 becomes 04 03 02 01.
// writePackage uses it for the image size at the start of the init packet.
QByteArray le32(std::uint32_t v)
{
    QByteArray out;
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((v >> shift) & 0xFFu));
    return out;
}

} // namespace

class TestFirmwareRecoveryDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Clears stored settings before each test so that values one test writes, such as
    // firmware_file, do not reach the next.
    void init() { QSettings().clear(); }
    void listsEachDeviceOnce();
    void packageKindAndRecoverButton_data();
    void packageKindAndRecoverButton();
    void doubleClickWithoutPackageAsksFirst();
    void recoversDeviceInBootloader();
    void failedRecoveryIsShownAndCanBeRepeated();
    void closedDialogLeavesNoLinkAfterRecoveriesOnTwoDevices();
    void dialogReopenedAtOnceRecoversOnceTheClosedRunsLinkHasEnded();

private:
    QString writePackage(const QString& name, const QByteArray& image, bool bootloader = false,
                         const QByteArray& named = {});
    // Calls the slot by name with a direct connection, so the row exists when this returns and no
    // scan has to find the device. If the slot cannot be invoked, QVERIFY fails the test but only
    // returns from this helper.
    static void discover(FirmwareRecoveryDialog& dialog, const QBluetoothDeviceInfo& info)
    {
        QVERIFY(QMetaObject::invokeMethod(&dialog, "onDeviceDiscovered", Qt::DirectConnection,
                                          Q_ARG(QBluetoothDeviceInfo, info)));
    }

    // Shared by all tests and started once; per-test addresses keep its peers apart.
    zyr::test::FakeBluez bluez;
    // HOME and XDG_CONFIG_HOME point here, so settings written by the dialog land in a throwaway
    // directory.
    QTemporaryDir home;
    // Holds the package zips the tests write.
    QTemporaryDir work;
};

// The environment and QStandardPaths test mode are set before any QSettings is created, so no test
// touches the real user configuration. Every fake operation delay is set to zero and peers
// advertise every 50 ms, which keeps full transfers well inside kLongWaitMs.
void TestFirmwareRecoveryDialog::initTestCase()
{
    QVERIFY(home.isValid() && work.isValid());
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("ZyrTest"));
    QCoreApplication::setApplicationName(QStringLiteral("FirmwareRecoveryTest"));
    QLoggingCategory::setFilterRules(QStringLiteral("zyr.*.debug=false"));
    zyr::test::FakeBluez::Options options;
    options.delays = QJsonObject{{"connect", 0}, {"resolve", 0}, {"read", 0}, {"write", 0},
                                 {"disconnect", 0}, {"notify", 0}};
    options.advIntervalMs = 50;
    QVERIFY2(bluez.start(options), qPrintable(bluez.errorString()));
}

// `named`: the kind and version the init packet names after the image size, as the fake
// bootloader reads them ("FV", version word, kind).
QString TestFirmwareRecoveryDialog::writePackage(const QString& name, const QByteArray& image, bool bootloader,
                                                 const QByteArray& named)
{
    // The init packet is always 140 bytes: 4 size bytes, then named, then 'i' filler for the rest.
    // With the 5-byte named of the recovery test, that is 4 + 5 + 131.
    const QByteArray init = le32(static_cast<std::uint32_t>(image.size())) + named + QByteArray(136 - named.size(), 'i');
    const QByteArray zip = zyr::test::makePackage(init, image, work.path(), bootloader);
    const QString path = work.filePath(name);
    QFile file(path);
    // Any failure gives an empty path, which the callers' QVERIFY(!path.isEmpty()) turns into a
    // test failure.
    if (zip.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(zip) != zip.size())
        return {};
    return path;
}

// Rows that the running scan has already listed are counted first, so only the rows added here are
// compared.
void TestFirmwareRecoveryDialog::listsEachDeviceOnce()
{
    FirmwareRecoveryDialog dialog;
    auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("lwDevices"));
    const int before = table->rowCount();
    discover(dialog, seen(QStringLiteral("C0:EE:00:00:00:01"), QStringLiteral("DfuTarg"), -61));
    discover(dialog, seen(QStringLiteral("C0:EE:00:00:00:01"), QStringLiteral("Other name"), -40));
    discover(dialog, seen(QStringLiteral("C0:EE:00:00:00:02"), QStringLiteral("silent"), 0));
    discover(dialog, seen(QStringLiteral("C0:EE:00:00:00:03"), QString(), -70));
    QStringList rows;
    for (int row = before; row < table->rowCount(); ++row)
        rows << table->item(row, 0)->text() + QLatin1Char('|') + table->item(row, 1)->text();
    // A second report of 01 under another name and a stronger RSSI neither adds nor changes its
    // row. 02, reported with RSSI 0, is not listed. 03, which has no name, is listed with an empty
    // name before its address.
    QCOMPARE(rows, (QStringList{QStringLiteral("DfuTarg (C0:EE:00:00:00:01)|-61dBi"),
                                QStringLiteral(" (C0:EE:00:00:00:03)|-70dBi")}));
    // A scan starts with the dialog, so the button offers to stop it; one click stops it and the
    // text becomes Rescan.
    QCOMPARE(dialog.findChild<QPushButton*>(QStringLiteral("pbScan"))->text(), QStringLiteral("Stop scanning"));
    dialog.findChild<QPushButton*>(QStringLiteral("pbScan"))->click();
    QCOMPARE(dialog.findChild<QPushButton*>(QStringLiteral("pbScan"))->text(), QStringLiteral("Rescan"));
}

void TestFirmwareRecoveryDialog::packageKindAndRecoverButton_data()
{
    // word is the kind that the selected-file label shows after the path.
    QTest::addColumn<bool>("bootloader");
    QTest::addColumn<QString>("word");
    QTest::newRow("application") << false << "Application";
    QTest::newRow("bootloader") << true << "Bootloader";
}

void TestFirmwareRecoveryDialog::packageKindAndRecoverButton()
{
    QFETCH(bool, bootloader);
    QFETCH(QString, word);
    // A 500-byte image with no named bytes; only the package kind differs between the rows.
    const QString path = writePackage(QStringLiteral("kind.zip"), QByteArray(500, 'k'), bootloader);
    QVERIFY(!path.isEmpty());

    FirmwareRecoveryDialog dialog;
    auto* recover = dialog.findChild<QPushButton*>(QStringLiteral("pbRecover"));
    // With neither a package nor a selected row, Recover is off and no status is shown.
    QVERIFY(!recover->isEnabled());
    QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("lblRecoveryStatus"))->isHidden());
    zyr::test::ModalCloser closer;
    closer.fileToPick = path;
    dialog.findChild<QPushButton*>(QStringLiteral("pbOpenFile"))->click();
    // The label reads "path (Application)" or "path (Bootloader)", and the path is stored under
    // firmware_file.
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("lblSelectedFile"))->text(), QStringLiteral("%1 (%2)").arg(path, word));
    QCOMPARE(QSettings().value(QStringLiteral("firmware_file")).toString(), path);
    // No row yet: the button waits for one.
    QVERIFY(!recover->isEnabled());
    discover(dialog, seen(QStringLiteral("C0:EE:00:00:01:01"), QStringLiteral("DfuTarg"), -50));
    auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("lwDevices"));
    table->setCurrentCell(table->rowCount() - 1, 0);
    // Recover needs both a package and a current row; here both are now present.
    QVERIFY(recover->isEnabled());
    // Choosing the package and a device shows no message box.
    QVERIFY(closer.texts.isEmpty());
}

void TestFirmwareRecoveryDialog::doubleClickWithoutPackageAsksFirst()
{
    const QString address = QStringLiteral("C0:EE:00:00:02:01");
    QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address).isEmpty());
    FirmwareRecoveryDialog dialog;
    discover(dialog, seen(address, QStringLiteral("DfuTarg"), -50));
    auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("lwDevices"));
    table->setCurrentCell(table->rowCount() - 1, 0);

    zyr::test::ModalCloser closer;
    // No package has been chosen and the closer has no fileToPick, so the dialog's file dialog
    // opens and picks nothing.
    emit table->itemDoubleClicked(table->item(table->rowCount() - 1, 0));
    QCOMPARE(closer.fileDialogTitles, QStringList{QStringLiteral("Please select firmware update file")});
    // The double click still stops the scan.
    QCOMPARE(dialog.findChild<QPushButton*>(QStringLiteral("pbScan"))->text(), QStringLiteral("Rescan"));
    QTest::qWait(500);
    // After half a second the fake has logged no connect to the address, so no recovery started
    // without a package.
    QVERIFY(zyr::test::FakeBluez::select(bluez.operations(address), QStringLiteral("connect")).isEmpty());
    QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("lblRecoveryStatus"))->isHidden());
}

void TestFirmwareRecoveryDialog::recoversDeviceInBootloader()
{
    const QString address = QStringLiteral("C0:EE:00:00:03:01");
    QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address).isEmpty());
    // The fake's RSSI matches the -48 passed to discover.
    QVERIFY(bluez.setDeviceProperties(address, QJsonObject{{"RSSI", -48}}));
    // A position-dependent pattern, (i * 7 + 3) & 0xFF: byte 0 is 3, byte 1 is 10, byte 37 is 262
    // & 255 = 6. A shifted or truncated transfer cannot compare equal to it.
    QByteArray image(5000, Qt::Uninitialized);
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    // The version bytes 0x06, 0x1A read low byte first give 0x1A06, the firmware the application
    // is later checked to advertise.
    const QString path = writePackage(QStringLiteral("rescue.zip"), image, false, QByteArray("FV\x06\x1a\x01", 5));
    QVERIFY(!path.isEmpty());

    FirmwareRecoveryDialog dialog;
    auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("lwDevices"));
    // Finds the row by address text, because the scan may list peers from earlier tests above it;
    // returns -1 if the row is absent.
    const auto rowOf = [table, &address] {
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0)->text().contains(address))
                return row;
        }
        return -1;
    };
    // As the dialog's scan reports a device in reach.
    discover(dialog, seen(address, QStringLiteral("DfuTarg"), -48));
    QVERIFY(rowOf() >= 0);
    table->setCurrentCell(rowOf(), 0);

    zyr::test::ModalCloser closer;
    closer.fileToPick = path;
    dialog.findChild<QPushButton*>(QStringLiteral("pbOpenFile"))->click();
    QVERIFY(dialog.findChild<QPushButton*>(QStringLiteral("pbRecover"))->isEnabled());
    dialog.findChild<QPushButton*>(QStringLiteral("pbRecover"))->click();
    // Waits for the dialog's message box, which the closer records and dismisses.
    QTRY_VERIFY_WITH_TIMEOUT(!closer.texts.isEmpty(), kLongWaitMs);
    QCOMPARE(closer.texts, QStringList{QStringLiteral("Device was recovered successully. You can close this window now.")});
    QVERIFY(!dialog.findChild<QLabel*>(QStringLiteral("lblRecoveryStatus"))->isHidden());
    const QJsonObject stored = bluez.call(address, QStringLiteral("image")).toObject();
    // The fake returns its stored image as hex; it must equal the package's image byte for byte.
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);

    // The device restarts in its application, the limiter one address below its bootloader,
    // with the version it was flashed with; the bootloader falls silent.
    const QString application = QStringLiteral("C0:EE:00:00:03:00");
    // 03:01 less one is 03:00; the fake brings that peer up advertising once the recovered image
    // runs.
    QTRY_VERIFY_WITH_TIMEOUT(bluez.state(application).value(QStringLiteral("advertising")).toBool(), kLongWaitMs);
    QCOMPARE(bluez.state(application).value(QStringLiteral("type")).toString(), QStringLiteral("limiter"));
    QCOMPARE(bluez.call(application, QStringLiteral("adv")).toObject()[QStringLiteral("state")].toObject()
                 [QStringLiteral("firmware")].toInt(),
             0x1A06);
    // The bootloader address no longer advertises after the restart.
    QVERIFY(!bluez.state(address).value(QStringLiteral("advertising")).toBool());
}

void TestFirmwareRecoveryDialog::failedRecoveryIsShownAndCanBeRepeated()
{
    const QString address = QStringLiteral("C0:EE:00:00:04:01");
    QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address).isEmpty());
    // The bootloader refuses the first data object when it is executed.
    QVERIFY(bluez.setFaults(address, QJsonObject{{"result", QJsonObject{{"4", QJsonObject{{"code", 8}, {"skip", 1}}}}}}));
    // A different pattern from the other tests, (i * 13 + 5) & 0xFF, so the check reads this run's
    // bytes and not an earlier image.
    QByteArray image(6000, Qt::Uninitialized);
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    const QString path = writePackage(QStringLiteral("retry.zip"), image);
    QVERIFY(!path.isEmpty());

    FirmwareRecoveryDialog dialog;
    auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("lwDevices"));
    discover(dialog, seen(address, QStringLiteral("DfuTarg"), -52));
    table->setCurrentCell(table->rowCount() - 1, 0);
    zyr::test::ModalCloser closer;
    closer.fileToPick = path;
    dialog.findChild<QPushButton*>(QStringLiteral("pbOpenFile"))->click();
    auto* recover = dialog.findChild<QPushButton*>(QStringLiteral("pbRecover"));
    recover->click();
    QTRY_VERIFY_WITH_TIMEOUT(!closer.texts.isEmpty(), kLongWaitMs);
    // The device's refusal reaches the user as one box that carries the code 8 it returned.
    QCOMPARE(closer.texts, QStringList{QStringLiteral("Firmware rejected by the device: Operation not permitted (8)")});

    // With the fault gone, the same Recover button on the same dialog must run the whole transfer
    // again.
    QVERIFY(bluez.clearFaults(address));
    recover->click();
    // Exactly one more box, the success text, follows the failure.
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 2, kLongWaitMs);
    QCOMPARE(closer.texts.last(), QStringLiteral("Device was recovered successully. You can close this window now."));
    const QJsonObject stored = bluez.call(address, QStringLiteral("image")).toObject();
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
}

// Recover on bootloader P, then on Q, then on P again, each left mid-transfer, while BlueZ
// still ends the dialog's first link to P. The new link to P waits for that end; once the
// dialog is closed, BlueZ holds no link it made.
void TestFirmwareRecoveryDialog::closedDialogLeavesNoLinkAfterRecoveriesOnTwoDevices()
{
    // P and Q in the comment above.
    const QString first = QStringLiteral("C0:EE:00:00:05:01");
    const QString second = QStringLiteral("C0:EE:00:00:06:01");
    for (const QString& address : {first, second}) {
        QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address).isEmpty());
        // Each run waits mid-transfer: the bootloader never answers the init packet's execute.
        QVERIFY(bluez.setFaults(address, QJsonObject{{"drop_response", QJsonArray{4}}}));
    }
    // Only P's first link end is held, and it is held until the read that the until_read value
    // names.
    QVERIFY(bluez.setFaults(first, QJsonObject{{"hold_disconnect", QStringLiteral("until_read")}}));
    const QString path = writePackage(QStringLiteral("twice.zip"), QByteArray(3000, 'x'));
    QVERIFY(!path.isEmpty());
    // Counts the fake's response_dropped entries, that is, how many runs on that address reached
    // the stalled step.
    const auto dropped = [this](const QString& address) {
        return zyr::test::FakeBluez::select(bluez.operations(address), QStringLiteral("response_dropped")).size();
    };

    // The dialog is on the heap with WA_DeleteOnClose, as in real use; the QPointer turns null
    // once deletion has happened.
    auto* dialog = new FirmwareRecoveryDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const QPointer<FirmwareRecoveryDialog> alive = dialog;
    auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("lwDevices"));
    auto* recover = dialog->findChild<QPushButton*>(QStringLiteral("pbRecover"));
    discover(*dialog, seen(first, QStringLiteral("DfuTarg"), -50));
    discover(*dialog, seen(second, QStringLiteral("DfuTarg"), -60));
    zyr::test::ModalCloser closer;
    closer.fileToPick = path;
    dialog->findChild<QPushButton*>(QStringLiteral("pbOpenFile"))->click();
    // Relies on P and Q being rows 0 and 1, in discovery order.
    const auto recoverOn = [&](int row) {
        table->setCurrentCell(row, 0);
        recover->click();
    };

    recoverOn(0);
    // P's first run has stalled mid-transfer.
    QTRY_COMPARE_WITH_TIMEOUT(dropped(first), 1, kLongWaitMs);
    recoverOn(1);
    // Starting on Q ends P's link, and the fake holds that end.
    QTRY_VERIFY_WITH_TIMEOUT(bluez.state(first).value(QStringLiteral("disconnect_held")).toBool(), kLongWaitMs);
    // Only the first link's end is held.
    QVERIFY(bluez.setFaults(first, QJsonObject{{"hold_disconnect", QJsonValue::Null}}));
    QTRY_COMPARE_WITH_TIMEOUT(dropped(second), 1, kLongWaitMs);
    recoverOn(0);
    // The first link ends here, unless a new controller's read of Connected has ended it.
    bluez.releaseDisconnect(first);
    // Either P's second run has reached the stalled step or the dialog has reported something; the
    // next check rules out the second case.
    QTRY_VERIFY_WITH_TIMEOUT(dropped(first) == 2 || !closer.texts.isEmpty(), kLongWaitMs);
    // No box at all: neither the held end nor the switches surfaced an error.
    QCOMPARE(closer.texts, QStringList{});

    dialog->close();
    // Waits for the deferred delete that WA_DeleteOnClose queues.
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), kLongWaitMs);
    // closingCount reaches zero once no link teardown is still pending.
    QTRY_VERIFY_WITH_TIMEOUT(LinkCloser::closingCount() == 0, kLongWaitMs);
    for (const QString& address : {first, second}) {
        const QJsonObject state = bluez.state(address);
        QVERIFY2(!state.value(QStringLiteral("connected")).toBool() && !state.value(QStringLiteral("connecting")).toBool(),
                 qPrintable(address + QStringLiteral(" is still linked")));
    }
    // P's second link started once its first had ended.
    const QString order = zyr::test::FakeBluez::secondLinkAfterTheFirstEnded(bluez.operations(first));
    QVERIFY2(order.isEmpty(), qPrintable(order));
}

// A dialog closed mid-run and a new one opened at once on the same bootloader, while BlueZ
// still ends the closed dialog's link: the new link starts once that has ended, so the end
// cannot cut the new run.
void TestFirmwareRecoveryDialog::dialogReopenedAtOnceRecoversOnceTheClosedRunsLinkHasEnded()
{
    const QString address = QStringLiteral("C0:EE:00:00:07:01");
    QVERIFY(!bluez.addDevice(QStringLiteral("dfu_bootloader"), address).isEmpty());
    // The first run waits mid-transfer: the bootloader never answers the init packet's execute.
    QVERIFY(bluez.setFaults(address, QJsonObject{{"drop_response", QJsonArray{4}},
                                                 {"hold_disconnect", true}}));
    // Another distinct pattern, (i * 11 + 7) & 0xFF, for the same reason as the tests above.
    QByteArray image(5000, Qt::Uninitialized);
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 11 + 7) & 0xFF);
    const QString path = writePackage(QStringLiteral("reopen.zip"), image);
    QVERIFY(!path.isEmpty());

    zyr::test::ModalCloser closer;
    closer.fileToPick = path;
    // As the main window opens it: deleted once closed.
    const auto open = [&] {
        auto* dialog = new FirmwareRecoveryDialog;
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        discover(*dialog, seen(address, QStringLiteral("DfuTarg"), -50));
        auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("lwDevices"));
        // Selects the row of this address wherever the scan placed it.
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0)->text().contains(address))
                table->setCurrentCell(row, 0);
        }
        dialog->findChild<QPushButton*>(QStringLiteral("pbOpenFile"))->click();
        return dialog;
    };

    QPointer<FirmwareRecoveryDialog> dialog = open();
    auto* recover = dialog->findChild<QPushButton*>(QStringLiteral("pbRecover"));
    QVERIFY(recover->isEnabled());
    recover->click();
    // The first run has stalled at the dropped execute.
    QTRY_VERIFY_WITH_TIMEOUT(
        !zyr::test::FakeBluez::select(bluez.operations(address), QStringLiteral("response_dropped")).isEmpty(),
        kLongWaitMs);
    dialog->close();
    // The first dialog is deleted while its link end is still held by the fake.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), kLongWaitMs);

    dialog = open();
    // The closed dialog's link is still held: the fault only decides how a Disconnect is met.
    QVERIFY(bluez.setFaults(address, QJsonObject{{"drop_response", QJsonValue::Null},
                                                 {"hold_disconnect", QJsonValue::Null}}));
    // The held end of the closed dialog's link is confirmed before the new run starts.
    QTRY_VERIFY_WITH_TIMEOUT(bluez.state(address).value(QStringLiteral("disconnect_held")).toBool(), kLongWaitMs);
    recover = dialog->findChild<QPushButton*>(QStringLiteral("pbRecover"));
    QVERIFY(recover->isEnabled());
    recover->click();
    // Only now does the closed dialog's link end.
    QVERIFY(bluez.releaseDisconnect(address));

    QTRY_VERIFY_WITH_TIMEOUT(!closer.texts.isEmpty(), kLongWaitMs);
    QCOMPARE(closer.texts, QStringList{QStringLiteral("Device was recovered successully. You can close this window now.")});
    const QJsonObject stored = bluez.call(address, QStringLiteral("image")).toObject();
    QCOMPARE(QByteArray::fromHex(stored.value(QStringLiteral("image")).toString().toLatin1()), image);
    const QString order = zyr::test::FakeBluez::secondLinkAfterTheFirstEnded(bluez.operations(address), 1);
    QVERIFY2(order.isEmpty(), qPrintable(order));

    // Closing the second dialog must also leave no link or pending teardown.
    dialog->close();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), kLongWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(LinkCloser::closingCount() == 0, kLongWaitMs);
    const QJsonObject state = bluez.state(address);
    QVERIFY(!state.value(QStringLiteral("connected")).toBool());
    QVERIFY(!state.value(QStringLiteral("connecting")).toBool());
    // One box in the whole test: the closed run reported nothing.
    QCOMPARE(closer.texts.size(), 1);
}

QTEST_MAIN(TestFirmwareRecoveryDialog)
#include "tst_firmwarerecoverydialog.moc"
