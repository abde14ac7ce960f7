// The telemetry page, the terminal and the password prompt over Qt's real BlueZ backend
// against the fake BlueZ peer.

#include "advtestutil.h"
#include "authorizationdialog.h"
#include "fakebluezfixture.h"
#include "fsrloggertelemetrywidget.h"
#include "limiterdevice.h"
#include "limiterterminal.h"
#include "limitertelemetrywidget.h"
#include "markingtranslator.h"
#include "passworddialogdriver.h"

#include <QApplication>
#include <QBluetoothAddress>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>

using zyr::test::FakeBluez;
using DialogDriver = zyr::test::PasswordDialogDriver;

namespace {

// Upper bound for every QTRY wait and signal wait against the peer. The QTRY macros return as soon
// as their condition holds, so a passing test rarely waits this long.
constexpr int kTimeout = 30000;
// How long a test waits to be sure that something does not happen.
constexpr int kQuietMs = 1500;

// The peer's own names for what the pages use.
const QString kRtm = QStringLiteral("04920000-645d-51bc-4c47-68ef788d23fb");
// kAuthorization is the characteristic the password goes to; the password tests count writes to
// it.
const QString kAuthorization = QStringLiteral("04920001-645d-51bc-4c47-68ef788d24fb");
// Commands typed in the terminal are written here; the terminal tests select writes on this UUID.
const QString kUartRx = QStringLiteral("6e400002-b5a3-f393-e0a9-e50e24dcca9e");
// The device's terminal text arrives as notifications on this characteristic; once the peer lists
// it as notifying, the terminal is ready.
const QString kUartTx = QStringLiteral("6e400003-b5a3-f393-e0a9-e50e24dcca9e");
// The whole terminal service; the missing_service fault removes it from the peer.
const QString kUartService = QStringLiteral("6e400001-b5a3-f393-e0a9-e50e24dcca9e");
// The same sentinel the driver recognises, so answer lists can mix typed texts and cancels.
const QString kCancel = zyr::test::PasswordDialogDriver::cancel();

// Guards g_log, because Qt may call the message handler from any thread that logs.
QMutex g_logMutex;
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

// Keeps every message in g_log, including debug lines, so the password tests can search the whole
// log. Only warnings and worse are passed on to the previous handler, which keeps the enabled
// debug output from flooding the test output.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log.append(message);
    }
    if (type != QtDebugMsg && type != QtInfoMsg && g_previousHandler)
        g_previousHandler(type, context, message);
}

// Joins the captured log into one string under the lock, so a search can span messages.
QString capturedLog()
{
    QMutexLocker lock(&g_logMutex);
    return g_log.join(QLatin1Char('\n'));
}

// A telemetry frame written byte by byte at the offsets the device sends, not through the
// link's own record.
class Frame
{
public:
    // A 104-byte zero frame. The flag bytes sit at 72 to 75, and seven reserved floats at 76 to
    // 100 end exactly at byte 104. Every offset passed to u32 or f32 must leave four bytes inside
    // the frame.
    Frame() : m_bytes(104, '\0') {}
    Frame& u32(int offset, quint32 value)
    {
        // Writes the value little-endian at the byte offset.
        qToLittleEndian(value, m_bytes.data() + offset);
        return *this;
    }
    // Copies the float's IEEE bit pattern into an integer with memcpy, then stores it
    // little-endian like any u32.
    Frame& f32(int offset, float value)
    {
        quint32 bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return u32(offset, bits);
    }
    // Each state is one byte; the edge-case rows show that any non-zero byte counts as set.
    Frame& flags(quint8 race, quint8 rampDown, quint8 engaged, quint8 complete)
    {
        m_bytes[72] = static_cast<char>(race);
        m_bytes[73] = static_cast<char>(rampDown);
        m_bytes[74] = static_cast<char>(engaged);
        m_bytes[75] = static_cast<char>(complete);
        return *this;
    }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Distinct values in every field.
Frame fullFrame()
{
    // Worked values, traced against the expected labels: 3723500 ms at 0 gives 01:02:03, 7200.0 at
    // 20 gives energy 2.000 (7200 / 3600), 7.6 at 52 gives 8 satellites, 30123 at 32 gives 30123
    // rpm, and 4000000000 at 68 is the session number. The flags (1, 0, 1, 0) give Limiting
    // engaged.
    Frame f;
    f.u32(0, 3723500).f32(4, 12.3456F).f32(8, 20.5F).f32(12, 18.25F).f32(16, 1234.5F).f32(20, 7200.0F);
    f.f32(24, 41.56F).f32(28, 97.5F).u32(32, 30123).f32(36, 151.75F).f32(40, 140.25F).f32(44, 55.625F);
    f.f32(48, 0.000123456789F).f32(52, 7.6F).f32(56, 1500.4F).f32(60, 88.125F).f32(64, 12.5F);
    f.u32(68, 4000000000U).flags(1, 0, 1, 0);
    const float reserved[] = {1.5F, -2.25F, 3.125F, 4.0F, 5.0F, 6.0F, 7.875F};
    for (int i = 0; i < 7; ++i)
        f.f32(76 + 4 * i, reserved[i]);
    return f;
}

// Returns a marker naming the missing label instead of crashing, so a failed comparison shows
// which name was absent.
QString labelText(QWidget& page, const QString& name)
{
    const auto* label = page.findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<no label %1>").arg(name);
}

} // namespace

// Slots run in declaration order and share one limiter through m_device, m_page and m_terminal.
// bindingStartsExactlyOneConnection creates that device, and later slots check m_device before
// using it. Tests that need other faults or options add their own device at a fresh address and
// unbind it before disconnecting.
class TestWidgetsPeer : public QObject
{
    Q_OBJECT

private:
    // The peer process and its control interface; every address below exists only inside it.
    FakeBluez m_bluez;
    // Counter for unique device addresses; it is never reused within a run.
    int m_next = 0;
    // One healthy limiter without telemetry of its own, bound as a device tab binds it.
    QString m_address;
    // The shared device; it is set by the first binding test and reset in cleanupTestCase.
    std::shared_ptr<LimiterDevice> m_device;
    std::unique_ptr<LimiterTelemetryWidget> m_page;
    std::unique_ptr<LimiterTerminal> m_terminal;

    // Builds the address from the incremented counter as two uppercase hex digits: the first call
    // gives C0:AB:CD:00:00:01 and the sixteenth gives ...:10. If the peer rejects the device, the
    // run stops. Faults are applied only after the device exists.
    QString addDevice(const QString& type, const QJsonObject& options = {}, const QJsonObject& faults = {})
    {
        const QString address = QStringLiteral("C0:AB:CD:00:00:%1").arg(++m_next, 2, 16, QLatin1Char('0')).toUpper();
        if (m_bluez.addDevice(type, address, options).isEmpty())
            qFatal("cannot add a device: %s", qPrintable(m_bluez.lastError()));
        if (!faults.isEmpty())
            m_bluez.setFaults(address, faults);
        return address;
    }

    // The LE core configuration makes Qt treat the device as Bluetooth Low Energy. The name and
    // zero class are fixed, because the tests identify devices only by address.
    static std::shared_ptr<LimiterDevice> makeDevice(const QString& address)
    {
        QBluetoothDeviceInfo info(QBluetoothAddress(address), QStringLiteral("ZYR-LIM"), 0);
        info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
        return std::make_shared<LimiterDevice>(info);
    }

    // Reads the peer's list of characteristics with notifications on and compares UUIDs without
    // regard to case, since either side may print them in another case.
    bool notifying(const QString& address, const QString& uuid)
    {
        const QJsonArray list = m_bluez.state(address).value(QStringLiteral("notifying")).toArray();
        for (const QJsonValue& entry : list) {
            if (entry.toString().compare(uuid, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }

    // Sends one frame and waits until the device has passed it on.
    bool sendFrame(const QString& address, LimiterDevice& device, const QByteArray& frame)
    {
        // The spy is created before notify, so a signal emitted while the notification is
        // delivered is still counted. The size check accepts a signal that came before wait began.
        QSignalSpy updated(&device, &LimiterDevice::telemetryUpdated);
        if (!m_bluez.notify(address, kRtm, frame))
            return false;
        return updated.wait(kTimeout) || updated.size() > 0;
    }

private slots:
    // Registers the record metatypes before any device exists, installs the capturing handler and
    // enables debug output in every category. It then starts the peer and creates the shared page
    // and terminal once for the whole run.
    void initTestCase()
    {
        zyr::device::registerDeviceRecordMetaTypes();
        g_previousHandler = qInstallMessageHandler(captureMessage);
        // Every debug line too: the password checks look at everything the link logs.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
        m_page = std::make_unique<LimiterTelemetryWidget>();
        m_terminal = std::make_unique<LimiterTerminal>();
    }

    // The widgets go first, so they drop their hold on the device before its link is closed. The
    // original message handler is restored last.
    void cleanupTestCase()
    {
        m_page.reset();
        m_terminal.reset();
        if (m_device)
            m_device->disconnectDevice();
        m_device.reset();
        qInstallMessageHandler(g_previousHandler);
    }

    // telemetry_hz 0 stops the peer's own frames, so later tests control every frame the page
    // sees. The test waits for both notification streams, then for kQuietMs, so that a late second
    // connect would still show up in the count of one.
    void bindingStartsExactlyOneConnection()
    {
        m_address = addDevice(QStringLiteral("limiter"), {{QStringLiteral("telemetry_hz"), 0}});
        m_device = makeDevice(m_address);
        // In the order of a device tab: the telemetry page first, then the terminal.
        m_page->setDevice(m_device);
        m_terminal->setDevice(m_device);
        QTRY_COMPARE_WITH_TIMEOUT(labelText(*m_page, QStringLiteral("lblConnection")),
                                  QStringLiteral("Services discovered"), kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(notifying(m_address, kRtm) && notifying(m_address, kUartTx), kTimeout);
        QTest::qWait(kQuietMs);
        const QJsonArray ops = m_bluez.operations(m_address);
        QCOMPARE(FakeBluez::select(ops, QStringLiteral("connect")).size(), 1);
        QCOMPARE(m_device->status(), LimiterConnectionStatus::ServicesDiscovered);
    }

    // The expected energy limit of 60.0 matches the float placed at payload offset 5; the
    // advertisement is parsed before the frame is sent.
    void frameFillsEveryLabel()
    {
        QVERIFY(m_device);
        // The energy limit comes from the advertisement, not from the frame.
        QBluetoothDeviceInfo info = m_device->deviceInfo();
        info.setManufacturerData(kZyrCompanyId, AdvPayload{}.f32(1, 12.0F).f32(5, 60.0F).packet(2));
        m_device->setDeviceInfo(info);
        m_device->parseAdvertisement();

        QVERIFY(sendFrame(m_address, *m_device, fullFrame().bytes()));
        // Worked rounding: 41.56 shows as 41.6, 55.625 as 55.6, 1500.4 as 1500, and 0.000123456789
        // as 0.000123457. Most other floats show three decimals, and the reserved values keep
        // their signs.
        const QList<std::pair<const char*, const char*>> expected = {
            {"lblStatus", "Limiting engaged"},
            {"lblEnergyLimit", "60.0"},
            {"lblRaceTime", "01:02:03"},
            {"lblRelEnergy", "97.500"},
            {"lblAverageCurrent", "18.250"},
            {"lblCurrent", "20.500"},
            {"lblVoltage", "12.346"},
            {"lblEnergy", "2.000"},
            {"lblPower", "151.750"},
            {"lblPowerAvg", "140.250"},
            {"lblPowerToSpeed", "0.000123457"},
            {"lblCapacity", "1234.500"},
            {"lblTemperature", "41.6"},
            {"lblRPM", "30123 rpm"},
            {"lblSpeed", "55.6"},
            {"lblSatellites", "8"},
            {"lblKV", "1500"},
            {"lblThrottle", "88.125"},
            {"lblTiming", "12.500"},
            {"lblSessionNumber", "4000000000"},
            {"lblReserved0", "1.500"},
            {"lblReserved1", "-2.250"},
            {"lblReserved2", "3.125"},
            {"lblReserved3", "4.000"},
            {"lblReserved4", "5.000"},
            {"lblReserved5", "6.000"},
            {"lblReserved6", "7.875"},
        };
        for (const auto& [name, text] : expected)
            QCOMPARE(labelText(*m_page, QLatin1String(name)), QLatin1String(text));
    }

    // Every row starts from a zero frame, so each checks one label in isolation. Status precedence
    // reads complete over engaged over ramp-down over race, with Ready when no flag is set; 0x80
    // in the complete byte still counts. Race times from a full day upward show empty, as
    // raceTimeText gives. 0xFFFFFFFF rpm shows as unsigned 4294967295, 7.4 satellites round to 7,
    // and 1800 energy becomes 0.500 Wh (1800 / 3600).
    void frameEdgeCases_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("text");
        // Turns each Frame into the byte column, so the test slot needs no Frame of its own.
        const auto row = [](const char* name, const Frame& frame, const char* label, const QString& text) {
            QTest::newRow(name) << frame.bytes() << QString::fromLatin1(label) << text;
        };
        row("no flag", Frame{}.flags(0, 0, 0, 0), "lblStatus", QStringLiteral("Ready"));
        row("race", Frame{}.flags(1, 0, 0, 0), "lblStatus", QStringLiteral("Race"));
        row("ramp-down over race", Frame{}.flags(1, 1, 0, 0), "lblStatus", QStringLiteral("Rampdown"));
        row("engaged over ramp-down", Frame{}.flags(1, 1, 1, 0), "lblStatus", QStringLiteral("Limiting engaged"));
        row("complete over all", Frame{}.flags(1, 1, 1, 1), "lblStatus", QStringLiteral("Limiting complete"));
        row("any non-zero flag", Frame{}.flags(0, 0, 0, 0x80), "lblStatus", QStringLiteral("Limiting complete"));
        row("race time of a day", Frame{}.u32(0, 86400000), "lblRaceTime", QString());
        row("race time beyond signed", Frame{}.u32(0, 0x80000000U), "lblRaceTime", QString());
        row("race time last second", Frame{}.u32(0, 86399999), "lblRaceTime", QStringLiteral("23:59:59"));
        row("rpm unsigned", Frame{}.u32(32, 0xFFFFFFFFU), "lblRPM", QStringLiteral("4294967295 rpm"));
        row("satellites round", Frame{}.f32(52, 7.4F), "lblSatellites", QStringLiteral("7"));
        row("negative temperature", Frame{}.f32(24, -5.04F), "lblTemperature", QStringLiteral("-5.0"));
        row("energy to Wh", Frame{}.f32(20, 1800.0F), "lblEnergy", QStringLiteral("0.500"));
    }

    // Each row sends one frame through the shared limiter and reads a single label on the shared
    // page.
    void frameEdgeCases()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QString, label);
        QFETCH(QString, text);
        QVERIFY(m_device);
        QVERIFY(sendFrame(m_address, *m_device, frame));
        QCOMPARE(labelText(*m_page, label), text);
    }

    // Status changes are emitted directly on the device, with no link involved. Values outside the
    // enum (4, -1, 1000) leave the previous text in place. The test ends on ServicesDiscovered, so
    // later shared tests see the label of the real state.
    void connectionStatusTexts()
    {
        QVERIFY(m_device);
        const QString connection = QStringLiteral("lblConnection");
        emit m_device->statusChanged(LimiterConnectionStatus::Disconnected);
        QCOMPARE(labelText(*m_page, connection), QStringLiteral("Disconnected"));
        emit m_device->statusChanged(LimiterConnectionStatus::Connected);
        QCOMPARE(labelText(*m_page, connection), QStringLiteral("Connected. Reading data"));
        for (const int outside : {4, -1, 1000}) {
            emit m_device->statusChanged(static_cast<LimiterConnectionStatus>(outside));
            QCOMPARE(labelText(*m_page, connection), QStringLiteral("Connected. Reading data"));
        }
        emit m_device->statusChanged(LimiterConnectionStatus::ServicesDiscovered);
        QCOMPARE(labelText(*m_page, connection), QStringLiteral("Services discovered"));
    }

    // The refuse_connect fault makes the peer refuse the link. The label must carry Qt's
    // controller error code and string, and the single connect_refused entry shows that nothing
    // retried. The page is unbound before the device disconnects.
    void refusedConnectionShowsTheControllerError()
    {
        const QString address = addDevice(QStringLiteral("limiter"), {}, {{QStringLiteral("refuse_connect"), true}});
        auto device = makeDevice(address);
        LimiterTelemetryWidget page;
        page.setDevice(device);
        QTRY_VERIFY_WITH_TIMEOUT(labelText(page, QStringLiteral("lblConnection")).startsWith(QStringLiteral("Cannot connect")),
                                 kTimeout);
        QVERIFY(device->controllerError() != QLowEnergyController::NoError);
        QVERIFY(!device->controllerErrorString().isEmpty());
        QCOMPARE(labelText(page, QStringLiteral("lblConnection")),
                 QStringLiteral("Cannot connect to device. Error code: %1\n%2")
                     .arg(static_cast<int>(device->controllerError()))
                     .arg(device->controllerErrorString()));
        // The page itself never tries again.
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect_refused")).size(), 1);
        page.setDevice(nullptr);
        device->disconnectDevice();
    }

    // The logger page gets its own device. The flags (0, 1, 0, 0) give Rampdown, and every shared
    // row shows the same text as on the limiter page for the same bytes. Exactly one connect is
    // expected.
    void fsrLoggerPageShowsItsRows()
    {
        const QString address = addDevice(QStringLiteral("fsr_logger"), {{QStringLiteral("telemetry_hz"), 0}});
        auto device = makeDevice(address);
        FsrLoggerTelemetryWidget page;
        page.setDevice(device);
        QTRY_VERIFY_WITH_TIMEOUT(notifying(address, kRtm), kTimeout);
        QCOMPARE(labelText(page, QStringLiteral("lblConnection")), QStringLiteral("Services discovered"));
        QVERIFY(sendFrame(address, *device, fullFrame().flags(0, 1, 0, 0).bytes()));
        const QList<std::pair<const char*, const char*>> expected = {
            {"lblStatus", "Rampdown"},        {"lblRaceTime", "01:02:03"},   {"lblTemperature", "41.6"},
            {"lblRPM", "30123 rpm"},          {"lblSpeed", "55.6"},          {"lblSatellites", "8"},
            {"lblThrottle", "88.125"},        {"lblSessionNumber", "4000000000"},
            {"lblReserved0", "1.500"},        {"lblReserved1", "-2.250"},    {"lblReserved2", "3.125"},
            {"lblReserved3", "4.000"},        {"lblReserved4", "5.000"},     {"lblReserved5", "6.000"},
            {"lblReserved6", "7.875"},
        };
        for (const auto& [name, text] : expected)
            QCOMPARE(labelText(page, QLatin1String(name)), QLatin1String(text));
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect")).size(), 1);
        page.setDevice(nullptr);
        device->disconnectDevice();
    }

    // The operation list is cleared first, so the write counts below include only this test's
    // commands. A sent command clears the entry at once. é is UTF-8 c3:a9, and %1 goes out and
    // comes back unsubstituted as 25:31.
    void terminalSendsTheEntryAndShowsTheReply()
    {
        QVERIFY(m_device);
        auto* command = m_terminal->findChild<QLineEdit*>(QStringLiteral("leCommand"));
        auto* console = m_terminal->findChild<QPlainTextEdit*>(QStringLiteral("ptConsole"));
        auto* send = m_terminal->findChild<QPushButton*>(QStringLiteral("pbSend"));
        QVERIFY(m_bluez.clearOperations(m_address));

        // By the button, then by Enter; the virtual limiter echoes what it receives.
        command->setText(QStringLiteral("ver"));
        send->click();
        QVERIFY(command->text().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().contains(QStringLiteral("ver [76:65:72]")), kTimeout);
        command->setText(QStringLiteral("\u00e9t\u00e9 %1"));
        QTest::keyClick(command, Qt::Key_Return);
        QVERIFY(command->text().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().contains(QStringLiteral("\u00e9t\u00e9 %1 [c3:a9:74:c3:a9:20:25:31]")),
                                 kTimeout);

        // An empty entry goes out as an empty value.
        send->click();
        // The empty third command is not shown in the console, so the test waits for it in the
        // peer's operations instead.
        QTRY_COMPARE_WITH_TIMEOUT(FakeBluez::select(m_bluez.operations(m_address), QStringLiteral("write"), kUartRx).size(),
                                  3, kTimeout);

        // Writes are listed in the order the peer received them and must match the three commands
        // byte for byte, the last being empty.
        const QJsonArray writes = FakeBluez::select(m_bluez.operations(m_address), QStringLiteral("write"), kUartRx);
        QCOMPARE(writes.size(), 3);
        QCOMPARE(FakeBluez::valueOf(writes.at(0)), QByteArray("ver"));
        QCOMPARE(FakeBluez::valueOf(writes.at(1)), QStringLiteral("\u00e9t\u00e9 %1").toUtf8());
        QCOMPARE(FakeBluez::valueOf(writes.at(2)), QByteArray());
        // Each sent command gets a " > " line before its echo. The check ends at the third " > "
        // because the empty command's echo, if any, is not pinned.
        QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().startsWith(QStringLiteral(" > ver\nver [76:65:72]\n > \u00e9t\u00e9 %1\n"
                                                                                 "\u00e9t\u00e9 %1 [c3:a9:74:c3:a9:20:25:31]\n > ")),
                                 kTimeout);
    }

    // Device text keeps coming; the console keeps the newest lines only.
    void terminalConsoleKeepsTheNewestLines()
    {
        QVERIFY(m_device);
        auto* console = m_terminal->findChild<QPlainTextEdit*>(QStringLiteral("ptConsole"));
        console->clear();
        // Notifications of at most 200 bytes, as a device sends them, 33 lines each.
        const int lines = LimiterTerminal::consoleLines + 300;
        int next = 0;
        QByteArray last;
        while (next < lines) {
            QByteArray chunk;
            while (chunk.size() + 6 <= 200 && next < lines)
                chunk += QByteArray::number(next++).rightJustified(5, '0') + '\n';
            QVERIFY(m_bluez.notify(m_address, kUartTx, chunk));
            last = chunk;
        }
        // toHex gives lowercase pairs, matching the console's dump. The test waits until the dump
        // of the last chunk closes the console.
        const QString tail = QString::fromLatin1(last.toHex(':'));
        QTRY_VERIFY_WITH_TIMEOUT(console->toPlainText().endsWith(tail + QLatin1Char(']')), kTimeout);
        // The console must hold exactly consoleLines blocks, so the older lines have been dropped.
        QCOMPARE(console->blockCount(), LimiterTerminal::consoleLines);
        const QStringList shown = console->toPlainText().split(QLatin1Char('\n'));
        // Each chunk ends in its line break, then its dump: the last line of all is a dump.
        QCOMPARE(shown.at(shown.size() - 2), QString::number(lines - 1).rightJustified(5, QLatin1Char('0')));
        // The very first line, 00000, must be gone.
        QVERIFY2(!shown.contains(QStringLiteral("00000")), qPrintable(shown.first()));
    }

    // What the terminal cannot send stays in its entry, with the reason in the console, and
    // nothing reaches the device.
    void terminalKeepsWhatItCannotSend_data()
    {
        // Three ways a command cannot go out: the link was closed, the password prompt was
        // cancelled, or the terminal service is absent. Each has its own reason text.
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<QJsonObject>("faults");
        QTest::addColumn<bool>("closeLink");
        QTest::addColumn<QString>("reason");
        QTest::newRow("link closed") << QJsonObject{} << QJsonObject{} << true
                                     << QStringLiteral("Not sent: the device is not connected.");
        QTest::newRow("password not given") << QJsonObject{{QStringLiteral("password"), QStringLiteral("s3cr3t")}}
                                            << QJsonObject{} << false
                                            << QStringLiteral("Not sent: the device is waiting for its password.");
        QTest::newRow("no terminal service")
            << QJsonObject{} << QJsonObject{{QStringLiteral("missing_service"), QJsonArray{kUartService}}} << false
            << QStringLiteral("Not sent: the device's terminal is not ready.");
    }

    void terminalKeepsWhatItCannotSend()
    {
        QFETCH(QJsonObject, options);
        QFETCH(QJsonObject, faults);
        QFETCH(bool, closeLink);
        QFETCH(QString, reason);
        // The peer sends no frames of its own in any row, so only the states under test change.
        options.insert(QStringLiteral("telemetry_hz"), 0);
        const QString address = addDevice(QStringLiteral("limiter"), options, faults);
        auto device = makeDevice(address);
        LimiterTelemetryWidget page;
        LimiterTerminal terminal;
        // A single cancel answers the prompt if one comes; rows without a password never show a
        // dialog, and the driver just keeps polling.
        DialogDriver driver(QStringList{kCancel});
        page.setDevice(device);
        terminal.setDevice(device);
        // With a password, waiting for the driver means the prompt was cancelled. Otherwise, the
        // test waits until telemetry is notifying and a further third of kQuietMs, so the terminal
        // service has had time to start.
        if (options.contains(QStringLiteral("password"))) {
            QTRY_VERIFY_WITH_TIMEOUT(driver.done(), kTimeout);
        } else {
            // Every service the device has is started.
            QTRY_VERIFY_WITH_TIMEOUT(notifying(address, kRtm), kTimeout);
            QTest::qWait(kQuietMs / 3);
        }
        if (closeLink) {
            device->disconnectDevice();
            QTRY_COMPARE_WITH_TIMEOUT(device->status(), LimiterConnectionStatus::Disconnected, kTimeout);
        }

        auto* command = terminal.findChild<QLineEdit*>(QStringLiteral("leCommand"));
        auto* console = terminal.findChild<QPlainTextEdit*>(QStringLiteral("ptConsole"));
        command->setText(QStringLiteral("ver"));
        terminal.findChild<QPushButton*>(QStringLiteral("pbSend"))->click();
        QCOMPARE(command->text(), QStringLiteral("ver"));
        // Exactly one reason line with the " ! " prefix, and no " > " line, since nothing was
        // sent.
        QCOMPARE(console->toPlainText(), QStringLiteral(" ! ") + reason);
        QTest::qWait(kQuietMs / 3);
        // After a short wait, the peer must have received no command write.
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), kUartRx).size(), 0);
        page.setDevice(nullptr);
        terminal.setDevice(nullptr);
        device->disconnectDevice();
    }

    // After a language change a connected page still shows its link's status, in its own
    // translation context; so do the shared texts of a frame.
    void languageChangeKeepsTheConnectionStatus_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("context");
        QTest::addColumn<bool>("marked");
        // The middle row marks only the other page's context, so nothing on the limiter page may
        // change. This shows each page translates in its own context.
        QTest::newRow("limiter page, its context") << "limiter" << "LimiterTelemetryWidget" << true;
        QTest::newRow("limiter page, the other context") << "limiter" << "FsrLoggerTelemetryWidget" << false;
        QTest::newRow("logger page, its context") << "fsr_logger" << "FsrLoggerTelemetryWidget" << true;
    }

    // The page is kept as a QWidget so both types share one cleanup. The frame is sent after the
    // language change, so status and rpm texts built from it must already use the marked
    // translation.
    void languageChangeKeepsTheConnectionStatus()
    {
        QFETCH(QString, type);
        QFETCH(QString, context);
        QFETCH(bool, marked);
        const QString address = addDevice(type, {{QStringLiteral("telemetry_hz"), 0}});
        auto device = makeDevice(address);
        std::unique_ptr<QWidget> page;
        if (type == QLatin1String("limiter")) {
            auto limiter = std::make_unique<LimiterTelemetryWidget>();
            limiter->setDevice(device);
            page = std::move(limiter);
        } else {
            auto logger = std::make_unique<FsrLoggerTelemetryWidget>();
            logger->setDevice(device);
            page = std::move(logger);
        }
        QTRY_VERIFY_WITH_TIMEOUT(notifying(address, kRtm), kTimeout);
        QCOMPARE(labelText(*page, QStringLiteral("lblConnection")), QStringLiteral("Services discovered"));
        // Wraps a source text in angle brackets only for the marked rows, matching the
        // translator's marks.
        const auto text = [marked](const QString& source) {
            return marked ? QStringLiteral("<") + source + QStringLiteral(">") : source;
        };

        zyr::test::MarkingTranslator translator({context});
        QCoreApplication::installTranslator(&translator);
        QCoreApplication::sendPostedEvents(); // the language change is posted
        QCOMPARE(labelText(*page, QStringLiteral("lblConnection")), text(QStringLiteral("Services discovered")));
        QCOMPARE(labelText(*page, QStringLiteral("lblConnectionName")), text(QStringLiteral("Connection:")));
        QVERIFY(sendFrame(address, *device, Frame{}.u32(32, 30123).flags(1, 0, 0, 0).bytes()));
        QCOMPARE(labelText(*page, QStringLiteral("lblStatus")), text(QStringLiteral("Race")));
        QCOMPARE(labelText(*page, QStringLiteral("lblRPM")), marked ? QStringLiteral("<30123 rpm>") : QStringLiteral("30123 rpm"));

        QCoreApplication::removeTranslator(&translator);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(labelText(*page, QStringLiteral("lblConnection")), QStringLiteral("Services discovered"));
        page.reset();
        device->disconnectDevice();
    }

    // value encodes a password as the device receives it: UTF-8, cut to its first 32 bytes and
    // padded with zero bytes to 32. So q7# becomes 3 bytes and 29 zeros, and the 40-character
    // password keeps only its first 32 bytes, which the device still accepts. An empty answer
    // writes 32 zeros and is refused. Cancel writes nothing, and only a dialog after a refused
    // answer says so.
    void passwordPrompt_data()
    {
        const QString right = QStringLiteral("s3cr3t-Pa55");
        const QString longPassword = QStringLiteral("L0ng-pass-0123456789-abcdefghij-KLMNOPQR");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<bool>("authorized");
        QTest::addColumn<QList<bool>>("refusals"); // each dialog says the password was refused
        const auto value = [](const QString& text) {
            QByteArray bytes = text.toUtf8().left(32);
            return bytes + QByteArray(32 - bytes.size(), '\0');
        };
        QTest::newRow("wrong, then right") << right << QStringList{QStringLiteral("wr0ng-Pa55"), right}
                                           << QList<QByteArray>{value(QStringLiteral("wr0ng-Pa55")), value(right)}
                                           << true << QList<bool>{false, true};
        QTest::newRow("three characters, then forty") << longPassword << QStringList{QStringLiteral("q7#"), longPassword}
                                                      << QList<QByteArray>{value(QStringLiteral("q7#")), value(longPassword)}
                                                      << true << QList<bool>{false, true};
        QTest::newRow("empty, then cancel") << right << QStringList{QString(), kCancel}
                                            << QList<QByteArray>{QByteArray(32, '\0')} << false << QList<bool>{false, true};
        QTest::newRow("cancel at once") << right << QStringList{kCancel} << QList<QByteArray>{} << false << QList<bool>{false};
    }

    // The driver is created before binding, so its timer is already polling when the first dialog
    // opens. No telemetry_hz is set, so once authorized the peer's own frames arrive and the page
    // shows Race. The extra wait lets an unexpected late dialog show up in the driver's problems.
    void passwordPrompt()
    {
        QFETCH(QString, password);
        QFETCH(QStringList, answers);
        QFETCH(QList<QByteArray>, writes);
        QFETCH(bool, authorized);
        QFETCH(QList<bool>, refusals);
        const QString address = addDevice(QStringLiteral("limiter"), {{QStringLiteral("password"), password}});
        auto device = makeDevice(address);
        auto page = std::make_unique<LimiterTelemetryWidget>();
        DialogDriver driver(answers);
        page->setDevice(device);

        QTRY_VERIFY_WITH_TIMEOUT(driver.done(), kTimeout);
        if (authorized) {
            // The remaining services start: the virtual limiter's own frames arrive.
            QTRY_COMPARE_WITH_TIMEOUT(labelText(*page, QStringLiteral("lblStatus")), QStringLiteral("Race"), kTimeout);
            QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(address).value(QStringLiteral("authorized")).toBool(), kTimeout);
        } else {
            QTest::qWait(kQuietMs);
            QVERIFY(!m_bluez.state(address).value(QStringLiteral("authorized")).toBool());
            QCOMPARE(labelText(*page, QStringLiteral("lblStatus")), QStringLiteral("..."));
        }
        QTest::qWait(kQuietMs / 3);
        QVERIFY2(driver.problems().isEmpty(), qPrintable(driver.problems().join(QLatin1Char('\n'))));
        QCOMPARE(driver.shown(), answers.size());
        QCOMPARE(driver.refusals(), refusals);

        // Every password write, in order, must match the expected padded bytes exactly; cancels
        // add none.
        const QJsonArray sent = FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), kAuthorization);
        QCOMPARE(sent.size(), writes.size());
        for (qsizetype i = 0; i < writes.size(); ++i)
            QCOMPARE(FakeBluez::valueOf(sent.at(i)), writes.at(i));

        // No password, in clear or as bytes, reaches the log.
        qDebug("debug lines are captured");
        const QString log = capturedLog();
        QVERIFY(log.contains(QStringLiteral("debug lines are captured")));
        QStringList secrets = answers;
        secrets << password;
        for (const QString& secret : std::as_const(secrets)) {
            // The empty answer and the cancel sentinel are skipped, since they are no password to
            // find in the log.
            if (secret.isEmpty() || secret == kCancel)
                continue;
            const QByteArray bytes = secret.toUtf8();
            // Each secret is searched in clear and as hex with no separator, with spaces and with
            // colons, ignoring case, so upper-case hex is caught too.
            for (const QString& form : {secret, QString::fromLatin1(bytes.toHex()), QString::fromLatin1(bytes.toHex(' ')),
                                        QString::fromLatin1(bytes.toHex(':'))})
                QVERIFY2(!log.contains(form, Qt::CaseInsensitive), qPrintable(QStringLiteral("logged: ") + form));
        }

        page.reset();
        device->disconnectDevice();
    }

    // A device that refuses the password write itself asks again too; a new link asks afresh,
    // whatever an earlier one was told.
    void refusalIsSaidOnlyForARefusedPassword_data()
    {
        // In the first row, a wrong password is written and taken, but the device stays locked. In
        // the second, the right password is sent, but the refuse_auth fault makes the write itself
        // fail.
        QTest::addColumn<bool>("refuseTheWrite");
        QTest::newRow("wrong password taken, device still locked") << false;
        QTest::newRow("password write refused") << true;
    }

    // In both rows the second dialog must say the password was refused and must succeed. After the
    // link drops, the third dialog asks afresh, without a refusal, and is cancelled. Three
    // authorization requests in all.
    void refusalIsSaidOnlyForARefusedPassword()
    {
        QFETCH(bool, refuseTheWrite);
        const QString password = QStringLiteral("s3cr3t-Pa55");
        const QString address = addDevice(QStringLiteral("limiter"), {{QStringLiteral("password"), password}});
        auto device = makeDevice(address);
        LimiterTelemetryWidget page;
        QSignalSpy requests(device.get(), &LimiterDevice::authorizationRequired);
        const QString first = refuseTheWrite ? password : QStringLiteral("wr0ng");
        if (refuseTheWrite)
            QVERIFY(m_bluez.setFaults(address, {{QStringLiteral("refuse_auth"), true}}));
        // The second answer's hook runs when its dialog is seen, before the password is typed. It
        // clears the refusal fault, so the retry reaches a device that accepts the write.
        DialogDriver driver({{first},
                             {password, [&] {
                                  if (refuseTheWrite)
                                      QVERIFY(m_bluez.clearFaults(address));
                              }},
                             {kCancel}});
        page.setDevice(device);
        QTRY_COMPARE_WITH_TIMEOUT(driver.shown(), 2, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(m_bluez.state(address).value(QStringLiteral("authorized")).toBool(), kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(labelText(page, QStringLiteral("lblStatus")), QStringLiteral("Race"), kTimeout);

        // The link drops; the device asks the new link for the password.
        QVERIFY(m_bluez.dropLink(address));
        QTRY_VERIFY_WITH_TIMEOUT(driver.done(), kTimeout);
        QVERIFY2(driver.problems().isEmpty(), qPrintable(driver.problems().join(QLatin1Char('\n'))));
        QCOMPARE(driver.refusals(), (QList<bool>{false, true, false}));
        QCOMPARE(requests.size(), 3);
        page.setDevice(nullptr);
        device->disconnectDevice();
    }

    // The device refuses a command shown as sent: it goes back into the entry, unless the
    // user typed a new one meanwhile, and the console says it was not written.
    void terminalKeepsWhatTheDeviceRefuses_data()
    {
        QTest::addColumn<QString>("typedMeanwhile");
        QTest::newRow("entry left empty") << QString();
        QTest::newRow("a new command typed meanwhile") << QStringLiteral("status");
    }

    void terminalKeepsWhatTheDeviceRefuses()
    {
        QFETCH(QString, typedMeanwhile);
        const QString address = addDevice(QStringLiteral("limiter"), {{QStringLiteral("telemetry_hz"), 0}},
                                          {{QStringLiteral("fail_write"), QJsonArray{kUartRx}}});
        auto device = makeDevice(address);
        LimiterTelemetryWidget page;
        LimiterTerminal terminal;
        page.setDevice(device);
        terminal.setDevice(device);
        QTRY_VERIFY_WITH_TIMEOUT(notifying(address, kUartTx), kTimeout);

        auto* command = terminal.findChild<QLineEdit*>(QStringLiteral("leCommand"));
        auto* console = terminal.findChild<QPlainTextEdit*>(QStringLiteral("ptConsole"));
        command->setText(QStringLiteral("ver %1"));
        terminal.findChild<QPushButton*>(QStringLiteral("pbSend"))->click();
        QCOMPARE(command->text(), QString());
        // Before the device's answer, which comes through the event loop.
        command->setText(typedMeanwhile);
        QTRY_COMPARE_WITH_TIMEOUT(console->toPlainText(),
                                  QStringLiteral(" > ver %1\n ! Not written: the device refused \"ver %1\"."), kTimeout);
        QCOMPARE(command->text(), typedMeanwhile.isEmpty() ? QStringLiteral("ver %1") : typedMeanwhile);
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("write_failed"), kUartRx).size(), 1);
        page.setDevice(nullptr);
        terminal.setDevice(nullptr);
        device->disconnectDevice();
    }

    // The page is destroyed while its dialog is open, then the driver tries to answer Ok. No
    // authorization write may reach the peer, even after kQuietMs.
    void closingThePageDuringThePromptSendsNothing()
    {
        const QString password = QStringLiteral("s3cr3t-Pa55");
        const QString address = addDevice(QStringLiteral("limiter"), {{QStringLiteral("password"), password}});
        auto device = makeDevice(address);
        auto page = std::make_unique<LimiterTelemetryWidget>();
        // The tab closes while the dialog is open; the user then presses Ok.
        DialogDriver driver({password}, [&page] { page.reset(); });
        page->setDevice(device);
        QTRY_VERIFY_WITH_TIMEOUT(driver.done(), kTimeout);
        QTest::qWait(kQuietMs);
        QVERIFY(!page);
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), kAuthorization).size(), 0);
        device->disconnectDevice();
    }

    // The link drops and comes back while the dialog is open; the new link asks again. The
    // open dialog answers that request: one dialog, and what it answers goes to the new link.
    void dropWhileThePromptIsOpen_data()
    {
        // The same open dialog is answered after the reconnect, either with the right password or
        // with Cancel.
        QTest::addColumn<bool>("answerRight");
        QTest::newRow("right password after the reconnect") << true;
        QTest::newRow("cancel after the reconnect") << false;
    }

    // The answer's hook drops the link once the dialog is seen, and its condition holds the answer
    // until the device has asked twice. So the answer goes to the second link's request. The peer
    // must show one drop and two connects, the driver one dialog, and one password write only when
    // the answer is the password.
    void dropWhileThePromptIsOpen()
    {
        QFETCH(bool, answerRight);
        const QString password = QStringLiteral("s3cr3t-Pa55");
        const QString address = addDevice(QStringLiteral("limiter"), {{QStringLiteral("password"), password}});
        auto device = makeDevice(address);
        LimiterTelemetryWidget page;
        QSignalSpy requests(device.get(), &LimiterDevice::authorizationRequired);
        DialogDriver driver({{answerRight ? password : kCancel,
                              [this, address] { QVERIFY(m_bluez.dropLink(address)); },
                              [&requests] { return requests.size() >= 2; }}});
        page.setDevice(device);
        QTRY_VERIFY_WITH_TIMEOUT(driver.done(), kTimeout);
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("drop")).size(), 1);
        QCOMPARE(FakeBluez::select(m_bluez.operations(address), QStringLiteral("connect")).size(), 2);
        if (answerRight) {
            QTRY_COMPARE_WITH_TIMEOUT(labelText(page, QStringLiteral("lblStatus")), QStringLiteral("Race"), kTimeout);
            QVERIFY(m_bluez.state(address).value(QStringLiteral("authorized")).toBool());
        } else {
            QTest::qWait(kQuietMs);
            QCOMPARE(labelText(page, QStringLiteral("lblStatus")), QStringLiteral("..."));
        }
        QTest::qWait(kQuietMs / 3);
        QVERIFY2(driver.problems().isEmpty(), qPrintable(driver.problems().join(QLatin1Char('\n'))));
        QCOMPARE(driver.shown(), 1);
        QCOMPARE(requests.size(), 2);
        const QJsonArray sent = FakeBluez::select(m_bluez.operations(address), QStringLiteral("write"), kAuthorization);
        QCOMPARE(sent.size(), answerRight ? 1 : 0);
        page.setDevice(nullptr);
        device->disconnectDevice();
    }
};

// QTEST_MAIN supplies main and the application object; the .moc include provides the meta-object
// for the Q_OBJECT class in this source file.
QTEST_MAIN(TestWidgetsPeer)
#include "tst_widgets_peer.moc"
