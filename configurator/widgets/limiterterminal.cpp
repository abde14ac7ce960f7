/*
 * A console page that sends typed commands to the device's terminal and shows what the device
 * sends back, as text followed by its hex bytes. setDevice rebinds the page to a device and
 * follows whether that device is waiting for a password, so that a failed send can give a reason.
 * A sent command is echoed after " > " and a failure after " ! ". A refusal the device reports
 * later comes back through a callback, which puts the command back into the entry if the entry is
 * empty.
 */
#include "limiterterminal.h"
#include "ui_limiterterminal.h"

#include "limiterdevice.h"

#include <QEvent>
#include <QPointer>

LimiterTerminal::LimiterTerminal(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::LimiterTerminal>())
{
    ui->setupUi(this);
    // Past consoleLines the console drops its oldest lines, so a long session keeps a bounded
    // amount of text.
    ui->ptConsole->setMaximumBlockCount(consoleLines);
    connect(ui->pbSend, &QPushButton::clicked, this, &LimiterTerminal::sendData);
    connect(ui->leCommand, &QLineEdit::returnPressed, this, &LimiterTerminal::sendData);
}

LimiterTerminal::~LimiterTerminal() = default;

void LimiterTerminal::setDevice(std::shared_ptr<LimiterDevice> device)
{
    // Only this page's connections to the old device are cut, so no handler stays bound to a
    // device the page has left.
    if (m_device)
        m_device->disconnect(this);
    m_device = std::move(device);
    // The flag belonged to the old device, so it starts false for the new one.
    m_awaitingPassword = false;
    if (!m_device)
        return;
    LimiterDevice* link = m_device.get();
    connect(link, &LimiterDevice::terminalDataReceived, this, &LimiterTerminal::onTerminalDataReceived);
    connect(link, &LimiterDevice::authorizationRequired, this, [this] { m_awaitingPassword = true; });
    // Resets the flag from the device information each time it updates, so it follows the device's
    // current answer.
    connect(link, &LimiterDevice::deviceInformationUpdated, this,
            [this, link] { m_awaitingPassword = link->deviceInformation().needsAuthorization(); });
}

void LimiterTerminal::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}

void LimiterTerminal::sendData()
{
    // Without a device the entry stays, so nothing typed is lost.
    if (!m_device)
        return;
    const QString command = ui->leCommand->text();
    // The refusal callback can run after this page is gone; the QPointer then turns into null and
    // the callback does nothing.
    const QPointer<LimiterTerminal> page(this);
    // No line ending is added: the device gets exactly the entry's bytes.
    if (!m_device->writeTerminalData(command.toUtf8(), [page, command] {
            if (page)
                page->onCommandRefused(command);
        })) {
        // Shown as sent only when it was; the entry keeps the command for another try.
        ui->ptConsole->appendPlainText(QStringLiteral(" ! ") + notSentReason());
        return;
    }
    ui->ptConsole->appendPlainText(QStringLiteral(" > ") + command);
    ui->leCommand->clear();
}

void LimiterTerminal::onCommandRefused(const QString& command)
{
    ui->ptConsole->appendPlainText(QStringLiteral(" ! ") + tr("Not written: the device refused \"%1\".").arg(command));
    // Back for another try, unless the user has typed something new meanwhile.
    if (ui->leCommand->text().isEmpty())
        ui->leCommand->setText(command);
}

QString LimiterTerminal::notSentReason() const
{
    // Link states are checked first; a connected link falls through to the password and readiness
    // checks.
    switch (m_device->status()) {
    case LimiterConnectionStatus::Disconnected:
    case LimiterConnectionStatus::ConnectionError:
        return tr("Not sent: the device is not connected.");
    case LimiterConnectionStatus::Connected:
    case LimiterConnectionStatus::ServicesDiscovered:
        break;
    }
    // Reached only while the link is up; the flag then picks between the two remaining reasons.
    if (m_awaitingPassword)
        return tr("Not sent: the device is waiting for its password.");
    return tr("Not sent: the device's terminal is not ready.");
}

void LimiterTerminal::onTerminalDataReceived(const QByteArray& bytes)
{
    // Concatenated, never arg()'d: the device's text may hold "%1".
    ui->ptConsole->appendPlainText(QString::fromUtf8(bytes) + QStringLiteral(" [")
                                   + QString::fromLatin1(bytes.toHex(':')) + QLatin1Char(']'));
}
