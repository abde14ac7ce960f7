#pragma once

// The terminal page: a plain text console over the device's Nordic UART service.

#include <QByteArray>
#include <QWidget>

#include <memory>

class LimiterDevice;

namespace Ui {
class LimiterTerminal;
}

class LimiterTerminal : public QWidget
{
    Q_OBJECT

public:
    // Lines the console keeps; older ones go.
    static constexpr int consoleLines = 5000;

    explicit LimiterTerminal(QWidget* parent = nullptr);
    ~LimiterTerminal() override;

    // Keeps the device and shows what it sends; never asks it to connect.
    void setDevice(std::shared_ptr<LimiterDevice> device);

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void sendData();

private:
    void onTerminalDataReceived(const QByteArray& bytes);
    // The device refused a command shown as sent.
    void onCommandRefused(const QString& command);
    // Why nothing could be sent, as far as the page can tell.
    QString notSentReason() const;

    std::unique_ptr<Ui::LimiterTerminal> ui;
    std::shared_ptr<LimiterDevice> m_device;
    // The device asked for its password and has not taken one since.
    bool m_awaitingPassword = false;
};
