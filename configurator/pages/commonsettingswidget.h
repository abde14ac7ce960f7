#pragma once

#include "devicerecords.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class LimiterDevice;

namespace Ui {
class CommonSettingsWidget;
}

// The "Common & Logger settings" page of a limiter or FSR logger tab: edits the common user
// settings record and holds the new-password form. It never talks to the device itself.
class CommonSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit CommonSettingsWidget(QWidget* parent = nullptr);
    ~CommonSettingsWidget() override;

    void setDevice(std::shared_ptr<LimiterDevice> device);

    void setSettings(const s_CommonUserSettBle& settings);
    // The last record shown with the fields of this page replaced; every other byte as received.
    s_CommonUserSettBle settings();

    bool isPasswordChangeRequested() const;
    // The new password when both entries agree (both may be empty), nothing when they differ.
    std::optional<QString> password() const;

    void setLimitSetName(int index, const QString& name);

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void on_cbLoggerWriteFreq_currentIndexChanged(int index);
    void on_cbPpmOut1ServoMode_currentIndexChanged(int index);

private:
    void onShowPasswordClicked();
    void showMaxLoggerWriteTime(int frequencyHz);
    void applyServoModeVisibility(int mode);
    void applyDeviceKindTexts();

    std::unique_ptr<Ui::CommonSettingsWidget> ui;
    s_CommonUserSettBle m_settings{};
    std::shared_ptr<LimiterDevice> m_device;
    bool m_fsrLogger = false;
};
