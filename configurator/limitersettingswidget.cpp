/*
 * Builds the energy limiter's device tab: telemetry, logger, terminal, ESC, common settings,
 * fourteen limit set pages and firmware update, added to the form's stack in row order. setDevice
 * binds a device, routes its limit set, motor and timing table updates into the pages, and routes
 * the ESC page's position commands straight back to the device. Save and reset look at the page
 * shown and write or reset only that page's data, with limit set pages told apart by
 * shownLimitSetIndex. Default set rows keep fixed names while user set rows are renamed from the
 * names the device reports.
 */
#include "limitersettingswidget.h"

#include "commonsettingswidget.h"
#include "firmwareupdatewidget.h"
#include "escsettings.h"
#include "limiterdevice.h"
#include "limitertelemetrywidget.h"
#include "limiterterminal.h"
#include "limitsettingswidget.h"
#include "loggerwidget.h"
#include "logging.h"

#include <QEvent>
#include <QVersionNumber>

namespace {

// Hardware that the tab treats as an FSR logger: it has no limit sets to show.
bool isLoggerHardware(const QVersionNumber& version)
{
    return version == QVersionNumber(17, 0, 0) || version == QVersionNumber(18, 0, 0);
}

// One object name per limit set, indexed by set index: six default sets, then eight user sets,
// limitSetCount entries in all.
const char* const limitPageNames[LimiterSettingsWidget::limitSetCount] = {
    "pNoLimits",      "pDavudo21",      "pDavudo60",      "pDavudo120",     "pDavudo180",
    "pDavudo42",      "pUserSettings1", "pUserSettings2", "pUserSettings3", "pUserSettings4",
    "pUserSettings5", "pUserSettings6", "pUserSettings7", "pUserSettings8"};

} // namespace

LimiterSettingsWidget::LimiterSettingsWidget(QWidget* parent, std::shared_ptr<LimiterDevice> device)
    : DeviceTab(parent, {loggerRow, commonRow, firmwareRow})
{
    setObjectName(QStringLiteral("LimiterSettingsWidget"));
    pageTelemetry = m_form.addPage<LimiterTelemetryWidget>("pageTelemetry", true);
    pLogger = m_form.addPage<LoggerWidget>("pLogger", false);
    pageTerminal = m_form.addPage<LimiterTerminal>("pageTerminal", true);
    pEscSettings = m_form.addPage<EscSettings>("pEscSettings", false);
    pCommonSettings = m_form.addPage<CommonSettingsWidget>("pCommonSettings", false);
    // Page k holds set index k and lands at stack index firstLimitSetRow + k, because the five
    // fixed pages were added before it; m_limitPages keeps the same indexing.
    for (int k = 0; k < limitSetCount; ++k)
        m_limitPages[static_cast<std::size_t>(k)] = m_form.addPage<LimitSettingsWidget>(limitPageNames[k], false);
    // Firmware update comes last, at firmwareRow = 5 + 14 = 19.
    pFirmwareUpdate = m_form.addPage<FirmwareUpdateWidget>("pFirmwareUpdate", false);
    setSharedPages(pageTelemetry, pLogger, pageTerminal, pCommonSettings, pFirmwareUpdate);

    // Default sets 1 to 5 get fixed, untranslated names here; the row of set 0 is named in
    // retranslateUi instead.
    m_form.setRowText(firstLimitSetRow + 1, QStringLiteral("Davudo settings set 21Wh (1)"));
    m_form.setRowText(firstLimitSetRow + 2, QStringLiteral("Davudo settings set 60Wh (2)"));
    m_form.setRowText(firstLimitSetRow + 3, QStringLiteral("Davudo settings set 120Wh (3)"));
    m_form.setRowText(firstLimitSetRow + 4, QStringLiteral("Davudo settings set 180Wh (4)"));
    m_form.setRowText(firstLimitSetRow + 5, QStringLiteral("Davudo settings set 42Wh (5)"));
    // User rows start at firstUserSetRow (11); the number in parentheses is the set index, e.g.
    // user 0 reads "User settings set 1 (6)" when kDefaultLimitSetCount is 6.
    for (int user = 0; user < 8; ++user)
        m_form.setRowText(firstUserSetRow + user,
                      QStringLiteral("User settings set %1 (%2)").arg(user + 1).arg(user + zyr::device::kDefaultLimitSetCount));
    m_form.swSettingsPage->setCurrentIndex(telemetryRow);
    retranslateUi();

    connect(m_form.pbSaveSettings, &QPushButton::clicked, this, &LimiterSettingsWidget::saveSettings);
    connect(m_form.pbLoadDefaults, &QPushButton::clicked, this, &LimiterSettingsWidget::resetSettings);

    if (device)
        setDevice(std::move(device));
}

LimiterSettingsWidget::~LimiterSettingsWidget() = default;

void LimiterSettingsWidget::setDevice(std::shared_ptr<LimiterDevice> device)
{
    if (!bindDevice(std::move(device)))
        return;
    LimiterDevice* link = m_device.get();

    connect(link, &LimiterDevice::userLimitSettingsUpdated, this, &LimiterSettingsWidget::onUserLimitSettingsUpdated);
    connect(link, &LimiterDevice::defaultLimitSettingsUpdated, this,
            &LimiterSettingsWidget::onDefaultLimitSettingsUpdated);
    connect(link, &LimiterDevice::motorSettingsUpdated, this, &LimiterSettingsWidget::onMotorSettingsUpdated);
    connect(link, &LimiterDevice::motorDriveSettingsUpdated, this, &LimiterSettingsWidget::onMotorDriveSettingsUpdated);
    connect(link, &LimiterDevice::timingTableUpdated, this, &LimiterSettingsWidget::onTimingTableUpdated);
    // The ESC page's position commands go straight to the device as they are emitted; they do not
    // wait for the save button.
    connect(pEscSettings, &EscSettings::setFullThrottle, link, &LimiterDevice::setFullThrottle);
    connect(pEscSettings, &EscSettings::setStopPosition, link, &LimiterDevice::setStopPosition);
    connect(pEscSettings, &EscSettings::setFailsafePosition, link, &LimiterDevice::setFailsafePosition);
    connect(pEscSettings, &EscSettings::setMaxTimingPosition, link, &LimiterDevice::setMaxTimingPosition);
    connect(pEscSettings, &EscSettings::setMinTimingPosition, link, &LimiterDevice::setMinTimingPosition);

    // The ESC row is hidden on every bind; onMotorSettingsUpdated and onMotorDriveSettingsUpdated
    // call enableRow on it once the device reports motor data.
    m_form.lwSettingsCategories->setRowHidden(escRow, true);
    // For hardware taken as a logger, all fourteen limit set rows, 5 through 18, are hidden.
    if (isLoggerHardware(link->hardwareVersion())) {
        for (int row = firstLimitSetRow; row < firstLimitSetRow + limitSetCount; ++row)
            m_form.lwSettingsCategories->setRowHidden(row, true);
    }
}

void LimiterSettingsWidget::onDefaultLimitSettingsUpdated(int index)
{
    // Indexes outside the default range are ignored, so m_limitPages is never indexed with them
    // here.
    if (!zyr::device::isDefaultLimitSetIndex(index))
        return;
    const s_LimitSettBle settings = m_device->defaultLimitSettings(index);
    // A default set's row is firstLimitSetRow + index, e.g. set 3 sits at row 8.
    m_form.enableRow(firstLimitSetRow + index);
    m_limitPages[static_cast<std::size_t>(index)]->setSettings(settings, index, m_device->deviceInformation());
    // The common page's set selector gets the same name as the page, at the same set index.
    pCommonSettings->setLimitSetName(index, zyr::device::fieldText(settings.name));
}

void LimiterSettingsWidget::onUserLimitSettingsUpdated(int index)
{
    // The device counts user sets from zero; adding kDefaultLimitSetCount gives the shared set
    // index, e.g. user 0 becomes set 6 and row 11 when there are six default sets.
    const int setIndex = index + zyr::device::kDefaultLimitSetCount;
    if (!zyr::device::isUserLimitSetIndex(setIndex))
        return;
    const s_LimitSettBle settings = m_device->userLimitSettings(index);
    const QString name = zyr::device::fieldText(settings.name);
    const int row = firstLimitSetRow + setIndex;
    m_form.enableRow(row);
    m_limitPages[static_cast<std::size_t>(setIndex)]->setSettings(settings, setIndex, m_device->deviceInformation());
    pCommonSettings->setLimitSetName(setIndex, name);
    // User rows are renamed from the device's name for the set, e.g. "User mode "Race" (6)";
    // retranslateUi never sets these rows, so the name survives a language change.
    m_form.setRowText(row, QStringLiteral("User mode \"") + name + QStringLiteral("\" (%1)").arg(setIndex));
}

void LimiterSettingsWidget::onMotorSettingsUpdated()
{
    // Either kind of motor data calls enableRow on the ESC row; a timing table alone does not.
    m_form.enableRow(escRow);
    pEscSettings->setMotorSettings(m_device->motorSettings());
}

void LimiterSettingsWidget::onMotorDriveSettingsUpdated()
{
    m_form.enableRow(escRow);
    pEscSettings->setMotorDriveSettings(m_device->motorDriveSettings());
}

void LimiterSettingsWidget::onTimingTableUpdated()
{
    pEscSettings->setTimingTables(m_device->timingTables());
}

int LimiterSettingsWidget::shownLimitSetIndex() const
{
    // Stack index minus 5: e.g. index 9 gives set 4, while index 4 (common) and index 19
    // (firmware) both give -1.
    const int k = m_form.swSettingsPage->currentIndex() - firstLimitSetRow;
    return k >= 0 && k < limitSetCount ? k : -1;
}

void LimiterSettingsWidget::saveSettings()
{
    QWidget* shown = m_form.swSettingsPage->currentWidget();
    if (m_device && shown == pCommonSettings) {
        if (const std::optional<QString> password = pCommonSettings->passwordToSave())
            m_device->writePassword(*password);
        m_device->writeCommonSettings(pCommonSettings->settings());
    } else if (m_device && shown == pEscSettings) {
        // Both motor structures are written together from the ESC page, whichever of them was
        // edited.
        m_device->writeMotorSettings(pEscSettings->motorSettings());
        m_device->writeMotorDriveSettings(pEscSettings->motorDriveSettings());
    } else if (const int k = shownLimitSetIndex(); m_device && zyr::device::isUserLimitSetIndex(k)) {
        m_device->writeLimitSettings(k, m_limitPages[static_cast<std::size_t>(k)]->settings());
    } else if (zyr::device::isDefaultLimitSetIndex(shownLimitSetIndex())) {
        // The device's default sets are shown read-only and never written.
        qCDebug(ui) << "Default settings set is read-only";
    } else {
        // Any other page (telemetry, logger, terminal, firmware) only logs.
        qCDebug(ui) << "Unknown settings page selected";
    }
}

void LimiterSettingsWidget::resetSettings()
{
    QWidget* shown = m_form.swSettingsPage->currentWidget();
    if (m_device && shown == pCommonSettings) {
        m_device->resetCommonSettings();
    } else if (m_device && shown == pEscSettings) {
        m_device->resetEscSettings();
    } else if (const int k = shownLimitSetIndex(); m_device && k >= 0) {
        m_device->resetLimitSettings(static_cast<quint8>(k));
    } else {
        qCDebug(ui) << "Unknown settings page selected";
    }
}

void LimiterSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
    DeviceTab::changeEvent(event);
}

void LimiterSettingsWidget::retranslateUi()
{
    setWindowTitle(tr("Form"));
    m_form.setRowText(telemetryRow, tr("Telemetry View"));
    m_form.setRowText(loggerRow, tr("Logger"));
    m_form.setRowText(terminalRow, tr("Terminal"));
    m_form.setRowText(escRow, tr("ESC settings"));
    m_form.setRowText(commonRow, tr("Common & Logger settings"));
    // Of the limit set rows only set 0 has a translated name; the rest were named in the
    // constructor or by the device.
    m_form.setRowText(firstLimitSetRow, tr("No Limits (telemetry only) (0)"));
    m_form.setRowText(firmwareRow, tr("Firmware update"));
    m_form.retranslateButtons(tr("Save settings"), tr("Load default settings"));
}
