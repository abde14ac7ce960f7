/*
 * Shows one log header in read-only line edits. setHeader formats each field and keeps a copy of
 * the header, so that openMap can later build a map link from its coordinates. showError blanks
 * every edit instead. The coordinates edit and map button are enabled only when logPlace reports a
 * known place.
 */
#include "logdescriptionwidget.h"
#include "ui_logdescriptionwidget.h"

#include "logposition.h"
#include "logsession.h"

#include <QDesktopServices>
#include <QEvent>
#include <QLineEdit>

namespace {

QString twoPartVersion(std::uint16_t word)
{
    // The high byte is the major number and the low byte the minor, e.g. 0x0203 shows as "2.3".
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

void LogDescriptionWidget::setHeader(const LogHeader& header)
{
    m_header = header;

    // Formats "user [country-num]" with num padded to four digits, e.g. num 7 shows as "0007".
    ui->leUser->setText(QStringLiteral("%1 [%2-%3]")
                            .arg(QString::fromUtf8(logText(header.userName)), QString::fromUtf8(logText(header.country)))
                            .arg(header.num, 4, 10, QLatin1Char('0')));

    const LogPlace place = logPlace(header.latitude, header.longitude);
    ui->leCoordinates->setEnabled(place.known);
    ui->pbOpenMap->setEnabled(place.known);
    ui->leCoordinates->setText(place.text);

    const QDateTime created = bcdToDateTime(header.date, header.time);
    ui->leCreatedAt->setText(created.isValid() ? created.toString(Qt::TextDate) : tr("Unknown"));

    ui->leSettings->setText(
        QStringLiteral("%1. %2").arg(QString::fromLocal8Bit(logText(header.settSetName))).arg(header.settingsSet));
    ui->leMotorPoles->setText(QString::number(header.motorPoles));
    // Dividing joules by 3600 gives watt-hours, e.g. 216000 shows as "60 Wh".
    ui->leEnergyRefj->setText(QStringLiteral("%1 Wh").arg(header.energyRefJ / 3600));
    ui->leLogFreqHZ->setText(QStringLiteral("%1 Hz").arg(header.loggerFreqHz));
    // The high bits give the major number, the next four bits the minor and the low four the
    // patch, e.g. 0x1100 shows as "17.0.0".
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
    // Without a motor controller, the ESC edit is emptied rather than left showing an earlier
    // log's version.
    ui->leEscVersion->setText(hasEsc ? twoPartVersion(header.escVersion) : QString());
}

void LogDescriptionWidget::showError()
{
    // Every child line edit is cleared, and then the created-at edit alone carries the error text.
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        edit->clear();
    ui->leCreatedAt->setText(tr("Error reading log file"));
}

void LogDescriptionWidget::openMap()
{
    // An empty URL means the coordinates give no link, and nothing is opened.
    if (const QUrl url = logMapUrl(m_header.latitude, m_header.longitude); !url.isEmpty())
        QDesktopServices::openUrl(url);
}

void LogDescriptionWidget::changeEvent(QEvent* event)
{
    // On a language change only the form is retranslated, and the event is not passed on to
    // QWidget.
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        return;
    }
    QWidget::changeEvent(event);
}
