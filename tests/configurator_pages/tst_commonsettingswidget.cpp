/*
 * Tests for CommonSettingsWidget, a page that shows one s_CommonUserSettBle record from the device
 * and writes it back. Each test optionally binds a LimiterDevice built from a fake advertisement
 * through setDevice, fills the page with setSettings, then edits widgets or reads them and checks
 * settings() byte for byte against the received record. Records start from garbage so that any
 * byte the page does not own must survive a save unchanged, and the hardware word decides whether
 * the page shows the limiter or the FSR variant. The suite also covers the split mode byte, the
 * logger write-time label, the password entries and language changes.
 */
#include "advtestutil.h"
#include "commonsettingswidget.h"
#include "limiterdevice.h"
#include "pagetestutil.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

// Builds a device whose advertisement carries the hardware word at payload offset 1 and the word
// 0x0305 at offset 3. parseAdvertisement runs before the device is handed over, so the page can
// read the hardware version as soon as setDevice is called.
std::shared_ptr<LimiterDevice> deviceWithHardware(quint16 hardwareWord)
{
    QBluetoothDeviceInfo info(QBluetoothAddress(QStringLiteral("C0:00:00:00:00:01")), QStringLiteral("dev"), 0);
    info.setManufacturerData(kZyrCompanyId, AdvPayload{}.u16(1, hardwareWord).u16(3, 0x0305).packet(1));
    auto device = std::make_shared<LimiterDevice>(info);
    device->parseAdvertisement();
    return device;
}

// A record with garbage in every byte the page does not show and valid values in those it does.
s_CommonUserSettBle sampleRecord()
{
    // Garbage first: every byte the page does not set stays non-zero and distinct, so a page that
    // zeroes or rebuilds an unshown byte fails the byte comparisons.
    auto r = garbageRecord<s_CommonUserSettBle>();
    zyr::device::setFieldText(r.userName, QStringLiteral("Racer"));
    // The field counts 25 ms steps, and the page shows the product in milliseconds (units × 25).
    r.slowdownTime = 40;  // 1000 ms
    // The mode byte packs three editors, as the tests below show. The low nibble is the servo
    // mode, bit 0x10 is the slowdown direction (set means Reverse), and bits 5 to 7 are the
    // comparator level. So 0x31 is level 1 (Low), Reverse, servo mode 1.
    r.modeBits = 0x31;
    zyr::device::setFieldText(r.countryCode, QStringLiteral("DE"));
    r.registrationNumber = 4242;
    // Index 7 is the second user set, because the tests below show six default sets ahead of the
    // user sets.
    r.limitSetIndex = 7;
    r.telemetryFrequency = 5;
    r.loggerFrequency = 50;
    r.motorPoles = 8;
    // With 50 Hz this gives the write time 1000 × 128 / 50 = 2560 s, shown as 00:42:40.
    r.loggerCapacity = 1000;
    return r;
}

// Bytes of the record that the page shows and writes.
bool isShownByte(int offset)
{
    // Field layout implied by the tests: user name 0–31, slowdown 60, mode byte 61, country 64–67,
    // registration 68–69, limit set 70, telemetry 73, logger frequency 74–75, motor poles 88–89.
    // Every other byte is garbage the page must keep.
    return inRanges(offset, {{0, 31}, {60, 61}, {64, 70}, {73, 75}, {88, 89}});
}

// The high byte is the major number and the two nibbles of the low byte are the next two numbers.
// Only 17.0.0 and 18.0.0 count as the FSR variant, per deviceKindVariant.
constexpr quint16 kLimiterHardware = 0x1A05; // 26.0.5
constexpr quint16 kFsrHardware = 0x1100;     // 17.0.0

// Values the form cannot show as they are, all in one record.
s_CommonUserSettBle oddRecord()
{
    auto r = sampleRecord();
    // Only the first four name bytes are overwritten; the rest of the name field keeps what
    // sampleRecord put there. Each later value lies outside its editor's list or range: 13 poles,
    // 3 Hz, 33 Hz, registration 0, a single 25 ms step, and limit set 14 where the box holds
    // indices 0–13.
    r = withBytes(r, 0, QByteArray("Ren\xE9"));  // Latin-1, not UTF-8
    r.motorPoles = 13;
    r.telemetryFrequency = 3;
    r.loggerFrequency = 33;
    r.registrationNumber = 0;
    r.slowdownTime = 1;
    r.modeBits = 0x05;  // servo mode 5, forward, level 0
    r.limitSetIndex = 14;
    return r;
}

// Types the text one character at a time, as a keyboard would: a character outside the Basic
// Multilingual Plane arrives whole, in one key event.
void typeText(QWidget* entry, const QString& text)
{
    // toUcs4 yields one code point per element, so a surrogate pair travels as one two-unit text.
    // Sending UTF-16 units one by one would deliver lone surrogates.
    for (const char32_t c : text.toUcs4())
        QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, QString::fromUcs4(&c, 1), Qt::NoModifier);
}

} // namespace

class TestCommonSettingsWidget : public QObject
{
    Q_OBJECT

private slots:
    // Test mode points QStandardPaths at test locations, so nothing the page stores touches the
    // user's real paths.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Each row overwrites one field of sampleRecord, names the editor that shows it, and gives the
    // text expected there. The test then checks that an untouched page saves the exact received
    // bytes.
    void unchangedSaveKeepsEveryByte_data()
    {
        QTest::addColumn<quint16>("hardware");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("shown");
        const auto row = [](const char* name, quint16 hardware, int offset, const QByteArray& bytes,
                            const char* editor, const QString& shown) {
            QTest::newRow(name) << hardware << offset << bytes << QString::fromLatin1(editor) << shown;
        };
        // Eight poles appear as "8" on the limiter but as "4" on FSR hardware, which counts
        // magnets (poles / 2).
        row("sample, limiter", kLimiterHardware, 88, u16(8), "cbMotorPoles", "8");
        row("sample, fsr logger 17.0.0", kFsrHardware, 88, u16(8), "cbMotorPoles", "4");
        row("sample, fsr logger 18.0.0", 0x1200, 88, u16(8), "cbMotorPoles", "4");
        // Hardware 0 means setDevice is never called; the page then shows poles as a limiter
        // would.
        row("sample, no device bound", 0, 88, u16(8), "cbMotorPoles", "8");
        // Odd, zero and large pole counts are not in the list, so the box must show them as they
        // are and still save them unchanged.
        for (const int poles : {1, 3, 5, 13, 15, 0, 40})
            row(qPrintable(QStringLiteral("motor poles %1").arg(poles)), kLimiterHardware, 88, u16(poles),
                "cbMotorPoles", QString::number(poles));
        // The FSR view halves the count even when it is odd: 7 poles become "3.5" magnets.
        row("magnets of 7 poles", kFsrHardware, 88, u16(7), "cbMotorPoles", "3.5");
        for (const int hz : {0, 3, 20, 255})
            row(qPrintable(QStringLiteral("telemetry %1 Hz").arg(hz)), kLimiterHardware, 73, u8(hz), "cbTelemetryFreq",
                QString::number(hz));
        for (const int hz : {0, 33, 200, 1000})
            row(qPrintable(QStringLiteral("logger %1 Hz").arg(hz)), kLimiterHardware, 74, u16(hz), "cbLoggerWriteFreq",
                QString::number(hz));
        row("registration 0", kLimiterHardware, 68, u16(0), "sbRegNum", "0");
        // FSR hardware is used so the slowdown time is visible. 201 steps show "5025" and 255
        // steps show "6375".
        for (const int units : {0, 1, 3, 201, 255})
            row(qPrintable(QStringLiteral("slowdown %1 x 25 ms").arg(units)), kFsrHardware, 60, u8(units),
                "sbSlowdownTime_ms", QString::number(units * 25));
        // The byte 0xE9 is not valid UTF-8, so the name is shown with U+FFFD, yet an unedited save
        // must write the original byte back.
        row("user name in Latin-1", kLimiterHardware, 0, QByteArray("Ren\xE9\0", 5), "leUserName",
            QStringLiteral("Ren\uFFFD"));
        // A name filling all 32 bytes has no terminator inside the field.
        row("user name of 32 bytes", kLimiterHardware, 0, QByteArray(32, 'N'), "leUserName", QString(32, QLatin1Char('N')));
        row("country not UTF-8", kLimiterHardware, 64, QByteArray("\xFF\xFE"), "leCountry", QStringLiteral("\uFFFD\uFFFD"));
        row("limit set 14", kLimiterHardware, 70, u8(14), "cbLimiterSettSet", "14");
        // The raw byte 0xFF must appear as the text "-1".
        row("limit set 0xFF", kLimiterHardware, 70, u8(0xFF), "cbLimiterSettSet", "-1");
        row("servo mode 5", kFsrHardware, 61, u8(0x05), "cbPpmOut1ServoMode", "5");
        // Only the low nibble reaches the servo mode box: 0xFF shows mode 15.
        row("servo mode 15, reverse, level 7", kFsrHardware, 61, u8(0xFF), "cbPpmOut1ServoMode", "15");
    }
    void unchangedSaveKeepsEveryByte()
    {
        QFETCH(quint16, hardware);
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, editor);
        QFETCH(QString, shown);
        CommonSettingsWidget page;
        // Rows with hardware 0 exercise the page with no device bound.
        if (hardware != 0)
            page.setDevice(deviceWithHardware(hardware));
        const auto received = withBytes(sampleRecord(), offset, bytes);
        page.setSettings(received);
        QCOMPARE(shownText(page, editor), shown);
        // Hex with separators makes a mismatch print the differing bytes readably. The whole
        // record is compared, garbage included.
        QCOMPARE(bytesOf(page.settings()).toHex(' '), bytesOf(received).toHex(' '));
    }

    // Each row makes one edit and gives the bytes it must produce; all other bytes of the odd
    // record must stay. Index 3 of the telemetry box is 10 Hz and index 6 of the logger box is 100
    // Hz. Index 9 of the poles box on FSR hardware is 10 magnets, saved as 20 poles, and 5000 ms
    // saves as 200 steps. Direction 1 sets 0x10, so 0x05 becomes 0x15; level 7 sets 7 << 5 = 0xE0,
    // so 0x05 becomes 0xE5.
    void oneEditChangesOnlyItsField_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        QByteArray name("Someone");
        name.resize(32, '\0');
        // The name field is padded with zeros to 32 bytes; the country field is padded to 4 bytes
        // the same way.
        QTest::newRow("user name") << "leUserName" << QVariant(QStringLiteral("Someone")) << 0 << name;
        QTest::newRow("country") << "leCountry" << QVariant(QStringLiteral("FR")) << 64 << QByteArray("FR\0\0", 4);
        QTest::newRow("registration") << "sbRegNum" << QVariant(7) << 68 << u16(7);
        QTest::newRow("limit set") << "cbLimiterSettSet" << QVariant(13) << 70 << u8(13);
        QTest::newRow("telemetry frequency") << "cbTelemetryFreq" << QVariant(3) << 73 << u8(10);
        QTest::newRow("logger frequency") << "cbLoggerWriteFreq" << QVariant(6) << 74 << u16(100);
        QTest::newRow("motor poles") << "cbMotorPoles" << QVariant(9) << 88 << u16(20);
        QTest::newRow("slowdown time") << "sbSlowdownTime_ms" << QVariant(5000) << 60 << u8(200);
        QTest::newRow("slowdown direction") << "cbSlowdownDirection" << QVariant(1) << 61 << u8(0x15);
        QTest::newRow("comparator level") << "cbRpmSensCompLevel" << QVariant(7) << 61 << u8(0xE5);
    }
    // oddRecord puts a value outside the list in every other shown field, so an edit that made the
    // page rewrite those fields from its editors would show up as extra changed bytes.
    void oneEditChangesOnlyItsField()
    {
        QFETCH(QString, editor);
        QFETCH(QVariant, value);
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(kFsrHardware));
        const auto received = oddRecord();
        page.setSettings(received);
        editField(page, editor, value);
        QCOMPARE(bytesOf(page.settings()).toHex(' '), replacedBytes(bytesOf(received), offset, bytes).toHex(' '));
    }

    // Editing through the widgets' own setters must change exactly the listed fields. Any other
    // differing byte must still fall inside the page's own ranges.
    void editsReplaceOnlyShownFields()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1A05));
        const auto received = sampleRecord();
        page.setSettings(received);

        child<QLineEdit>(page, "leUserName")->setText(QStringLiteral("Someone else"));
        child<QLineEdit>(page, "leCountry")->setText(QStringLiteral("FR"));
        child<QSpinBox>(page, "sbRegNum")->setValue(7);
        child<QComboBox>(page, "cbLimiterSettSet")->setCurrentIndex(13);
        child<QComboBox>(page, "cbTelemetryFreq")->setCurrentIndex(3);
        child<QComboBox>(page, "cbLoggerWriteFreq")->setCurrentIndex(6);
        child<QComboBox>(page, "cbMotorPoles")->setCurrentIndex(9);
        child<QComboBox>(page, "cbRpmSensCompLevel")->setCurrentIndex(7);
        child<QComboBox>(page, "cbSlowdownDirection")->setCurrentIndex(0);
        // 5000 ms at 25 ms per step saves as 200.
        child<QSpinBox>(page, "sbSlowdownTime_ms")->setValue(5000);

        const auto saved = page.settings();
        QCOMPARE(saved.userName.data(), "Someone else");
        QCOMPARE(zyr::device::fieldText(saved.countryCode), QStringLiteral("FR"));
        QCOMPARE(saved.registrationNumber, 7);
        QCOMPARE(saved.limitSetIndex, 13);
        QCOMPARE(saved.telemetryFrequency, 10);
        QCOMPARE(saved.loggerFrequency, 100);
        QCOMPARE(saved.motorPoles, 20);
        QCOMPARE(saved.slowdownTime, 200);
        QCOMPARE(saved.modeBits, 0xE1);  // level 7, forward, servo mode 1 kept

        for (int offset : differingBytes(bytesOf(saved), bytesOf(received)))
            QVERIFY2(isShownByte(offset), qPrintable(QStringLiteral("byte %1 changed").arg(offset)));
    }

    // Registration 0 is outside the spin box's usual values; editing away and back must save 0
    // again, not the spin box's minimum.
    void editedBackToTheReceivedValueSavesIt()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(kLimiterHardware));
        const auto received = oddRecord();
        page.setSettings(received);
        editField(page, QStringLiteral("sbRegNum"), 7);
        QCOMPARE(page.settings().registrationNumber, 7);
        // The device now holds 7; going back to what was first shown is an edit of its own.
        editField(page, QStringLiteral("sbRegNum"), 0);
        // Nothing else in the record may have been normalized by the two edits.
        QCOMPARE(bytesOf(page.settings()).toHex(' '), bytesOf(received).toHex(' '));
    }

    // Shows how 0x31 is split: servo mode index 1, Reverse and Low. Saving must rebuild the same
    // byte; with this FSR 17.0.0 device the servo mode box must also be disabled.
    void modeByteIsSplitIntoItsFields()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1100));
        auto r = sampleRecord();
        r.modeBits = 0x31;
        page.setSettings(r);
        QCOMPARE(child<QComboBox>(page, "cbPpmOut1ServoMode")->currentIndex(), 1);
        QVERIFY(!child<QComboBox>(page, "cbPpmOut1ServoMode")->isEnabled());
        QCOMPARE(child<QComboBox>(page, "cbSlowdownDirection")->currentText(), QStringLiteral("Reverse"));
        QCOMPARE(child<QComboBox>(page, "cbRpmSensCompLevel")->currentText(), QStringLiteral("Low"));
        QCOMPARE(page.settings().modeBits, 0x31);
    }

    // Servo mode 1 shows the RPM and resonance learn controls and hides the slowdown time; servo
    // mode 0 does the opposite.
    void servoModeChoosesVisibleFields()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1100));
        auto* rpmMin = child<QSpinBox>(page, "sbControlRpmMin");
        auto* learn = child<QPushButton>(page, "pbStartResonancePipeLearn");
        auto* slowdown = child<QSpinBox>(page, "sbSlowdownTime_ms");
        // Until the first record arrives nothing is hidden, so visibility depends only on the mode
        // last filled in.
        QVERIFY(!rpmMin->isHidden() && !slowdown->isHidden());  // all shown before the first record

        auto r = sampleRecord();
        r.modeBits = 0x01;
        page.setSettings(r);
        // Filling twice catches visibility that is toggled rather than set from the mode.
        page.setSettings(r);  // a second fill with the same mode must not flip anything
        QVERIFY(!rpmMin->isHidden());
        QVERIFY(!learn->isHidden());
        QVERIFY(slowdown->isHidden());

        r.modeBits = 0x00;
        page.setSettings(r);
        QVERIFY(rpmMin->isHidden());
        QVERIFY(learn->isHidden());
        QVERIFY(!slowdown->isHidden());
    }

    // The label shows capacity × 128 / frequency seconds, with the seconds truncated. For example
    // 1000 × 128 / 33 = 3878.8 gives 01:04:38, and 65535 × 128 = 8388480 s gives 97 d 02:08:00.
    // Zero capacity disables the logger group, and frequency 0 leaves the label empty.
    void maxLoggerWriteTime_data()
    {
        QTest::addColumn<quint16>("capacity");
        QTest::addColumn<quint16>("frequency");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("loggerEnabled");
        QTest::newRow("1000 at 50 Hz") << quint16{1000} << quint16{50} << "00:42:40" << true;
        QTest::newRow("1000 at 1 Hz is more than a day") << quint16{1000} << quint16{1} << "1 d 11:33:20" << true;
        QTest::newRow("exactly a day") << quint16{675} << quint16{1} << "1 d 00:00:00" << true;
        QTest::newRow("largest capacity at 1 Hz") << quint16{65535} << quint16{1} << "97 d 02:08:00" << true;
        QTest::newRow("frequency outside the list") << quint16{1000} << quint16{33} << "01:04:38" << true;
        QTest::newRow("no capacity") << quint16{0} << quint16{50} << "00:00:00" << false;
        QTest::newRow("frequency 0") << quint16{1000} << quint16{0} << "" << true;
    }
    void maxLoggerWriteTime()
    {
        QFETCH(quint16, capacity);
        QFETCH(quint16, frequency);
        QFETCH(QString, shown);
        QFETCH(bool, loggerEnabled);
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1A05));
        auto r = sampleRecord();
        r.loggerCapacity = capacity;
        r.loggerFrequency = frequency;
        page.setSettings(r);
        QCOMPARE(child<QLabel>(page, "lblMaxLoggerWriteTime")->text(), shown);
        QCOMPARE(child<QGroupBox>(page, "gbLogger")->isEnabled(), loggerEnabled);
    }

    // The label follows the new frequency before settings() is called: 1000 × 128 / 100 = 1280 s,
    // shown as 00:21:20.
    void newLoggerFrequencyUpdatesTimeBeforeSaving()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1A05));
        page.setSettings(sampleRecord());
        child<QComboBox>(page, "cbLoggerWriteFreq")->setCurrentText(QStringLiteral("100"));
        QCOMPARE(child<QLabel>(page, "lblMaxLoggerWriteTime")->text(), QStringLiteral("00:21:20"));
    }

    // A received 33 Hz is not in the seven-item list, so it is shown as an extra item at index 7
    // and timed like any other.
    void frequencyOutsideTheListIsShownAndTimed()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(kLimiterHardware));
        auto r = sampleRecord();
        r.loggerFrequency = 33;
        page.setSettings(r);
        auto* frequency = child<QComboBox>(page, "cbLoggerWriteFreq");
        auto* time = child<QLabel>(page, "lblMaxLoggerWriteTime");
        QCOMPARE(frequency->currentText(), QStringLiteral("33"));
        QCOMPARE(time->text(), QStringLiteral("01:04:38"));
        // The extra item stays selectable after another one was saved, and is timed and saved
        // with the frequency it shows.
        frequency->setCurrentIndex(6);
        QCOMPARE(time->text(), QStringLiteral("00:21:20"));
        QCOMPARE(page.settings().loggerFrequency, 100);
        frequency->setCurrentIndex(7);
        QCOMPARE(time->text(), QStringLiteral("01:04:38"));
        QCOMPARE(page.settings().loggerFrequency, 33);
        // The next record brings its own list: no extra item is left over.
        page.setSettings(sampleRecord());
        QCOMPARE(frequency->count(), 7);
        QCOMPARE(frequency->currentText(), QStringLiteral("50"));
    }

    // Every box with an item for a value outside its list: that item saves the value it shows,
    // also after another item was saved.
    void extraItemSavesWhatItShows_data()
    {
        QTest::addColumn<quint16>("hardware");
        QTest::addColumn<QString>("editor");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("received");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("other");
        QTest::addColumn<int>("otherValue");
        QTest::newRow("logger frequency 33 Hz") << kLimiterHardware << "cbLoggerWriteFreq" << 74 << 2 << 33 << "33" << 6 << 100;
        QTest::newRow("telemetry frequency 3 Hz") << kLimiterHardware << "cbTelemetryFreq" << 73 << 1 << 3 << "3" << 3 << 10;
        QTest::newRow("motor poles 13") << kLimiterHardware << "cbMotorPoles" << 88 << 2 << 13 << "13" << 0 << 2;
        QTest::newRow("13 poles as magnets") << kFsrHardware << "cbMotorPoles" << 88 << 2 << 13 << "6.5" << 4 << 10;
        QTest::newRow("limit set 14") << kLimiterHardware << "cbLimiterSettSet" << 70 << 1 << 14 << "14" << 3 << 3;
    }
    // The test reads the field after picking another item and again after picking the first item
    // back, through pickAnotherItemAndBack. Rows cover FSR 13 poles shown as "6.5" with index 4
    // saving 10 poles, and limit set 14 with index 3 saving 3.
    void extraItemSavesWhatItShows()
    {
        QFETCH(quint16, hardware);
        QFETCH(QString, editor);
        QFETCH(int, offset);
        QFETCH(int, size);
        QFETCH(int, received);
        QFETCH(QString, shown);
        QFETCH(int, other);
        QFETCH(int, otherValue);
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(hardware));
        // The field width decides whether the received value is laid out as one byte or as two
        // little-endian bytes.
        const QByteArray value = size == 1 ? u8(received) : u16(received);
        page.setSettings(withBytes(sampleRecord(), offset, value));
        auto* box = child<QComboBox>(page, editor.toLatin1().constData());
        QCOMPARE(box->currentText(), shown);
        const PickedAndBack saved = pickAnotherItemAndBack(page, box, other, offset, size);
        QCOMPARE(saved.other, otherValue);
        QCOMPARE(saved.backText, shown);
        QCOMPARE(saved.back, received);
    }

    // The device keeps the slowdown time in steps of 25 ms: a typed time goes to the nearest
    // step when the entry is done, and what the box then shows is what a save writes.
    void slowdownTimeTakesWholeSteps_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("shown");
        QTest::newRow("a step") << "1250" << 1250;
        QTest::newRow("below the middle") << "112" << 100;
        QTest::newRow("above the middle") << "113" << 125;
        QTest::newRow("near the top") << "4990" << 5000;
    }
    void slowdownTimeTakesWholeSteps()
    {
        QFETCH(QString, typed);
        QFETCH(int, shown);
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(kFsrHardware));
        // Mode byte 0x10 has servo mode 0, which shows the slowdown time box.
        page.setSettings(withBytes(sampleRecord(), 61, u8(0x10)));  // servo mode 0 shows the slowdown
        // The page is shown so the spin box can take focus and key events.
        page.show();
        auto* box = child<QSpinBox>(page, "sbSlowdownTime_ms");
        QVERIFY(box->isVisible());
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, typed);
        // Return ends the entry, and that is when the box snaps to a whole step.
        QTest::keyClick(box, Qt::Key_Return);
        QCOMPARE(box->value(), shown);
        QCOMPARE(page.settings().slowdownTime * 25, shown);
        // Reading settings() must not change what the box shows.
        QCOMPARE(box->value(), shown);
    }

    // Only the exact words 0x1100 and 0x1200 select the FSR variant; a changed low byte or the
    // next major number does not.
    void deviceKindVariant_data()
    {
        QTest::addColumn<quint16>("hardware");
        QTest::addColumn<bool>("fsr");
        QTest::newRow("limiter 26.0.5") << quint16{0x1A05} << false;
        QTest::newRow("17.0.0") << quint16{0x1100} << true;
        QTest::newRow("18.0.0") << quint16{0x1200} << true;
        QTest::newRow("17.0.1 is a limiter") << quint16{0x1101} << false;
        QTest::newRow("19.0.0 is a limiter") << quint16{0x1300} << false;
    }
    void deviceKindVariant()
    {
        QFETCH(quint16, hardware);
        QFETCH(bool, fsr);
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(hardware));
        auto r = sampleRecord();
        r.motorPoles = 8;
        page.setSettings(r);
        // The FSR variant shows the resonance group, hides the limit set box and its label, and
        // relabels poles as magnets. The saved pole count stays 8 either way.
        QCOMPARE(!child<QGroupBox>(page, "gbFsrResonance")->isHidden(), fsr);
        QCOMPARE(child<QComboBox>(page, "cbLimiterSettSet")->isHidden(), fsr);
        QCOMPARE(child<QLabel>(page, "lbLimiterSettSet")->isHidden(), fsr);
        QCOMPARE(child<QLabel>(page, "lMotorPoles")->text(),
                 fsr ? QStringLiteral("Magnets count:") : QStringLiteral("Motor poles:"));
        QCOMPARE(child<QComboBox>(page, "cbMotorPoles")->currentText(), fsr ? QStringLiteral("4") : QStringLiteral("8"));
        QCOMPARE(page.settings().motorPoles, 8);
    }

    // A name of exactly 32 bytes must be shown whole and saved without a terminator.
    void userNameFillsTheWholeField()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1A05));
        auto r = sampleRecord();
        const QByteArray name(32, 'N');
        std::memcpy(r.userName.data(), name.constData(), 32);
        page.setSettings(r);
        QCOMPARE(child<QLineEdit>(page, "leUserName")->text(), QString::fromLatin1(name));
        const auto saved = page.settings();
        QCOMPARE(QByteArray(saved.userName.data(), 32), name);
        QCOMPARE(saved.reserved32, r.reserved32);  // no terminating zero spilt over
    }

    // Each row types both password entries. password() and passwordToSave() must agree, and a
    // message box appears exactly when told is non-empty, its text beginning with told and saying
    // the password was not written.
    void password_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<bool>("given");
        QTest::addColumn<QString>("told");
        QTest::newRow("differ") << "secret" << "secreT" << false << "The two password entries differ.";
        QTest::newRow("same") << "secret" << "secret" << true << "";
        QTest::newRow("both empty") << "" << "" << false << "An empty password cannot be set.";
        QTest::newRow("only the repeat empty") << "secret" << "" << false << "The two password entries differ.";
        // Sixteen copies of U+00E9 take 2 bytes each in UTF-8, so 32 bytes: exactly the limit, and
        // accepted.
        QTest::newRow("32 bytes of UTF-8") << QString(16, QChar(0x00E9)) << QString(16, QChar(0x00E9)) << true << "";
    }
    void password()
    {
        QFETCH(QString, first);
        QFETCH(QString, repeat);
        QFETCH(bool, given);
        QFETCH(QString, told);
        CommonSettingsWidget page;
        // The page is shown so the message box's visibility can be checked.
        page.show();
        child<QGroupBox>(page, "gbPassword")->setChecked(true);
        typeText(child<QLineEdit>(page, "lePassword"), first);
        typeText(child<QLineEdit>(page, "lePasswordRepeat"), repeat);
        const auto result = page.password();
        QCOMPARE(result.has_value(), given);
        if (given)
            QCOMPARE(*result, first);

        const auto saved = page.passwordToSave();
        QCOMPARE(saved, result);
        auto* message = page.findChild<QMessageBox*>();
        QCOMPARE(message != nullptr, !told.isEmpty());
        if (message != nullptr) {
            QVERIFY(message->isVisible());
            QVERIFY2(message->text().startsWith(told), qPrintable(message->text()));
            QVERIFY(message->text().contains(QStringLiteral("not written")));
            // Closing the message keeps the box from staying open into the next row.
            message->close();
        }
    }

    // With the password group left unchecked, text in the entry gives no password and no message.
    void passwordUnrequestedIsNeverTold()
    {
        CommonSettingsWidget page;
        child<QLineEdit>(page, "lePassword")->setText(QStringLiteral("a"));
        QVERIFY(!page.passwordToSave().has_value());
        QVERIFY(page.findChild<QMessageBox*>() == nullptr);
    }

    // Each entry keeps only what fits in 32 bytes of UTF-8 and drops a character that would cross
    // the limit. Thirty 'a' plus the three-byte euro sign would need 33 bytes, so the euro is
    // dropped while the following 'b' still fits at 31. Eight four-byte characters reach exactly
    // 32.
    void passwordEntryKeepsWithin32BytesOfUtf8_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        const QString e(QChar(0x00E9));             // 2 bytes
        const QString euro(QChar(0x20AC));          // 3 bytes
        const QString eye = QStringLiteral("\U0001F441");  // 4 bytes, two UTF-16 units
        QTest::newRow("ascii stops at 32") << QString(40, QLatin1Char('a')) << QString(32, QLatin1Char('a'));
        QTest::newRow("two-byte characters stop at 16") << e.repeated(20) << e.repeated(16);
        QTest::newRow("a three-byte character that would straddle byte 32")
            << QString(30, QLatin1Char('a')) + euro + QLatin1Char('b') << QString(30, QLatin1Char('a')) + QLatin1Char('b');
        QTest::newRow("four-byte characters stop at 8") << eye.repeated(9) << eye.repeated(8);
    }
    // Both entries must enforce the same limit, and password() must return the kept text.
    void passwordEntryKeepsWithin32BytesOfUtf8()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        CommonSettingsWidget page;
        page.show();
        child<QGroupBox>(page, "gbPassword")->setChecked(true);
        for (const char* name : {"lePassword", "lePasswordRepeat"}) {
            auto* entry = child<QLineEdit>(page, name);
            typeText(entry, typed);
            QCOMPARE(entry->text(), kept);
            QVERIFY(entry->text().toUtf8().size() <= 32);
        }
        QCOMPARE(page.password().value_or(QString()), kept);
    }

    // The group's check state is the change request and enables the entries. The show button
    // switches both entries' echo modes together, back and forth.
    void passwordGroupAndShowToggle()
    {
        CommonSettingsWidget page;
        auto* group = child<QGroupBox>(page, "gbPassword");
        auto* entry = child<QLineEdit>(page, "lePassword");
        auto* repeat = child<QLineEdit>(page, "lePasswordRepeat");
        auto* show = child<QPushButton>(page, "pbShowPassword");
        QVERIFY(!page.isPasswordChangeRequested());
        QVERIFY(!entry->isEnabled());
        QCOMPARE(show->text(), QStringLiteral("\U0001F441\u200D"));

        group->setChecked(true);
        QVERIFY(page.isPasswordChangeRequested());
        QVERIFY(entry->isEnabled() && show->isEnabled());
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(entry->echoMode(), QLineEdit::Normal);
        QCOMPARE(repeat->echoMode(), QLineEdit::Normal);
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(entry->echoMode(), QLineEdit::Password);
        QCOMPARE(repeat->echoMode(), QLineEdit::Password);
    }

    // The box holds 14 sets, indices 0–13; names for index 14 or -1 must neither add items nor
    // change existing ones.
    void setLimitSetNameIgnoresBadIndex()
    {
        CommonSettingsWidget page;
        auto* sets = child<QComboBox>(page, "cbLimiterSettSet");
        page.setLimitSetName(13, QStringLiteral("Lake"));
        page.setLimitSetName(14, QStringLiteral("nowhere"));
        page.setLimitSetName(-1, QStringLiteral("nowhere"));
        QCOMPARE(sets->count(), 14);
        QCOMPARE(sets->itemText(13), QStringLiteral("Lake"));
    }

    // Entries the user typed, the selected logger frequency, its time label and a renamed user set
    // must all survive a language change. Default set 2 gets its translated text back instead of
    // "Default two".
    void languageChangeKeepsEntriesAndDeviceTexts()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1100));
        page.setSettings(sampleRecord());
        page.setLimitSetName(2, QStringLiteral("Default two"));
        page.setLimitSetName(8, QStringLiteral("My set"));
        child<QLineEdit>(page, "leUserName")->setText(QStringLiteral("typed name"));
        child<QLineEdit>(page, "leCountry")->setText(QStringLiteral("IT"));
        child<QGroupBox>(page, "gbPassword")->setChecked(true);
        child<QLineEdit>(page, "lePassword")->setText(QStringLiteral("pw1"));
        child<QLineEdit>(page, "lePasswordRepeat")->setText(QStringLiteral("pw2"));
        child<QComboBox>(page, "cbLoggerWriteFreq")->setCurrentText(QStringLiteral("100"));
        const QString writeTime = child<QLabel>(page, "lblMaxLoggerWriteTime")->text();

        zyr::test::MarkingTranslator translator({QStringLiteral("CommonSettingsWidget")});
        // Installing a translator posts a language-change event, so the new texts arrive
        // asynchronously and QTRY_COMPARE waits for them.
        QVERIFY(QCoreApplication::installTranslator(&translator));
        auto* sets = child<QComboBox>(page, "cbLimiterSettSet");
        // MarkingTranslator wraps each translated text in angle brackets, so bracketed texts show
        // which ones went through translation.
        QTRY_COMPARE(sets->itemText(0), QStringLiteral("<No Limits (telemetry only)>"));
        QCOMPARE(sets->itemText(2), QStringLiteral("<Exp/Mono1/Hydro 60Wh>"));
        QCOMPARE(sets->itemText(8), QStringLiteral("My set"));
        QCOMPARE(child<QLabel>(page, "lMotorPoles")->text(), QStringLiteral("<Magnets count:>"));
        // Pole numbers are not translated.
        QCOMPARE(child<QComboBox>(page, "cbMotorPoles")->itemText(9), QStringLiteral("10"));
        QCOMPARE(child<QLabel>(page, "label")->text(), QStringLiteral("<User name:>"));

        QCOMPARE(child<QLineEdit>(page, "leUserName")->text(), QStringLiteral("typed name"));
        QCOMPARE(child<QLineEdit>(page, "leCountry")->text(), QStringLiteral("IT"));
        QCOMPARE(child<QLineEdit>(page, "lePassword")->text(), QStringLiteral("pw1"));
        QCOMPARE(child<QLineEdit>(page, "lePasswordRepeat")->text(), QStringLiteral("pw2"));
        QVERIFY(page.isPasswordChangeRequested());
        QCOMPARE(child<QComboBox>(page, "cbLoggerWriteFreq")->currentIndex(), 6);
        QCOMPARE(child<QLabel>(page, "lblMaxLoggerWriteTime")->text(), writeTime);
        QCOMPARE(page.settings().loggerFrequency, 100);

        QVERIFY(QCoreApplication::removeTranslator(&translator));
        // Removing the translator posts another change, and the plain texts return.
        QTRY_COMPARE(child<QLabel>(page, "lMotorPoles")->text(), QStringLiteral("Magnets count:"));
    }

    // The user sets' names are the device's: a language change, either way, gives the default
    // sets their translated texts back and leaves every user set as the device named it, also
    // a name that is a text of the form or another set's placeholder.
    void languageChangeKeepsUserSetNames()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(kLimiterHardware));
        page.setSettings(sampleRecord());
        const QStringList names = {QStringLiteral("Wet track"), QStringLiteral("Low"),
                                   QStringLiteral("User settings set 1"), QStringLiteral("Caf\u00e9 42"),
                                   QStringLiteral("Qualifying"), QStringLiteral("Dry"),
                                   QStringLiteral("Exp/Mono1/Hydro 60Wh"), QStringLiteral("Lake")};
        // As the tab hands them over when the device's limit sets arrive.
        for (int k = 0; k < zyr::device::kDefaultLimitSetCount; ++k)
            page.setLimitSetName(k, QStringLiteral("Default %1").arg(k));
        // User sets start after the defaults; with index 7 showing names.at(1), the default count
        // is 6.
        for (int k = 0; k < names.size(); ++k)
            page.setLimitSetName(zyr::device::kDefaultLimitSetCount + k, names.at(k));
        auto* sets = child<QComboBox>(page, "cbLimiterSettSet");
        const auto userSetNames = [sets] {
            QStringList shown;
            for (int i = zyr::device::kDefaultLimitSetCount; i < sets->count(); ++i)
                shown.append(sets->itemText(i));
            return shown;
        };
        QCOMPARE(userSetNames(), names);

        zyr::test::MarkingTranslator translator({QStringLiteral("CommonSettingsWidget")});
        QVERIFY(QCoreApplication::installTranslator(&translator));
        QTRY_COMPARE(sets->itemText(0), QStringLiteral("<No Limits (telemetry only)>"));
        QCOMPARE(sets->itemText(5), QStringLiteral("<Mini FSR-E 42Wh>"));
        QCOMPARE(userSetNames(), names);
        // sampleRecord's limit set 7 stays selected across the language change and is saved
        // unchanged.
        QCOMPARE(sets->currentIndex(), 7);
        QCOMPARE(sets->currentText(), names.at(1));

        QVERIFY(QCoreApplication::removeTranslator(&translator));
        QTRY_COMPARE(sets->itemText(0), QStringLiteral("No Limits (telemetry only)"));
        QCOMPARE(userSetNames(), names);
        QCOMPARE(page.settings().limitSetIndex, 7);
    }
};

// QTEST_MAIN provides the application object the widgets need and runs every private slot as a
// test.
QTEST_MAIN(TestCommonSettingsWidget)
#include "tst_commonsettingswidget.moc"
