#pragma once

#include "bluetoothdevicemodel.h"
#include "bluetoothdiscovery.h"
#include "bluetoothfsrloggermodel.h"
#include "firmwaredownloader.h"
#include "languages.h"

#include <QMainWindow>

#include <memory>

class QAction;
class LimiterDevice;
class QComboBox;
class QSortFilterProxyModel;
class ProgressBarDelegate;
class UpdateController;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // "devicesFamilyMode" value that shows the FSR logger list; any other shows limiters.
    static constexpr int fsrLoggerFamilyMode = 2;
    static constexpr int limiterFamilyMode = 1;
    // Lines the log console keeps; older ones go.
    static constexpr int logConsoleLines = 10000;

    explicit MainWindow(TranslatorList translators, QWidget *parent = nullptr);
    ~MainWindow() override;

    void setDevicesFamilyMode(int mode);
    // Whether the update client may install now: only the scanner tab is open, no recovery
    // dialog exists and no modal dialog is active.
    bool canInstallUpdate() const;
    [[nodiscard]] const TranslatorList &translators() const { return m_translators; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private slots:
    // Opens a device tab for the device of the selected row.
    void connectToSelected();
    // Closes device tab index, disconnecting its device.
    void disconnectFromLimiter(int index);
    // Opens a firmware recovery dialog of its own (not modal).
    void recoverDevice();

private:
    void createLanguageBox();
    void changeLanguage(QComboBox *box);
    void onDevicesFamilyTriggered(QAction *action);
    // The device bound to the tab's page, or empty when the page is no device tab.
    static std::shared_ptr<LimiterDevice> tabDevice(QWidget *page);
    // The FSR logger list or the limiter list, and the column of its rows' addresses.
    const AdvertisedDeviceListModel &deviceList(bool fsrLoggers) const;
    static int addressColumn(bool fsrLoggers);
    // Testing builds: ZYR_TEST_OPEN_DEVICES (addresses separated by commas) opens each
    // device's tab as a double click on its row does, once the device is listed.
    void openDevicesForTests();
    bool openListedDevice(const QString &address);

    Ui::MainWindow *m_ui;
    // Declared in this order so that the lists go before the scan they listen to.
    BluetoothDiscovery m_discovery;
    BluetoothDeviceModel m_limiterModel;
    BluetoothFsrLoggerModel m_fsrLoggerModel;
    // The one firmware list of the configurator, shared by every device tab; goes before the lists.
    FirmwareDownloader m_firmwareDownloader;
    UpdateController *m_updateController = nullptr;
    QSortFilterProxyModel *m_proxy = nullptr;
    ProgressBarDelegate *m_batteryDelegate = nullptr;
    TranslatorList m_translators;
};
