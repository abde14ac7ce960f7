#include "fsrloggertelemetrywidget.h"
#include "ui_fsrloggertelemetrywidget.h"

#include "authorizationdialog.h"
#include "limiterdevice.h"
#include "telemetryformat.h"

#include <QEvent>

#include <cstddef>
#include <iterator>
#include <tuple>

using zyr::widgets::numberText;

FsrLoggerTelemetryWidget::FsrLoggerTelemetryWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::FsrLoggerTelemetryWidget>())
{
    ui->setupUi(this);
}

FsrLoggerTelemetryWidget::~FsrLoggerTelemetryWidget() = default;

void FsrLoggerTelemetryWidget::setDevice(std::shared_ptr<LimiterDevice> device)
{
    if (m_device)
        m_device->disconnect(this);
    m_device = std::move(device);
    if (!m_device)
        return;
    connect(m_device.get(), &LimiterDevice::statusChanged, this, &FsrLoggerTelemetryWidget::onLimiterStatusChanged);
    connect(m_device.get(), &LimiterDevice::telemetryUpdated, this, &FsrLoggerTelemetryWidget::onLimiterTelemetryUpdated);
    connect(m_device.get(), &LimiterDevice::authorizationRequired, this,
            &FsrLoggerTelemetryWidget::onLimiterAuthorizationRequired);
    m_device->connectDevice();
}

void FsrLoggerTelemetryWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}

void FsrLoggerTelemetryWidget::onLimiterStatusChanged(LimiterConnectionStatus status)
{
    switch (status) {
    case LimiterConnectionStatus::Disconnected:
        ui->lblConnection->setText(tr("Disconnected"));
        break;
    case LimiterConnectionStatus::ConnectionError:
        ui->lblConnection->setText(tr("Cannot connect to device. Error code: %1\n%2")
                                       .arg(m_device ? static_cast<int>(m_device->controllerError()) : 0)
                                       .arg(m_device ? m_device->controllerErrorString() : QString()));
        break;
    case LimiterConnectionStatus::Connected:
        ui->lblConnection->setText(tr("Connected. Reading data"));
        break;
    case LimiterConnectionStatus::ServicesDiscovered:
        ui->lblConnection->setText(tr("Services discovered"));
        break;
    }
}

void FsrLoggerTelemetryWidget::onLimiterTelemetryUpdated()
{
    if (!m_device)
        return;
    const s_RtmDataBle frame = m_device->telemetry();

    ui->lblRaceTime->setText(zyr::widgets::raceTimeText(frame.raceTimeMs));
    ui->lblTemperature->setText(numberText(frame.temperature, 'f', 1));
    ui->lblRPM->setText(tr("%1 rpm").arg(frame.rpm));
    ui->lblSpeed->setText(numberText(frame.speed, 'f', 1));
    ui->lblSatellites->setText(numberText(frame.satellites, 'f', 0));
    ui->lblThrottle->setText(numberText(frame.throttle, 'f', 3));
    ui->lblSessionNumber->setText(QString::number(frame.sessionNumber));
    QLabel* const reserved[] = {ui->lblReserved0, ui->lblReserved1, ui->lblReserved2, ui->lblReserved3,
                                ui->lblReserved4, ui->lblReserved5, ui->lblReserved6};
    static_assert(std::size(reserved) == std::tuple_size_v<decltype(frame.reserved)>);
    for (std::size_t i = 0; i < frame.reserved.size(); ++i)
        reserved[i]->setText(numberText(frame.reserved[i], 'f', 3));

    switch (frame.raceState()) {
    case RaceState::LimitingComplete:
        ui->lblStatus->setText(tr("Limiting complete"));
        break;
    case RaceState::LimitingEngaged:
        ui->lblStatus->setText(tr("Limiting engaged"));
        break;
    case RaceState::RampDown:
        ui->lblStatus->setText(tr("Rampdown"));
        break;
    case RaceState::Race:
        ui->lblStatus->setText(tr("Race"));
        break;
    case RaceState::Ready:
        ui->lblStatus->setText(tr("Ready"));
        break;
    }
}

void FsrLoggerTelemetryWidget::onLimiterAuthorizationRequired()
{
    zyr::widgets::answerAuthorizationRequest(this, m_device);
}
