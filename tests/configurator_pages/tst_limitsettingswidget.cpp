/*
 * Tests the page that edits one s_LimitSettBle record. setSettings loads a record together with a
 * set index and the device info, and settings() builds the record to save from the editors. The
 * byte checks show how the record splits: bytes 0–54 hold the shown fields, bytes 55–63 come back
 * zeroed, and bytes from 64 on come back as received. A field whose editor was not changed keeps
 * its received bytes, even when the form cannot show that value as it is. Energy is shown in
 * watt-hours and race time as a clock time, and the two groups are enabled by the set index and
 * the bootloader word.
 */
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
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// Only bootloader.moduleWord is set here. It is the one part of the device info whose effect the
// tests check, in groupsFollowSetIndexAndBootloader.
s_DeviceInfoBle infoWithBootloaderWord(std::uint16_t word)
{
    auto info = garbageRecord<s_DeviceInfoBle>();
    info.bootloader.moduleWord = word;
    return info;
}

// Holds values the form shows exactly: 151200 J is 42 Wh and 600 s is 10 minutes. raceTimeDisplay
// relies on the 600 s giving "00 h 10 m 00 s".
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

// NaN never compares equal to itself, so the rows that use it compare records as hex bytes rather
// than field by field.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Values the form cannot show as they are, all in one record.
s_LimitSettBle oddRecord()
{
    // 151300 J is 42.027… Wh and the current is 2.5 A, so neither sits on a whole step. The flags
    // of 2 and 0xFF are neither 0 nor 1. An edit to one field must still leave all of these bytes
    // as they were.
    auto r = sampleRecord();
    r.energyLimit = 151300;
    r.countCurrent = 2.5F;
    r.raceTime = 600.5F;
    r.throttleLimit = 100;
    r.rampDownTime = 0;
    r.limitTime = 2000;
    r.resetEnergyOnDisconnect = 2;
    r.aecEnabled = 0xFF;
    r.aecMaxStartConsumption = 0;
    r.aecAdditionalTime = 255;
    r.aecMinLimitingDuty = 0;
    return r;
}

} // namespace

class TestLimitSettingsWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Set index 9 is one of the indices that enable the limiter group in
    // groupsFollowSetIndexAndBootloader. The first 55 bytes return unchanged, the nine bytes 55–63
    // come back zeroed, and everything from byte 64 on is kept as received.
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

    // Each row places raw bytes at a record offset, then checks what the named editor shows and
    // that an unchanged save writes those bytes back. setIndex defaults to 6, the first user set.
    void unchangedSaveKeepsOddValues_data()
    {
        QTest::addColumn<int>("setIndex");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("shown");
        const auto row = [](const char* name, int offset, const QByteArray& bytes, const char* editor,
                            const QString& shown, int setIndex = 6) {
            QTest::newRow(name) << setIndex << offset << bytes << QString::fromLatin1(editor) << shown;
        };
        // Formats the text a spin box should show for a value, with two decimals unless the row
        // asks for more.
        const auto number = [](double v, int decimals = 2) { return spinBoxText(v, decimals); };
        // 151300 / 3600 = 42.027…, which the box shows as 42.03, yet the saved field must stay
        // 151300 rather than 42.03 × 3600.
        row("energy 151300 J", 32, u32(151300), "dbEnergyRef", number(42.03));
        row("energy 154799 J", 32, u32(154799), "dbEnergyRef", number(43.0));
        row("energy 100 J", 32, u32(100), "dbEnergyRef", number(0.03));
        row("energy 0 J", 32, u32(0), "dbEnergyRef", number(0.0));
        // 4294967295 / 3600 = 1193046.47…, the largest energy the 32-bit field can hold.
        row("energy field maximum", 32, u32(4294967295U), "dbEnergyRef", number(1193046.47));
        row("start current 2.5 A", 36, f32(2.5F), "dbStartLimitCurrent", number(2.5));
        row("start current 1.0 A", 36, f32(1.0F), "dbStartLimitCurrent", number(1.0));
        row("start current 12 A", 36, f32(12.0F), "dbStartLimitCurrent", number(12.0));
        // The three decimals are needed here because 2.125 would lose its last digit at two.
        row("start current 2.125 A", 36, f32(2.125F), "dbStartLimitCurrent", number(2.125, 3));
        // The box shows 2.00 for a NaN current, but the save must still write the NaN bytes back.
        row("start current not a number", 36, f32(kNaN), "dbStartLimitCurrent", number(2.0));
        row("race time 600.5 s", 40, f32(600.5F), "teRaceTime", "00 h 10 m 00 s");
        row("race time -10 s", 40, f32(-10.0F), "teRaceTime", "00 h 00 m 00 s");
        // 90000 s is more than a day, so the time edit stops at its last second. In the same way,
        // -10 s and NaN stop at midnight.
        row("race time 90000 s", 40, f32(90000.0F), "teRaceTime", "23 h 59 m 59 s");
        row("race time not a number", 40, f32(kNaN), "teRaceTime", "00 h 00 m 00 s");
        row("throttle limit 100", 44, u16(100), "sbRampMod", "100");
        row("ramp-down 0 s", 46, u16(0), "sbRampDownTimeS", "0");
        row("limit time 0 s", 48, u16(0), "sbLimitTimeS", "0");
        row("limit time 2000 s", 48, u16(2000), "sbLimitTimeS", "2000");
        // Any nonzero flag byte shows as checked, and the save keeps the received 2 or 0xFF rather
        // than writing 1.
        row("reset flag 2", 50, u8(2), "cbResetByBattDisconn", "true");
        row("reset flag 0xFF", 50, u8(0xFF), "cbResetByBattDisconn", "true");
        row("AEC flag 2", 51, u8(2), "cbAecEnable", "true");
        row("AEC start consumption 0", 52, u8(0), "sbAecMaxStartConsumption", "0");
        row("AEC additional time 255", 53, u8(255), "sbAecAdditionalTime", "255");
        row("AEC minimum duty 0", 54, u8(0), "sbAecMinDuty", "0");
        row("name of 32 bytes", 0, QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), "leSettingsName",
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
        // The name holds a lone 0xE9 byte, which is not valid UTF-8, so it shows as U+FFFD.
        // Because the field was not edited, the save must still return the original byte.
        row("name in Latin-1", 0, QByteArray("Lac\xE9\0", 5), "leSettingsName", QStringLiteral("Lac\uFFFD"));
        // With default set 3 the groups are disabled, and the odd flag byte must still come back
        // unchanged.
        row("default set, AEC flag 2", 51, u8(2), "cbAecEnable", "true", 3);
    }
    void unchangedSaveKeepsOddValues()
    {
        QFETCH(int, setIndex);
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, editor);
        QFETCH(QString, shown);
        LimitSettingsWidget page;
        // The reserved bytes are zeroed in the expected record because a save always writes 55–63
        // as zeros.
        auto received = withBytes(sampleRecord(), offset, bytes);
        received.reserved55.fill(0);
        page.setSettings(received, setIndex, infoWithBootloaderWord(0x0300));
        QCOMPARE(shownText(page, editor), shown);
        QCOMPARE(bytesOf(page.settings()).toHex(' '), bytesOf(received).toHex(' '));
    }

    void oneEditChangesOnlyItsField_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        // The name field is 32 bytes, so "Sea" is expected padded with zeros.
        QByteArray name("Sea");
        name.resize(32, '\0');
        QTest::newRow("name") << "leSettingsName" << QVariant(QStringLiteral("Sea")) << 0 << name;
        // The fraction is dropped before converting: 60.75 Wh becomes 60 × 3600 = 216000 J.
        QTest::newRow("energy, fraction dropped") << "dbEnergyRef" << QVariant(60.75) << 32 << u32(216000);
        // 1193046 × 3600 = 4294965600 is the largest whole watt-hour that fits in 32 bits. An
        // entry of 2000000 Wh is held to that same value.
        QTest::newRow("energy at the field's bound") << "dbEnergyRef" << QVariant(1193046.0) << 32 << u32(4294965600U);
        QTest::newRow("energy above the field's bound") << "dbEnergyRef" << QVariant(2000000.0) << 32 << u32(4294965600U);
        // The current is saved as a whole number of amperes, so 7.6 A becomes 7.0.
        QTest::newRow("start current, fraction dropped") << "dbStartLimitCurrent" << QVariant(7.6) << 36 << f32(7.0F);
        // 4 minutes 30 seconds gives 270 s.
        QTest::newRow("race time") << "teRaceTime" << QVariant(QTime(0, 4, 30)) << 40 << f32(270.0F);
        QTest::newRow("throttle limit") << "sbRampMod" << QVariant(33) << 44 << u16(33);
        QTest::newRow("ramp-down time") << "sbRampDownTimeS" << QVariant(1000) << 46 << u16(1000);
        QTest::newRow("limit time") << "sbLimitTimeS" << QVariant(1) << 48 << u16(1);
        QTest::newRow("reset flag") << "cbResetByBattDisconn" << QVariant(false) << 50 << u8(0);
        QTest::newRow("AEC flag") << "cbAecEnable" << QVariant(false) << 51 << u8(0);
        QTest::newRow("AEC start consumption") << "sbAecMaxStartConsumption" << QVariant(200) << 52 << u8(200);
        QTest::newRow("AEC additional time") << "sbAecAdditionalTime" << QVariant(0) << 53 << u8(0);
        QTest::newRow("AEC minimum duty") << "sbAecMinDuty" << QVariant(99) << 54 << u8(99);
    }
    void oneEditChangesOnlyItsField()
    {
        QFETCH(QString, editor);
        QFETCH(QVariant, value);
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        LimitSettingsWidget page;
        // Starting from oddRecord puts a value the form cannot show in every other field, so a
        // stray rewrite of any of them would change the expected bytes.
        auto received = oddRecord();
        received.reserved55.fill(0);
        page.setSettings(received, 6, infoWithBootloaderWord(0x0300));
        // editField applies the row's QVariant to the named editor, whatever widget type that
        // editor is.
        editField(page, editor, value);
        QCOMPARE(bytesOf(page.settings()).toHex(' '), replacedBytes(bytesOf(received), offset, bytes).toHex(' '));
    }

    // Edits every shown field at once, then reads each one back from the saved record. Bytes from
    // offset 64 on must still match the received record.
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
        // 60 Wh × 3600 = 216000 J.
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

    // Each row gives the received energy in joules, the watt-hours shown for it, a value then
    // typed, and the joules that value saves.
    void conversions_data()
    {
        QTest::addColumn<quint32>("energyIn");
        QTest::addColumn<double>("energyShown");
        QTest::addColumn<double>("energyEntered");
        QTest::addColumn<quint32>("energyOut");
        QTest::newRow("42 Wh, fraction dropped") << 151200U << 42.0 << 42.75 << 151200U;
        QTest::newRow("below a watt-hour") << 0U << 0.0 << 0.99 << 0U;
        // Shows 1193046.47 Wh for the field maximum; entering 1193046 saves 1193046 × 3600 =
        // 4294965600.
        QTest::newRow("field maximum") << 4294967295U << 1193046.47 << 1193046.0 << 4294965600U;
        // An entry far above the field's bound saves the bound, 4294965600, rather than wrapping
        // around.
        QTest::newRow("entry above the field") << 100U << 0.03 << 10000000.0 << 4294965600U;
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
        QCOMPARE(energy->value(), energyShown);
        energy->setValue(energyEntered);
        QCOMPARE(page.settings().energyLimit, energyOut);
    }

    // The device keeps whole watt-hours and whole amperes: once an entry is finished the box
    // shows what a save writes (the fraction dropped), and the set read back shows it again.
    void typedValueShowsWhatIsSaved_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<double>("typed");
        QTest::addColumn<int>("finishKey");
        QTest::addColumn<double>("shown");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        const int tab = Qt::Key_Tab;
        const int enter = Qt::Key_Return;
        // Typing 17.50 and leaving the box must show 17.00 and save 17 × 3600 = 61200 J. The rows
        // test both Tab and Enter as the way of finishing.
        QTest::newRow("energy 17.50, Tab") << "dbEnergyRef" << 17.5 << tab << 17.0 << 32 << u32(17U * 3600U);
        QTest::newRow("energy 17.50, Enter") << "dbEnergyRef" << 17.5 << enter << 17.0 << 32 << u32(17U * 3600U);
        QTest::newRow("energy 42.99") << "dbEnergyRef" << 42.99 << tab << 42.0 << 32 << u32(42U * 3600U);
        // A whole watt-hour is the least the box can show on whole steps.
        QTest::newRow("energy below a watt-hour") << "dbEnergyRef" << 0.5 << tab << 1.0 << 32 << u32(3600U);
        QTest::newRow("start current 6.5, Tab") << "dbStartLimitCurrent" << 6.5 << tab << 6.0 << 36 << f32(6.0F);
        QTest::newRow("start current 6.5, Enter") << "dbStartLimitCurrent" << 6.5 << enter << 6.0 << 36 << f32(6.0F);
        QTest::newRow("start current 9.99") << "dbStartLimitCurrent" << 9.99 << tab << 9.0 << 36 << f32(9.0F);
    }
    void typedValueShowsWhatIsSaved()
    {
        QFETCH(QString, editor);
        QFETCH(double, typed);
        QFETCH(int, finishKey);
        QFETCH(double, shown);
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        LimitSettingsWidget page;
        auto received = sampleRecord();
        received.reserved55.fill(0);
        page.setSettings(received, 6, infoWithBootloaderWord(0x0300));
        // The window must be shown and active before the focus and key events reach the box, so
        // the test waits until it is active.
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        auto* box = child<QDoubleSpinBox>(page, editor.toLatin1().constData());
        box->setFocus();
        QVERIFY(box->hasFocus());
        // Selects the old text so that the typed text replaces it instead of being added to it.
        box->selectAll();
        QTest::keyClicks(box, spinBoxText(typed, 2));
        // Until the entry is finished, the box still holds the typed fraction.
        QCOMPARE(box->value(), typed);
        QTest::keyClick(box, static_cast<Qt::Key>(finishKey));
        // Tab has to move the focus away for that key to count as finishing the entry. Enter
        // finishes it while the box keeps the focus.
        if (finishKey == Qt::Key_Tab)
            QVERIFY(!box->hasFocus());

        QCOMPARE(box->value(), shown);
        QCOMPARE(box->text(), spinBoxText(shown, 2));
        const s_LimitSettBle saved = page.settings();
        QCOMPARE(bytesOf(saved).toHex(' '), replacedBytes(bytesOf(received), offset, bytes).toHex(' '));
        // Reading settings() must not change what the box shows.
        QCOMPARE(box->text(), spinBoxText(shown, 2));
        // The tab opened again: the set as the device now holds it.
        page.setSettings(saved, 6, infoWithBootloaderWord(0x0300));
        QCOMPARE(box->text(), spinBoxText(shown, 2));
    }

    // A value as received is not moved onto whole steps when the user only passes through its box.
    void passingThroughKeepsAReceivedValue()
    {
        LimitSettingsWidget page;
        auto received = oddRecord();  // 42.03 Wh, 2.50 A
        received.reserved55.fill(0);
        page.setSettings(received, 6, infoWithBootloaderWord(0x0300));
        page.show();
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        // Each box gets the focus and is then left with Tab, without any typing.
        for (const char* name : {"dbEnergyRef", "dbStartLimitCurrent"}) {
            auto* box = child<QDoubleSpinBox>(page, name);
            box->setFocus();
            QVERIFY(box->hasFocus());
            QTest::keyClick(box, Qt::Key_Tab);
            QVERIFY(!box->hasFocus());
        }
        QCOMPARE(shownText(page, QStringLiteral("dbEnergyRef")), spinBoxText(42.03, 2));
        QCOMPARE(shownText(page, QStringLiteral("dbStartLimitCurrent")), spinBoxText(2.5, 2));
        QCOMPARE(bytesOf(page.settings()).toHex(' '), bytesOf(received).toHex(' '));
    }

    // Each row gives the race time received in seconds and the clock time the edit should show for
    // it.
    void raceTime_data()
    {
        QTest::addColumn<float>("seconds");
        QTest::addColumn<QTime>("shown");
        QTest::newRow("ten minutes") << 600.0F << QTime(0, 10, 0);
        // The fraction is dropped for display, so 59.9 s shows as 00:00:59.
        QTest::newRow("fraction dropped") << 59.9F << QTime(0, 0, 59);
        // 86461 s is past a day, so the edit stops at 23:59:59. -0.5 s and 1e30 s likewise stop at
        // their ends.
        QTest::newRow("a day and more stops at the last second") << 86400.0F + 61.0F << QTime(23, 59, 59);
        QTest::newRow("below zero stops at zero") << -0.5F << QTime(0, 0, 0);
        QTest::newRow("huge") << 1.0e30F << QTime(23, 59, 59);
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
        // While the edit is untouched, the save keeps the exact received float, such as 59.9, -0.5
        // or 1e30.
        QCOMPARE(page.settings().raceTime, seconds);
        // A second away from what is shown is what the user then saves.
        edit->setTime(shown.addSecs(shown == QTime(23, 59, 59) ? -1 : 1));
        // After the edit, the saved race time is the seconds from midnight to the edited time.
        QCOMPARE(page.settings().raceTime, static_cast<float>(QTime(0, 0).secsTo(edit->time())));
    }

    void raceTimeDisplay()
    {
        LimitSettingsWidget page;
        page.setSettings(sampleRecord(), 6, infoWithBootloaderWord(0));
        QCOMPARE(child<QTimeEdit>(page, "teRaceTime")->text(), QStringLiteral("00 h 10 m 00 s"));
    }

    // Set indices below 6 are default sets, and they disable both groups whatever the bootloader
    // word. Index 6 is user set 0. The AEC group needs a word of at least 0x0300 according to
    // these rows. The 0x8000 row fails if the word is read as signed, since it would then be
    // negative.
    void groupsFollowSetIndexAndBootloader_data()
    {
        QTest::addColumn<int>("setIndex");
        QTest::addColumn<quint16>("moduleWord");
        QTest::addColumn<bool>("limitsEnabled");
        QTest::addColumn<bool>("aecEnabled");
        QTest::newRow("default set 3, old bootloader") << 3 << quint16{0x0250} << false << false;
        QTest::newRow("default set 5, AEC bootloader: read-only") << 5 << quint16{0x0300} << false << false;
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

    void longUtf8NameIsCutToTheField()
    {
        LimitSettingsWidget page;
        page.setSettings(sampleRecord(), 6, infoWithBootloaderWord(0));
        // 31 copies of é take 62 bytes in UTF-8, almost twice the 32-byte field.
        const QString typed = QString(31, QChar(0x00E9));  // 62 bytes in UTF-8
        child<QLineEdit>(page, "leSettingsName")->setText(typed);
        const auto saved = page.settings();
        const QString stored = zyr::device::fieldText(saved.name);
        // The stored name must be a prefix of the typed one that fits 32 bytes. At two bytes per
        // é, that means 16 characters.
        QVERIFY(stored.size() >= 16);
        QVERIFY(typed.startsWith(stored));
        QVERIFY(stored.toUtf8().size() <= 32);
    }

    // The entries are typed before the translator is installed, and they must survive the
    // retranslation that follows.
    void languageChangeKeepsEntries()
    {
        LimitSettingsWidget page;
        page.setSettings(sampleRecord(), 6, infoWithBootloaderWord(0x0300));
        child<QLineEdit>(page, "leSettingsName")->setText(QStringLiteral("typed"));
        child<QTimeEdit>(page, "teRaceTime")->setTime(QTime(0, 4, 30));
        child<QDoubleSpinBox>(page, "dbEnergyRef")->setValue(99.0);

        zyr::test::MarkingTranslator translator({QStringLiteral("LimitSettingsWidget")});
        QVERIFY(QCoreApplication::installTranslator(&translator));
        // QTRY_COMPARE waits for the language-change event to reach the page and retranslate the
        // group title.
        QTRY_COMPARE(child<QGroupBox>(page, "gbAEC")->title(),
                 QStringLiteral("<Active Energy Control (AEC) (Only for versions 3.0 and 3.5)>"));
        QCOMPARE(child<QTimeEdit>(page, "teRaceTime")->displayFormat(), QStringLiteral("<hh 'h' mm 'm' ss 's'>"));
        QCOMPARE(child<QLineEdit>(page, "leSettingsName")->text(), QStringLiteral("typed"));
        const auto saved = page.settings();
        QCOMPARE(saved.raceTime, 270.0F);
        // 99 Wh is 99 × 3600 = 356400 J.
        QCOMPARE(saved.energyLimit, 99U * 3600U);
        QVERIFY(QCoreApplication::removeTranslator(&translator));
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test. The .moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestLimitSettingsWidget)
#include "tst_limitsettingswidget.moc"
