#pragma once

#include "devicerecords.h"
#include "shownfields.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>

namespace Ui {
class PpmSettingsWidget;
}

// The PPM input positions, the first 24 bytes of the motor drive record, and the buttons that
// have the device take the present input as a position.
class PpmSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr std::size_t kPpmBlockSize = 24;
    using PpmBlock = std::array<std::uint8_t, kPpmBlockSize>;

    explicit PpmSettingsWidget(QWidget* parent = nullptr);
    ~PpmSettingsWidget() override;

    // Shows the five positions and keeps bytes 0 to 23 of the record.
    void setSettings(const s_MotorDriveSettBle& settings);
    // Bytes 0 to 23 as received with the five positions replaced.
    PpmBlock settings();

signals:
    void setFullThrottle();
    void setStopPosition();
    void setFailsafePosition();
    void setMaxTimingPosition();
    void setMinTimingPosition();

protected:
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<Ui::PpmSettingsWidget> ui;
    PpmBlock m_block{};
    ShownFields m_shown;
};
