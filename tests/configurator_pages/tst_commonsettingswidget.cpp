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
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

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
    auto r = garbageRecord<s_CommonUserSettBle>();
    zyr::device::setFieldText(r.userName, QStringLiteral("Racer"));
    r.slowdownTime = 40;  // 1000 ms
    r.modeBits = 0x31;
    zyr::device::setFieldText(r.countryCode, QStringLiteral("DE"));
    r.registrationNumber = 4242;
    r.limitSetIndex = 7;
    r.telemetryFrequency = 5;
    r.loggerFrequency = 50;
    r.motorPoles = 8;
    r.loggerCapacity = 1000;
    return r;
}

// Bytes of the record that the page shows and writes.
bool isShownByte(int offset)
{
    return inRanges(offset, {{0, 31}, {60, 61}, {64, 70}, {73, 75}, {88, 89}});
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

class TestCommonSettingsWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void unchangedSaveKeepsEveryByte_data()
    {
        QTest::addColumn<quint16>("hardware");
        QTest::newRow("limiter") << quint16{0x1A05};
        QTest::newRow("fsr logger 17.0.0") << quint16{0x1100};
        QTest::newRow("fsr logger 18.0.0") << quint16{0x1200};
    }
    void unchangedSaveKeepsEveryByte()
    {
        QFETCH(quint16, hardware);
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(hardware));
        const auto received = sampleRecord();
        page.setSettings(received);
        QCOMPARE(bytesOf(page.settings()), bytesOf(received));
    }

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
        // The page's own copy follows the save.
        QCOMPARE(bytesOf(page.settings()), bytesOf(saved));
    }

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

    void servoModeChoosesVisibleFields()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1100));
        auto* rpmMin = child<QSpinBox>(page, "sbControlRpmMin");
        auto* learn = child<QPushButton>(page, "pbStartResonancePipeLearn");
        auto* slowdown = child<QSpinBox>(page, "sbSlowdownTime_ms");
        QVERIFY(!rpmMin->isHidden() && !slowdown->isHidden());  // all shown before the first record

        auto r = sampleRecord();
        r.modeBits = 0x01;
        page.setSettings(r);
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

    void maxLoggerWriteTime_data()
    {
        QTest::addColumn<quint16>("capacity");
        QTest::addColumn<quint16>("frequency");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("loggerEnabled");
        QTest::newRow("1000 at 50 Hz") << quint16{1000} << quint16{50} << "00:42:40" << true;
        QTest::newRow("1000 at 1 Hz wraps a day") << quint16{1000} << quint16{1} << "11:33:20" << true;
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

    void newLoggerFrequencyUpdatesTimeBeforeSaving()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1A05));
        page.setSettings(sampleRecord());
        child<QComboBox>(page, "cbLoggerWriteFreq")->setCurrentText(QStringLiteral("100"));
        QCOMPARE(child<QLabel>(page, "lblMaxLoggerWriteTime")->text(), QStringLiteral("00:21:20"));
    }

    void unknownFrequencySelectsFirstItem()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1A05));
        auto r = sampleRecord();
        r.telemetryFrequency = 3;
        r.loggerFrequency = 33;
        page.setSettings(r);
        QCOMPARE(page.settings().telemetryFrequency, 1);
        QCOMPARE(page.settings().loggerFrequency, 1);
    }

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
        QCOMPARE(!child<QGroupBox>(page, "gbFsrResonance")->isHidden(), fsr);
        QCOMPARE(child<QComboBox>(page, "cbLimiterSettSet")->isHidden(), fsr);
        QCOMPARE(child<QLabel>(page, "lbLimiterSettSet")->isHidden(), fsr);
        QCOMPARE(child<QLabel>(page, "lMotorPoles")->text(),
                 fsr ? QStringLiteral("Magnets count:") : QStringLiteral("Motor poles:"));
        QCOMPARE(child<QComboBox>(page, "cbMotorPoles")->currentText(), fsr ? QStringLiteral("4") : QStringLiteral("8"));
        QCOMPARE(page.settings().motorPoles, 8);
    }

    void poleValuesOutsideTheListAreKept_data()
    {
        QTest::addColumn<quint16>("poles");
        QTest::newRow("zero") << quint16{0};
        QTest::newRow("above the list") << quint16{40};
    }
    void poleValuesOutsideTheListAreKept()
    {
        QFETCH(quint16, poles);
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1A05));
        auto r = sampleRecord();
        r.motorPoles = poles;
        page.setSettings(r);
        QCOMPARE(child<QComboBox>(page, "cbMotorPoles")->currentIndex(), -1);
        QCOMPARE(page.settings().motorPoles, poles);
    }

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

    void limitSetIndexIsSignedByte()
    {
        CommonSettingsWidget page;
        page.setDevice(deviceWithHardware(0x1A05));
        auto r = sampleRecord();
        r.limitSetIndex = 0xFF;
        page.setSettings(r);
        QCOMPARE(child<QComboBox>(page, "cbLimiterSettSet")->currentIndex(), -1);
        QCOMPARE(page.settings().limitSetIndex, 0xFF);
        r.limitSetIndex = 0;
        page.setSettings(r);
        QCOMPARE(child<QComboBox>(page, "cbLimiterSettSet")->currentIndex(), 0);
        QCOMPARE(page.settings().limitSetIndex, 0);
    }

    void password_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<bool>("given");
        QTest::newRow("differ") << "secret" << "secreT" << false;
        QTest::newRow("same") << "secret" << "secret" << true;
        QTest::newRow("both empty") << "" << "" << true;
    }
    void password()
    {
        QFETCH(QString, first);
        QFETCH(QString, repeat);
        QFETCH(bool, given);
        CommonSettingsWidget page;
        child<QLineEdit>(page, "lePassword")->setText(first);
        child<QLineEdit>(page, "lePasswordRepeat")->setText(repeat);
        const auto result = page.password();
        QCOMPARE(result.has_value(), given);
        if (given)
            QCOMPARE(*result, first);
    }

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

        MarkingTranslator translator("CommonSettingsWidget");
        QVERIFY(QCoreApplication::installTranslator(&translator));
        auto* sets = child<QComboBox>(page, "cbLimiterSettSet");
        QTRY_COMPARE(sets->itemText(0), QStringLiteral("<T>No Limits (telemetry only)"));
        QCOMPARE(sets->itemText(2), QStringLiteral("<T>Exp/Mono1/Hydro 60Wh"));
        QCOMPARE(sets->itemText(8), QStringLiteral("My set"));
        QCOMPARE(child<QLabel>(page, "lMotorPoles")->text(), QStringLiteral("<T>Magnets count:"));
        QCOMPARE(child<QComboBox>(page, "cbMotorPoles")->itemText(9), QStringLiteral("10"));
        QCOMPARE(child<QLabel>(page, "label")->text(), QStringLiteral("<T>User name:"));

        QCOMPARE(child<QLineEdit>(page, "leUserName")->text(), QStringLiteral("typed name"));
        QCOMPARE(child<QLineEdit>(page, "leCountry")->text(), QStringLiteral("IT"));
        QCOMPARE(child<QLineEdit>(page, "lePassword")->text(), QStringLiteral("pw1"));
        QCOMPARE(child<QLineEdit>(page, "lePasswordRepeat")->text(), QStringLiteral("pw2"));
        QVERIFY(page.isPasswordChangeRequested());
        QCOMPARE(child<QComboBox>(page, "cbLoggerWriteFreq")->currentIndex(), 6);
        QCOMPARE(child<QLabel>(page, "lblMaxLoggerWriteTime")->text(), writeTime);
        QCOMPARE(page.settings().loggerFrequency, 100);

        QVERIFY(QCoreApplication::removeTranslator(&translator));
        QTRY_COMPARE(child<QLabel>(page, "lMotorPoles")->text(), QStringLiteral("Magnets count:"));
    }
};

QTEST_MAIN(TestCommonSettingsWidget)
#include "tst_commonsettingswidget.moc"
