#include "logdescriptionwidget.h"
#include "ui_logdescriptionwidget.h"

#include "logsession.h"

#include <QDesktopServices>
#include <QEvent>
#include <QLineEdit>

#include <array>
#include <charconv>
#include <cmath>

namespace {

// A position the device could not fix is stored as 2^32 in both words.
constexpr float kNoPosition = 4294967296.0f;

bool isPosition(float latitude, float longitude)
{
    return std::isfinite(latitude) && std::isfinite(longitude) && latitude != kNoPosition && longitude != kNoPosition;
}

// The shortest decimal that reads back as the stored float: 37.62f is 37.62 here, not the
// 37.6199989 of its exact binary value.
double storedDecimal(float value)
{
    std::array<char, 32> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    double decimal = 0.0;
    std::from_chars(text.data(), written.ptr, decimal);
    return decimal;
}

QString twoPartVersion(std::uint16_t word)
{
    return QStringLiteral("%1.%2").arg(word >> 8).arg(word & 0xFF);
}

} // namespace

LogDescriptionWidget::LogDescriptionWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::LogDescriptionWidget>())
{
    ui->setupUi(this);
    connect(ui->pbOpenMap, &QPushButton::clicked, this, &LogDescriptionWidget::openMap);
}

LogDescriptionWidget::~LogDescriptionWidget() = default;

QUrl LogDescriptionWidget::mapUrl(double latitude, double longitude)
{
    return QUrl(QStringLiteral(ZYR_WEB_MAP_BASE "/maps/@%1,%2,16z?entry=ttu")
                    .arg(latitude, 0, 'f', 7)
                    .arg(longitude, 0, 'f', 7),
                QUrl::TolerantMode);
}

void LogDescriptionWidget::setHeader(const LogHeader& header)
{
    m_header = header;

    ui->leUser->setText(QStringLiteral("%1 [%2-%3]")
                            .arg(QString::fromUtf8(logText(header.userName)), QString::fromUtf8(logText(header.country)))
                            .arg(header.num, 4, 10, QLatin1Char('0')));

    // Files store a non-finite coordinate as null and read it back as NaN: no place to show.
    const bool hasPosition = isPosition(header.latitude, header.longitude);
    const bool noPosition = header.latitude == kNoPosition || header.longitude == kNoPosition;
    ui->leCoordinates->setEnabled(hasPosition);
    ui->pbOpenMap->setEnabled(hasPosition);
    if (hasPosition) {
        ui->leCoordinates->setText(QStringLiteral("[ %1; %2 ]")
                                       .arg(storedDecimal(header.latitude), 0, 'f', 4)
                                       .arg(storedDecimal(header.longitude), 0, 'f', 4));
    } else {
        ui->leCoordinates->setText(noPosition ? QString() : tr("Unknown"));
    }

    const QDateTime created = bcdToDateTime(header.date, header.time);
    ui->leCreatedAt->setText(created.isValid() ? created.toString(Qt::TextDate) : tr("Unknown"));

    ui->leSettings->setText(
        QStringLiteral("%1. %2").arg(QString::fromLocal8Bit(logText(header.settSetName))).arg(header.settingsSet));
    ui->leMotorPoles->setText(QString::number(header.motorPoles));
    ui->leEnergyRefj->setText(QStringLiteral("%1 Wh").arg(header.energyRefJ / 3600));
    ui->leLogFreqHZ->setText(QStringLiteral("%1 Hz").arg(header.loggerFreqHz));
    ui->leHWVersion->setText(QStringLiteral("%1.%2.%3")
                                 .arg(header.hwVersion >> 8)
                                 .arg((header.hwVersion >> 4) & 15)
                                 .arg(header.hwVersion & 15));
    ui->leFwVersion->setText(twoPartVersion(header.fwVersion));
    ui->leBootloaderVersion->setText(twoPartVersion(header.blVersion));

    // Only hardware from 16.0.0 on carries a motor controller with its own firmware.
    const bool hasEsc = header.hwVersion > 0x0FFF;
    ui->lblESCVersion->setEnabled(hasEsc);
    ui->leEscVersion->setEnabled(hasEsc);
    ui->leEscVersion->setText(hasEsc ? twoPartVersion(header.escVersion) : QString());
}

void LogDescriptionWidget::showError()
{
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        edit->clear();
    ui->leCreatedAt->setText(tr("Error reading log file"));
}

void LogDescriptionWidget::openMap()
{
    if (!isPosition(m_header.latitude, m_header.longitude))
        return;
    QDesktopServices::openUrl(mapUrl(storedDecimal(m_header.latitude), storedDecimal(m_header.longitude)));
}

void LogDescriptionWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        return;
    }
    QWidget::changeEvent(event);
}
