#pragma once

// The ESC page of the limiter tab: motor drive, PPM inputs, motor and timing table sub-pages
// over the motor drive and motor settings records.

#include "devicerecords.h"

#include <QWidget>

#include <optional>

class QGridLayout;
class QTabWidget;
class MotorDriveSettWidget;
class MotorSettingsWidget;
class PpmSettingsWidget;
class TimingTableWidget;

class EscSettings : public QWidget
{
    Q_OBJECT

public:
    explicit EscSettings(QWidget* parent = nullptr);
    ~EscSettings() override;

    void setMotorDriveSettings(const s_MotorDriveSettBle& settings);
    void setMotorSettings(const s_MotorSettHeadBle& settings);
    // Shown with the motor page's head; a table that arrives before the motor settings is held
    // until they arrive.
    void setTimingTables(const s_TimingTable& table);
    // The shown motor drive record with the PPM page's positions over its first 24 bytes.
    s_MotorDriveSettBle motorDriveSettings();
    s_MotorSettHeadBle motorSettings();

signals:
    void setFullThrottle();
    void setStopPosition();
    void setFailsafePosition();
    void setMaxTimingPosition();
    void setMinTimingPosition();

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslateUi();

    QTabWidget* m_tabWidget = nullptr;
    MotorDriveSettWidget* m_motorDrive = nullptr;
    PpmSettingsWidget* m_ppm = nullptr;
    MotorSettingsWidget* m_motor = nullptr;
    TimingTableWidget* m_timingTable = nullptr;
    bool m_motorSettingsShown = false;
    std::optional<s_TimingTable> m_pendingTable;
};
