#include "limiterterminal.h"
#include "ui_limiterterminal.h"

#include "limiterdevice.h"

#include <QEvent>

LimiterTerminal::LimiterTerminal(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::LimiterTerminal>())
{
    ui->setupUi(this);
    connect(ui->pbSend, &QPushButton::clicked, this, &LimiterTerminal::sendData);
    connect(ui->leCommand, &QLineEdit::returnPressed, this, &LimiterTerminal::sendData);
}

LimiterTerminal::~LimiterTerminal() = default;

void LimiterTerminal::setDevice(std::shared_ptr<LimiterDevice> device)
{
    if (m_device)
        m_device->disconnect(this);
    m_device = std::move(device);
    if (m_device)
        connect(m_device.get(), &LimiterDevice::terminalDataReceived, this, &LimiterTerminal::onTerminalDataReceived);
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
    // No line ending is added: the device gets exactly the entry's bytes.
    m_device->sendTerminalData(command.toUtf8());
    ui->ptConsole->appendPlainText(QStringLiteral(" > ") + command);
    ui->leCommand->clear();
}

void LimiterTerminal::onTerminalDataReceived(const QByteArray& bytes)
{
    // Concatenated, never arg()'d: the device's text may hold "%1".
    ui->ptConsole->appendPlainText(QString::fromUtf8(bytes) + QStringLiteral(" [")
                                   + QString::fromLatin1(bytes.toHex(':')) + QLatin1Char(']'));
}
