#pragma once

// The link to one limiter or FSR logger over Qt Bluetooth: connection, password challenge,
// start of the device services, the stored copies of the device's records, the writers,
// commands, terminal, bootloader request and log requests.

#include "advertisedstate.h"
#include "devicerecords.h"

#include <QBluetoothDeviceInfo>
#include <QBluetoothUuid>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyDescriptor>
#include <QLowEnergyService>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVersionNumber>

#include <array>
#include <deque>
#include <functional>
#include <memory>

class LimiterDevice : public QObject
{
    Q_OBJECT

public:
    // The pause between the end of service discovery and the start of the settings service.
    static constexpr int kSettingsServiceDelayMs = 1000;
    // How long the link waits for the device to take the connection (BlueZ's own attempt
    // gives up after about 20 s), and then for the service start-up: discovery, the pause,
    // the settings service, the device information and, for an open device, every record
    // read when the services start. Either ends the link in ConnectionError with its reason.
    // Testing builds take ZYR_TEST_CONNECT_TIMEOUT_MS and ZYR_TEST_STARTUP_TIMEOUT_MS.
    static constexpr int kConnectTimeoutMs = 30000;
    static constexpr int kStartupTimeoutMs = 20000;
    // A bootloader request made while the link starts its services waits this long at most
    // for the DFU service; a request its caller has given up on must never switch the device.
    static constexpr int kBootloaderRequestWaitMs = 5000;

    LimiterDevice();
    explicit LimiterDevice(const QBluetoothDeviceInfo& info);
    // A copy or move is a new, unconnected link that takes over only the device information.
    LimiterDevice(const LimiterDevice& other);
    LimiterDevice(LimiterDevice&& other) noexcept;
    LimiterDevice& operator=(const LimiterDevice&) = delete;
    LimiterDevice& operator=(LimiterDevice&&) = delete;
    ~LimiterDevice() override;

    // Link. Called while a link of this device still closes, it connects once that has closed.
    void connectDevice();
    // Ends the link on request, also while it is still being made: the status ends in
    // Disconnected.
    void disconnectDevice();
    // A password the device refuses brings authorizationRequired again.
    void writeAuthorization(const QString& password);
    // The last authorizationRequired came after the device had turned down a password given on
    // this link; a fresh link's request is no refusal.
    bool passwordRefused() const { return m_passwordRefused; }
    LimiterConnectionStatus status() const { return m_status; }
    // The controller's error, or the link's own when it gave up on the device (a time-out,
    // a record the device could not deliver): ConnectionError with the reason as text.
    QLowEnergyController::Error controllerError() const;
    QString controllerErrorString() const;

    // Advertised state (replaced by the device lists on every advertisement).
    QBluetoothDeviceInfo deviceInfo() const { return m_info; }
    void setDeviceInfo(const QBluetoothDeviceInfo& info);
    // Decodes the manufacturer data of the stored device information.
    void parseAdvertisement();
    const AdvertisedState& advertised() const { return m_advert; }
    QString name() const { return m_info.name(); }
    QString address() const { return addressString(m_info); }
    static QString addressString(const QBluetoothDeviceInfo& info);
    qint16 rssi() const { return m_info.rssi(); }
    QString userName() const { return m_advert.userName(); }
    QString regNumber() const { return m_advert.regNumber(); }
    QVersionNumber hardwareVersion() const { return m_advert.hardwareVersion(); }
    QVersionNumber firmwareVersion() const { return m_advert.firmwareVersion(); }
    // From the device information; the bootloader falls back to the advertised word.
    QVersionNumber bootloaderVersion() const;
    QVersionNumber escFirmwareVersion() const;
    QByteArray versionWords() const { return m_advert.versionWords(); }
    quint8 statusBits() const { return m_advert.statusBits(); }
    quint8 raceFlags() const { return m_advert.raceFlags(); }
    quint8 limitSetIndex() const { return m_advert.limitSetIndex(); }
    int batteryState() const { return m_advert.batteryState(); }
    float energyUsed() const { return m_advert.energyUsed(); }
    float energyRef() const { return m_advert.energyRef(); }
    float voltage() const { return m_advert.voltage(); }
    float currentAvg() const { return m_advert.currentAvg(); }
    quint16 calibrationNumber() const { return m_advert.calibrationNumber(); }
    quint8 calibrationSubNumber() const { return m_advert.calibrationSubNumber(); }
    float capacityUsed() const { return m_advert.capacityUsed(); }
    float energyConsumption() const { return m_advert.energyConsumption(); }
    float maxSpeed() const { return m_advert.maxSpeed(); }
    float avgSpeed() const { return m_advert.avgSpeed(); }
    qint16 temperature() const { return m_advert.temperature(); }
    quint8 satellites() const { return m_advert.satellites(); }
    float maxRpm() const { return m_advert.maxRpm(); }
    float avgRpm() const { return m_advert.avgRpm(); }
    QString raceStatus() const { return m_advert.raceStatus(); }
    QString wiringCheck() const { return m_advert.wiringCheck(); }
    QString selfTest() const { return m_advert.selfTest(); }
    QString aecStatus() const { return m_advert.aecStatus(); }
    QString settingsSetName() const { return m_advert.settingsSetName(); }
    bool isStale() const { return m_stale; }
    void setStale(bool stale) { m_stale = stale; }

    // Stored records (copies).
    s_DeviceInfoBle deviceInformation() const { return m_deviceInfo; }
    s_RtmDataBle telemetry() const { return m_telemetry; }
    s_CommonUserSettBle commonSettings() const { return m_common; }
    s_LimitSettBle defaultLimitSettings(int index) const;
    s_LimitSettBle userLimitSettings(int index) const;
    s_MotorSettHeadBle motorSettings() const { return m_motorHead; }
    s_MotorDriveSettBle motorDriveSettings() const { return m_motorDrive; }
    s_TimingTable timingTables() const { return m_timingTable; }

    // Writers: each sends the whole record with a write with response. The stored copy takes
    // the record only once the device confirms the write; a write that cannot be sent or that
    // the device refuses is logged and reported by writeFailed, and the stored copy stays as
    // the device last reported it.
    void writeCommonSettings(const s_CommonUserSettBle& settings);
    void writeMotorDriveSettings(const s_MotorDriveSettBle& settings);
    void writeMotorSettings(const s_MotorSettHeadBle& settings);
    // index 0-5: default sets, 6-13: user sets 0-7.
    void writeLimitSettings(int index, const s_LimitSettBle& settings);
    void writePassword(const QString& password);

    // Commands (one s_FlagsWrBle each). After the device confirms one, the link reads the
    // records it changes again, since the device reports them only when asked.
    void resetLimitSettings(quint8 index);
    void resetCommonSettings();
    void resetEscSettings();
    void setFullThrottle();
    void setStopPosition();
    void setFailsafePosition();
    void setMaxTimingPosition();
    void setMinTimingPosition();

    // As sendTerminalData; refused runs when the device refuses the write.
    bool writeTerminalData(const QByteArray& data, std::function<void()> refused);

public slots:
    // False when nothing could be sent (reported by writeFailed too).
    bool sendTerminalData(const QByteArray& data);
    void enterDFUMode();
    void requestLogSessionNumbers();
    void requestLog(quint32 sessionNumber);
    void requestClearLogs();

signals:
    void authorizationRequired();
    void statusChanged(LimiterConnectionStatus status);
    void telemetryUpdated();
    void terminalDataReceived(const QByteArray& data);
    void commonSettingsUpdated();
    void userLimitSettingsUpdated(int index);
    void defaultLimitSettingsUpdated(int index);
    void motorSettingsUpdated();
    void motorDriveSettingsUpdated();
    void timingTableUpdated();
    void enteredDFUMode();
    // The device answered the bootloader request with this result instead of success.
    void dfuModeRefused(int result);
    void loggerServiceDiscovered();
    void logDataReceived(const QByteArray& data);
    void logReadStatusReceived(const s_LogReadStatus& status);
    void logSessionNumberReceived(const s_LogSessionNum& sessionNumber);
    void deviceInformationUpdated();
    // A write, command or request that could not be sent or that the device refused; what
    // names the characteristic as the log does.
    void writeFailed(const QString& what);
    // A write, command or request that the device confirmed, named as by writeFailed.
    void writeConfirmed(const QString& what);

public slots:
    void onCharacteristicChanged(const QLowEnergyCharacteristic& characteristic, const QByteArray& value);
    void onDescriptorWritten(const QLowEnergyDescriptor& descriptor, const QByteArray& value);
    void onCharacteristicWritten(const QLowEnergyCharacteristic& characteristic, const QByteArray& value);
    void onCharacteristicRead(const QLowEnergyCharacteristic& characteristic, const QByteArray& value);
    void onSettingsServiceStateChanged(QLowEnergyService::ServiceState state);
    void onRTMServiceStateChanged(QLowEnergyService::ServiceState state);
    void onTerminalServiceStateChanged(QLowEnergyService::ServiceState state);
    void onDFUServiceStateChanged(QLowEnergyService::ServiceState state);
    void onLogServiceStateChanged(QLowEnergyService::ServiceState state);
    void onControllerConnected();
    void onControllerDisconnected();
    void onServiceDiscovered(const QBluetoothUuid& uuid);
    void onDiscoveryFinished();
    void onControllerError(QLowEnergyController::Error error);
    void onAuthorizationSuccess();

private:
    enum class ServiceKind { Telemetry, Settings, Terminal, Dfu, Log };
    struct PendingWrite {
        QLowEnergyService* service = nullptr;
        QBluetoothUuid uuid;
        QString what;
        std::function<void()> onConfirmed;
        std::function<void()> onRefused;
    };
    struct PendingRead {
        QLowEnergyService* service = nullptr;
        QBluetoothUuid uuid;
    };

    void init();
    void setStatus(LimiterConnectionStatus status, bool emitSignal = true);
    void startConnecting();
    // Lets go of the controller; one that is still connected or connecting is asked to
    // disconnect and released once BlueZ has ended its link (LinkCloser).
    void retireController();
    // Gives up on the device: the link ends in ConnectionError with this reason.
    void failLink(const QString& reason);
    void onStartupTimeout();
    bool takePendingRead(QLowEnergyService* service, const QBluetoothUuid& uuid);
    void finishStartupWhenRead();
    QString shortValueReason(const QBluetoothUuid& uuid, qsizetype size, qsizetype needed) const;
    void startSettingsService();
    void startDeviceServices();
    void lookUpSettingsCharacteristics();
    QLowEnergyService* startService(ServiceKind kind);
    // 0, or the size a value must have when it is too short for its record.
    qsizetype parseSettings(const QLowEnergyCharacteristic& characteristic, const QByteArray& value);
    void checkAuthorization();
    void sendBootloaderRequest();
    // A bootloader request that waited for the DFU service is reported as not written.
    void failPendingBootloaderRequest();
    // Writes with response; false (logged, writeFailed) when nothing could be sent.
    bool writeValue(QLowEnergyService* service, const QLowEnergyCharacteristic& characteristic,
                    const QByteArray& value, const QString& what, std::function<void()> onConfirmed = {},
                    std::function<void()> onRefused = {});
    void onServiceError(QLowEnergyService::ServiceError error);
    void failPendingWrites(const QString& reason);
    void writeFlagsCommand(const s_FlagsWrBle& command);
    void rereadAfterCommand(const QByteArray& command);
    // Reads a record of the settings service, kept pending until its value or error comes.
    void readIfValid(const QLowEnergyCharacteristic& characteristic);
    bool isFromService(QLowEnergyService* service) const;
    // Forgets every service object and characteristic of the link (releasing them later).
    void releaseLinkObjects();
    int userLimitSetPosition(const QBluetoothUuid& uuid) const;
    int defaultLimitSetPosition(const QBluetoothUuid& uuid) const;

    QBluetoothDeviceInfo m_info;
    AdvertisedState m_advert;
    bool m_stale = false;

    QPointer<QLowEnergyController> m_controller;
    QPointer<QLowEnergyService> m_telemetryService;
    QPointer<QLowEnergyService> m_settingsService;
    QPointer<QLowEnergyService> m_terminalService;
    QPointer<QLowEnergyService> m_dfuService;
    QPointer<QLowEnergyService> m_logService;
    QTimer m_settingsTimer;
    // The connect time-out, then the start-up time-out.
    QTimer m_startupTimer;
    bool m_startingServices = false;
    // The device services were started on this link (the DFU service object exists if the
    // device has one).
    bool m_deviceServicesStarted = false;
    // The device waits for a password before it starts its services.
    bool m_passwordWait = false;
    // enterDFUMode was called while the link was up and its DFU service still to come.
    bool m_bootloaderRequestPending = false;
    QElapsedTimer m_bootloaderRequestAge;
    // The controller has reported connected() since the last connection attempt began.
    bool m_linkUp = false;
    QLowEnergyController::Error m_linkError = QLowEnergyController::NoError;
    QString m_linkErrorString;

    QLowEnergyCharacteristic m_terminalRx;
    QLowEnergyCharacteristic m_deviceInfoChar;
    QLowEnergyCharacteristic m_authorizationChar;
    QLowEnergyCharacteristic m_commonChar;
    QList<QLowEnergyCharacteristic> m_userLimitChars;
    QList<QLowEnergyCharacteristic> m_defaultLimitChars;
    QLowEnergyCharacteristic m_motorChar;
    QLowEnergyCharacteristic m_motorDriveChar;
    QLowEnergyCharacteristic m_passwordChar;
    QLowEnergyCharacteristic m_timingTable1Char;
    QLowEnergyCharacteristic m_timingTable2Char;
    QLowEnergyCharacteristic m_flagsChar;
    QLowEnergyCharacteristic m_logDataChar;
    QLowEnergyCharacteristic m_logReadRequestChar;
    QLowEnergyCharacteristic m_logSessionNumberChar;
    QLowEnergyCharacteristic m_logReadStatusChar;
    QLowEnergyCharacteristic m_dfuButtonlessChar;
    QLowEnergyDescriptor m_dfuDescriptor;
    bool m_logServiceReady = false;
    // A password was taken by the device and the device information is being read again.
    bool m_passwordGiven = false;
    bool m_passwordRefused = false;

    bool m_disconnectRequested = false;
    // connectDevice was called while the link, or one let go of to the device, was still
    // closing, and has not been carried out yet.
    bool m_connectWhenClosed = false;
    LimiterConnectionStatus m_status = LimiterConnectionStatus::Disconnected;
    std::deque<PendingWrite> m_pendingWrites;
    std::deque<PendingRead> m_pendingReads;

    s_DeviceInfoBle m_deviceInfo{};
    s_RtmDataBle m_telemetry{};
    s_CommonUserSettBle m_common{};
    std::array<s_LimitSettBle, zyr::device::kUserLimitSetCount> m_userLimits{};
    std::array<s_LimitSettBle, zyr::device::kDefaultLimitSetCount> m_defaultLimits{};
    s_MotorSettHeadBle m_motorHead{};
    s_MotorDriveSettBle m_motorDrive{};
    s_TimingTable m_timingTable{};
};

// Devices travel between the lists, tabs and pages as shared pointers.
Q_DECLARE_METATYPE(std::shared_ptr<LimiterDevice>)
