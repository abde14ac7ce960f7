#pragma once

// What the two telemetry pages share: the bound device, the connection status, the password
// request and the rows both pages show. Each page keeps its form and its own texts.

#include "devicerecords.h"

#include <QWidget>

#include <array>
#include <memory>
#include <optional>

class LimiterDevice;
class QLabel;

class TelemetryPage : public QWidget
{
    Q_OBJECT

public:
    ~TelemetryPage() override;

    // Keeps the device, follows its status, telemetry and password requests, and asks it to connect.
    void setDevice(std::shared_ptr<LimiterDevice> device);

protected:
    // The value labels that both pages have, from the page's form.
    struct SharedLabels {
        QLabel* connection = nullptr;
        QLabel* status = nullptr;
        QLabel* raceTime = nullptr;
        QLabel* temperature = nullptr;
        QLabel* rpm = nullptr;
        QLabel* speed = nullptr;
        QLabel* satellites = nullptr;
        QLabel* throttle = nullptr;
        QLabel* sessionNumber = nullptr;
        std::array<QLabel*, 7> reserved{};
    };

    explicit TelemetryPage(QWidget* parent);
    // Called once by the page after its form is built.
    void setSharedLabels(const SharedLabels& labels) { m_labels = labels; }
    // The shared labels of a page's form: both forms give them the same names.
    template <class Form>
    static SharedLabels sharedLabelsOf(const Form& form)
    {
        return {form.lblConnection,
                form.lblStatus,
                form.lblRaceTime,
                form.lblTemperature,
                form.lblRPM,
                form.lblSpeed,
                form.lblSatellites,
                form.lblThrottle,
                form.lblSessionNumber,
                {form.lblReserved0, form.lblReserved1, form.lblReserved2, form.lblReserved3, form.lblReserved4,
                 form.lblReserved5, form.lblReserved6}};
    }
    const std::shared_ptr<LimiterDevice>& device() const { return m_device; }

    // The page's own rows of a frame; the shared rows are filled before.
    virtual void showOwnValues(const s_RtmDataBle& frame) = 0;
    virtual void retranslateForm() = 0;

    void changeEvent(QEvent* event) override;

private slots:
    void onLimiterStatusChanged(LimiterConnectionStatus status);
    void onLimiterTelemetryUpdated();
    void onLimiterAuthorizationRequired();

private:
    // A shared text, translated in the context of the page's own class.
    QString pageText(const char* source) const;
    void showConnection(LimiterConnectionStatus status);

    SharedLabels m_labels;
    std::shared_ptr<LimiterDevice> m_device;
    // The last status the page was told, shown again after a language change.
    std::optional<LimiterConnectionStatus> m_shownStatus;
};
