#include "fsrloggersettingswidget.h"

#include "commonsettingswidget.h"
#include "firmwareupdatewidget.h"
#include "fsrloggertelemetrywidget.h"
#include "limiterdevice.h"
#include "limiterterminal.h"
#include "loggerwidget.h"
#include "logging.h"

#include <QEvent>

FsrLoggerSettingsWidget::FsrLoggerSettingsWidget(QWidget* parent, std::shared_ptr<LimiterDevice> device)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("FsrLoggerSettingsWidget"));
    m_form.setupUi(this);
    pageTelemetry = m_form.addPage<FsrLoggerTelemetryWidget>("pageTelemetry", true);
    pLogger = m_form.addPage<LoggerWidget>("pLogger", false);
    pageTerminal = m_form.addPage<LimiterTerminal>("pageTerminal", true);
    pCommonSettings = m_form.addPage<CommonSettingsWidget>("pCommonSettings", false);
    pFirmwareUpdate = m_form.addPage<FirmwareUpdateWidget>("pFirmwareUpdate", false);
    m_form.swSettingsPage->setCurrentIndex(telemetryRow);
    retranslateUi();

    connect(m_form.lwSettingsCategories, &QListWidget::currentRowChanged, this,
            &FsrLoggerSettingsWidget::onSettingsPageChanged);
    connect(m_form.pbSaveSettings, &QPushButton::clicked, this, &FsrLoggerSettingsWidget::saveSettings);
    connect(m_form.pbLoadDefaults, &QPushButton::clicked, this, &FsrLoggerSettingsWidget::resetSettings);

    if (device)
        setDevice(std::move(device));
}

FsrLoggerSettingsWidget::~FsrLoggerSettingsWidget() = default;

void FsrLoggerSettingsWidget::setDevice(std::shared_ptr<LimiterDevice> device)
{
    if (m_device)
        disconnect(m_device.get(), nullptr, this, nullptr);
    m_device = std::move(device);
    if (!m_device)
        return;
    LimiterDevice* link = m_device.get();

    // Only the telemetry page asks the device to connect; the others keep their share.
    pageTelemetry->setDevice(m_device);
    pageTerminal->setDevice(m_device);
    pCommonSettings->setDevice(m_device);
    pFirmwareUpdate->setDevice(m_device);

    pLogger->connectedToLimiter(link->name());
    pLogger->sessionName = link->name();

    connect(link, &LimiterDevice::commonSettingsUpdated, this, &FsrLoggerSettingsWidget::onCommonSettingsUpdated);
    connect(link, &LimiterDevice::userLimitSettingsUpdated, this, &FsrLoggerSettingsWidget::onUserLimitSettingsUpdated);
    connect(link, &LimiterDevice::defaultLimitSettingsUpdated, this,
            &FsrLoggerSettingsWidget::onDefaultLimitSettingsUpdated);
    connect(pFirmwareUpdate, &FirmwareUpdateWidget::enterDFUMode, link, &LimiterDevice::enterDFUMode);
    connect(link, &LimiterDevice::enteredDFUMode, pFirmwareUpdate, &FirmwareUpdateWidget::onDFUModeEntered);
    connect(pLogger, &LoggerWidget::readLogNumber, link, &LimiterDevice::requestLogSessionNumbers);
    connect(pLogger, &LoggerWidget::readLog, link, &LimiterDevice::requestLog);
    connect(pLogger, &LoggerWidget::clearLogs, link, &LimiterDevice::requestClearLogs);
    connect(link, &LimiterDevice::loggerServiceDiscovered, this, &FsrLoggerSettingsWidget::onLoggerServiceDiscovered);
    connect(link, &LimiterDevice::logDataReceived, pLogger, &LoggerWidget::logDataReceived);
    connect(link, &LimiterDevice::logSessionNumberReceived, pLogger, &LoggerWidget::logSessionNumberReceived);
    connect(link, &LimiterDevice::logReadStatusReceived, pLogger, &LoggerWidget::logStatus);
}

void FsrLoggerSettingsWidget::onCommonSettingsUpdated()
{
    m_form.enableRow(commonRow);
    pCommonSettings->setSettings(m_device->commonSettings());
    m_form.enableRow(firmwareRow);
}

void FsrLoggerSettingsWidget::setFirmwareDownloader(FirmwareDownloader* downloader)
{
    pFirmwareUpdate->setFirmwareDownloader(downloader);
    connect(pFirmwareUpdate, &FirmwareUpdateWidget::updateRequested, this,
            [this] { m_form.lwSettingsCategories->setCurrentRow(firmwareRow); }, Qt::SingleShotConnection);
}

void FsrLoggerSettingsWidget::onDefaultLimitSettingsUpdated(int index)
{
    if (!zyr::device::isDefaultLimitSetIndex(index))
        return;
    pCommonSettings->setLimitSetName(index, zyr::device::fieldText(m_device->defaultLimitSettings(index).name));
}

void FsrLoggerSettingsWidget::onUserLimitSettingsUpdated(int index)
{
    const int setIndex = index + zyr::device::kDefaultLimitSetCount;
    if (!zyr::device::isUserLimitSetIndex(setIndex))
        return;
    pCommonSettings->setLimitSetName(setIndex, zyr::device::fieldText(m_device->userLimitSettings(index).name));
}

void FsrLoggerSettingsWidget::onLoggerServiceDiscovered()
{
    m_form.enableRow(loggerRow);
}

void FsrLoggerSettingsWidget::onSettingsPageChanged(int currentPage)
{
    const auto shownRowText = [this] {
        const QListWidgetItem* item = m_form.lwSettingsCategories->item(m_form.swSettingsPage->currentIndex());
        return item ? item->text() : QString();
    };
    qCDebug(ui) << "Settings page changed";
    qCDebug(ui).noquote() << "previous page" << shownRowText();
    m_form.swSettingsPage->setCurrentIndex(currentPage);
    qCDebug(ui).noquote() << "current page" << shownRowText();
}

void FsrLoggerSettingsWidget::saveSettings()
{
    if (!m_device || m_form.swSettingsPage->currentWidget() != pCommonSettings)
        return;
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
    QWidget::changeEvent(event);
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
