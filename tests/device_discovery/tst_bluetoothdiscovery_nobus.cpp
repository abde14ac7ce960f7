// The scanner on a machine without a system bus: one warning, no reports, a clean stop.
#include "bluetoothdiscovery.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Guards the captured warnings, because the message handler can be called from any thread that
// logs.
QMutex g_mutex;
QStringList g_warnings;

// Only warnings are kept, so debug and info output from the scanner does not change the counts.
void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtWarningMsg)
        return;
    QMutexLocker lock(&g_mutex);
    g_warnings.append(text);
}

QStringList warnings()
{
    QMutexLocker lock(&g_mutex);
    return g_warnings;
}

} // namespace

class TestBluetoothDiscoveryNoBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void warnsOnceAndStaysQuiet();

private:
    // Owns a directory in which the bus socket path is never created, so any connection to the
    // system bus fails.
    QTemporaryDir m_dir;
};

void TestBluetoothDiscoveryNoBus::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Before anything in the process touches the system bus: Qt keeps the first answer.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray("unix:path=") + m_dir.filePath("no_bus_here").toLocal8Bit());
}

void TestBluetoothDiscoveryNoBus::warnsOnceAndStaysQuiet()
{
    // The handler is installed before the scanner exists, so warnings from construction are
    // captured too.
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    {
        BluetoothDiscovery discovery;
        QSignalSpy discovered(&discovery, &BluetoothDiscovery::deviceDiscovered);
        discovery.onDiscoveryFinished();
        // The first call must produce exactly one warning within 10 s. The second call, followed
        // by a 200 ms wait, must add none and must report no device.
        QTRY_COMPARE_WITH_TIMEOUT(warnings().size(), 1, 10000);
        discovery.onDiscoveryFinished();
        QTest::qWait(200);
        QCOMPARE(discovered.size(), 0);
    }
    // The previous handler is restored once the scanner has been destroyed, so the last checks
    // also cover anything logged while it stopped.
    qInstallMessageHandler(previous);
    QCOMPARE(warnings().size(), 1);
    QVERIFY2(warnings().first().contains(QLatin1String("no system bus")), qPrintable(warnings().first()));
}

QTEST_GUILESS_MAIN(TestBluetoothDiscoveryNoBus)
#include "tst_bluetoothdiscovery_nobus.moc"
