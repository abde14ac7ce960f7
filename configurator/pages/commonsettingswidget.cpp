#include "commonsettingswidget.h"
#include "ui_commonsettingswidget.h"

#include "limiterdevice.h"

#include <QEvent>
#include <QTime>
#include <QVersionNumber>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Hardware versions that make the page show the FSR logger variant.
const QVersionNumber kFsrLoggerHardwareA(17, 0, 0);
const QVersionNumber kFsrLoggerHardwareB(18, 0, 0);

constexpr int kSlowdownTimeUnitMs = 25;
constexpr int kLimiterPoleItems = 10;

// The numbers behind the frequency items; the item texts may be translated.
constexpr std::array<int, 4> kTelemetryFrequencies{1, 2, 5, 10};
constexpr std::array<int, 7> kLoggerFrequencies{1, 2, 5, 10, 25, 50, 100};

// Selects the item of the number, or the first item when no item has it.
template <std::size_t N>
void selectNumberItem(QComboBox* box, const std::array<int, N>& numbers, int value)
{
    const auto it = std::find(numbers.begin(), numbers.end(), value);
    box->setCurrentIndex(it == numbers.end() ? 0 : static_cast<int>(it - numbers.begin()));
}

template <std::size_t N>
int itemNumber(const std::array<int, N>& numbers, int index)
{
    return index >= 0 && static_cast<std::size_t>(index) < N ? numbers[static_cast<std::size_t>(index)] : 0;
}

// Keeps the received value when the combo box shows no item (the value matched none).
template <class T>
T indexOr(const QComboBox* box, T received)
{
    const int index = box->currentIndex();
    return index >= 0 ? static_cast<T>(index) : received;
}

} // namespace

CommonSettingsWidget::CommonSettingsWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::CommonSettingsWidget>())
{
    ui->setupUi(this);
    connect(ui->pbShowPassword, &QPushButton::clicked, this, &CommonSettingsWidget::onShowPasswordClicked);
}

CommonSettingsWidget::~CommonSettingsWidget() = default;

void CommonSettingsWidget::setDevice(std::shared_ptr<LimiterDevice> device)
{
    m_device = std::move(device);
}

void CommonSettingsWidget::setSettings(const s_CommonUserSettBle& settings)
{
    m_settings = settings;
    // The servo mode is the device's to choose; the page only shows it.
    ui->cbPpmOut1ServoMode->setEnabled(false);

    ui->leUserName->setText(zyr::device::fieldText(settings.userName));
    ui->leCountry->setText(zyr::device::fieldText(settings.countryCode));
    ui->sbRegNum->setValue(settings.registrationNumber);
    ui->cbMotorPoles->setCurrentIndex((static_cast<int>(settings.motorPoles) - 2) / 2);
    ui->cbLimiterSettSet->setCurrentIndex(static_cast<std::int8_t>(settings.limitSetIndex));
    selectNumberItem(ui->cbLoggerWriteFreq, kLoggerFrequencies, settings.loggerFrequency);
    selectNumberItem(ui->cbTelemetryFreq, kTelemetryFrequencies, settings.telemetryFrequency);

    showMaxLoggerWriteTime(settings.loggerFrequency);
    ui->gbLogger->setEnabled(settings.loggerCapacity != 0);

    ui->cbSlowdownDirection->setCurrentIndex(settings.slowdownDirection() ? 1 : 0);
    ui->sbSlowdownTime_ms->setValue(settings.slowdownTime * kSlowdownTimeUnitMs);
    ui->cbPpmOut1ServoMode->setCurrentIndex(settings.servoMode());
    ui->cbRpmSensCompLevel->setCurrentIndex(settings.rpmComparatorLevel());
    applyServoModeVisibility(settings.servoMode());

    // Without a bound device the page shows the limiter variant.
    const QVersionNumber hardware = m_device ? m_device->hardwareVersion() : QVersionNumber();
    m_fsrLogger = hardware == kFsrLoggerHardwareA || hardware == kFsrLoggerHardwareB;
    ui->gbFsrResonance->setVisible(m_fsrLogger);
    ui->cbLimiterSettSet->setVisible(!m_fsrLogger);
    ui->lbLimiterSettSet->setVisible(!m_fsrLogger);
    applyDeviceKindTexts();
}

s_CommonUserSettBle CommonSettingsWidget::settings()
{
    s_CommonUserSettBle& s = m_settings;
    zyr::device::setFieldText(s.userName, ui->leUserName->text());
    s.slowdownTime = static_cast<std::uint8_t>(ui->sbSlowdownTime_ms->value() / kSlowdownTimeUnitMs);
    if (ui->cbPpmOut1ServoMode->currentIndex() >= 0)
        s.setServoMode(ui->cbPpmOut1ServoMode->currentIndex());
    if (ui->cbSlowdownDirection->currentIndex() >= 0)
        s.setSlowdownDirection(ui->cbSlowdownDirection->currentIndex() == 1);
    if (ui->cbRpmSensCompLevel->currentIndex() >= 0)
        s.setRpmComparatorLevel(ui->cbRpmSensCompLevel->currentIndex());
    zyr::device::setFieldText(s.countryCode, ui->leCountry->text());
    s.registrationNumber = static_cast<std::uint16_t>(ui->sbRegNum->value());
    s.limitSetIndex = indexOr(ui->cbLimiterSettSet, s.limitSetIndex);
    s.telemetryFrequency = static_cast<std::uint8_t>(itemNumber(kTelemetryFrequencies, ui->cbTelemetryFreq->currentIndex()));
    s.loggerFrequency = static_cast<std::uint16_t>(itemNumber(kLoggerFrequencies, ui->cbLoggerWriteFreq->currentIndex()));
    if (ui->cbMotorPoles->currentIndex() >= 0)
        s.motorPoles = static_cast<std::uint16_t>((ui->cbMotorPoles->currentIndex() + 1) * 2);
    return s;
}

bool CommonSettingsWidget::isPasswordChangeRequested() const
{
    return ui->gbPassword->isChecked();
}

std::optional<QString> CommonSettingsWidget::password() const
{
    if (ui->lePassword->text() != ui->lePasswordRepeat->text())
        return std::nullopt;
    return ui->lePassword->text();
}

void CommonSettingsWidget::setLimitSetName(int index, const QString& name)
{
    if (zyr::device::isValidLimitSetIndex(index))
        ui->cbLimiterSettSet->setItemText(index, name);
}

void CommonSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        // The user set names come from the device and are not translated.
        QStringList userSetNames;
        for (int i = zyr::device::kDefaultLimitSetCount; i < zyr::device::kLimitSetCount; ++i)
            userSetNames << ui->cbLimiterSettSet->itemText(i);
        const QString maxWriteTime = ui->lblMaxLoggerWriteTime->text();

        ui->retranslateUi(this);

        for (int i = 0; i < userSetNames.size(); ++i)
            ui->cbLimiterSettSet->setItemText(zyr::device::kDefaultLimitSetCount + i, userSetNames.at(i));
        ui->lblMaxLoggerWriteTime->setText(maxWriteTime);
        applyDeviceKindTexts();
    }
    QWidget::changeEvent(event);
}

void CommonSettingsWidget::on_cbLoggerWriteFreq_currentIndexChanged(int index)
{
    showMaxLoggerWriteTime(itemNumber(kLoggerFrequencies, index));
}

void CommonSettingsWidget::on_cbPpmOut1ServoMode_currentIndexChanged(int index)
{
    applyServoModeVisibility(index);
}

void CommonSettingsWidget::onShowPasswordClicked()
{
    const auto mode = ui->pbShowPassword->isChecked() ? QLineEdit::Normal : QLineEdit::Password;
    ui->lePassword->setEchoMode(mode);
    ui->lePasswordRepeat->setEchoMode(mode);
}

void CommonSettingsWidget::showMaxLoggerWriteTime(int frequencyHz)
{
    if (frequencyHz <= 0) {
        ui->lblMaxLoggerWriteTime->clear();
        return;
    }
    const float seconds = static_cast<float>(m_settings.loggerCapacity) * 4096.0F * 0.03125F
                          / static_cast<float>(frequencyHz);
    // At most 65535 x 128 s, so the whole seconds fit an int.
    const int whole = static_cast<int>(std::trunc(seconds));
    ui->lblMaxLoggerWriteTime->setText(QTime(0, 0).addSecs(whole).toString(QStringLiteral("hh:mm:ss")));
}

void CommonSettingsWidget::applyServoModeVisibility(int mode)
{
    const bool rpmControl = mode == 1;
    for (QWidget* w : {static_cast<QWidget*>(ui->sbControlRpmMin), static_cast<QWidget*>(ui->lCtrlRpmMin),
                       static_cast<QWidget*>(ui->sbControlRpmMed), static_cast<QWidget*>(ui->lCtrlRpmMed),
                       static_cast<QWidget*>(ui->sbControlRpmMax), static_cast<QWidget*>(ui->lCtrlRpmMax),
                       static_cast<QWidget*>(ui->dsbPpmOut1Min_ms), static_cast<QWidget*>(ui->lPpmOutMin),
                       static_cast<QWidget*>(ui->dsbPpmOut1Med_ms), static_cast<QWidget*>(ui->lPpmOutMed),
                       static_cast<QWidget*>(ui->dsbPpmOut1Max_ms), static_cast<QWidget*>(ui->lPpmOutMax),
                       static_cast<QWidget*>(ui->pbStartResonancePipeLearn),
                       static_cast<QWidget*>(ui->lLearnModeStatus),
                       static_cast<QWidget*>(ui->leLeartingModeStatus)})
        w->setVisible(rpmControl);
    for (QWidget* w : {static_cast<QWidget*>(ui->lslowdownDir), static_cast<QWidget*>(ui->cbSlowdownDirection),
                       static_cast<QWidget*>(ui->lSlowdownTime), static_cast<QWidget*>(ui->sbSlowdownTime_ms)})
        w->setVisible(!rpmControl);
}

void CommonSettingsWidget::applyDeviceKindTexts()
{
    // Item i stands for (i + 1) x 2 poles in both variants; an FSR logger counts magnets.
    for (int i = 0; i < kLimiterPoleItems; ++i)
        ui->cbMotorPoles->setItemText(i, QString::number(m_fsrLogger ? i + 1 : (i + 1) * 2));
    ui->lMotorPoles->setText(m_fsrLogger ? tr("Magnets count:") : tr("Motor poles:"));
}
