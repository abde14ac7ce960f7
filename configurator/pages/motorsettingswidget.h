#pragma once

#include "devicerecords.h"
#include "shownfields.h"

#include <QWidget>

#include <memory>

namespace Ui {
class MotorSettingsWidget;
}

// The motor settings head: timing mode and values, poles, sensor offsets and directions. The
// table steps, the maximum timing and the table dimensions belong to TimingTableWidget.
class MotorSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit MotorSettingsWidget(QWidget* parent = nullptr);
    ~MotorSettingsWidget() override;

    void setSettings(const s_MotorSettHeadBle& settings);
    s_MotorSettHeadBle settings();

protected:
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<Ui::MotorSettingsWidget> ui;
    s_MotorSettHeadBle m_settings{};
    ShownFields m_shown;
};
