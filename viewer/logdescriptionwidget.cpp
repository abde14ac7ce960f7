/*
 * Fills a read-only form from a log file's metadata JSON and lets the user open the logged
 * position on a map. showMetadata clears every line edit and disables the position and ESC fields,
 * then fills them key by key. It keeps latitude and longitude for openMap. A MetadataError stops
 * the fill and leaves an error text in the user field. applyEnglishCorrections runs after setup
 * and again after each retranslation in changeEvent.
 */
#include "logdescriptionwidget.h"
#include "ui_logdescriptionwidget.h"

#include "logposition.h"
#include "logsession.h"
#include "metadatareader.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QLineEdit>
#include <QTranslator>

namespace {

// Splits a packed version into its high byte and low byte: 0x0203 (515) gives "2.3".
QString twoPartVersion(std::int64_t word)
{
    return QStringLiteral("%1.%2").arg(word >> 8).arg(word & 255);
}

} // namespace

LogDescriptionWidget::LogDescriptionWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::LogDescriptionWidget>())
{
    ui->setupUi(this);
    applyEnglishCorrections();
    connect(ui->pbOpenMap, &QPushButton::clicked, this, &LogDescriptionWidget::openMap);
}

LogDescriptionWidget::~LogDescriptionWidget() = default;

void LogDescriptionWidget::showMetadata(const nlohmann::json& m)
{
    using namespace metadata;
    // Nothing of the previously shown file may stay next to this one's fields.
    for (QLineEdit* field : findChildren<QLineEdit*>())
        field->clear();
    // Reset first, so that a fill that throws before the coordinates leaves openMap with zeros
    // rather than the previous file's position.
    latitude = 0.0f;
    longitude = 0.0f;
    for (QWidget* widget : std::initializer_list<QWidget*>{ui->leCoordinates, ui->pbOpenMap, ui->lblESCVersion,
                                                           ui->leEscVersion})
        widget->setEnabled(false);
    try {
        const nlohmann::json& regNum = member(m, "userRegNum");
        ui->leUser->setText(QStringLiteral("%1 [%2-%3]")
                                .arg(string(member(m, "userName")), string(member(regNum, "country")))
                                .arg(integer(member(regNum, "num"))));

        // Both are read before either is kept: a fill that stops at the longitude leaves no half
        // place for the map.
        const float lat = float32(m, "latitude");
        const float lon = float32(m, "longitude");
        latitude = lat;
        longitude = lon;
        const LogPlace place = logPlace(latitude, longitude);
        ui->leCoordinates->setEnabled(place.known);
        ui->pbOpenMap->setEnabled(place.known);
        ui->leCoordinates->setText(place.text);

        const QDateTime created = bcdToDateTime(static_cast<std::uint32_t>(integer(member(m, "date"))),
                                                static_cast<std::uint32_t>(integer(member(m, "time"))));
        ui->leCreatedAt->setText(created.isValid() ? created.toString(Qt::TextDate) : QStringLiteral("Unknown"));

        ui->leSettings->setText(string(member(m, "settSetName")));
        ui->leMotorPoles->setText(QString::number(integer(member(m, "motorPoles"))));
        ui->leEnergyRefj->setText(
            QStringLiteral("%1 Wh").arg(static_cast<std::int32_t>(integer(member(m, "energyRefJ"))) / 3600));
        ui->leLogFreqHZ->setText(QStringLiteral("%1 Hz").arg(integer(member(m, "loggerFreqHz"))));

        const std::int64_t hw = integer(member(m, "hwVersion"));
        // Three parts: the high byte, then the two nibbles of the low byte, so 0x0123 gives
        // "1.2.3".
        ui->leHWVersion->setText(QStringLiteral("%1.%2.%3").arg(hw >> 8).arg((hw >> 4) & 15).arg(hw & 15));
        ui->leFwVersion->setText(twoPartVersion(integer(member(m, "fwVersion"))));
        ui->leBootloaderVersion->setText(twoPartVersion(integer(member(m, "blVersion"))));

        // Any bit in the top nibble of hwVersion marks hardware with an ESC. Only then is
        // escVersion read, so a file without an ESC need not carry that key.
        const bool hasEsc = (hw & 0xF000) != 0;
        if (hasEsc)
            ui->leEscVersion->setText(twoPartVersion(integer(member(m, "escVersion"))));
        else
            ui->leEscVersion->clear();
        ui->lblESCVersion->setEnabled(hasEsc);
        ui->leEscVersion->setEnabled(hasEsc);
    } catch (const MetadataError&) {
        // Fields filled before the failing key keep their new text; only the user field is
        // overwritten with the error.
        ui->leUser->setText(QStringLiteral("File is corrupted or unsupported"));
    }
}

void LogDescriptionWidget::openMap()
{
    if (const QUrl url = logMapUrl(latitude, longitude); !url.isEmpty())
        QDesktopServices::openUrl(url);
}

// The shared form carries two misspelt source texts that the viewer's English shows mended;
// other languages translate them through the catalogue as they are.
void LogDescriptionWidget::applyEnglishCorrections()
{
    const auto fix = [](QLabel* label, const char* source, const QString& english) {
        // Compares with the label's current text, so a label already translated into another
        // language no longer matches and keeps its translation.
        if (label->text() == QLatin1String(source))
            label->setText(english);
    };
    const QList<QLabel*> labels = findChildren<QLabel*>();
    for (QLabel* label : labels) {
        fix(label, "Booloader version:", QStringLiteral("Bootloader version:"));
        fix(label, "esc fw version:", QStringLiteral("ESC fw version:"));
    }
}

void LogDescriptionWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        // retranslateUi puts the misspelt source texts back, so the corrections have to be applied
        // again after it.
        ui->retranslateUi(this);
        applyEnglishCorrections();
    }
    QWidget::changeEvent(event);
}
