// The Qt Bluetooth debug switch, ZYR_QT_BLUETOOTH_DEBUG=1: Qt's own Bluetooth logging prints
// every written value in hex, passwords included, so only a testing build lets the switch
// turn it on. Built twice: against the link as testing builds compile it
// (ZYR_EXPECT_QT_BLUETOOTH_DEBUG=1) and against the link compiled without testing hooks, as a
// release build has it (0). Through Qt's real BlueZ backend against the fake BlueZ peer.

#include "linktestsupport.h"

#include <QLoggingCategory>
#include <QMutex>

#include <algorithm>

using zyr::test::FakeBluez;
using namespace linktest;

namespace {

const QString kPassword = QStringLiteral("Sw1tch-Pa55");

QMutex g_logMutex;
QStringList g_log;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&g_logMutex);
    g_log.append(QString::fromLatin1(type == QtDebugMsg ? "D " : "- ")
                 + QString::fromLatin1(context.category ? context.category : "") + QLatin1Char(' ') + message);
}

QStringList capturedLog()
{
    QMutexLocker lock(&g_logMutex);
    return g_log;
}

} // namespace

class TestLinkDebugSwitch : public QObject
{
    Q_OBJECT

private:
    FakeBluez m_bluez;
    Devices m_devices{m_bluez};
    QtMessageHandler m_previous = nullptr;

private slots:
    void initTestCase()
    {
        zyr::device::registerDeviceRecordMetaTypes();
        // Before the first link: the switch is read once per process.
        qputenv("ZYR_QT_BLUETOOTH_DEBUG", "1");
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        QVERIFY2(m_bluez.start(), qPrintable(m_bluez.errorString()));
    }

    void cleanupTestCase()
    {
        QLoggingCategory::setFilterRules(QString());
        m_bluez.stop();
    }

    void qtsHexLogOfThePasswordOnlyInTestingBuilds()
    {
        const QString address = m_devices.add(QStringLiteral("limiter"), {{QStringLiteral("password"), kPassword}});
        auto device = makeDevice(address);
        Spies spies(device.get());
        m_previous = qInstallMessageHandler(captureMessage);
        device->connectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(spies.authorization.size(), 1, kTimeout);
        device->writeAuthorization(kPassword);
        QVERIFY(waitReady(spies));
        device->disconnectDevice();
        QTRY_COMPARE_WITH_TIMEOUT(device->status(), LimiterConnectionStatus::Disconnected, kTimeout);
        qInstallMessageHandler(m_previous);

        const QStringList log = capturedLog();
        const QString passwordHex = QString::fromLatin1(zyr::device::passwordValue(kPassword).toHex());
        // (Qt says which BlueZ API it uses at warning level, switch or not.)
        const bool qtBluetoothLines = std::any_of(log.begin(), log.end(), [](const QString& line) {
            return line.startsWith(QLatin1String("D qt.bluetooth"));
        });
        const bool passwordLogged = std::any_of(log.begin(), log.end(), [&](const QString& line) {
            return line.contains(passwordHex, Qt::CaseInsensitive);
        });
        // The link's own lines are there either way; Qt's come only with the switch.
        QVERIFY(log.join(QLatin1Char('\n')).contains(QStringLiteral("Characteristic read")));
        QCOMPARE(qtBluetoothLines, bool(ZYR_EXPECT_QT_BLUETOOTH_DEBUG));
        QCOMPARE(passwordLogged, bool(ZYR_EXPECT_QT_BLUETOOTH_DEBUG));
    }
};

QTEST_GUILESS_MAIN(TestLinkDebugSwitch)
#include "tst_linkdebugswitch.moc"
