/*
 * Shows the five PPM positions of the motor drive record and returns the record's first 24 bytes
 * with only the edited positions replaced. setSettings fills the boxes through ShownFields and
 * copies the leading block as received. settings() lays that block over a zeroed record, writes
 * back the positions the user changed and copies the block out again, so the block's other bytes
 * pass through unchanged. The five buttons only re-emit their clicks as signals.
 */
#include "ppmsettingswidget.h"
#include "ui_ppmsettingswidget.h"

#include <QEvent>

#include <cstring>

// The block must end exactly where voltageCutoff begins, so the copied bytes cover the record up
// to that field and nothing after it.
static_assert(offsetof(s_MotorDriveSettBle, voltageCutoff) == PpmSettingsWidget::kPpmBlockSize);

PpmSettingsWidget::PpmSettingsWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::PpmSettingsWidget>())
{
    ui->setupUi(this);
    connect(ui->pbSetFullThrottle, &QPushButton::clicked, this, &PpmSettingsWidget::setFullThrottle);
    connect(ui->pbSetStopPosition, &QPushButton::clicked, this, &PpmSettingsWidget::setStopPosition);
    connect(ui->pbSetFailSafePosition, &QPushButton::clicked, this, &PpmSettingsWidget::setFailsafePosition);
    connect(ui->pbSetMaxTimingPosition, &QPushButton::clicked, this, &PpmSettingsWidget::setMaxTimingPosition);
    connect(ui->pbSetMinTimingPosition, &QPushButton::clicked, this, &PpmSettingsWidget::setMinTimingPosition);
}

PpmSettingsWidget::~PpmSettingsWidget() = default;

void PpmSettingsWidget::setSettings(const s_MotorDriveSettBle& settings)
{
    m_shown.showFloat(ui->sbFullThrottlePosition, settings.fullThrottlePosition);
    m_shown.showFloat(ui->sbStopPosition, settings.stopPosition);
    // A failsafe below zero is how the device's anti-carrot mode is set: the box widens to show it.
    m_shown.showFloat(ui->sbFailSafePosition, settings.failsafePosition);
    m_shown.showFloat(ui->sbMaxTimingPosition, settings.maxTimingPosition);
    m_shown.showFloat(ui->sbMinTimingPosition, settings.minTimingPosition);
    std::memcpy(m_block.data(), &settings, m_block.size());
}

PpmSettingsWidget::PpmBlock PpmSettingsWidget::settings()
{
    // Only the positions the user changed are taken from the form; the others keep the bytes
    // the device sent.
    s_MotorDriveSettBle record{};
    // Only these first bytes matter; the zeroed rest of record is never returned.
    std::memcpy(static_cast<void*>(&record), m_block.data(), m_block.size());
    const auto take = [this](const QDoubleSpinBox* box, float& field) {
        if (m_shown.isEdited(box))
            field = static_cast<float>(box->value());
    };
    take(ui->sbFullThrottlePosition, record.fullThrottlePosition);
    take(ui->sbStopPosition, record.stopPosition);
    take(ui->sbFailSafePosition, record.failsafePosition);
    take(ui->sbMaxTimingPosition, record.maxTimingPosition);
    take(ui->sbMinTimingPosition, record.minTimingPosition);
    std::memcpy(m_block.data(), &record, m_block.size());
    m_shown.rememberShown();
    return m_block;
}

void PpmSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
