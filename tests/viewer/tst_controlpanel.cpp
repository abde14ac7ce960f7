/*
 * Drives ControlPanel through its public calls and reads back its table cells and buttons. Each
 * addParameter call returns the next column index. Row 0 of a column holds its checkable switch
 * button, and rows 1 to 5 hold its figures, with a dash wherever no figure is shown. Time columns
 * format seconds through ControlPanel::timeText, while other columns use short decimals. The tests
 * also pin down when toggled is emitted and that indexes outside the columns are ignored.
 */
#include "controlpanel.h"

#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <cstdint>
#include <limits>
#include <vector>

using Kind = ControlPanel::ColumnKind;

class TestControlPanel : public QObject
{
    Q_OBJECT

private slots:
    void timeColumnFigures();
    void timeText_data();
    void timeText();
    void recordTimesShowTheirMilliseconds();
    void channelFigures_data();
    void channelFigures();
    void switchingOffShowsDashes();
    void clickEmitsOnceAndEnableOnlyOnChange();
    void columnsAreToldApartByPosition();
    void cursorValueNeedsStoredFigures();

private:
    // Finds the panel's table by its object name, and every helper below assumes it exists.
    static QTableWidget* table(ControlPanel& panel) { return panel.findChild<QTableWidget*>(QStringLiteral("tableWidget")); }
    // Assumes the cell has an item, so rows 1 to 5 are read only for columns added through
    // addParameter.
    static QString cell(ControlPanel& panel, int row, int column) { return table(panel)->item(row, column)->text(); }
    static QPushButton* button(ControlPanel& panel, int column)
    {
        return qobject_cast<QPushButton*>(table(panel)->cellWidget(0, column));
    }
};

void TestControlPanel::timeColumnFigures()
{
    ControlPanel panel;
    // The time column comes first and starts with a disabled, raised, checkable switch.
    const int time = panel.addParameter(QStringLiteral("Time"), {}, Kind::Time);
    QCOMPARE(time, 0);
    QVERIFY(!button(panel, time)->isEnabled());
    QVERIFY(!button(panel, time)->isFlat());
    QVERIFY(button(panel, time)->isCheckable());
    panel.enable(time);
    ParameterStats figures;
    figures.min = 12.3456;
    figures.delta = 0.5;
    figures.max = 12.8456;
    figures.cursor = 3.0;
    figures.avg = 99;
    // Time figures are cut, not rounded, to milliseconds: 12.3456 s shows 345 ms and 12.8456 s
    // shows 845 ms. Row 2 stays a dash for the time column although avg is set, while rows 1, 3, 4
    // and 5 show min, delta, max and cursor.
    panel.setStats(time, figures);
    QCOMPARE(cell(panel, 1, 0), QStringLiteral("12s 345ms"));
    QCOMPARE(cell(panel, 2, 0), QStringLiteral("-"));
    QCOMPARE(cell(panel, 3, 0), QStringLiteral("0s 500ms"));
    QCOMPARE(cell(panel, 4, 0), QStringLiteral("12s 845ms"));
    QCOMPARE(cell(panel, 5, 0), QStringLiteral("3s 0ms"));
}

void TestControlPanel::timeText_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    // Milliseconds are written as a plain number, so 5 ms reads "5ms", not "005ms".
    QTest::newRow("no padding of milliseconds") << 12.005 << QStringLiteral("12s 5ms");
    QTest::newRow("zero") << 0.0 << QStringLiteral("0s 0ms");
    QTest::newRow("negative zero") << -0.0 << QStringLiteral("0s 0ms");
    QTest::newRow("minutes stay seconds") << 125.25 << QStringLiteral("125s 250ms");
    QTest::newRow("negative time has one sign") << -2.57 << QStringLiteral("-2s 570ms");
    // The sign stays when the whole seconds are zero, while -0.0 shows none.
    QTest::newRow("negative below a second") << -0.25 << QStringLiteral("-0s 250ms");
    QTest::newRow("past the 64-bit milliseconds") << 2e16 << QStringLiteral("20000000000000000s 0ms");
    QTest::newRow("far negative") << -9.5e15 << QStringLiteral("-9500000000000000s 0ms");
    // A time is the decimal it was written as: 1.001 s is stored as a double a little below it.
    QTest::newRow("a millisecond past a second") << 1.001 << QStringLiteral("1s 1ms");
    // The largest unsigned 32-bit millisecond count, turned into seconds as a record time is.
    QTest::newRow("record time 4294967.295 s") << 4294967295 / 1000.0 << QStringLiteral("4294967s 295ms");
    QTest::newRow("1e13") << 1e13 << QStringLiteral("10000000000000s 0ms");
    // Past 2^42 s neighbouring doubles lie a millisecond or more apart: the exact value counts.
    QTest::newRow("1e13 and a fraction") << 1e13 + 0.123 << QStringLiteral("10000000000000s 123ms");
    // The nearest double here is 123456789012345.671875, so the cut-off milliseconds are 671, not
    // the 670 of the written decimal.
    QTest::newRow("milliseconds of the exact value") << 123456789012345.67 << QStringLiteral("123456789012345s 671ms");
    QTest::newRow("1e20") << 1e20 << QStringLiteral("100000000000000000000s 0ms");
    QTest::newRow("far negative 1e20") << -1e20 << QStringLiteral("-100000000000000000000s 0ms");
    // Here the whole seconds are the double's shortest decimal digits padded with zeros.
    QTest::newRow("1e300") << 1e300 << QStringLiteral("1") + QString(300, QLatin1Char('0')) + QStringLiteral("s 0ms");
    QTest::newRow("largest double")
        << std::numeric_limits<double>::max()
        << QStringLiteral("17976931348623157") + QString(292, QLatin1Char('0')) + QStringLiteral("s 0ms");
    // NaN and negative infinity have no finite time and show a dash.
    QTest::newRow("no figure") << std::numeric_limits<double>::quiet_NaN() << QStringLiteral("-");
    QTest::newRow("no finite time") << -std::numeric_limits<double>::infinity() << QStringLiteral("-");
}

void TestControlPanel::timeText()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(ControlPanel::timeText(seconds), text);
}

void TestControlPanel::recordTimesShowTheirMilliseconds()
{
    // A record's time is its milliseconds over 1000: whatever double that gives shows them again.
    QRandomGenerator random(24);
    std::vector<std::uint32_t> times;
    // Every count below 20 s is tried first, and the expected text splits the integer count:
    // 4294967295 gives "4294967s 295ms".
    for (std::uint32_t ms = 0; ms < 20000; ++ms)
        times.push_back(ms);
    // The fixed seed above makes these 20000 random counts repeat on every run.
    for (int i = 0; i < 20000; ++i)
        times.push_back(random.generate());
    for (const std::uint32_t ms : times) {
        const QString expected = QStringLiteral("%1s %2ms").arg(ms / 1000).arg(ms % 1000);
        const QString shown = ControlPanel::timeText(ms / 1000.0);
        if (shown != expected)
            QFAIL(qPrintable(QStringLiteral("%1 ms shows as %2").arg(ms).arg(shown)));
    }
}

void TestControlPanel::channelFigures_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // Channel figures use six significant digits and switch to exponent form once that would drop
    // digits, as 1234567 does.
    QTest::newRow("small") << 0.000123456 << QStringLiteral("0.000123456");
    QTest::newRow("large") << 1234567.0 << QStringLiteral("1.23457e+06");
    QTest::newRow("negative") << -2.5 << QStringLiteral("-2.5");
    QTest::newRow("third") << 1.0 / 3 << QStringLiteral("0.333333");
    QTest::newRow("no figure") << std::numeric_limits<double>::quiet_NaN() << QStringLiteral("-");
}

void TestControlPanel::channelFigures()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    ControlPanel panel;
    const int column = panel.addParameter(QStringLiteral("Speed"), {});
    panel.enable(column);
    // The same value goes in every field, so all five rows must read the same text.
    panel.setStats(column, {value, value, value, value, value});
    for (int row = 1; row <= 5; ++row)
        QCOMPARE(cell(panel, row, column), text);
}

void TestControlPanel::switchingOffShowsDashes()
{
    ControlPanel panel;
    const int volt = panel.addParameter(QStringLiteral("Volt"), {});
    for (int row = 1; row <= 5; ++row)
        QCOMPARE(cell(panel, row, volt), QStringLiteral("-"));
    // A new column starts switched off with all figures dashed.
    QVERIFY(!panel.isParameterEnabled(volt));

    panel.enable(volt);
    QCOMPARE(cell(panel, 1, volt), QStringLiteral("-")); // nothing new until the next figures
    panel.setStats(volt, {1, 2, 3, 4, 5});
    QCOMPARE(cell(panel, 1, volt), QStringLiteral("1"));
    // Switching off puts every figure back to a dash.
    panel.disable(volt);
    for (int row = 1; row <= 5; ++row)
        QCOMPARE(cell(panel, row, volt), QStringLiteral("-"));
}

void TestControlPanel::clickEmitsOnceAndEnableOnlyOnChange()
{
    ControlPanel panel;
    panel.addParameter(QStringLiteral("Time"), {}, Kind::Time);
    const int amp = panel.addParameter(QStringLiteral("Amp"), {});
    QSignalSpy spy(&panel, &ControlPanel::toggled);

    QTest::mouseClick(button(panel, amp), Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0), (QVariantList{amp, true}));
    QVERIFY(panel.isParameterEnabled(amp));

    // enable on a column that is already on emits nothing, while setEnable to a new state emits
    // once.
    panel.enable(amp);
    QCOMPARE(spy.count(), 1);
    panel.setEnable(amp, false);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1), (QVariantList{amp, false}));

    QTest::mouseClick(button(panel, amp), Qt::LeftButton);
    // Two more clicks emit twice, ending switched off.
    QTest::mouseClick(button(panel, amp), Qt::LeftButton);
    QCOMPARE(spy.count(), 4);
    QCOMPARE(spy.at(3), (QVariantList{amp, false}));

    // Column 7 does not exist, so nothing is emitted and it never reads as enabled.
    panel.enable(7);
    QCOMPARE(spy.count(), 4);
    QVERIFY(!panel.isParameterEnabled(7));
    QVERIFY(!panel.isParameterEnabled(-1));
}

void TestControlPanel::columnsAreToldApartByPosition()
{
    ControlPanel panel;
    const int time = panel.addParameter(QStringLiteral("Time"), {}, Kind::Time);
    const int channelTime = panel.addParameter(QStringLiteral("Time"), {});
    const int first = panel.addParameter(QStringLiteral("A"), {});
    const int second = panel.addParameter(QStringLiteral("A"), {});
    QCOMPARE(panel.columnCount(), 4);

    // A channel named like the time column is an ordinary channel with ordinary figures.
    QVERIFY(button(panel, channelTime)->isEnabled());
    QSignalSpy spy(&panel, &ControlPanel::toggled);
    QTest::mouseClick(button(panel, channelTime), Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0), (QVariantList{channelTime, true}));
    // Clicking the channel named Time leaves the real time column off.
    QVERIFY(!panel.isParameterEnabled(time));
    panel.setStats(channelTime, {12.5, 13, 12.75, 0.5, 12.6});
    QCOMPARE(cell(panel, 1, channelTime), QStringLiteral("12.5"));
    QCOMPARE(cell(panel, 5, channelTime), QStringLiteral("12.6"));

    // Two channels of one name: each column has its own switch and its own figures.
    panel.enable(second);
    QVERIFY(panel.isParameterEnabled(second));
    QVERIFY(!panel.isParameterEnabled(first));
    panel.enable(first);
    panel.setStats(first, {1, 2, 3, 4, 5});
    panel.setStats(second, {6, 7, 8, 9, 10});
    // The cursor value replaces row 5 of its own column only.
    panel.setCursorValue(second, 42);
    QCOMPARE(cell(panel, 1, first), QStringLiteral("1"));
    QCOMPARE(cell(panel, 5, first), QStringLiteral("5"));
    QCOMPARE(cell(panel, 1, second), QStringLiteral("6"));
    QCOMPARE(cell(panel, 5, second), QStringLiteral("42"));
}

void TestControlPanel::cursorValueNeedsStoredFigures()
{
    ControlPanel panel;
    const int rpm = panel.addParameter(QStringLiteral("Rpm"), {});
    panel.enable(rpm);
    panel.setStats(rpm, {1, 2, 3, 4, 5});
    panel.setCursorValue(rpm, 42);
    QCOMPARE(cell(panel, 5, rpm), QStringLiteral("42"));
    QCOMPARE(cell(panel, 1, rpm), QStringLiteral("1"));

    // After clear the cell still reads 42, and a cursor value given then does not show.
    panel.clear();
    panel.setCursorValue(rpm, 7);
    QCOMPARE(cell(panel, 5, rpm), QStringLiteral("42"));

    // Positions past the last column change nothing.
    panel.setStats(3, {1, 2, 3, 4, 5});
    panel.setCursorValue(3, 8);
    QCOMPARE(table(panel)->columnCount(), 1);
}

QTEST_MAIN(TestControlPanel)
#include "tst_controlpanel.moc"
