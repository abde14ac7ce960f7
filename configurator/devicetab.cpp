/*
 * Base widget shared by both device tabs. It builds the shared form, binds a LimiterDevice to the
 * shared pages and wires their signals, and enables list rows as the device reports its common
 * settings or its logger service. It also tells the user which writes started by Save or Load
 * defaults reached the device. A press of either button first calls startWrites, which forgets the
 * previous outcome. The device's writeConfirmed and writeFailed then fill two lists, which
 * showWrites turns into the label text, naming each write through writeName and rebuilding it on a
 * language change. setSharedPages has to come before bindDevice, which dereferences the page
 * pointers.
 */
#include "devicetab.h"

#include "commonsettingswidget.h"
#include "firmwareupdatewidget.h"
#include "limiterdevice.h"
#include "limiterterminal.h"
#include "loggerwidget.h"
#include "logging.h"
#include "telemetrypage.h"

#include <QEvent>
#include <QRegularExpression>

#include <utility>

DeviceTab::DeviceTab(QWidget* parent, SharedRows rows)
    : QWidget(parent)
    , m_rows(rows)
{
    // The form is built first, because the connects below use its widgets.
    m_form.setupUi(this);
    connect(m_form.lwSettingsCategories, &QListWidget::currentRowChanged, this, &DeviceTab::onSettingsPageChanged);
    // Before the tab's own handlers of the buttons, which are connected after this.
    connect(m_form.pbSaveSettings, &QPushButton::clicked, this, [this] { startWrites(Press::Save); });
    // The press is recorded at the click, so writeName can tell the flags write of Load defaults
    // from any other command.
    connect(m_form.pbLoadDefaults, &QPushButton::clicked, this, [this] { startWrites(Press::LoadDefaults); });
}

DeviceTab::~DeviceTab() = default;

void DeviceTab::setSharedPages(TelemetryPage* telemetry, LoggerWidget* logger, LimiterTerminal* terminal,
                               CommonSettingsWidget* common, FirmwareUpdateWidget* firmware)
{
    m_telemetry = telemetry;
    pLogger = logger;
    pageTerminal = terminal;
    pCommonSettings = common;
    pFirmwareUpdate = firmware;
}

bool DeviceTab::bindDevice(std::shared_ptr<LimiterDevice> device)
{
    // The previous device is disconnected from this tab before the pointer is replaced, so its
    // signals stop reaching these slots.
    if (m_device)
        disconnect(m_device.get(), nullptr, this, nullptr);
    m_device = std::move(device);
    if (!m_device)
        return false;
    LimiterDevice* link = m_device.get();

    // Only the telemetry page asks the device to connect; the others keep their share.
    m_telemetry->setDevice(m_device);
    pageTerminal->setDevice(m_device);
    pCommonSettings->setDevice(m_device);
    pFirmwareUpdate->setDevice(m_device);

    // The logger is given the device's name for its display and also keeps it as its session name.
    pLogger->connectedToLimiter(link->name());
    pLogger->sessionName = link->name();

    connect(link, &LimiterDevice::commonSettingsUpdated, this, &DeviceTab::onCommonSettingsUpdated);
    // The firmware page's request goes to the device, and the device's answer goes back to the
    // page.
    connect(pFirmwareUpdate, &FirmwareUpdateWidget::enterDFUMode, link, &LimiterDevice::enterDFUMode);
    connect(link, &LimiterDevice::enteredDFUMode, pFirmwareUpdate, &FirmwareUpdateWidget::onDFUModeEntered);
    connect(pLogger, &LoggerWidget::readLogNumber, link, &LimiterDevice::requestLogSessionNumbers);
    connect(pLogger, &LoggerWidget::readLog, link, &LimiterDevice::requestLog);
    connect(pLogger, &LoggerWidget::clearLogs, link, &LimiterDevice::requestClearLogs);
    connect(link, &LimiterDevice::loggerServiceDiscovered, this, &DeviceTab::onLoggerServiceDiscovered);
    connect(link, &LimiterDevice::logDataReceived, pLogger, &LoggerWidget::logDataReceived);
    connect(link, &LimiterDevice::logSessionNumberReceived, pLogger, &LoggerWidget::logSessionNumberReceived);
    connect(link, &LimiterDevice::logReadStatusReceived, pLogger, &LoggerWidget::logStatus);
    // Each tab hears only its own device, so a write's outcome shows where it was made.
    connect(link, &LimiterDevice::writeConfirmed, this, &DeviceTab::onWriteConfirmed);
    connect(link, &LimiterDevice::writeFailed, this, &DeviceTab::onWriteFailed);
    return true;
}

void DeviceTab::setFirmwareDownloader(FirmwareDownloader* downloader)
{
    pFirmwareUpdate->setFirmwareDownloader(downloader);
    // A single-shot connection: only the first updateRequested after this call switches the list
    // to the firmware row, and later requests leave the shown page alone.
    connect(pFirmwareUpdate, &FirmwareUpdateWidget::updateRequested, this,
            [this] { m_form.lwSettingsCategories->setCurrentRow(m_rows.firmware); }, Qt::SingleShotConnection);
}

void DeviceTab::onCommonSettingsUpdated()
{
    // Both rows stay disabled until the device has sent its common settings. m_device is set here,
    // because only a bound device's signal is connected to this slot.
    m_form.enableRow(m_rows.common);
    pCommonSettings->setSettings(m_device->commonSettings());
    m_form.enableRow(m_rows.firmware);
}

void DeviceTab::onLoggerServiceDiscovered()
{
    m_form.enableRow(m_rows.logger);
}

void DeviceTab::onSettingsPageChanged(int currentPage)
{
    // Reads the list row of the page the stack shows, so the first log line gives the page before
    // the change and the second the page after it.
    const auto shownRowText = [this] {
        const QListWidgetItem* item = m_form.lwSettingsCategories->item(m_form.swSettingsPage->currentIndex());
        return item ? item->text() : QString();
    };
    qCDebug(ui) << "Settings page changed";
    qCDebug(ui).noquote() << "previous page" << shownRowText();
    // The stack index follows the list row one to one, because addPage adds a page and its row
    // together.
    m_form.swSettingsPage->setCurrentIndex(currentPage);
    qCDebug(ui).noquote() << "current page" << shownRowText();
}

void DeviceTab::startWrites(Press press)
{
    m_press = press;
    m_confirmedWrites.clear();
    m_failedWrites.clear();
    m_form.lblWrites->clear();
    m_form.lblWrites->hide();
}

void DeviceTab::onWriteConfirmed(const QString& what)
{
    // Only what the two buttons write is told; the terminal and the log page show their own.
    static const QRegularExpression buttonWrites(QStringLiteral(
        "^(BLE_UUID_COMMUSERSETT_UUID|BLE_UUID_MOTOR_SETT_UUID|BLE_UUID_MOTOR_DRIVE_SETT_UUID|"
        "BLE_UUID_PASSWORD_SET_UUID|BLE_UUID_FLAGS_WR_UUID|limit set \\d+)$"));
    // Confirmations that come when neither button has been pressed since the tab was made are
    // ignored, and so are writes that match none of the names. For example, "limit set 3" passes
    // but "Nordic UART RX" does not.
    if (m_press == Press::None || !buttonWrites.match(what).hasMatch())
        return;
    // A write confirmed twice is listed once.
    if (!m_confirmedWrites.contains(what))
        m_confirmedWrites.append(what);
    showWrites();
}

void DeviceTab::onWriteFailed(const QString& what)
{
    // Failures are listed whatever made the write, even before any button press.
    if (!m_failedWrites.contains(what))
        m_failedWrites.append(what);
    showWrites();
}

void DeviceTab::showWrites()
{
    // With nothing to tell, the label keeps its state, which startWrites leaves cleared and
    // hidden.
    if (m_confirmedWrites.isEmpty() && m_failedWrites.isEmpty())
        return;
    // Each name goes through writeName, so the text follows the current language and the current
    // press.
    const auto names = [this](const QStringList& writes) {
        QStringList out;
        for (const QString& what : writes)
            out << writeName(what);
        return out.join(QStringLiteral(", "));
    };
    QStringList lines;
    if (!m_confirmedWrites.isEmpty())
        lines << tr("Written to the device: %1.").arg(names(m_confirmedWrites));
    if (!m_failedWrites.isEmpty())
        lines << tr("Not written to the device: %1.").arg(names(m_failedWrites));
    m_form.lblWrites->setText(lines.join(QLatin1Char('\n')));
    m_form.lblWrites->show();
}

void DeviceTab::changeEvent(QEvent* event)
{
    // The label's text comes from tr() at each call, so it is rebuilt here to follow the new
    // language.
    if (event->type() == QEvent::LanguageChange)
        showWrites();
    QWidget::changeEvent(event);
}

QString DeviceTab::writeName(const QString& what) const
{
    // QT_TR_NOOP only marks the user names for translation; tr() translates them when they are
    // looked up below.
    static const std::pair<const char*, const char*> names[] = {
        {"BLE_UUID_COMMUSERSETT_UUID", QT_TR_NOOP("common settings")},
        {"BLE_UUID_MOTOR_SETT_UUID", QT_TR_NOOP("motor settings")},
        {"BLE_UUID_MOTOR_DRIVE_SETT_UUID", QT_TR_NOOP("motor drive settings")},
        {"BLE_UUID_PASSWORD_SET_UUID", QT_TR_NOOP("new password")},
        {"BLE_UUID_AUTHORISATION_REQ_UUID", QT_TR_NOOP("password")},
        {"Nordic UART RX", QT_TR_NOOP("terminal command")},
        {"DFU_BUTTONLESS_WO_BONDS_UUID", QT_TR_NOOP("firmware update request")},
        {"LOG READ REQ", QT_TR_NOOP("log request")},
    };
    // The command that "Load default settings" sends asks the device to reset the page's record.
    if (what == QLatin1String("BLE_UUID_FLAGS_WR_UUID"))
        return m_press == Press::LoadDefaults ? tr("request for the default settings") : tr("command");
    // Matches the link's name exactly; a name not in the table is tried against the limit-set
    // pattern, so "limit set 12" becomes tr("limit set %1") with 12.
    for (const auto& [link, user] : names) {
        if (what == QLatin1String(link))
            return tr(user);
    }
    static const QRegularExpression limitSet(QStringLiteral("^limit set (\\d+)$"));
    if (const QRegularExpressionMatch match = limitSet.match(what); match.hasMatch())
        return tr("limit set %1").arg(match.captured(1));
    // Any other name is shown just as the link gave it.
    return what;
}
