/*
 * Fills the common settings page from the device's record and builds that record back for a save.
 * setSettings keeps a copy of the record. It picks the FSR logger or limiter variant from the
 * bound device's hardware version and shows each field through m_shown. settings() writes into
 * that copy only the fields m_shown reports as edited. setDevice must therefore come before
 * setSettings for the variant to be right. The password form stands apart: passwordToSave checks
 * the two entries and, when they cannot be used, shows a warning box instead of giving a password.
 */
#include "commonsettingswidget.h"
#include "ui_commonsettingswidget.h"

#include "limiterdevice.h"
#include "poleitems.h"

#include <QEvent>
#include <QMessageBox>
#include <QValidator>
#include <QVersionNumber>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Hardware versions that make the page show the FSR logger variant.
const QVersionNumber kFsrLoggerHardwareA(17, 0, 0);
const QVersionNumber kFsrLoggerHardwareB(18, 0, 0);

// The record stores the slowdown time as a count of these steps, so a stored 4 is shown as 100 ms
// and 100 ms is saved as 4.
constexpr int kSlowdownTimeUnitMs = 25;
// Number of items in the motor poles box, used both to map the received pole count to an item and
// to relabel every item.
constexpr int kPoleItems = 10;
constexpr int kSecondsPerDay = 24 * 60 * 60;

// The numbers behind the frequency items; the item texts may be translated.
constexpr std::array<int, 4> kTelemetryFrequencies{1, 2, 5, 10};
constexpr std::array<int, 7> kLoggerFrequencies{1, 2, 5, 10, 25, 50, 100};

// The item of the number, -1 when no item has it.
template <std::size_t N>
int itemOfNumber(const std::array<int, N>& numbers, int value)
{
    // The first match wins; for the logger table, 25 gives item 4 and 30 gives -1.
    const auto it = std::find(numbers.begin(), numbers.end(), value);
    return it == numbers.end() ? -1 : static_cast<int>(it - numbers.begin());
}

template <std::size_t N>
int itemNumber(const std::array<int, N>& numbers, int index)
{
    // Gives 0 for an index outside the table, such as -1 or 7 for the logger table;
    // showMaxLoggerWriteTime takes 0 as no frequency and clears its label.
    return index >= 0 && static_cast<std::size_t>(index) < N ? numbers[static_cast<std::size_t>(index)] : 0;
}

// Adapter that editedValue and itemValue take to turn a chosen item into the Hz for the record,
// e.g. item 2 gives 5.
int telemetryFrequencyOfItem(int index)
{
    return itemNumber(kTelemetryFrequencies, index);
}

// Same for the logger table, e.g. item 5 gives 50 Hz.
int loggerFrequencyOfItem(int index)
{
    return itemNumber(kLoggerFrequencies, index);
}

// Refuses input whose UTF-8 form would not fit the device's 32-byte password value, so the
// value never ends in half a character.
class Utf8LengthValidator : public QValidator
{
public:
    using QValidator::QValidator;
    // Counts UTF-8 bytes, not characters, so a character outside ASCII uses two to four bytes of
    // the limit; Invalid makes the line edit refuse the keystroke or paste that would pass it.
    State validate(QString& input, int& /*pos*/) const override
    {
        return static_cast<std::size_t>(input.toUtf8().size()) <= zyr::device::kPasswordValueSize ? Acceptable
                                                                                                  : Invalid;
    }
};

} // namespace

CommonSettingsWidget::CommonSettingsWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::CommonSettingsWidget>())
{
    ui->setupUi(this);
    connect(ui->pbShowPassword, &QPushButton::clicked, this, &CommonSettingsWidget::onShowPasswordClicked);
    // Each validator is parented to its line edit and deleted with it; both entries get the limit
    // so neither can hold more than the device takes.
    for (QLineEdit* entry : {ui->lePassword, ui->lePasswordRepeat})
        entry->setValidator(new Utf8LengthValidator(entry));
    // The device keeps the slowdown time in steps of 25 ms: a typed time goes to the nearest step.
    m_shown.keepOnSteps(ui->sbSlowdownTime_ms, kSlowdownTimeUnitMs, ShownFields::StepRounding::Nearest);
}

CommonSettingsWidget::~CommonSettingsWidget() = default;

// Only setSettings reads the device, so a device bound later changes the variant at the next
// setSettings call.
void CommonSettingsWidget::setDevice(std::shared_ptr<LimiterDevice> device)
{
    m_device = std::move(device);
}

void CommonSettingsWidget::setSettings(const s_CommonUserSettBle& settings)
{
    // The full copy is what settings() starts from, so fields the user leaves alone go back byte
    // for byte.
    m_settings = settings;
    // The servo mode is the device's to choose; the page only shows it.
    ui->cbPpmOut1ServoMode->setEnabled(false);

    // Without a bound device the page shows the limiter variant.
    const QVersionNumber hardware = m_device ? m_device->hardwareVersion() : QVersionNumber();
    m_fsrLogger = hardware == kFsrLoggerHardwareA || hardware == kFsrLoggerHardwareB;

    m_shown.showText(ui->leUserName, zyr::device::fieldText(settings.userName));
    m_shown.showText(ui->leCountry, zyr::device::fieldText(settings.countryCode));
    m_shown.showNumber(ui->sbRegNum, settings.registrationNumber);
    // An FSR logger counts magnets, two poles each.
    m_shown.showItem(ui->cbMotorPoles, poleItem(settings.motorPoles, kPoleItems), settings.motorPoles,
                     QString::number(m_fsrLogger ? settings.motorPoles / 2.0 : settings.motorPoles));
    // Read as a signed byte, so a received 0xFF becomes -1, which no item has, rather than 255.
    const int limitSet = static_cast<std::int8_t>(settings.limitSetIndex);
    m_shown.showItem(ui->cbLimiterSettSet, limitSet, limitSet);
    // A frequency outside the table, e.g. 20 Hz, gives item -1.
    m_shown.showItem(ui->cbLoggerWriteFreq, itemOfNumber(kLoggerFrequencies, settings.loggerFrequency),
                     settings.loggerFrequency);
    m_shown.showItem(ui->cbTelemetryFreq, itemOfNumber(kTelemetryFrequencies, settings.telemetryFrequency),
                     settings.telemetryFrequency);

    // Runs after m_settings is stored above because the time uses its loggerCapacity, and it works
    // from the received frequency rather than the box's item.
    showMaxLoggerWriteTime(settings.loggerFrequency);
    // A record with zero logger capacity disables the whole logger group.
    ui->gbLogger->setEnabled(settings.loggerCapacity != 0);

    const int slowdownDirection = settings.slowdownDirection() ? 1 : 0;
    m_shown.showItem(ui->cbSlowdownDirection, slowdownDirection, slowdownDirection);
    // E.g. a stored 8 is shown as 200 ms.
    m_shown.showNumber(ui->sbSlowdownTime_ms, settings.slowdownTime * kSlowdownTimeUnitMs);
    m_shown.showItem(ui->cbPpmOut1ServoMode, settings.servoMode(), settings.servoMode());
    m_shown.showItem(ui->cbRpmSensCompLevel, settings.rpmComparatorLevel(), settings.rpmComparatorLevel());
    // Called directly as well, since showing the same item again does not make the box emit
    // currentIndexChanged.
    applyServoModeVisibility(settings.servoMode());

    ui->gbFsrResonance->setVisible(m_fsrLogger);
    ui->cbLimiterSettSet->setVisible(!m_fsrLogger);
    ui->lbLimiterSettSet->setVisible(!m_fsrLogger);
    // Runs after m_fsrLogger is set, because the pole item texts and label depend on it.
    applyDeviceKindTexts();
}

s_CommonUserSettBle CommonSettingsWidget::settings()
{
    // Only the fields the user changed are taken from the form; the others keep the bytes the
    // device sent, also where the form could not show them exactly.
    s_CommonUserSettBle& s = m_settings;
    // snapEdited comes before the isEdited and editedValue checks and rememberShown after them. s
    // refers to m_settings, so the record returned here is also the base of the next save.
    m_shown.snapEdited();
    if (m_shown.isEdited(ui->leUserName))
        zyr::device::setFieldText(s.userName, ui->leUserName->text());
    if (m_shown.isEdited(ui->sbSlowdownTime_ms))
        s.slowdownTime = static_cast<std::uint8_t>(
            std::clamp(ui->sbSlowdownTime_ms->value() / kSlowdownTimeUnitMs, 0, 0xFF));
    if (const auto mode = m_shown.editedValue(ui->cbPpmOut1ServoMode))
        s.setServoMode(*mode);
    if (const auto direction = m_shown.editedValue(ui->cbSlowdownDirection))
        s.setSlowdownDirection(*direction == 1);
    if (const auto level = m_shown.editedValue(ui->cbRpmSensCompLevel))
        s.setRpmComparatorLevel(*level);
    if (m_shown.isEdited(ui->leCountry))
        zyr::device::setFieldText(s.countryCode, ui->leCountry->text());
    if (m_shown.isEdited(ui->sbRegNum))
        s.registrationNumber = static_cast<std::uint16_t>(ui->sbRegNum->value());
    if (const auto set = m_shown.editedValue(ui->cbLimiterSettSet))
        s.limitSetIndex = static_cast<std::uint8_t>(*set);
    // The adapter turns the chosen item into Hz, so e.g. item 3 writes 10.
    if (const auto hz = m_shown.editedValue(ui->cbTelemetryFreq, telemetryFrequencyOfItem))
        s.telemetryFrequency = static_cast<std::uint8_t>(*hz);
    if (const auto hz = m_shown.editedValue(ui->cbLoggerWriteFreq, loggerFrequencyOfItem))
        s.loggerFrequency = static_cast<std::uint16_t>(*hz);
    if (const auto poles = m_shown.editedValue(ui->cbMotorPoles, polesOfItem))
        s.motorPoles = static_cast<std::uint16_t>(*poles);
    m_shown.rememberShown();
    return s;
}

bool CommonSettingsWidget::isPasswordChangeRequested() const
{
    return ui->gbPassword->isChecked();
}

std::optional<QString> CommonSettingsWidget::password() const
{
    if (ui->lePassword->text().isEmpty() || ui->lePassword->text() != ui->lePasswordRepeat->text())
        return std::nullopt;
    return ui->lePassword->text();
}

std::optional<QString> CommonSettingsWidget::passwordToSave()
{
    if (!isPasswordChangeRequested())
        return std::nullopt;
    if (std::optional<QString> given = password())
        return given;

    // Differing entries are reported first, even when one is empty; only two entries that are both
    // empty get the empty-password text.
    const QString why = ui->lePassword->text() != ui->lePasswordRepeat->text()
                            ? tr("The two password entries differ.")
                            : tr("An empty password cannot be set.");
    // The box is deleted when closed, and the QPointer then reads null, so the next failed save
    // makes a new one, while a box still open is reused with new text.
    if (m_passwordMessage == nullptr) {
        m_passwordMessage = new QMessageBox(QMessageBox::Warning, QString(), QString(), QMessageBox::Ok, this);
        m_passwordMessage->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_passwordMessage->setWindowTitle(tr("Password not changed"));
    m_passwordMessage->setText(why + QLatin1Char(' ')
                               + tr("The password was not written to the device. Type the same password in both "
                                    "entries and save again."));
    // open() shows the box window-modal and returns at once, so the caller goes on with the save
    // without a password.
    m_passwordMessage->open();
    return std::nullopt;
}

void CommonSettingsWidget::setLimitSetName(int index, const QString& name)
{
    // Only indexes that isValidLimitSetIndex accepts rename an item.
    if (zyr::device::isValidLimitSetIndex(index))
        ui->cbLimiterSettSet->setItemText(index, name);
}

void CommonSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        // The user set items are untranslated in the form, so retranslateUi leaves the names
        // the device gave them.
        const QString maxWriteTime = ui->lblMaxLoggerWriteTime->text();
        ui->retranslateUi(this);
        ui->lblMaxLoggerWriteTime->setText(maxWriteTime);
        // retranslateUi also resets the pole item texts and label to the form's, so the variant
        // texts are applied again.
        applyDeviceKindTexts();
    }
    QWidget::changeEvent(event);
}

void CommonSettingsWidget::on_cbLoggerWriteFreq_currentIndexChanged(int /*index*/)
{
    // Recomputes the time from the newly chosen item; a box with no usable item gives 0, which
    // clears the label.
    showMaxLoggerWriteTime(m_shown.itemValue(ui->cbLoggerWriteFreq, loggerFrequencyOfItem).value_or(0));
}

void CommonSettingsWidget::on_cbPpmOut1ServoMode_currentIndexChanged(int index)
{
    applyServoModeVisibility(index);
}

void CommonSettingsWidget::onShowPasswordClicked()
{
    // The toggle button's checked state drives both entries together, so they always show or hide
    // alike.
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
    // Works out to loggerCapacity x 128 / Hz; e.g. 1000 at 1 Hz gives 128000 s.
    const float seconds = static_cast<float>(m_settings.loggerCapacity) * 4096.0F * 0.03125F
                          / static_cast<float>(frequencyHz);
    // At most 65535 x 128 s, so the whole seconds fit an int.
    const int whole = static_cast<int>(std::trunc(seconds));
    // Hours wrap at one day and the whole days go in front, so 128000 s shows as "1 d 11:33:20"
    // and 128 s as "00:02:08".
    const int inDay = whole % kSecondsPerDay;
    const QString clock = QStringLiteral("%1:%2:%3")
                              .arg(inDay / 3600, 2, 10, QLatin1Char('0'))
                              .arg(inDay / 60 % 60, 2, 10, QLatin1Char('0'))
                              .arg(inDay % 60, 2, 10, QLatin1Char('0'));
    const int days = whole / kSecondsPerDay;
    ui->lblMaxLoggerWriteTime->setText(days == 0 ? clock
                                                 : tr("%1 d %2", "days, then hours:minutes:seconds").arg(days).arg(clock));
}

void CommonSettingsWidget::applyServoModeVisibility(int mode)
{
    // Mode 1 shows the RPM control, PPM output and resonance learning controls and hides the
    // slowdown fields; any other mode does the reverse.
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
    for (int i = 0; i < kPoleItems; ++i)
        ui->cbMotorPoles->setItemText(i, QString::number(m_fsrLogger ? i + 1 : polesOfItem(i)));
    ui->lMotorPoles->setText(m_fsrLogger ? tr("Magnets count:") : tr("Motor poles:"));
}
