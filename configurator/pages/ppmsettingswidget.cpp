#include "ppmsettingswidget.h"
#include "ui_ppmsettingswidget.h"

#include <QEvent>

#include <cstring>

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
    ui->sbFullThrottlePosition->setValue(static_cast<double>(settings.fullThrottlePosition));
    ui->sbStopPosition->setValue(static_cast<double>(settings.stopPosition));
    ui->sbFailSafePosition->setValue(static_cast<double>(settings.failsafePosition));
    ui->sbMaxTimingPosition->setValue(static_cast<double>(settings.maxTimingPosition));
    ui->sbMinTimingPosition->setValue(static_cast<double>(settings.minTimingPosition));
    std::memcpy(m_block.data(), &settings, m_block.size());
}

PpmSettingsWidget::PpmBlock PpmSettingsWidget::settings()
{
    s_MotorDriveSettBle record{};
    std::memcpy(static_cast<void*>(&record), m_block.data(), m_block.size());
    record.fullThrottlePosition = static_cast<float>(ui->sbFullThrottlePosition->value());
    record.stopPosition = static_cast<float>(ui->sbStopPosition->value());
    record.failsafePosition = static_cast<float>(ui->sbFailSafePosition->value());
    record.maxTimingPosition = static_cast<float>(ui->sbMaxTimingPosition->value());
    record.minTimingPosition = static_cast<float>(ui->sbMinTimingPosition->value());
    std::memcpy(m_block.data(), &record, m_block.size());
    return m_block;
}

void PpmSettingsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
