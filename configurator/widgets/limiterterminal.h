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

    std::unique_ptr<Ui::LimiterTerminal> ui;
    std::shared_ptr<LimiterDevice> m_device;
};
