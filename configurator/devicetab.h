#pragma once

// What the limiter tab and the FSR logger tab share: the form, the bound device, the pages
// both have and their wiring to the device, the rows those pages enable, and what the buttons
// wrote or the device did not take. Each tab adds its own pages, rows, texts and buttons' writes.

#include "devicetabform.h"

#include <QStringList>
#include <QWidget>

#include <memory>

class CommonSettingsWidget;
class FirmwareDownloader;
class FirmwareUpdateWidget;
class LimiterDevice;
class LimiterTerminal;
class LoggerWidget;
class TelemetryPage;

class DeviceTab : public QWidget
{
    Q_OBJECT

public:
    ~DeviceTab() override;

    // Hands the list downloader to the firmware page; its first update request shows that page.
    void setFirmwareDownloader(FirmwareDownloader* downloader);
    std::shared_ptr<LimiterDevice> device() const { return m_device; }

protected:
    // The rows of the pages both tabs have.
    struct SharedRows {
        int logger = -1;
        int common = -1;
        int firmware = -1;
    };

    DeviceTab(QWidget* parent, SharedRows rows);
    // Called by the tab once its pages exist, before any device is bound.
    void setSharedPages(TelemetryPage* telemetry, LoggerWidget* logger, LimiterTerminal* terminal,
                        CommonSettingsWidget* common, FirmwareUpdateWidget* firmware);
    // Binds the shared pages to the device (the telemetry page connects it) and wires them;
    // false when the device is empty. The tab's own wiring follows.
    bool bindDevice(std::shared_ptr<LimiterDevice> device);

    void changeEvent(QEvent* event) override;
    void onCommonSettingsUpdated();
    void onLoggerServiceDiscovered();

    zyr::configurator::DeviceTabForm m_form;
    std::shared_ptr<LimiterDevice> m_device;
    LoggerWidget* pLogger = nullptr;
    LimiterTerminal* pageTerminal = nullptr;
    CommonSettingsWidget* pCommonSettings = nullptr;
    FirmwareUpdateWidget* pFirmwareUpdate = nullptr;

private slots:
    void onSettingsPageChanged(int currentPage);

private:
    enum class Press { None, Save, LoadDefaults };
    // A press of either button starts afresh: it clears what the previous one left.
    void startWrites(Press press);
    void onWriteConfirmed(const QString& what);
    void onWriteFailed(const QString& what);
    void showWrites();
    // The user's name for what the link names a write by.
    QString writeName(const QString& what) const;

    SharedRows m_rows;
    TelemetryPage* m_telemetry = nullptr;
    Press m_press = Press::None;
    QStringList m_confirmedWrites;
    QStringList m_failedWrites;
};
