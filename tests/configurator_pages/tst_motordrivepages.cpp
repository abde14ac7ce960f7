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

#include <cmath>
#include <cstring>
#include <limits>

namespace {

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
    std::memcpy(static_cast<void*>(&record), block.data(), block.size());
    return record;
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

class TestMotorDrivePages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void unchangedSaveKeepsEveryByte()
    {
        MotorDriveSettWidget drive;
        PpmSettingsWidget ppm;
        const auto received = sampleRecord();
        drive.setSettings(received);
        ppm.setSettings(received);
        QCOMPARE(bytesOf(combined(drive, ppm)), bytesOf(received));
        QCOMPARE(bytesOf(drive.settings()), bytesOf(received));
    }

    void roundingToTheSpinBoxes()
    {
        MotorDriveSettWidget drive;
        PpmSettingsWidget ppm;
        auto r = sampleRecord();
        r.maxRefRpm = 49999.6F;
        r.fullThrottlePosition = 1.987F;
        r.voltageCutoff = 40.0F;  // above the range
        r.maxRefDuty = std::numeric_limits<float>::quiet_NaN();
        drive.setSettings(r);
        ppm.setSettings(r);
        const auto saved = combined(drive, ppm);
        QCOMPARE(saved.maxRefRpm, 49999.0F);
        QCOMPARE(saved.fullThrottlePosition, 1.99F);
        QCOMPARE(saved.voltageCutoff, 30.0F);
        QVERIFY(std::isfinite(saved.maxRefDuty));
    }

    void maxRefRpmOutsideIntRangeIsClamped_data()
    {
        QTest::addColumn<float>("rpm");
        QTest::addColumn<float>("saved");
        QTest::newRow("huge") << 1.0e20F << 100000.0F;
        QTest::newRow("negative huge") << -1.0e20F << 1000.0F;
        QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << 1000.0F;
        QTest::newRow("infinite") << std::numeric_limits<float>::infinity() << 100000.0F;
    }
    void maxRefRpmOutsideIntRangeIsClamped()
    {
        QFETCH(float, rpm);
        QFETCH(float, saved);
        MotorDriveSettWidget drive;
        auto r = sampleRecord();
        r.maxRefRpm = rpm;
        drive.setSettings(r);
        QCOMPARE(drive.settings().maxRefRpm, saved);
    }

    void driveEditsReplaceOnlyItsFields()
    {
        MotorDriveSettWidget drive;
        const auto received = sampleRecord();
        drive.setSettings(received);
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
        for (int offset : differingBytes(bytesOf(saved), bytesOf(received)))
            QVERIFY2(offset < 20, qPrintable(QStringLiteral("byte %1 changed").arg(offset)));
    }

    void comboValueOutsideTheListIsKept()
    {
        MotorDriveSettWidget drive;
        auto r = sampleRecord();
        r.becVoltage = 9;
        r.motorMode = 0xFFFF;
        drive.setSettings(r);
        QCOMPARE(child<QComboBox>(drive, "cbBECVoltage")->currentIndex(), -1);
        const auto saved = drive.settings();
        QCOMPARE(saved.becVoltage, 9);
        QCOMPARE(saved.motorMode, 0xFFFF);
    }

    void captureButtonsOnlyEmit_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("signalIndex");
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
        for (int i = 0; i < counts.size(); ++i)
            QCOMPARE(counts.at(i), i == signalIndex ? 1 : 0);
        const auto block = ppm.settings();
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(block.data()), 24), bytesOf(received).left(24));
    }

    void languageChangeKeepsEntries()
    {
        MotorDriveSettWidget drive;
        PpmSettingsWidget ppm;
        drive.setSettings(sampleRecord());
        ppm.setSettings(sampleRecord());
        child<QComboBox>(drive, "cbBECVoltage")->setCurrentIndex(1);
        child<QSpinBox>(drive, "sbMaxRefRPM")->setValue(12345);
        child<QDoubleSpinBox>(ppm, "sbStopPosition")->setValue(1.05);

        MarkingTranslator driveTr("MotorDriveSettWidget");
        MarkingTranslator ppmTr("PpmSettingsWidget");
        QVERIFY(QCoreApplication::installTranslator(&driveTr));
        QVERIFY(QCoreApplication::installTranslator(&ppmTr));
        QTRY_COMPARE(child<QComboBox>(drive, "cbBECVoltage")->itemText(1), QStringLiteral("<T>6V"));
        QTRY_COMPARE(child<QLabel>(ppm, "label_3")->text(), QStringLiteral("<T>Stop position (ms): "));
        QCOMPARE(child<QComboBox>(drive, "cbBECVoltage")->currentIndex(), 1);
        QCOMPARE(drive.settings().maxRefRpm, 12345.0F);
        QCOMPARE(drive.settings().becVoltage, 1);
        QCOMPARE(ppm.settings()[4], bytesOf(1.05F).at(0) & 0xFF);
        QVERIFY(QCoreApplication::removeTranslator(&ppmTr));
        QVERIFY(QCoreApplication::removeTranslator(&driveTr));
    }
};

QTEST_MAIN(TestMotorDrivePages)
#include "tst_motordrivepages.moc"
