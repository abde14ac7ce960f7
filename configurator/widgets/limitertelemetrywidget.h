#pragma once

// The telemetry page of the limiter tab: link status and the live telemetry frame.

#include "devicerecords.h"

#include <QWidget>

#include <memory>

class LimiterDevice;

namespace Ui {
class LimiterTelemetryWidget;
}

class LimiterTelemetryWidget : public QWidget
{
    Q_OBJECT

public:
    explicit LimiterTelemetryWidget(QWidget* parent = nullptr);
    ~LimiterTelemetryWidget() override;

    // Keeps the device, follows its status, telemetry and password requests, and asks it to connect.
    void setDevice(std::shared_ptr<LimiterDevice> device);

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void onLimiterStatusChanged(LimiterConnectionStatus status);
    void onLimiterTelemetryUpdated();
    void onLimiterAuthorizationRequired();

private:
    std::unique_ptr<Ui::LimiterTelemetryWidget> ui;
    std::shared_ptr<LimiterDevice> m_device;
};
