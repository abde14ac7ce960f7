/*
 * Drives one Secure DFU run over Qt Bluetooth. start turns the application address into the
 * bootloader's, and a discovery agent searches for that address. connectToDevice then opens a
 * controller whose service discovery leads to the DFU service, its notifications and the link's
 * write size. The transfer steps through select, create, set receipt, upload and execute, first
 * for the command object and then for each data object; every control-point response arrives as a
 * notification and is routed by `state` to one handler, which picks the next request. The flags
 * `running` and `awaiting` make late or stray signals count for nothing, `responseTimer` is
 * rearmed with every write, and each run ends once, in complete or fail.
 */
#include "dfuupdater.h"

#include "firmware.h"
#include "gattmap.h"
#include "linkcloser.h"

#include "bluezlinkmtu.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QLoggingCategory>
#include <QMetaEnum>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcDfu, "zyr.firmware.dfu")

namespace {

// Short aliases that makeVendorUuid combines with gatt::kSecureDfuBase to form the control point
// and packet characteristic UUIDs.
constexpr std::uint16_t kControlPointAlias = 0x0001;
constexpr std::uint16_t kPacketAlias = 0x0002;

template <typename Enum>
QString enumName(Enum value)
{
    // valueToKey gives null for a value the enum does not name, so the number is logged instead.
    const char* key = QMetaEnum::fromType<Enum>().valueToKey(static_cast<int>(value));
    return key ? QString::fromLatin1(key) : QString::number(static_cast<int>(value));
}

// Characteristics without a descriptive name are logged by their UUID.
QString characteristicName(const QLowEnergyCharacteristic& c)
{
    return c.name().isEmpty() ? c.uuid().toString() : c.name();
}

} // namespace

DFUUpdater::DFUUpdater(QObject* parent)
    : QObject(parent)
{
    // Registering StateM by name lets updateStatus carry it over queued connections.
    qRegisterMetaType<StateM>("StateM");
    // Single-shot and restarted by each armTimeout, so it measures the time since the latest write
    // or connection step, not the length of the whole run.
    responseTimer.setSingleShot(true);
    responseTimer.setInterval(kDefaultResponseTimeoutMs);
    connect(&responseTimer, &QTimer::timeout, this, &DFUUpdater::onResponseTimeout);
}

DFUUpdater::~DFUUpdater()
{
    stopRun();
    // The link outlives the client until BlueZ has ended it.
    closeLink();
    // Both are owned here: the package is replaced in setFirmware, and the agent is created
    // without a parent in start.
    delete firmwarePackage;
    delete discoveryAgent;
}

void DFUUpdater::setResponseTimeout(int ms)
{
    responseTimer.setInterval(ms);
}

// Returns to the idle state without closing the link or dropping the firmware; unlike stopRun it
// also forgets the target address, the image offset and the step.
void DFUUpdater::reset()
{
    scanning = false;
    lastObject = false;
    offset = 0;
    targetAddress.clear();
    state = StateM::SelectInit;
    running = false;
    awaiting = false;
    lastExecuteWritten = false;
    responseTimer.stop();
}

void DFUUpdater::abort()
{
    stopRun();
    closeLink();
}

// Clearing `scanning` and `running` keeps the agent's error handler and fail from reporting a
// second outcome once the run has stopped.
void DFUUpdater::stopRun()
{
    running = false;
    awaiting = false;
    lastExecuteWritten = false;
    scanning = false;
    responseTimer.stop();
    if (discoveryAgent && discoveryAgent->isActive())
        discoveryAgent->stop();
}

void DFUUpdater::setFirmware(Firmware* newFirmware)
{
    // Passing the current package again keeps it alive; any other pointer frees the old package,
    // and with a new image the last object is not yet known.
    if (newFirmware != firmwarePackage)
        delete firmwarePackage;
    firmwarePackage = newFirmware;
    lastObject = false;
}

Firmware* DFUUpdater::firmware() const
{
    return firmwarePackage;
}

void DFUUpdater::start(const QString& address)
{
    // `running` is set before fail because fail reports nothing outside a run; this way the caller
    // still receives error.
    if (!firmwarePackage || !firmwarePackage->isLoaded()) {
        running = true;
        fail(QStringLiteral("No firmware loaded"));
        return;
    }
    running = true;
    // nextAddress writes the bootloader's address, the given one plus one, into targetAddress; for
    // example ...:EE:FF becomes ...:EF:00. Text in the wrong form returns an error message
    // instead.
    if (const QString e = dfu::nextAddress(address, targetAddress); !e.isEmpty()) {
        targetAddress.clear();
        fail(e);
        return;
    }
    scanning = true;
    offset = 0;
    // Each run gets a fresh agent; deleting the old one also drops its connections to this object.
    delete discoveryAgent;
    discoveryAgent = new QBluetoothDeviceDiscoveryAgent();
    // Queued, so onDeviceDiscovered, which stops the agent, runs after the agent's own signal has
    // returned.
    connect(discoveryAgent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
            &DFUUpdater::onDeviceDiscovered, Qt::QueuedConnection);
    connect(discoveryAgent, &QBluetoothDeviceDiscoveryAgent::finished, this,
            &DFUUpdater::onDeviceDiscoveryFinished);
    connect(discoveryAgent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
            [this](QBluetoothDeviceDiscoveryAgent::Error e) {
                qCWarning(lcDfu) << "Device discovery error" << e;
                // Only an error during the search fails the run; once a match is connecting,
                // scanning is false and the error is only logged.
                if (scanning)
                    fail(QStringLiteral("Cannot search for the device in bootloader mode: %1")
                             .arg(discoveryAgent->errorString()));
            });
    awaiting = false;
    discoveryAgent->start();
}

void DFUUpdater::onDeviceDiscovered(const QBluetoothDeviceInfo& info)
{
    // The text form of the found address must equal targetAddress exactly; every other device is
    // ignored.
    if (!scanning || info.address().toString() != targetAddress)
        return;
    // One match is enough: a repeated report of the same device must not start a second link.
    scanning = false;
    discoveryAgent->stop();
    connectToDevice(info);
}

void DFUUpdater::onDeviceDiscoveryFinished()
{
    qCDebug(lcDfu) << "Device Discovery Finished";
    // After a match `scanning` is already false, so the search ending then is no failure.
    if (scanning)
        fail(QStringLiteral("Device in bootloader mode was not found: %1").arg(targetAddress));
}

void DFUUpdater::connectToDevice(const QBluetoothDeviceInfo& info)
{
    // Any earlier link is released before a new one opens. This public entry also serves a device
    // given directly, without a search.
    closeLink();
    running = true;
    awaiting = false;
    lastExecuteWritten = false;
    if (!firmwarePackage || !firmwarePackage->isLoaded()) {
        fail(QStringLiteral("No firmware loaded"));
        return;
    }
    // The run keeps the package's init packet and image in members, and the prefix CRC caches are
    // rebuilt from them so marks of another package never answer.
    initData = firmwarePackage->initData();
    image = firmwarePackage->image();
    initCrc.reset(initData);
    imageCrc.reset(image);

    controller = QLowEnergyController::createCentral(info, this);
    connect(controller, &QLowEnergyController::connected, this, &DFUUpdater::onControllerConnected);
    connect(controller, &QLowEnergyController::discoveryFinished, this,
            &DFUUpdater::onServiceDiscoveryFinished, Qt::QueuedConnection);
    connect(controller, &QLowEnergyController::errorOccurred, this, &DFUUpdater::onControllerError);
    connect(controller, &QLowEnergyController::disconnected, this, &DFUUpdater::onControllerDisconnected);
    connect(controller, &QLowEnergyController::serviceDiscovered, this, &DFUUpdater::onServiceDiscovered);
    // One timer interval covers connecting and service discovery; nothing rearms it until the MTU
    // wait or the first write.
    armTimeout();
    if (LinkCloser::isClosing(info.address())) {
        // BlueZ still ends a link let go of to this device; its end would reach the new
        // controller's pending Connect as that Connect's failure, while BlueZ goes on to
        // connect the device for nobody.
        qCDebug(lcDfu) << "An earlier link to the device still closes; connecting once it has";
        // The callback connects only if this controller is still alive, still the current one and
        // the run is still going; an abort or another connectToDevice in between leaves it idle.
        LinkCloser::whenClosed(info.address(), this, [this, waiting = QPointer<QLowEnergyController>(controller)] {
            if (waiting && waiting == controller && running)
                controller->connectToDevice();
        });
    } else {
        controller->connectToDevice();
    }
}

void DFUUpdater::closeLink()
{
    // Signals are cut before the objects go, so a closing service or controller reaches no handler
    // here. The controller is handed to LinkCloser rather than deleted, and prnSet and afterPrn
    // are cleared because receipts are set per link.
    if (service) {
        disconnect(service, nullptr, this, nullptr);
        service->deleteLater();
        service = nullptr;
    }
    if (controller) {
        disconnect(controller, nullptr, this, nullptr);
        LinkCloser::release(std::exchange(controller, nullptr));
    }
    controlPoint = {};
    packet = {};
    prnSet = false;
    afterPrn = nullptr;
}

void DFUUpdater::onControllerConnected()
{
    qCDebug(lcDfu) << "Connected to device. Searching services...";
    // The end of service discovery arrives, queued, at onServiceDiscoveryFinished.
    controller->discoverServices();
}

void DFUUpdater::onControllerDisconnected()
{
    qCDebug(lcDfu) << "LowEnergy controller disconnected";
    // A drop outside a run, such as after abort, fail or complete, is ignored.
    if (!running)
        return;
    // Once the write of the last execute was confirmed, a drop is taken as the device restarting,
    // so the run completes.
    if (lastExecuteWritten) {
        qCDebug(lcDfu) << "The device restarted after the last execute";
        complete();
        return;
    }
    fail(QStringLiteral("Connection to the device was lost"));
}

void DFUUpdater::onControllerError(QLowEnergyController::Error e)
{
    const QString text = controller ? controller->errorString() : QString();
    qCWarning(lcDfu) << "Cannot connect to remote device." << enumName(e) << text;
    if (running)
        fail(QStringLiteral("Cannot connect to remote device. %1").arg(text));
}

void DFUUpdater::onServiceDiscovered(const QBluetoothUuid& uuid)
{
    qCDebug(lcDfu) << "Service discovered" << uuid.toString();
}

void DFUUpdater::onServiceDiscoveryFinished()
{
    // Queued: it may come from a link closed since, or after the service object exists.
    if (!running || !controller || sender() != controller || service)
        return;
    // Null when the controller found no service with the Secure DFU UUID.
    service = controller->createServiceObject(gatt::secureDfuServiceUuid(), this);
    if (!service) {
        fail(QStringLiteral("The device has no DFU service"));
        return;
    }
    connect(service, &QLowEnergyService::stateChanged, this, &DFUUpdater::onDFUServiceStateChanged);
    connect(service, &QLowEnergyService::characteristicChanged, this, &DFUUpdater::onCharacteristicChanged);
    connect(service, &QLowEnergyService::characteristicRead, this, &DFUUpdater::onCharacteristicRead);
    connect(service, &QLowEnergyService::characteristicWritten, this, &DFUUpdater::onCharacteristicWritten);
    connect(service, &QLowEnergyService::errorOccurred, this, &DFUUpdater::onServiceError);
    // Full discovery ends in a state change to RemoteServiceDiscovered, handled by
    // onDFUServiceStateChanged.
    service->discoverDetails(QLowEnergyService::FullDiscovery);
}

void DFUUpdater::onDFUServiceStateChanged(QLowEnergyService::ServiceState newState)
{
    qCDebug(lcDfu) << "DFU Service state changed" << enumName(newState);
    // Only the discovery of the current service during a run continues the setup.
    if (newState != QLowEnergyService::RemoteServiceDiscovered || sender() != service || !running)
        return;
    qCDebug(lcDfu) << "DFU service discovered";

    controlPoint = service->characteristic(makeVendorUuid(gatt::kSecureDfuBase, kControlPointAlias));
    if (!controlPoint.isValid())
        qCWarning(lcDfu) << "Settings failed to get characteristic DFU_SECURE_CONTROL_POINT";
    const QLowEnergyDescriptor cccd =
        controlPoint.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
    if (!cccd.isValid())
        qCWarning(lcDfu) << "Settings failed to get notify descriptor for DFU_SECURE_CONTROL_POINT";
    else
        service->writeDescriptor(cccd, QByteArray::fromHex("0100"));
    packet = service->characteristic(makeVendorUuid(gatt::kSecureDfuBase, kPacketAlias));
    if (!packet.isValid())
        qCWarning(lcDfu) << "Settings failed to get characteristic DFU_SECURE_PACKET";
    // A write without response longer than the link's MTU - 3 is refused by the stack. Qt
    // reports no MTU on BlueZ; BlueZ itself does.
    if (const int mtu = controller->mtu(); mtu > 0) {
        startTransfer(mtu);
        return;
    }
    // The timer is rearmed so that a BlueZ query that never answers still ends the run.
    armTimeout();
    // `!awaiting` holds only until startTransfer's first select is written, so a second or late
    // answer cannot restart the transfer.
    requestBluezAttMtu(controller->remoteAddress().toUInt64(), this,
                       [this, current = QPointer<QLowEnergyService>(service)](int mtu) {
                           // The answer of a link that is gone (or of a run that ended) counts for nothing.
                           if (running && service && current == service && !awaiting)
                               startTransfer(mtu);
                       });
}

void DFUUpdater::startTransfer(int mtu)
{
    // For example, an MTU of 247 allows writes of 244 bytes, and the minimum MTU of 23 allows 20.
    writeSize = dfu::maxWriteSize(mtu);
    qCDebug(lcDfu) << "Link MTU" << mtu << "- writes of at most" << writeSize << "bytes";
    selectObject(dfu::ObjectType::Command);
}

void DFUUpdater::onServiceError(QLowEnergyService::ServiceError e)
{
    qCWarning(lcDfu) << "DFU service error" << enumName(e);
    if (running)
        fail(QStringLiteral("DFU service error: %1").arg(enumName(e)));
}

void DFUUpdater::onResponseTimeout()
{
    // Fires when the interval passes with no write, connection step or stop since the last arming.
    if (running)
        fail(QStringLiteral("The device did not respond in time"));
}

void DFUUpdater::armTimeout()
{
    responseTimer.start();
}

std::uint32_t DFUUpdater::progress() const
{
    // Progress follows the image offset only. For example, offset 2048 of an 8192-byte image gives
    // 25. It stops at 99 so that only complete reports 100.
    if (image.isEmpty())
        return 0;
    const float percent = static_cast<float>(offset) * 100.0f / static_cast<float>(image.size());
    return std::min<std::uint32_t>(99u, static_cast<std::uint32_t>(percent));
}

void DFUUpdater::setState(StateM newState, std::uint32_t value)
{
    state = newState;
    // Every step change reaches listeners at once, together with the progress at that point.
    emit updateStatus(state, value);
}

void DFUUpdater::writeControl(const QByteArray& request)
{
    // `awaiting` is set before the write so that the notification answering it is accepted; the
    // timer then counts from this write.
    awaiting = true;
    armTimeout();
    service->writeCharacteristic(controlPoint, request, QLowEnergyService::WriteWithResponse);
}

void DFUUpdater::selectObject(dfu::ObjectType type)
{
    setState(type == dfu::ObjectType::Command ? StateM::SelectInit : StateM::SelectData, 0);
    writeControl(dfu::selectRequest(type));
}

void DFUUpdater::createObject(dfu::ObjectType type)
{
    std::uint32_t size = 0;
    if (type == dfu::ObjectType::Command) {
        setState(StateM::CreateInit, 0);
        size = static_cast<std::uint32_t>(initData.size());
    } else {
        setState(StateM::CreateData, progress());
        // The data object covers the remaining bytes, up to kMaxObjectSize: with a 10000-byte
        // image at offset 8192 it holds min(1808, 4096) = 1808 bytes.
        size = std::min(static_cast<std::uint32_t>(image.size()) - offset, kMaxObjectSize);
        qCDebug(lcDfu) << "Creating new object chunk" << size << offset;
    }
    writeControl(dfu::createRequest(type, size));
}

void DFUUpdater::sendData(dfu::ObjectType type, std::uint32_t position)
{
    // The pending packet is stored in afterPrn and sent by handleSetPrnResponse once the device
    // accepts a receipt value of one.
    if (!prnSet) {
        // Receipts are off until requested on each link; without them nothing would answer.
        afterPrn = [this, type, position] { sendData(type, position); };
        setState(StateM::SetPrn, type == dfu::ObjectType::Data ? progress() : 0);
        writeControl(dfu::setPrnRequest(1));
        return;
    }
    QByteArray chunk;
    if (type == dfu::ObjectType::Command) {
        setState(StateM::UploadInit, 0);
        // mid stops at the end of the init packet, so the last chunk may be shorter than
        // writeSize.
        chunk = initData.mid(position, writeSize);
    } else {
        setState(StateM::UploadData, progress());
        // A packet never crosses the end of the data object it belongs to.
        const qsizetype objectEnd =
            std::min<qsizetype>(image.size(), (position / kMaxObjectSize + 1) * qsizetype{kMaxObjectSize});
        chunk = image.mid(position, std::min({kPacketSize, writeSize, objectEnd - qsizetype{position}}));
    }
    qCDebug(lcDfu).noquote() << "transferring data. Start at: " << QString::number(position, 16);
    awaiting = true;
    armTimeout();
    // A write without response gets no confirmation of its own; the receipt notification answers
    // it and is checked by handleReceipt.
    service->writeCharacteristic(packet, chunk, QLowEnergyService::WriteWithoutResponse);
}

void DFUUpdater::executeObject(dfu::ObjectType type)
{
    if (type == dfu::ObjectType::Command)
        setState(StateM::ExecuteInit, 0);
    else
        setState(StateM::ExecuteData, progress());
    writeControl(dfu::executeRequest());
}

void DFUUpdater::onCharacteristicChanged(const QLowEnergyCharacteristic& characteristic,
                                         const QByteArray& value)
{
    qCDebug(lcDfu).noquote() << "Characteristic changed" << characteristicName(characteristic)
                             << value.toHex() << static_cast<int>(state);
    // Qt also reports reads here; only an awaited notification of the control point is a response.
    if (!running || !awaiting || characteristic.uuid() != controlPoint.uuid())
        return;
    // The step last set tells which request the notification answers; CheckInit and CheckData take
    // none.
    switch (state) {
    case StateM::SelectInit:
    case StateM::SelectData:
        handleSelectResponse(value);
        break;
    case StateM::CreateInit:
    case StateM::CreateData:
        handleCreateResponse(value);
        break;
    case StateM::SetPrn:
        handleSetPrnResponse(value);
        break;
    case StateM::UploadInit:
    case StateM::UploadData:
        handleReceipt(value);
        break;
    case StateM::ExecuteInit:
    case StateM::ExecuteData:
        handleExecuteResponse(value);
        break;
    case StateM::CheckInit:
    case StateM::CheckData:
        break;
    }
}

// Decides from the device's selected object whether to resume sending, execute what it holds, or
// create the object anew.
void DFUUpdater::handleSelectResponse(const QByteArray& value)
{
    awaiting = false;
    dfu::SelectResponse r;
    if (const QString e = dfu::parseSelectResponse(value, r); !e.isEmpty()) {
        fail(e);
        return;
    }
    const bool init = state == StateM::SelectInit;
    const dfu::ObjectType type = init ? dfu::ObjectType::Command : dfu::ObjectType::Data;
    const QByteArray& data = init ? initData : image;
    const auto length = static_cast<std::uint32_t>(data.size());
    // A maxSize below this limit sends the run to create a new object: kInitThreshold for the init
    // packet, or the image's whole length for data.
    const std::uint32_t threshold = init ? kInitThreshold : length;
    // An offset past the data cannot be a prefix of it, and crcOf must not be asked for more bytes
    // than the buffer holds, so this check comes first.
    if (r.offset > length) {
        fail(dfu::offsetBeyondData(r.offset, data.size()));
        return;
    }
    dfu::PrefixCrc& crc = init ? initCrc : imageCrc;
    if (crc.crcOf(r.offset) != r.crc || r.maxSize < threshold) {
        qCDebug(lcDfu) << "crc or size is incorrect,  recreating object";
        if (!init && r.offset != 0) {
            // A new data object only rewinds to the last executed one; a new command object
            // clears all progress, so the image starts again from its first byte.
            qCDebug(lcDfu) << "Device holds other image data, recreating init object";
            offset = 0;
            createObject(dfu::ObjectType::Command);
            return;
        }
        createObject(type);
        return;
    }
    qCDebug(lcDfu) << "crc32 is correct";
    // The device holds every byte and the CRC matches, so only the execute is left; for data this
    // is also the last object.
    if (r.offset == length) {
        qCDebug(lcDfu) << (init ? "Init uploaded successfully" : "Firmware uploaded successfully");
        if (!init) {
            offset = r.offset;
            lastObject = true;
        }
        executeObject(type);
        return;
    }
    if (!init && r.offset != 0 && r.offset % kMaxObjectSize == 0) {
        // A full data object may never have been executed (the link dropped first); a new
        // object would throw it away. Executing it again does no harm if it was.
        qCDebug(lcDfu) << "Executing the full object the device holds";
        offset = r.offset;
        executeObject(type);
        return;
    }
    // Writes go into the selected object only: with nothing received there is nothing to
    // continue, and a bootloader refuses data beyond the created object.
    if (r.offset == 0) {
        createObject(type);
        return;
    }
    qCDebug(lcDfu) << (init ? "Resuming sending Init packet..." : "Resuming sending Firmware packet...");
    // `offset` tracks the image only; progress on the init packet lives in the device's offset
    // alone.
    if (!init)
        offset = r.offset;
    sendData(type, r.offset);
}

void DFUUpdater::handleCreateResponse(const QByteArray& value)
{
    awaiting = false;
    if (const QString e = dfu::checkCreateResponse(value); !e.isEmpty()) {
        fail(e);
        return;
    }
    qCDebug(lcDfu) << "Object created";
    // The init path asks for receipts even when prnSet is already true, whereas data objects go
    // through sendData, which asks only when prnSet is false.
    if (state == StateM::CreateInit) {
        afterPrn = [this] { sendData(dfu::ObjectType::Command, 0); };
        setState(StateM::SetPrn, 0);
        writeControl(dfu::setPrnRequest(1));
    } else {
        // The new data object starts at `offset`, the start of the remaining image.
        sendData(dfu::ObjectType::Data, offset);
    }
}

void DFUUpdater::handleSetPrnResponse(const QByteArray& value)
{
    awaiting = false;
    if (const QString e = dfu::checkSetPrnResponse(value); !e.isEmpty()) {
        fail(e);
        return;
    }
    prnSet = true;
    // afterPrn is emptied before the call, so the continuation may set it again without replacing
    // the function that is running.
    const auto next = std::exchange(afterPrn, nullptr);
    if (next)
        next();
}

void DFUUpdater::handleReceipt(const QByteArray& value)
{
    // `awaiting` stays set until the receipt passes its checks; any failure ends the run through
    // fail anyway.
    dfu::Receipt r;
    if (const QString e = dfu::parseReceipt(value, r); !e.isEmpty()) {
        fail(e);
        return;
    }
    const bool init = state == StateM::UploadInit;
    const QByteArray& data = init ? initData : image;
    const auto length = static_cast<std::uint32_t>(data.size());
    if (r.offset > length) {
        fail(dfu::offsetBeyondData(r.offset, data.size()));
        return;
    }
    // Compares the device's CRC of the bytes it holds with this side's CRC of the same prefix;
    // moving forward from the last receipt costs only the new bytes.
    const std::uint32_t own = (init ? initCrc : imageCrc).crcOf(r.offset);
    if (own != r.crc) {
        fail(QStringLiteral("CRC32 is incorrect\n Expected: %1\nReceived: %2")
                 .arg(QString::number(own, 16), QString::number(r.crc, 16)));
        return;
    }
    awaiting = false;
    if (init) {
        if (r.offset == length) {
            qCDebug(lcDfu) << "Init was succesfully uploaded. Now Executing";
            executeObject(dfu::ObjectType::Command);
        } else {
            qCDebug(lcDfu) << "upload in progress, CRC is correct so far";
            sendData(dfu::ObjectType::Command, r.offset);
        }
        return;
    }
    if (r.offset == length) {
        qCDebug(lcDfu) << "Firmware was succesfully uploaded. Now Executing";
        offset = r.offset;
        lastObject = true;
        executeObject(dfu::ObjectType::Data);
        return;
    }
    offset = r.offset;
    // Inside an object the next packet follows. On a boundary, such as offset 4096 or 8192, the
    // full object is executed, and handleExecuteResponse then creates the next one.
    if (offset % kMaxObjectSize != 0) {
        qCDebug(lcDfu) << "upload in progress, CRC is correct so far";
        sendData(dfu::ObjectType::Data, offset);
    } else {
        qCDebug(lcDfu) << "Object chunk uploaded. Executing";
        executeObject(dfu::ObjectType::Data);
    }
}

void DFUUpdater::handleExecuteResponse(const QByteArray& value)
{
    awaiting = false;
    const bool init = state == StateM::ExecuteInit;
    if (const QString e = dfu::checkExecuteResponse(
            value, init ? dfu::ObjectType::Command : dfu::ObjectType::Data);
        !e.isEmpty()) {
        fail(e);
        return;
    }
    // With the init packet executed, selecting the data object shows where the device's image data
    // stands.
    if (init) {
        selectObject(dfu::ObjectType::Data);
        return;
    }
    if (lastObject) {
        qCDebug(lcDfu) << "Update finished successufly";
        qCDebug(lcDfu) << "I hope..";
        complete();
        return;
    }
    // Not the last object, so the next one is created from `offset`, which handleReceipt or
    // handleSelectResponse left at the object boundary.
    createObject(dfu::ObjectType::Data);
}

void DFUUpdater::onCharacteristicRead(const QLowEnergyCharacteristic& characteristic, const QByteArray& value)
{
    qCDebug(lcDfu).noquote() << "Characteristic read" << characteristicName(characteristic) << value.toHex();
}

void DFUUpdater::onCharacteristicWritten(const QLowEnergyCharacteristic& characteristic,
                                         const QByteArray& value)
{
    qCDebug(lcDfu).noquote() << "Characteristic written" << characteristicName(characteristic)
                             << value.toHex();
    // Marks the final execute's write once it is confirmed, so that a drop before its answer
    // counts as completion in onControllerDisconnected.
    if (running && awaiting && lastObject && state == StateM::ExecuteData
        && characteristic.uuid() == controlPoint.uuid() && value == dfu::executeRequest())
        lastExecuteWritten = true;
}

void DFUUpdater::complete()
{
    // The bootloader restarts now and drops the link; that is no failure.
    running = false;
    awaiting = false;
    lastExecuteWritten = false;
    responseTimer.stop();
    // Only complete reports 100, and always together with ExecuteData; the link itself is left
    // open here.
    emit updateStatus(StateM::ExecuteData, 100);
    offset = 0;
}

void DFUUpdater::fail(const QString& message)
{
    // One outcome per run: stopRun clears `running`, so any failure that follows is dropped. The
    // link stays open.
    if (!running)
        return;
    stopRun();
    qCWarning(lcDfu).noquote() << "DFU transfer failed:" << message;
    emit error(message);
}
