#pragma once

#include "advtestutil.h"
#include "firmwarefilechooser.h"
#include "limiterdevice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace zyr::test {

// Answers every message box that becomes modal while it lives and stands in for the package
// file dialog, noting texts and titles.
class ModalCloser : public QObject {
public:
    ~ModalCloser() override { setFirmwareFileChooserForTesting({}); }
    ModalCloser(const ModalCloser&) = delete;
    ModalCloser& operator=(const ModalCloser&) = delete;
    ModalCloser()
    {
        setFirmwareFileChooserForTesting([this](const QString& title, const QString&) {
            fileDialogTitles << title;
            return fileToPick;
        });
        timer.setInterval(50);
        connect(&timer, &QTimer::timeout, this, &ModalCloser::poll);
        timer.start();
    }

    QStringList texts;
    QStringList fileDialogTitles;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    // Empty: the file dialog is cancelled.
    QString fileToPick;

private:
    void poll()
    {
        QWidget* widget = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            texts << box->text();
            QAbstractButton* button = box->button(answer);
            if (!button)
                button = box->buttons().value(0);
            if (button)
                button->click();
        }
    }

    QTimer timer;
};

// A limiter link whose advertised versions are set; it is not connected.
inline std::shared_ptr<LimiterDevice> makeDevice(const QString& address, std::uint16_t hardwareWord,
                                                 std::uint16_t firmwareWord)
{
    QBluetoothDeviceInfo info(QBluetoothAddress(address), QStringLiteral("ZYR-LIM"), 0);
    info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    info.setManufacturerData(kZyrCompanyId, AdvPayload{}.u16(1, hardwareWord).u16(3, firmwareWord).packet(1));
    auto device = std::make_shared<LimiterDevice>(info);
    device->setDeviceInfo(info);
    device->parseAdvertisement();
    return device;
}

} // namespace zyr::test
