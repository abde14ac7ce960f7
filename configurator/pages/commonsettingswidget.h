#pragma once

#include "devicerecords.h"
#include "shownfields.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class LimiterDevice;
class QMessageBox;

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
    // The last record shown with the fields the user changed replaced; every other byte as
    // received, also where the form could not show the received value exactly.
    s_CommonUserSettBle settings();

    bool isPasswordChangeRequested() const;
    // The new password when both entries agree on a text that is not empty; nothing otherwise.
    std::optional<QString> password() const;
    // For a save: the password to write when the group is checked and password() gives one.
    // When the group is checked and the entries cannot be used, tells the user why and gives
    // nothing, so no password is written.
    std::optional<QString> passwordToSave();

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
    ShownFields m_shown;
    QPointer<QMessageBox> m_passwordMessage;
    std::shared_ptr<LimiterDevice> m_device;
    bool m_fsrLogger = false;
};
