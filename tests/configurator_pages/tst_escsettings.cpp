// The ESC page: its four sub-pages in their tabs, the PPM capture signals passed on, the timing
// table drawn from the motor page's head, and the two records it hands back for saving.
#include "escsettings.h"
#include "motordrivesettwidget.h"
#include "motorsettingswidget.h"
#include "pagetestutil.h"
#include "ppmsettingswidget.h"
#include "timingtablewidget.h"

#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <limits>

namespace {

// Builds a motor settings head in which the table's row count goes into voltageSteps and its
// column count into currentSteps. head(5, 7) is what leads to a 5 × 7 grid and 5 in sbVoltSteps in
// tableIsDrawnFromTheMotorHead.
s_MotorSettHeadBle head(int rows, int columns)
{
    auto h = garbageRecord<s_MotorSettHeadBle>();
    h.currentStep = 10.0F;
    h.voltageStep = 2.5F;
    h.fixedTiming = 12.5F;
    h.maxTimingBoost = 7.25F;
    h.maxTimingValue = 50.0F;
    h.currentSteps = static_cast<std::uint16_t>(columns);
    h.voltageSteps = static_cast<std::uint16_t>(rows);
    h.timingMode = 3;
    h.rpmToVolt = 1500;
    h.motorPoles = 12;
    h.qepInitialOffset = 90;
    h.phaseOffset = 270;
    h.qepDirection = 1;
    h.rotationDirection = 1;
    return h;
}

// Fills every cell with the sum of its row and column, so cell (4, 6) holds 10, which the grid
// later shows as text.
s_TimingTable table()
{
    s_TimingTable t;
    for (int r = 0; r < kTimingTableRows; ++r)
        for (int c = 0; c < kTimingTableColumns; ++c)
            t.setCell(r, c, static_cast<std::uint16_t>(r + c));
    return t;
}

// Odd values on both sub-pages of the motor drive record.
s_MotorDriveSettBle oddDrive()
{
    auto r = garbageRecord<s_MotorDriveSettBle>();
    r.fullThrottlePosition = 1.987F;
    r.stopPosition = 1.5F;
    r.failsafePosition = -1.0F;
    r.maxTimingPosition = 1.75F;
    // NaN never equals itself, so tests on this record compare hex bytes, not fields.
    r.minTimingPosition = std::numeric_limits<float>::quiet_NaN();
    r.voltageCutoff = 40.0F;
    r.maxRefDuty = 0.755F;
    // 49999.6 has a fraction, so a spin box holding whole numbers cannot show it exactly.
    r.maxRefRpm = 49999.6F;
    r.maxRefDcCurrent = 80.0F;
    r.maxRefPhaseCurrent = 120.0F;
    r.maxRefDcPower = 2500.0F;
    r.motorMode = 7;
    r.becVoltage = 2;
    r.antiCarrot = 2;
    r.rescueLedFlash = 0x100;
    return r;
}

// Finds the timing table grid by its object name anywhere below the ESC page.
QTableWidget* grid(EscSettings& esc)
{
    return child<QTableWidget>(esc, "twTimingTable");
}

} // namespace

class TestEscSettings : public QObject
{
    Q_OBJECT

private slots:
    // Test mode sends QStandardPaths to test locations, so nothing the pages write reaches the
    // user's own locations.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // For each tab in order, checks its text and that a page with the expected object name and
    // class sits inside it.
    void subPagesInTheirTabs()
    {
        EscSettings esc;
        auto* tabs = child<QTabWidget>(esc, "tabWidget");
        QCOMPARE(tabs->count(), 4);
        const QStringList texts{"Motor drive common", "PPM inputs settings", "Motor settings", "Timing table"};
        const QStringList pages{"pMotorDriveCommon", "pPpmInSettings", "pMotorSettings", "pTimingTable"};
        const QStringList classes{"MotorDriveSettWidget", "PpmSettingsWidget", "MotorSettingsWidget",
                                  "TimingTableWidget"};
        for (int i = 0; i < tabs->count(); ++i) {
            QCOMPARE(tabs->tabText(i), texts.at(i));
            auto* page = tabs->widget(i)->findChild<QWidget*>(pages.at(i));
            QVERIFY2(page != nullptr, qPrintable(pages.at(i)));
            QCOMPARE(QString::fromLatin1(page->metaObject()->className()), classes.at(i));
        }
        // Tab 3, the timing table, is the one shown when the page is built.
        QCOMPARE(tabs->currentIndex(), 3);
    }

    // Each row names a capture button and which of the five signals, counted from 0 in the spy
    // order below, it must emit.
    void captureSignalsArePassedOn_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("signalIndex");
        QTest::newRow("full throttle") << "pbSetFullThrottle" << 0;
        QTest::newRow("stop") << "pbSetStopPosition" << 1;
        QTest::newRow("failsafe") << "pbSetFailSafePosition" << 2;
        QTest::newRow("max timing") << "pbSetMaxTimingPosition" << 3;
        QTest::newRow("min timing") << "pbSetMinTimingPosition" << 4;
    }
    void captureSignalsArePassedOn()
    {
        QFETCH(QString, button);
        QFETCH(int, signalIndex);
        EscSettings esc;
        const auto received = oddDrive();
        esc.setMotorDriveSettings(received);
        // The spies are made after the record is loaded, so anything emitted while loading is not
        // counted.
        QSignalSpy full(&esc, &EscSettings::setFullThrottle);
        QSignalSpy stop(&esc, &EscSettings::setStopPosition);
        QSignalSpy failsafe(&esc, &EscSettings::setFailsafePosition);
        QSignalSpy maxTiming(&esc, &EscSettings::setMaxTimingPosition);
        QSignalSpy minTiming(&esc, &EscSettings::setMinTimingPosition);
        QTest::mouseClick(child<QPushButton>(esc, button.toLatin1().constData()), Qt::LeftButton);
        const QList<int> counts{int(full.count()), int(stop.count()), int(failsafe.count()), int(maxTiming.count()),
                                int(minTiming.count())};
        // The pressed button's signal must fire exactly once, and the other four not at all.
        for (int i = 0; i < counts.size(); ++i)
            QCOMPARE(counts.at(i), i == signalIndex ? 1 : 0);
        // A capture only asks the device; the record is not touched.
        QCOMPARE(bytesOf(esc.motorDriveSettings()).toHex(' '), bytesOf(received).toHex(' '));
    }

    void untouchedRecordsGoBackAsReceived()
    {
        EscSettings esc;
        const auto drive = oddDrive();
        auto motor = head(6, 8);
        // Both values differ from what head() sets, so a page that rebuilt these fields from its
        // own defaults would fail the byte comparison.
        motor.motorPoles = 7;
        motor.qepInitialOffset = -20;
        esc.setMotorSettings(motor);
        esc.setMotorDriveSettings(drive);
        // Loading a table after the records must leave both records byte-for-byte as received.
        esc.setTimingTables(table());
        QCOMPARE(bytesOf(esc.motorDriveSettings()).toHex(' '), bytesOf(drive).toHex(' '));
        QCOMPARE(bytesOf(esc.motorSettings()).toHex(' '), bytesOf(motor).toHex(' '));
    }

    void editsOnThePpmPageReachOnlyItsBytes()
    {
        EscSettings esc;
        const auto drive = oddDrive();
        esc.setMotorDriveSettings(drive);
        child<QDoubleSpinBox>(esc, "sbStopPosition")->setValue(2.0);
        child<QSpinBox>(esc, "sbMaxRefRPM")->setValue(30000);
        // Offsets 4 and 32 are where stopPosition and maxRefRpm lie in the record. The integer
        // 30000 is stored as the float 30000.0.
        QByteArray expected = replacedBytes(bytesOf(drive), 4, f32(2.0F));
        expected = replacedBytes(expected, 32, f32(30000.0F));
        QCOMPARE(bytesOf(esc.motorDriveSettings()).toHex(' '), expected.toHex(' '));
    }

    // The grid must come out the same whichever of the two records arrives first.
    void tableIsDrawnFromTheMotorHead_data()
    {
        QTest::addColumn<bool>("tableFirst");
        QTest::newRow("motor settings first") << false;
        QTest::newRow("table before the motor settings") << true;
    }
    void tableIsDrawnFromTheMotorHead()
    {
        QFETCH(bool, tableFirst);
        EscSettings esc;
        if (tableFirst) {
            esc.setTimingTables(table());
            esc.setMotorSettings(head(5, 7));
        } else {
            esc.setMotorSettings(head(5, 7));
            esc.setTimingTables(table());
        }
        QCOMPARE(grid(esc)->rowCount(), 5);
        QCOMPARE(grid(esc)->columnCount(), 7);
        // Cell (4, 6) holds 4 + 6 = 10 from table().
        QCOMPARE(grid(esc)->item(4, 6)->text(), QStringLiteral("10"));
        QCOMPARE(child<QSpinBox>(esc, "sbVoltSteps")->value(), 5);

        // A later motor head alone does not redraw the table; the next table takes it.
        esc.setMotorSettings(head(9, 4));
        QCOMPARE(grid(esc)->rowCount(), 5);
        esc.setTimingTables(table());
        QCOMPARE(grid(esc)->rowCount(), 9);
        QCOMPARE(grid(esc)->columnCount(), 4);
    }

    void languageChangeRetranslatesTheTabs()
    {
        EscSettings esc;
        // The marking translator wraps the translated texts in angle brackets, which is what the
        // comparisons below expect.
        zyr::test::MarkingTranslator translator({QStringLiteral("EscSettings")});
        QVERIFY(QCoreApplication::installTranslator(&translator));
        auto* tabs = child<QTabWidget>(esc, "tabWidget");
        // QTRY_COMPARE waits until the language-change event has reached the tabs.
        QTRY_COMPARE(tabs->tabText(0), QStringLiteral("<Motor drive common>"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("<PPM inputs settings>"));
        QCOMPARE(tabs->tabText(2), QStringLiteral("<Motor settings>"));
        QCOMPARE(tabs->tabText(3), QStringLiteral("<Timing table>"));
        QCOMPARE(esc.windowTitle(), QStringLiteral("<Form>"));
        QVERIFY(QCoreApplication::removeTranslator(&translator));
        // Once the translator is removed, the tab texts go back to their plain form.
        QTRY_COMPARE(tabs->tabText(0), QStringLiteral("Motor drive common"));
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test. The .moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestEscSettings)
#include "tst_escsettings.moc"
