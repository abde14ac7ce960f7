/*
 * Checks that the motor-drive page and the PPM page load one s_MotorDriveSettBle and give it back
 * byte for byte unless an editor was changed. Each test loads a record into one or both pages with
 * setSettings and may set editors found by object name. It then rebuilds the saved record with
 * combined, where the PPM block overwrites the leading bytes of the drive page's record. Field
 * values are written at fixed byte offsets: 0 to 16 for the five positions, 24 to 44 for the
 * limits, and 58 to 66 for the 16-bit switches. A failure therefore points at the bytes that
 * moved. The tests also check that capture buttons and a language change leave stored values
 * alone.
 */
#include "motordrivesettwidget.h"
#include "pagetestutil.h"
#include "ppmsettingswidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTest>
#include <QVariant>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Starts from garbageRecord and then sets each named field. Bytes that no line here sets keep
// whatever that helper put there, and the byte-for-byte comparisons below include them too.
s_MotorDriveSettBle sampleRecord()
{
    auto r = garbageRecord<s_MotorDriveSettBle>();
    r.fullThrottlePosition = 2.0F;
    r.stopPosition = 1.5F;
    r.failsafePosition = 1.0F;
    r.maxTimingPosition = 1.75F;
    r.minTimingPosition = 1.25F;
    r.voltageCutoff = 12.5F;
    r.maxRefDuty = 0.75F;
    r.maxRefRpm = 40000.0F;
    r.maxRefDcCurrent = 80.0F;
    r.maxRefPhaseCurrent = 120.0F;
    r.maxRefDcPower = 2500.0F;
    r.motorMode = 1;
    r.becVoltage = 2;
    r.antiCarrot = 1;
    r.rescueLedFlash = 0;
    return r;
}

// What the ESC container hands back: the drive page's record with the PPM page's block on top.
s_MotorDriveSettBle combined(MotorDriveSettWidget& drive, PpmSettingsWidget& ppm)
{
    auto record = drive.settings();
    const auto block = ppm.settings();
    // Overlays block.size() bytes from offset 0. The positions at offsets 0 to 16 therefore come
    // from the PPM page, and every byte past the block comes from the drive page.
    std::memcpy(static_cast<void*>(&record), block.data(), block.size());
    return record;
}

// A quiet NaN is written into float fields to check that the pages save such bytes back unchanged,
// even though their spin boxes cannot show it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Values the forms cannot show as they are, all in one record.
s_MotorDriveSettBle oddRecord()
{
    // oneEditChangesOnlyItsField loads this record, so each single edit must leave these odd
    // neighbours untouched. For example, setting anti-carrot to false must write u16(0) at offset
    // 64 while rescueLedFlash keeps 0x100 at 66.
    auto r = sampleRecord();
    r.fullThrottlePosition = 1.987F;
    r.failsafePosition = -1.0F;
    r.minTimingPosition = kNaN;
    r.voltageCutoff = 40.0F;
    r.maxRefDuty = kNaN;
    r.maxRefRpm = 49999.6F;
    r.motorMode = 0xFFFF;
    r.becVoltage = 9;
    r.antiCarrot = 2;
    r.rescueLedFlash = 0x100;
    return r;
}

} // namespace

class TestMotorDrivePages : public QObject
{
    Q_OBJECT

private slots:
    // Test mode makes QStandardPaths return test-specific locations, so anything the pages store
    // there stays apart from the user's own files.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void unchangedSaveKeepsEveryByte()
    {
        MotorDriveSettWidget drive;
        PpmSettingsWidget ppm;
        // Both pages get the same record. With no edit, the rebuilt record must equal it in every
        // byte.
        const auto received = sampleRecord();
        drive.setSettings(received);
        ppm.setSettings(received);
        QCOMPARE(bytesOf(combined(drive, ppm)), bytesOf(received));
    }

    void unchangedSaveKeepsOddValues_data()
    {
        // Each row gives the byte offset and bytes written into the sample record, the object name
        // of the editor showing that field, and the text that editor must show.
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("shown");
        const auto row = [](const char* name, int offset, const QByteArray& bytes, const char* editor,
                            const QString& shown) {
            QTest::newRow(name) << offset << bytes << QString::fromLatin1(editor) << shown;
        };
        const auto number = [](double v, int decimals) { return spinBoxText(v, decimals); };
        // A value with more decimals than the usual two is expected to be shown with them: full
        // throttle 1.987 appears with 3 decimals, failsafe -1.0 with 2.
        row("full throttle 1.987 ms", 0, f32(1.987F), "sbFullThrottlePosition", number(1.987, 3));
        row("failsafe -1.0 ms", 8, f32(-1.0F), "sbFailSafePosition", number(-1.0, 2));
        row("stop 3.0 ms", 4, f32(3.0F), "sbStopPosition", number(3.0, 2));
        // Floats the editor cannot show fall back to a text inside its range: NaN min timing shows
        // 0.50, infinite max timing shows 2.50 and NaN duty shows 0.01. The saved bytes must still
        // be the NaN or infinity.
        row("min timing not a number", 16, f32(kNaN), "sbMinTimingPosition", number(0.5, 2));
        row("max timing infinite", 12, f32(std::numeric_limits<float>::infinity()), "sbMaxTimingPosition",
            number(2.5, 2));
        row("voltage cutoff 40 V", 24, f32(40.0F), "sbVoltageCutoffThreshold", number(40.0, 2));
        row("max duty not a number", 28, f32(kNaN), "sbMaxRefDuty", number(0.01, 2));
        row("max duty 0.755", 28, f32(0.755F), "sbMaxRefDuty", number(0.755, 3));
        // The RPM spin box shows whole numbers: 49999.6 shows as 49999, 1e20 as 100000, and both
        // -1e20 and NaN as 1000. The saved float must keep each received bit pattern.
        row("MaxRefRPM 49999.6", 32, f32(49999.6F), "sbMaxRefRPM", "49999");
        row("MaxRefRPM 1e20", 32, f32(1.0e20F), "sbMaxRefRPM", "100000");
        row("MaxRefRPM -1e20", 32, f32(-1.0e20F), "sbMaxRefRPM", "1000");
        row("MaxRefRPM not a number", 32, f32(kNaN), "sbMaxRefRPM", "1000");
        row("MaxRefRPM 500", 32, f32(500.0F), "sbMaxRefRPM", "500");
        row("DC current 5 A", 36, f32(5.0F), "sbMaxRefDcCurr", number(5.0, 1));
        row("phase current 12.25 A", 40, f32(12.25F), "sbMaxRefPhCurr", number(12.25, 2));
        row("DC power 6000 W", 44, f32(6000.0F), "sbMaxRefDcPower", number(6000.0, 1));
        // Combo boxes show an out-of-list value as its number, so 0xFFFF appears as 65535. Check
        // boxes show true for any nonzero value, here 2 and 0x100.
        row("motor mode 0xFFFF", 58, u16(0xFFFF), "cbMotorDriveMode", "65535");
        row("BEC voltage 9", 60, u16(9), "cbBECVoltage", "9");
        row("anti-carrot 2", 64, u16(2), "cbAntiCarrot", "true");
        row("rescue flash 0x100", 66, u16(0x100), "cbRescueFlash", "true");
    }
    void unchangedSaveKeepsOddValues()
    {
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, editor);
        QFETCH(QString, shown);
        // Both pages are children of one holder, so shownText can find the editor by name
        // whichever page owns it. The holder deletes them at the end.
        QWidget holder;
        auto* drive = new MotorDriveSettWidget(&holder);
        auto* ppm = new PpmSettingsWidget(&holder);
        // received is sampleRecord with the row's bytes placed at the row's offset.
        const auto received = withBytes(sampleRecord(), offset, bytes);
        drive->setSettings(received);
        ppm->setSettings(received);
        QCOMPARE(shownText(holder, editor), shown);
        // The records are compared as spaced hex so a failure shows which bytes differ.
        QCOMPARE(bytesOf(combined(*drive, *ppm)).toHex(' '), bytesOf(received).toHex(' '));
    }

    void oneEditChangesOnlyItsField_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        // Each row sets one editor and names the only bytes the save may change. For max duty 0.5
        // that is f32(0.5F) at offset 28, and a check box set to false must write u16(0).
        QTest::newRow("full throttle") << "sbFullThrottlePosition" << QVariant(2.5) << 0 << f32(2.5F);
        QTest::newRow("stop") << "sbStopPosition" << QVariant(0.5) << 4 << f32(0.5F);
        QTest::newRow("failsafe") << "sbFailSafePosition" << QVariant(0.95) << 8 << f32(0.95F);
        QTest::newRow("max timing") << "sbMaxTimingPosition" << QVariant(2.05) << 12 << f32(2.05F);
        QTest::newRow("min timing") << "sbMinTimingPosition" << QVariant(1.1) << 16 << f32(1.1F);
        QTest::newRow("voltage cutoff") << "sbVoltageCutoffThreshold" << QVariant(9.9) << 24 << f32(9.9F);
        QTest::newRow("max duty") << "sbMaxRefDuty" << QVariant(0.5) << 28 << f32(0.5F);
        QTest::newRow("MaxRefRPM") << "sbMaxRefRPM" << QVariant(1000) << 32 << f32(1000.0F);
        QTest::newRow("DC current") << "sbMaxRefDcCurr" << QVariant(150.0) << 36 << f32(150.0F);
        QTest::newRow("phase current") << "sbMaxRefPhCurr" << QVariant(10.0) << 40 << f32(10.0F);
        QTest::newRow("DC power") << "sbMaxRefDcPower" << QVariant(10.0) << 44 << f32(10.0F);
        QTest::newRow("motor mode") << "cbMotorDriveMode" << QVariant(1) << 58 << u16(1);
        QTest::newRow("BEC voltage") << "cbBECVoltage" << QVariant(3) << 60 << u16(3);
        QTest::newRow("anti-carrot") << "cbAntiCarrot" << QVariant(false) << 64 << u16(0);
        QTest::newRow("rescue flash") << "cbRescueFlash" << QVariant(false) << 66 << u16(0);
    }
    void oneEditChangesOnlyItsField()
    {
        QFETCH(QString, editor);
        QFETCH(QVariant, value);
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        QWidget holder;
        auto* drive = new MotorDriveSettWidget(&holder);
        auto* ppm = new PpmSettingsWidget(&holder);
        const auto received = oddRecord();
        drive->setSettings(received);
        ppm->setSettings(received);
        // editField applies the row's value to the named editor. The combined save must equal
        // received with only this row's bytes replaced, so every odd value in the other fields
        // survives one edit.
        editField(holder, editor, value);
        QCOMPARE(bytesOf(combined(*drive, *ppm)).toHex(' '),
                 replacedBytes(bytesOf(received), offset, bytes).toHex(' '));
    }

    // Every box with an item for a value outside its list: that item saves the value it shows,
    // also after another item was saved.
    void extraItemSavesWhatItShows_data()
    {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("received");
        QTest::addColumn<int>("other");
        // Motor mode 3 and BEC voltage 9 are outside the boxes' lists, so each box shows the
        // received number as an extra item.
        QTest::newRow("motor mode 3") << "cbMotorDriveMode" << 58 << 3 << 1;
        QTest::newRow("BEC voltage 9") << "cbBECVoltage" << 60 << 9 << 2;
    }
    void extraItemSavesWhatItShows()
    {
        QFETCH(QString, editor);
        QFETCH(int, offset);
        QFETCH(int, received);
        QFETCH(int, other);
        MotorDriveSettWidget page;
        page.setSettings(withBytes(sampleRecord(), offset, u16(received)));
        auto* box = child<QComboBox>(page, editor.toLatin1().constData());
        QCOMPARE(box->currentText(), QString::number(received));
        // On this page the picked item index and the value it saves are the same number, so other
        // is compared against both. backText and back are the text and the saved value after
        // returning to the extra item.
        const PickedAndBack saved = pickAnotherItemAndBack(page, box, other, offset, 2);
        QCOMPARE(saved.other, other);
        QCOMPARE(saved.backText, QString::number(received));
        QCOMPARE(saved.back, received);
    }

    void driveEditsReplaceOnlyItsFields()
    {
        MotorDriveSettWidget drive;
        const auto received = sampleRecord();
        drive.setSettings(received);
        // Index 3 of the BEC box saves 3 and index 0 of the mode box saves 0, as the checks below
        // require.
        child<QComboBox>(drive, "cbBECVoltage")->setCurrentIndex(3);
        child<QComboBox>(drive, "cbMotorDriveMode")->setCurrentIndex(0);
        child<QSpinBox>(drive, "sbMaxRefRPM")->setValue(1000);
        child<QDoubleSpinBox>(drive, "sbMaxRefDcPower")->setValue(10.0);
        child<QCheckBox>(drive, "cbAntiCarrot")->setChecked(false);
        child<QCheckBox>(drive, "cbRescueFlash")->setChecked(true);
        const auto saved = drive.settings();
        QCOMPARE(saved.becVoltage, 3);
        QCOMPARE(saved.motorMode, 0);
        QCOMPARE(saved.maxRefRpm, 1000.0F);
        QCOMPARE(saved.maxRefDcPower, 10.0F);
        QCOMPARE(saved.antiCarrot, 0);
        QCOMPARE(saved.rescueLedFlash, 1);
        // Only the bytes of the six edited fields may differ: RPM at 32, DC power at 44, motor
        // mode and BEC at 58 to 61, and the two switches at 64 to 67.
        for (int offset : differingBytes(bytesOf(saved), bytesOf(received)))
            QVERIFY2(inRanges(offset, {{32, 35}, {44, 47}, {58, 61}, {64, 67}}),
                     qPrintable(QStringLiteral("byte %1 changed").arg(offset)));
    }

    void ppmEditsChangeOnlyThePositions()
    {
        MotorDriveSettWidget drive;
        PpmSettingsWidget ppm;
        const auto received = sampleRecord();
        drive.setSettings(received);
        ppm.setSettings(received);
        child<QDoubleSpinBox>(ppm, "sbFullThrottlePosition")->setValue(2.5);
        child<QDoubleSpinBox>(ppm, "sbStopPosition")->setValue(0.5);
        child<QDoubleSpinBox>(ppm, "sbFailSafePosition")->setValue(0.95);
        child<QDoubleSpinBox>(ppm, "sbMaxTimingPosition")->setValue(2.05);
        child<QDoubleSpinBox>(ppm, "sbMinTimingPosition")->setValue(1.1);
        const auto saved = combined(drive, ppm);
        QCOMPARE(saved.fullThrottlePosition, 2.5F);
        QCOMPARE(saved.stopPosition, 0.5F);
        QCOMPARE(saved.failsafePosition, 0.95F);
        QCOMPARE(saved.maxTimingPosition, 2.05F);
        QCOMPARE(saved.minTimingPosition, 1.1F);
        // The five positions fill offsets 0 to 19, so every changed byte must lie below 20.
        for (int offset : differingBytes(bytesOf(saved), bytesOf(received)))
            QVERIFY2(offset < 20, qPrintable(QStringLiteral("byte %1 changed").arg(offset)));
    }

    void captureButtonsOnlyEmit_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("signalIndex");
        // signalIndex is the position of the button's signal in the counts list built below.
        QTest::newRow("full throttle") << "pbSetFullThrottle" << 0;
        QTest::newRow("stop") << "pbSetStopPosition" << 1;
        QTest::newRow("failsafe") << "pbSetFailSafePosition" << 2;
        QTest::newRow("max timing") << "pbSetMaxTimingPosition" << 3;
        QTest::newRow("min timing") << "pbSetMinTimingPosition" << 4;
    }
    void captureButtonsOnlyEmit()
    {
        QFETCH(QString, button);
        QFETCH(int, signalIndex);
        PpmSettingsWidget ppm;
        const auto received = sampleRecord();
        ppm.setSettings(received);
        QSignalSpy full(&ppm, &PpmSettingsWidget::setFullThrottle);
        QSignalSpy stop(&ppm, &PpmSettingsWidget::setStopPosition);
        QSignalSpy failsafe(&ppm, &PpmSettingsWidget::setFailsafePosition);
        QSignalSpy maxTiming(&ppm, &PpmSettingsWidget::setMaxTimingPosition);
        QSignalSpy minTiming(&ppm, &PpmSettingsWidget::setMinTimingPosition);
        QTest::mouseClick(child<QPushButton>(ppm, button.toLatin1().constData()), Qt::LeftButton);
        const QList<int> counts{int(full.count()), int(stop.count()), int(failsafe.count()),
                                int(maxTiming.count()), int(minTiming.count())};
        // Only the clicked button's signal fires, and it fires exactly once.
        for (int i = 0; i < counts.size(); ++i)
            QCOMPARE(counts.at(i), i == signalIndex ? 1 : 0);
        // The click only emits: the first 24 bytes of the PPM block must still equal the received
        // record.
        const auto block = ppm.settings();
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(block.data()), 24), bytesOf(received).left(24));
    }

    void languageChangeKeepsEntries()
    {
        MotorDriveSettWidget drive;
        PpmSettingsWidget ppm;
        drive.setSettings(sampleRecord());
        ppm.setSettings(sampleRecord());
        // These edits, made before the language change, must survive the retranslation.
        child<QComboBox>(drive, "cbBECVoltage")->setCurrentIndex(1);
        child<QSpinBox>(drive, "sbMaxRefRPM")->setValue(12345);
        child<QDoubleSpinBox>(ppm, "sbStopPosition")->setValue(1.05);

        // MarkingTranslator is built with one page's class name. As the expected texts show, it
        // wraps that page's translated strings in angle brackets.
        zyr::test::MarkingTranslator driveTr({QStringLiteral("MotorDriveSettWidget")});
        zyr::test::MarkingTranslator ppmTr({QStringLiteral("PpmSettingsWidget")});
        QVERIFY(QCoreApplication::installTranslator(&driveTr));
        QVERIFY(QCoreApplication::installTranslator(&ppmTr));
        // QTRY_COMPARE waits until the retranslated texts appear, and only then are the entries
        // checked.
        QTRY_COMPARE(child<QComboBox>(drive, "cbBECVoltage")->itemText(1), QStringLiteral("<6V>"));
        QTRY_COMPARE(child<QLabel>(ppm, "label_3")->text(), QStringLiteral("<Stop position (ms): >"));
        QCOMPARE(child<QComboBox>(drive, "cbBECVoltage")->currentIndex(), 1);
        QCOMPARE(drive.settings().maxRefRpm, 12345.0F);
        QCOMPARE(drive.settings().becVoltage, 1);
        // Only the first byte of the stop position at offset 4 is compared. Masking with 0xFF
        // turns the char from bytesOf into a value from 0 to 255.
        QCOMPARE(ppm.settings()[4], bytesOf(1.05F).at(0) & 0xFF);
        // The translators are removed in reverse order of installation, so the other test
        // functions see untranslated texts.
        QVERIFY(QCoreApplication::removeTranslator(&ppmTr));
        QVERIFY(QCoreApplication::removeTranslator(&driveTr));
    }
};

QTEST_MAIN(TestMotorDrivePages)
#include "tst_motordrivepages.moc"
