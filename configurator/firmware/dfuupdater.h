#pragma once

#include "dfuprotocol.h"

#include <QBluetoothDeviceInfo>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyDescriptor>
#include <QLowEnergyService>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

class Firmware;
class QBluetoothDeviceDiscoveryAgent;

// Steps of a transfer, reported with a progress percentage.
enum class StateM : std::int32_t {
    SelectInit = 0,
    CreateInit = 1,
    SetPrn = 2,
    UploadInit = 3,
    CheckInit = 4,
    ExecuteInit = 5,
    SelectData = 6,
    CreateData = 7,
    UploadData = 8,
    CheckData = 9,
    ExecuteData = 10,
};
static_assert(sizeof(StateM) == 4);
Q_DECLARE_METATYPE(StateM)

// Sends a firmware package to a device's Secure DFU bootloader: finds it at the application's
// address plus one (or takes a device given), then sends the init packet as one command object
// and the image in data objects of at most 4096 bytes, each checked by CRC-32 and executed.
// Every write fits the link's MTU; the device confirms each with a receipt before the next.
class DFUUpdater : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint32_t kMaxObjectSize = 4096;
    static constexpr qsizetype kPacketSize = 128;
    static constexpr std::uint32_t kInitThreshold = 1024;
    static constexpr int kDefaultResponseTimeoutMs = 20000;

    explicit DFUUpdater(QObject* parent = nullptr);
    ~DFUUpdater() override;

    void start(const QString& address);
    void connectToDevice(const QBluetoothDeviceInfo& info);
    void reset();
    // Ends a run without an outcome: the search stops, the link to the bootloader is closed
    // and neither updateStatus nor error follows.
    void abort();
    void setFirmware(Firmware* firmware);
    Firmware* firmware() const;

    // How long the client waits for the link, the DFU service or a response before giving up.
    void setResponseTimeout(int ms);

signals:
    void updateStatus(StateM state, uint32_t progress);
    void error(QString message);

private slots:
    void onDeviceDiscovered(const QBluetoothDeviceInfo& info);
    void onDeviceDiscoveryFinished();
    void onControllerConnected();
    void onControllerDisconnected();
    void onControllerError(QLowEnergyController::Error error);
    void onServiceDiscovered(const QBluetoothUuid& uuid);
    void onServiceDiscoveryFinished();
    void onDFUServiceStateChanged(QLowEnergyService::ServiceState newState);
    void onCharacteristicChanged(const QLowEnergyCharacteristic& characteristic, const QByteArray& value);
    void onCharacteristicRead(const QLowEnergyCharacteristic& characteristic, const QByteArray& value);
    void onCharacteristicWritten(const QLowEnergyCharacteristic& characteristic, const QByteArray& value);
    void onServiceError(QLowEnergyService::ServiceError error);
    void onResponseTimeout();

private:
    void startTransfer(int mtu);
    void selectObject(dfu::ObjectType type);
    void createObject(dfu::ObjectType type);
    void sendData(dfu::ObjectType type, std::uint32_t position);
    void executeObject(dfu::ObjectType type);

    void handleSelectResponse(const QByteArray& value);
    void handleCreateResponse(const QByteArray& value);
    void handleSetPrnResponse(const QByteArray& value);
    void handleReceipt(const QByteArray& value);
    void handleExecuteResponse(const QByteArray& value);

    void setState(StateM newState, std::uint32_t progress);
    std::uint32_t progress() const;
    void writeControl(const QByteArray& request);
    void armTimeout();
    void closeLink();
    // Stops the search, the response timer and the transfer's state; the link stays.
    void stopRun();
    void complete();
    void fail(const QString& message);

    QLowEnergyCharacteristic controlPoint;
    QLowEnergyCharacteristic packet;
    QString targetAddress;
    StateM state = StateM::SelectInit;
    QBluetoothDeviceDiscoveryAgent* discoveryAgent = nullptr;
    QLowEnergyController* controller = nullptr;
    QLowEnergyService* service = nullptr;
    Firmware* firmwarePackage = nullptr;
    bool scanning = false;
    bool lastObject = false;
    std::uint32_t offset = 0;

    // A run is between start/connectToDevice and its one outcome; nothing is sent outside it.
    bool running = false;
    // A request or packet was written and its response is due.
    bool awaiting = false;
    // The device confirmed the write of the last object's execute. It restarts once it has
    // executed it, and its link may drop before its answer gets out.
    bool lastExecuteWritten = false;
    // The receipt value is set on this link; a resumed transfer sets it before its first packet.
    bool prnSet = false;
    std::function<void()> afterPrn;
    // The largest write without response the link takes, set once the service is discovered.
    qsizetype writeSize = dfu::maxWriteSize(-1);
    QByteArray initData;
    QByteArray image;
    dfu::PrefixCrc initCrc;
    dfu::PrefixCrc imageCrc;
    QTimer responseTimer;
};
