/*
 * Base class of the telemetry pages. It binds a device, turns the device's status into a
 * connection text, fills the shared value rows from each telemetry frame, and answers password
 * requests with the authorization dialog. A subclass builds its form, hands over its labels
 * through setSharedLabels, and supplies showOwnValues and retranslateForm. Shared texts stay
 * untranslated here and are looked up when shown, in the context of the subclass's class name, so
 * each page's translations give their own wording. The last status shown is kept so a language
 * change can draw it again.
 */
#include "telemetrypage.h"

#include "authorizationdialog.h"
#include "limiterdevice.h"
#include "telemetryformat.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>

#include <cstddef>
#include <tuple>

using zyr::widgets::numberText;

namespace {

// The shared texts, marked for both pages' translation contexts; pageText() looks each up in
// the context of the page that shows it.
[[maybe_unused]] constexpr const char* kMarkedTexts[] = {
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "Disconnected"),
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "Cannot connect to device. Error code: %1\n%2"),
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "Connected. Reading data"),
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "Services discovered"),
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "%1 rpm"),
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "Limiting complete"),
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "Limiting engaged"),
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "Rampdown"),
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "Race"),
    QT_TRANSLATE_NOOP("LimiterTelemetryWidget", "Ready"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "Disconnected"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "Cannot connect to device. Error code: %1\n%2"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "Connected. Reading data"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "Services discovered"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "%1 rpm"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "Limiting complete"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "Limiting engaged"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "Rampdown"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "Race"),
    QT_TRANSLATE_NOOP("FsrLoggerTelemetryWidget", "Ready"),
};

// Returns the untranslated source text, which must match a marked entry for pageText to find a
// translation; a state not named in the switch reads Ready.
const char* raceStateText(RaceState state)
{
    switch (state) {
    case RaceState::LimitingComplete:
        return "Limiting complete";
    case RaceState::LimitingEngaged:
        return "Limiting engaged";
    case RaceState::RampDown:
        return "Rampdown";
    case RaceState::Race:
        return "Race";
    case RaceState::Ready:
        break;
    }
    return "Ready";
}

} // namespace

TelemetryPage::TelemetryPage(QWidget* parent)
    : QWidget(parent)
{
}

TelemetryPage::~TelemetryPage() = default;

QString TelemetryPage::pageText(const char* source) const
{
    // metaObject() gives the most derived class, so on a LimiterTelemetryWidget the context is
    // that class name, as the marked entries use.
    return QCoreApplication::translate(metaObject()->className(), source);
}

void TelemetryPage::setDevice(std::shared_ptr<LimiterDevice> device)
{
    // Only this page's connections to the previous device are dropped before the page rebinds.
    if (m_device)
        m_device->disconnect(this);
    m_device = std::move(device);
    // The old device's status must not show for the new one, and a language change redraws nothing
    // until the new device reports.
    m_shownStatus.reset();
    // A null device leaves the page unbound, with its labels as they were.
    if (!m_device)
        return;
    connect(m_device.get(), &LimiterDevice::statusChanged, this, &TelemetryPage::onLimiterStatusChanged);
    connect(m_device.get(), &LimiterDevice::telemetryUpdated, this, &TelemetryPage::onLimiterTelemetryUpdated);
    connect(m_device.get(), &LimiterDevice::authorizationRequired, this, &TelemetryPage::onLimiterAuthorizationRequired);
    // Connecting comes after the signal connections, so a status change raised while connecting
    // reaches the page.
    m_device->connectDevice();
}

void TelemetryPage::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        // The form's texts come back as designed ("..." for every value); the link's state
        // is still known and stays shown.
        retranslateForm();
        // Before any status has arrived, the form's designed text stays.
        if (m_shownStatus)
            showConnection(*m_shownStatus);
    }
    QWidget::changeEvent(event);
}

void TelemetryPage::onLimiterStatusChanged(LimiterConnectionStatus status)
{
    m_shownStatus = status;
    showConnection(status);
}

void TelemetryPage::showConnection(LimiterConnectionStatus status)
{
    QLabel* label = m_labels.connection;
    // A page whose form gives no connection label shows no status.
    if (!label)
        return;
    switch (status) {
    case LimiterConnectionStatus::Disconnected:
        label->setText(pageText("Disconnected"));
        break;
    case LimiterConnectionStatus::ConnectionError:
        // The error code and its text are read from the device when shown; without a device they
        // are 0 and an empty text.
        label->setText(pageText("Cannot connect to device. Error code: %1\n%2")
                           .arg(m_device ? static_cast<int>(m_device->controllerError()) : 0)
                           .arg(m_device ? m_device->controllerErrorString() : QString()));
        break;
    case LimiterConnectionStatus::Connected:
        label->setText(pageText("Connected. Reading data"));
        break;
    case LimiterConnectionStatus::ServicesDiscovered:
        label->setText(pageText("Services discovered"));
        break;
    }
}

void TelemetryPage::onLimiterTelemetryUpdated()
{
    // The status label stands for the whole set: once it is set, every shared label is used as
    // given.
    if (!m_device || !m_labels.status)
        return;
    // A copy of the frame, so every row below shows the same frame.
    const s_RtmDataBle frame = m_device->telemetry();

    m_labels.raceTime->setText(zyr::widgets::raceTimeText(frame.raceTimeMs));
    m_labels.temperature->setText(numberText(frame.temperature, 'f', 1));
    // The rpm number fills the translated "%1 rpm", so each language can place the unit.
    m_labels.rpm->setText(pageText("%1 rpm").arg(frame.rpm));
    m_labels.speed->setText(numberText(frame.speed, 'f', 1));
    m_labels.satellites->setText(numberText(frame.satellites, 'f', 0));
    m_labels.throttle->setText(numberText(frame.throttle, 'f', 3));
    m_labels.sessionNumber->setText(QString::number(frame.sessionNumber));
    // The form must give one label per reserved frame field; if either count changes, the build
    // stops here.
    static_assert(std::tuple_size_v<decltype(m_labels.reserved)> == std::tuple_size_v<decltype(frame.reserved)>);
    for (std::size_t i = 0; i < frame.reserved.size(); ++i)
        m_labels.reserved[i]->setText(numberText(frame.reserved[i], 'f', 3));
    // The subclass's rows come after the shared ones and before the race state.
    showOwnValues(frame);
    // raceStateText gives the source text, which pageText then translates for this page.
    m_labels.status->setText(pageText(raceStateText(frame.raceState())));
}

void TelemetryPage::onLimiterAuthorizationRequired()
{
    // The page is passed as the dialog's parent, so a dialog already open over it answers a
    // repeated request.
    zyr::widgets::answerAuthorizationRequest(this, m_device);
}
