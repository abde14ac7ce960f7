#pragma once

#include "bluetoothdevicemodel.h"
#include "bluetoothdiscovery.h"
#include "bluetoothfsrloggermodel.h"
#include "languages.h"

#include <QMainWindow>

class QAction;
class QComboBox;
class QSortFilterProxyModel;
class ProgressBarDelegate;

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

    explicit MainWindow(TranslatorList translators, QWidget *parent = nullptr);
    ~MainWindow() override;

    void setDevicesFamilyMode(int mode);
    [[nodiscard]] const TranslatorList &translators() const { return m_translators; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void createLanguageBox();
    void changeLanguage(QComboBox *box);
    void onDevicesFamilyTriggered(QAction *action);

    Ui::MainWindow *m_ui;
    // Declared in this order so that the lists go before the scan they listen to.
    BluetoothDiscovery m_discovery;
    BluetoothDeviceModel m_limiterModel;
    BluetoothFsrLoggerModel m_fsrLoggerModel;
    QSortFilterProxyModel *m_proxy = nullptr;
    ProgressBarDelegate *m_batteryDelegate = nullptr;
    TranslatorList m_translators;
};
