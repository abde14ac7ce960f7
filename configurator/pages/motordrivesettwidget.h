#pragma once

#include "devicerecords.h"
#include "shownfields.h"

#include <QWidget>

#include <memory>

namespace Ui {
class MotorDriveSettWidget;
}

// The motor drive settings of the ESC: limits, BEC voltage, motor mode and rescue flags.
// The PPM block at the start of the record belongs to PpmSettingsWidget and is kept as received.
class MotorDriveSettWidget : public QWidget
{
    Q_OBJECT

public:
    explicit MotorDriveSettWidget(QWidget* parent = nullptr);
    ~MotorDriveSettWidget() override;

    void setSettings(const s_MotorDriveSettBle& settings);
    s_MotorDriveSettBle settings();

protected:
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<Ui::MotorDriveSettWidget> ui;
    s_MotorDriveSettBle m_settings{};
    ShownFields m_shown;
};
