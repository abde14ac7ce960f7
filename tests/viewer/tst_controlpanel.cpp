#include "controlpanel.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

class TestControlPanel : public QObject
{
    Q_OBJECT

private slots:
    void timeColumnFigures();
    void timeText_data();
    void timeText();
    void channelFiguresUseSixSignificantDigits();
    void switchingOffShowsDashes();
    void clickEmitsOnceAndEnableOnlyOnChange();
    void duplicateNamesActOnBoth();
    void cursorValueNeedsStoredFigures();
    void timeButtonIsDisabled();

private:
    static QTableWidget* table(ControlPanel& panel) { return panel.findChild<QTableWidget*>(QStringLiteral("tableWidget")); }
    static QString cell(ControlPanel& panel, int row, int column) { return table(panel)->item(row, column)->text(); }
    static QPushButton* button(ControlPanel& panel, int column)
    {
        return qobject_cast<QPushButton*>(table(panel)->cellWidget(0, column));
    }
};

void TestControlPanel::timeColumnFigures()
{
    ControlPanel panel;
    panel.addParameter(QStringLiteral("Time"), {});
    panel.enable(QStringLiteral("Time"));
    ParameterStats time;
    time.min = 12.3456;
    time.delta = 0.5;
    time.max = 12.8456;
    time.cursor = 3.0;
    time.avg = 99;
    panel.setStats(QStringLiteral("Time"), time);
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
    QTest::newRow("no padding of milliseconds") << 12.005 << QStringLiteral("12s 5ms");
    QTest::newRow("zero") << 0.0 << QStringLiteral("0s 0ms");
    QTest::newRow("minutes stay seconds") << 125.25 << QStringLiteral("125s 250ms");
}

void TestControlPanel::timeText()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(ControlPanel::timeText(seconds), text);
}

void TestControlPanel::channelFiguresUseSixSignificantDigits()
{
    ControlPanel panel;
    ParameterStats figures;
    figures.min = 0.000123456;
    figures.avg = 1234567;
    figures.delta = -2.5;
    figures.max = 7;
    figures.cursor = 1.0 / 3;
    panel.addParameter(QStringLiteral("Speed"), figures);
    panel.setStats(QStringLiteral("Speed"), figures); // columns start switched off, showing dashes
    QCOMPARE(cell(panel, 1, 0), QStringLiteral("0.000123456"));
    QCOMPARE(cell(panel, 2, 0), QStringLiteral("1.23457e+06"));
    QCOMPARE(cell(panel, 3, 0), QStringLiteral("-2.5"));
    QCOMPARE(cell(panel, 4, 0), QStringLiteral("7"));
    QCOMPARE(cell(panel, 5, 0), QStringLiteral("0.333333"));
}

void TestControlPanel::switchingOffShowsDashes()
{
    ControlPanel panel;
    panel.addParameter(QStringLiteral("Volt"), {});
    for (int row = 1; row <= 5; ++row)
        QCOMPARE(cell(panel, row, 0), QStringLiteral("-"));
    QVERIFY(!panel.isParameterEnabled(QStringLiteral("Volt")));

    panel.enable(QStringLiteral("Volt"));
    QCOMPARE(cell(panel, 1, 0), QStringLiteral("-")); // nothing new until the next figures
    panel.setStats(QStringLiteral("Volt"), {1, 2, 3, 4, 5});
    QCOMPARE(cell(panel, 1, 0), QStringLiteral("1"));
    panel.disable(QStringLiteral("Volt"));
    for (int row = 1; row <= 5; ++row)
        QCOMPARE(cell(panel, row, 0), QStringLiteral("-"));
}

void TestControlPanel::clickEmitsOnceAndEnableOnlyOnChange()
{
    ControlPanel panel;
    panel.addParameter(QStringLiteral("Time"), {});
    panel.addParameter(QStringLiteral("Amp"), {});
    QSignalSpy spy(&panel, &ControlPanel::toggled);

    QTest::mouseClick(button(panel, 1), Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0), (QVariantList{QStringLiteral("Amp"), true}));
    QVERIFY(panel.isParameterEnabled(QStringLiteral("Amp")));

    panel.enable(QStringLiteral("Amp"));
    QCOMPARE(spy.count(), 1);
    panel.setEnable(QStringLiteral("Amp"), false);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1), (QVariantList{QStringLiteral("Amp"), false}));

    QTest::mouseClick(button(panel, 1), Qt::LeftButton);
    QTest::mouseClick(button(panel, 1), Qt::LeftButton);
    QCOMPARE(spy.count(), 4);
    QCOMPARE(spy.at(3), (QVariantList{QStringLiteral("Amp"), false}));

    panel.enable(QStringLiteral("Nope"));
    QCOMPARE(spy.count(), 4);
    QVERIFY(!panel.isParameterEnabled(QStringLiteral("Nope")));
}

void TestControlPanel::duplicateNamesActOnBoth()
{
    ControlPanel panel;
    panel.addParameter(QStringLiteral("T"), {});
    panel.addParameter(QStringLiteral("T"), {});
    panel.enable(QStringLiteral("T"));
    QVERIFY(button(panel, 0)->isChecked());
    QVERIFY(button(panel, 1)->isChecked());
    panel.setStats(QStringLiteral("T"), {1, 2, 3, 4, 5});
    QCOMPARE(cell(panel, 1, 0), QStringLiteral("1"));
    QCOMPARE(cell(panel, 1, 1), QStringLiteral("1"));
    button(panel, 0)->setChecked(false);
    QVERIFY(!panel.isParameterEnabled(QStringLiteral("T"))); // the first column decides
}

void TestControlPanel::cursorValueNeedsStoredFigures()
{
    ControlPanel panel;
    panel.addParameter(QStringLiteral("Rpm"), {});
    panel.enable(QStringLiteral("Rpm"));
    panel.setStats(QStringLiteral("Rpm"), {1, 2, 3, 4, 5});
    panel.setCursorValue(QStringLiteral("Rpm"), 42);
    QCOMPARE(cell(panel, 5, 0), QStringLiteral("42"));
    QCOMPARE(cell(panel, 1, 0), QStringLiteral("1"));

    panel.clear();
    panel.setCursorValue(QStringLiteral("Rpm"), 7);
    QCOMPARE(cell(panel, 5, 0), QStringLiteral("42"));

    // Figures of an unknown name are kept, so a later cursor value still updates them.
    panel.setStats(QStringLiteral("Ghost"), {1, 2, 3, 4, 5});
    panel.setCursorValue(QStringLiteral("Ghost"), 8);
    QCOMPARE(table(panel)->columnCount(), 1);
}

void TestControlPanel::timeButtonIsDisabled()
{
    ControlPanel panel;
    panel.addParameter(QStringLiteral("Time"), {});
    panel.addParameter(QStringLiteral("time"), {});
    QVERIFY(!button(panel, 0)->isEnabled());
    QVERIFY(button(panel, 1)->isEnabled());
    QVERIFY(!button(panel, 0)->isFlat());
    QVERIFY(button(panel, 0)->isCheckable());
}

QTEST_MAIN(TestControlPanel)
#include "tst_controlpanel.moc"
