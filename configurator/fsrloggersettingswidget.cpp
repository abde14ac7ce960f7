/*
 * Builds the FSR logger's device tab on the DeviceTab frame, with five pages added to the form's
 * stack in the order of the row constants so that a row constant is also a stack index. The
 * constructor wires the save and reset buttons and, given a device, passes it on to setDevice.
 * setDevice binds the device and routes its default and user limit set updates to the common
 * settings page, which only uses them to name the entries of its set selector. Save and reset act
 * only while the common settings page is shown, and all row and button texts are set again on each
 * language change.
 */
#include "fsrloggersettingswidget.h"

#include "commonsettingswidget.h"
#include "firmwareupdatewidget.h"
#include "fsrloggertelemetrywidget.h"
#include "limiterdevice.h"
#include "limiterterminal.h"
#include "loggerwidget.h"

#include <QEvent>

FsrLoggerSettingsWidget::FsrLoggerSettingsWidget(QWidget* parent, std::shared_ptr<LimiterDevice> device)
    : DeviceTab(parent, {loggerRow, commonRow, firmwareRow})
{
    setObjectName(QStringLiteral("FsrLoggerSettingsWidget"));
    // Pages must go in in row order (telemetry 0 through firmware 4), because setCurrentIndex and
    // setRowText take the row constants as stack indexes; reordering these lines would attach
    // texts and selection to the wrong pages.
    pageTelemetry = m_form.addPage<FsrLoggerTelemetryWidget>("pageTelemetry", true);
    pLogger = m_form.addPage<LoggerWidget>("pLogger", false);
    pageTerminal = m_form.addPage<LimiterTerminal>("pageTerminal", true);
    pCommonSettings = m_form.addPage<CommonSettingsWidget>("pCommonSettings", false);
    pFirmwareUpdate = m_form.addPage<FirmwareUpdateWidget>("pFirmwareUpdate", false);
    setSharedPages(pageTelemetry, pLogger, pageTerminal, pCommonSettings, pFirmwareUpdate);
    m_form.swSettingsPage->setCurrentIndex(telemetryRow);
    // Runs after every page exists, since it writes the text of each of the five rows and both
    // buttons.
    retranslateUi();

    connect(m_form.pbSaveSettings, &QPushButton::clicked, this, &FsrLoggerSettingsWidget::saveSettings);
    connect(m_form.pbLoadDefaults, &QPushButton::clicked, this, &FsrLoggerSettingsWidget::resetSettings);

    // Without a device the tab stays unbound; save and reset then do nothing because both check
    // m_device.
    if (device)
        setDevice(std::move(device));
}

FsrLoggerSettingsWidget::~FsrLoggerSettingsWidget() = default;

void FsrLoggerSettingsWidget::setDevice(std::shared_ptr<LimiterDevice> device)
{
    // When bindDevice refuses the device, no signal of it is connected.
    if (!bindDevice(std::move(device)))
        return;
    // The logger's limit sets only name the entries of the common page's set selector.
    connect(m_device.get(), &LimiterDevice::userLimitSettingsUpdated, this,
            &FsrLoggerSettingsWidget::onUserLimitSettingsUpdated);
    connect(m_device.get(), &LimiterDevice::defaultLimitSettingsUpdated, this,
            &FsrLoggerSettingsWidget::onDefaultLimitSettingsUpdated);
}

void FsrLoggerSettingsWidget::onDefaultLimitSettingsUpdated(int index)
{
    // An index outside the default range is dropped, so no name is set for a slot the selector
    // does not have.
    if (!zyr::device::isDefaultLimitSetIndex(index))
        return;
    pCommonSettings->setLimitSetName(index, zyr::device::fieldText(m_device->defaultLimitSettings(index).name));
}

void FsrLoggerSettingsWidget::onUserLimitSettingsUpdated(int index)
{
    // User sets arrive counted from zero and are moved past the default sets into one shared index
    // space, e.g. with six default sets user index 2 becomes set 8.
    const int setIndex = index + zyr::device::kDefaultLimitSetCount;
    if (!zyr::device::isUserLimitSetIndex(setIndex))
        return;
    pCommonSettings->setLimitSetName(setIndex, zyr::device::fieldText(m_device->userLimitSettings(index).name));
}

void FsrLoggerSettingsWidget::saveSettings()
{
    // Saving writes only while the common settings page is the page shown; on any other page the
    // button does nothing here.
    if (!m_device || m_form.swSettingsPage->currentWidget() != pCommonSettings)
        return;
    // The password is written first and only when passwordToSave yields one; the common settings
    // are written in either case.
    if (const std::optional<QString> password = pCommonSettings->passwordToSave())
        m_device->writePassword(*password);
    m_device->writeCommonSettings(pCommonSettings->settings());
}

void FsrLoggerSettingsWidget::resetSettings()
{
    if (m_device && m_form.swSettingsPage->currentWidget() == pCommonSettings)
        m_device->resetCommonSettings();
}

void FsrLoggerSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
    // The base handler still runs for every event, language changes included.
    DeviceTab::changeEvent(event);
}

void FsrLoggerSettingsWidget::retranslateUi()
{
    setWindowTitle(tr("Form"));
    m_form.setRowText(telemetryRow, tr("Telemetry View"));
    m_form.setRowText(loggerRow, tr("Logger"));
    m_form.setRowText(terminalRow, tr("Terminal"));
    m_form.setRowText(commonRow, tr("Common & Logger settings"));
    m_form.setRowText(firmwareRow, tr("Firmware update"));
    m_form.retranslateButtons(tr("Save settings"), tr("Load default settings"));
}
