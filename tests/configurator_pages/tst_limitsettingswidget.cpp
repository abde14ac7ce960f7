#include "limitsettingswidget.h"
#include "pagetestutil.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTest>
#include <QTimeEdit>

#include <cmath>
#include <limits>

namespace {

s_DeviceInfoBle infoWithBootloaderWord(std::uint16_t word)
{
    auto info = garbageRecord<s_DeviceInfoBle>();
    info.bootloader.moduleWord = word;
    return info;
}

s_LimitSettBle sampleRecord()
{
    auto r = garbageRecord<s_LimitSettBle>();
    zyr::device::setFieldText(r.name, QStringLiteral("Lake race"));
    r.energyLimit = 151200;
    r.countCurrent = 3.0F;
    r.raceTime = 600.0F;
    r.throttleLimit = 40;
    r.rampDownTime = 5;
    r.limitTime = 30;
    r.resetEnergyOnDisconnect = 1;
    r.aecEnabled = 0;
    r.aecMaxStartConsumption = 120;
    r.aecAdditionalTime = 15;
    r.aecMinLimitingDuty = 50;
    return r;
}

template <class T>
T* child(QWidget& page, const char* name)
{
    auto* w = page.findChild<T*>(QString::fromLatin1(name));
    if (w == nullptr)
        qFatal("missing child %s", name);
    return w;
}

} // namespace

class TestLimitSettingsWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void unchangedSaveKeepsTailAndZeroesReserved()
    {
        LimitSettingsWidget page;
        const auto received = sampleRecord();
        page.setSettings(received, 9, infoWithBootloaderWord(0x0300));
        const auto saved = page.settings();
        const QByteArray in = bytesOf(received);
        const QByteArray out = bytesOf(saved);
        QCOMPARE(out.left(55), in.left(55));
        QCOMPARE(out.mid(55, 9), QByteArray(9, '\0'));
        QCOMPARE(out.mid(64), in.mid(64));
    }

    void editsReplaceOnlyShownFields()
    {
        LimitSettingsWidget page;
        const auto received = sampleRecord();
        page.setSettings(received, 6, infoWithBootloaderWord(0x0300));
        child<QLineEdit>(page, "leSettingsName")->setText(QStringLiteral("Sea"));
        child<QDoubleSpinBox>(page, "dbEnergyRef")->setValue(60.0);
        child<QDoubleSpinBox>(page, "dbStartLimitCurrent")->setValue(7.0);
        child<QTimeEdit>(page, "teRaceTime")->setTime(QTime(0, 4, 30));
        child<QSpinBox>(page, "sbRampMod")->setValue(99);
        child<QSpinBox>(page, "sbRampDownTimeS")->setValue(1000);
        child<QSpinBox>(page, "sbLimitTimeS")->setValue(1);
        child<QCheckBox>(page, "cbResetByBattDisconn")->setChecked(false);
        child<QCheckBox>(page, "cbAecEnable")->setChecked(true);
        child<QSpinBox>(page, "sbAecMaxStartConsumption")->setValue(200);
        child<QSpinBox>(page, "sbAecAdditionalTime")->setValue(0);
        child<QSpinBox>(page, "sbAecMinDuty")->setValue(99);

        const auto saved = page.settings();
        QCOMPARE(zyr::device::fieldText(saved.name), QStringLiteral("Sea"));
        QCOMPARE(saved.energyLimit, 216000U);
        QCOMPARE(saved.countCurrent, 7.0F);
        QCOMPARE(saved.raceTime, 270.0F);
        QCOMPARE(saved.throttleLimit, 99);
        QCOMPARE(saved.rampDownTime, 1000);
        QCOMPARE(saved.limitTime, 1);
        QCOMPARE(saved.resetEnergyOnDisconnect, 0);
        QCOMPARE(saved.aecEnabled, 1);
        QCOMPARE(saved.aecMaxStartConsumption, 200);
        QCOMPARE(saved.aecAdditionalTime, 0);
        QCOMPARE(saved.aecMinLimitingDuty, 99);
        QCOMPARE(bytesOf(saved).mid(64), bytesOf(received).mid(64));
    }

    void conversions_data()
    {
        QTest::addColumn<quint32>("energyIn");
        QTest::addColumn<double>("energyShown");
        QTest::addColumn<double>("energyEntered");
        QTest::addColumn<quint32>("energyOut");
        QTest::newRow("42 Wh, fraction dropped") << 151200U << 42.0 << 42.75 << 151200U;
        QTest::newRow("below minimum") << 0U << 0.1 << 0.99 << 0U;
        // Single precision: 4294967295 / 3600 shows as 1193046.5, and 1193046 x 3600 is 4294965504.
        QTest::newRow("field maximum") << 4294967295U << 1193046.5 << 1193046.0 << 4294965504U;
        QTest::newRow("entry above the field") << 100U << 0.03 << 10000000.0 << 4294965504U;
    }
    void conversions()
    {
        QFETCH(quint32, energyIn);
        QFETCH(double, energyShown);
        QFETCH(double, energyEntered);
        QFETCH(quint32, energyOut);
        LimitSettingsWidget page;
        auto r = sampleRecord();
        r.energyLimit = energyIn;
        page.setSettings(r, 6, infoWithBootloaderWord(0));
        auto* energy = child<QDoubleSpinBox>(page, "dbEnergyRef");
        QCOMPARE(energy->value(), std::max(energyShown, 0.1));
        energy->setValue(energyEntered);
        QCOMPARE(page.settings().energyLimit, energyOut);
    }

    void startCurrentFractionIsDropped()
    {
        LimitSettingsWidget page;
        auto r = sampleRecord();
        r.countCurrent = 2.5F;
        page.setSettings(r, 6, infoWithBootloaderWord(0));
        QCOMPARE(child<QDoubleSpinBox>(page, "dbStartLimitCurrent")->text(), QLocale().toString(2.5, 'f', 2));
        QCOMPARE(page.settings().countCurrent, 2.0F);
    }

    void raceTime_data()
    {
        QTest::addColumn<float>("seconds");
        QTest::addColumn<QTime>("shown");
        QTest::newRow("ten minutes") << 600.0F << QTime(0, 10, 0);
        QTest::newRow("fraction dropped") << 59.9F << QTime(0, 0, 59);
        QTest::newRow("wraps at a day") << 86400.0F + 61.0F << QTime(0, 1, 1);
        QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << QTime(0, 0, 0);
        QTest::newRow("huge") << 1.0e30F << QTime(0, 0, 0).addSecs(static_cast<int>(std::fmod(static_cast<double>(1.0e30F), 86400.0)));
    }
    void raceTime()
    {
        QFETCH(float, seconds);
        QFETCH(QTime, shown);
        LimitSettingsWidget page;
        auto r = sampleRecord();
        r.raceTime = seconds;
        page.setSettings(r, 6, infoWithBootloaderWord(0));
        auto* edit = child<QTimeEdit>(page, "teRaceTime");
        QCOMPARE(edit->time(), shown);
        QCOMPARE(page.settings().raceTime, static_cast<float>(QTime(0, 0).secsTo(shown)));
    }

    void raceTimeDisplay()
    {
        LimitSettingsWidget page;
        page.setSettings(sampleRecord(), 6, infoWithBootloaderWord(0));
        QCOMPARE(child<QTimeEdit>(page, "teRaceTime")->text(), QStringLiteral("00 h 10 m 00 s"));
    }

    void groupsFollowSetIndexAndBootloader_data()
    {
        QTest::addColumn<int>("setIndex");
        QTest::addColumn<quint16>("moduleWord");
        QTest::addColumn<bool>("limitsEnabled");
        QTest::addColumn<bool>("aecEnabled");
        QTest::newRow("default set 3, old bootloader") << 3 << quint16{0x0250} << false << false;
        QTest::newRow("default set 5, AEC bootloader") << 5 << quint16{0x0300} << false << true;
        QTest::newRow("user set 0, old bootloader") << 6 << quint16{0x02FF} << true << false;
        QTest::newRow("user set 7, AEC bootloader") << 13 << quint16{0x0300} << true << true;
        QTest::newRow("word read unsigned") << 13 << quint16{0x8000} << true << true;
    }
    void groupsFollowSetIndexAndBootloader()
    {
        QFETCH(int, setIndex);
        QFETCH(quint16, moduleWord);
        QFETCH(bool, limitsEnabled);
        QFETCH(bool, aecEnabled);
        LimitSettingsWidget page;
        page.setSettings(sampleRecord(), setIndex, infoWithBootloaderWord(moduleWord));
        QCOMPARE(child<QGroupBox>(page, "gbLimiterSettings")->isEnabled(), limitsEnabled);
        QCOMPARE(child<QGroupBox>(page, "gbAEC")->isEnabled(), aecEnabled);
    }

    void valuesOutsideRangesAreClamped()
    {
        LimitSettingsWidget page;
        auto r = sampleRecord();
        r.throttleLimit = 150;
        r.rampDownTime = 0;
        r.limitTime = 5000;
        r.aecMaxStartConsumption = 10;
        r.aecMinLimitingDuty = 255;
        r.countCurrent = 50.0F;
        page.setSettings(r, 6, infoWithBootloaderWord(0x0300));
        const auto saved = page.settings();
        QCOMPARE(saved.throttleLimit, 99);
        QCOMPARE(saved.rampDownTime, 1);
        QCOMPARE(saved.limitTime, 1000);
        QCOMPARE(saved.aecMaxStartConsumption, 80);
        QCOMPARE(saved.aecMinLimitingDuty, 99);
        QCOMPARE(saved.countCurrent, 10.0F);
    }

    void longUtf8NameIsCutToTheField()
    {
        LimitSettingsWidget page;
        page.setSettings(sampleRecord(), 6, infoWithBootloaderWord(0));
        const QString typed = QString(31, QChar(0x00E9));  // 62 bytes in UTF-8
        child<QLineEdit>(page, "leSettingsName")->setText(typed);
        const auto saved = page.settings();
        const QString stored = zyr::device::fieldText(saved.name);
        QVERIFY(stored.size() >= 16);
        QVERIFY(typed.startsWith(stored));
        QVERIFY(stored.toUtf8().size() <= 32);
        QCOMPARE(bytesOf(saved).mid(32, 23), bytesOf(page.settings()).mid(32, 23));
    }

    void languageChangeKeepsEntries()
    {
        LimitSettingsWidget page;
        page.setSettings(sampleRecord(), 6, infoWithBootloaderWord(0x0300));
        child<QLineEdit>(page, "leSettingsName")->setText(QStringLiteral("typed"));
        child<QTimeEdit>(page, "teRaceTime")->setTime(QTime(0, 4, 30));
        child<QDoubleSpinBox>(page, "dbEnergyRef")->setValue(99.0);

        MarkingTranslator translator("LimitSettingsWidget");
        QVERIFY(QCoreApplication::installTranslator(&translator));
        QTRY_COMPARE(child<QGroupBox>(page, "gbAEC")->title(),
                 QStringLiteral("<T>Active Energy Control (AEC) (Only for versions 3.0 and 3.5)"));
        QCOMPARE(child<QTimeEdit>(page, "teRaceTime")->displayFormat(), QStringLiteral("<T>hh 'h' mm 'm' ss 's'"));
        QCOMPARE(child<QLineEdit>(page, "leSettingsName")->text(), QStringLiteral("typed"));
        const auto saved = page.settings();
        QCOMPARE(saved.raceTime, 270.0F);
        QCOMPARE(saved.energyLimit, 99U * 3600U);
        QVERIFY(QCoreApplication::removeTranslator(&translator));
    }
};

QTEST_MAIN(TestLimitSettingsWidget)
#include "tst_limitsettingswidget.moc"
