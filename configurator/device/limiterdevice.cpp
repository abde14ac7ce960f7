#include "limiterdevice.h"

#include "gattmap.h"
#include "linkcloser.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QMetaEnum>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

namespace {

using zyr::device::kDefaultLimitSetCount;
using zyr::device::kUserLimitSetCount;

// Minimum value sizes: telemetry, session number and read status notifications shorter than these
// are ignored, while device information and timing halves read shorter end the link.
constexpr qsizetype kDeviceInfoSize = static_cast<qsizetype>(sizeof(s_DeviceInfoBle));
constexpr qsizetype kTelemetrySize = static_cast<qsizetype>(sizeof(s_RtmDataBle));
constexpr qsizetype kTimingHalfSize = static_cast<qsizetype>(sizeof(s_TimingTableBle));
constexpr qsizetype kSessionNumSize = static_cast<qsizetype>(sizeof(s_LogSessionNum));
constexpr qsizetype kReadStatusSize = static_cast<qsizetype>(sizeof(s_LogReadStatus));
// Response code, request op code, result: 20 01 01 confirms the entry into the bootloader.
constexpr qsizetype kDfuIndicationSize = 3;
// How writeFailed and writeConfirmed name the bootloader request.
const QString kBootloaderRequest = QStringLiteral("DFU_BUTTONLESS_WO_BONDS_UUID");

// Qt's own Bluetooth categories would print characteristic values, passwords included, at
// debug level; they stay off. A testing build turns them on with ZYR_QT_BLUETOOTH_DEBUG=1.
QLoggingCategory::CategoryFilter g_previousFilter = nullptr;

// Runs the filter installed before this one first, then turns debug and info off for every
// category whose name begins with the 12 characters qt.bluetooth, sub-categories included;
// warnings and above stay as they were.
void bluetoothCategoryFilter(QLoggingCategory* category)
{
    if (g_previousFilter)
        g_previousFilter(category);
    if (qstrncmp(category->categoryName(), "qt.bluetooth", 12) == 0) {
        category->setEnabled(QtDebugMsg, false);
        category->setEnabled(QtInfoMsg, false);
    }
}

void keepQtBluetoothDebugOff()
{
    // Every LimiterDevice calls this from init; installing twice would make g_previousFilter this
    // same filter, and the chained call would recurse without end.
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef ZYR_TESTING_HOOKS
        // The choice is made once per process: with the variable set to 1 no filter is installed
        // and Qt's categories keep their own settings.
        if (qEnvironmentVariableIntValue("ZYR_QT_BLUETOOTH_DEBUG") == 1)
            return;
#endif
        g_previousFilter = QLoggingCategory::installFilter(bluetoothCategoryFilter);
    });
}

// Testing builds let a test shorten a time-out through the environment.
int timeoutMs(const char* variable, int releaseMs)
{
#ifdef ZYR_TESTING_HOOKS
    // Only a value that parses as a positive integer overrides; 0, a negative number, text or an
    // unset variable keep releaseMs.
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(variable, &ok);
    if (ok && value > 0)
        return value;
#else
    Q_UNUSED(variable)
#endif
    return releaseMs;
}

QBluetoothUuid settingsUuid(gatt::SettingsAlias alias)
{
    return gatt::settingsCharacteristicUuid(alias);
}

// The values of these characteristics are passwords: never logged.
bool isSecret(const QBluetoothUuid& uuid)
{
    return uuid == settingsUuid(gatt::SettingsAlias::Authorisation)
        || uuid == settingsUuid(gatt::SettingsAlias::PasswordSet);
}

QString nameOf(const QLowEnergyCharacteristic& characteristic)
{
    return gatt::gattName(characteristic.uuid());
}

template <class Enum>
const char* enumName(Enum value)
{
    // valueToKey returns null for a value with no key in the enum's meta table, hence the
    // fallback.
    const char* key = QMetaEnum::fromType<Enum>().valueToKey(static_cast<int>(value));
    return key ? key : "unknown";
}

void releaseService(QPointer<QLowEnergyService>& service, QObject* receiver)
{
    // Disconnecting first keeps any signal the old object still emits from reaching the receiver's
    // slots; deleteLater defers the deletion to the event loop.
    if (service) {
        service->disconnect(receiver);
        service->deleteLater();
    }
    // Cleared at once rather than left to QPointer at deletion time, so checks on the slot see the
    // service gone immediately.
    service = nullptr;
}

} // namespace

// Each constructor runs init, which wires the two timers to this object.
LimiterDevice::LimiterDevice()
{
    init();
    qDebug() << "def ctor";
}

LimiterDevice::LimiterDevice(const QBluetoothDeviceInfo& info)
    : m_info(info)
{
    init();
    qDebug() << "cst ctor";
}

// A copy takes only the device information: it starts with no parent, no controller, no services
// and its own timers, and is not connected.
LimiterDevice::LimiterDevice(const LimiterDevice& other)
    : QObject(nullptr)
    , m_info(other.m_info)
{
    init();
    qDebug() << "cpy ctor";
}

// Moves only m_info; the source's controller and services, if any, stay with the source.
LimiterDevice::LimiterDevice(LimiterDevice&& other) noexcept
    : QObject(nullptr)
    , m_info(std::move(other.m_info))
{
    init();
    qDebug() << "mov ctor";
}

// Both timers are single-shot: the settings timer starts the settings service once after
// discovery, and the start-up timer fails the link once when it runs out.
void LimiterDevice::init()
{
    keepQtBluetoothDebugOff();
    m_settingsTimer.setSingleShot(true);
    connect(&m_settingsTimer, &QTimer::timeout, this, &LimiterDevice::startSettingsService);
    m_startupTimer.setSingleShot(true);
    connect(&m_startupTimer, &QTimer::timeout, this, &LimiterDevice::onStartupTimeout);
}

LimiterDevice::~LimiterDevice()
{
    // The services are children; no slot of ours may run while they go. The controller
    // outlives the device until BlueZ has ended its link.
    for (QLowEnergyService* service :
         {m_telemetryService.data(), m_settingsService.data(), m_terminalService.data(), m_dfuService.data(),
          m_logService.data()}) {
        if (service)
            service->disconnect(this);
    }
    // retireController disconnects the controller from this object and passes it to
    // LinkCloser::release.
    retireController();
}

// ---------------------------------------------------------------------------------------------
// Advertised state

void LimiterDevice::setDeviceInfo(const QBluetoothDeviceInfo& info)
{
    m_info = info;
}

void LimiterDevice::parseAdvertisement()
{
    // Only the data of the first manufacturer ID is parsed; with no manufacturer data m_advert
    // keeps its earlier contents.
    const QList<quint16> ids = m_info.manufacturerIds();
    if (ids.isEmpty())
        return;
    m_advert.parse(m_info.manufacturerData(ids.constFirst()));
}

QString LimiterDevice::addressString(const QBluetoothDeviceInfo& info)
{
    return info.address().toString();
}

QVersionNumber LimiterDevice::bootloaderVersion() const
{
    // bootloaderVersionWord is given the advertised word as well; versionMajor and versionMinor
    // split the 16-bit result into the two version numbers.
    const std::uint16_t word = m_deviceInfo.bootloaderVersionWord(m_advert.bootloaderWord());
    return QVersionNumber(zyr::device::versionMajor(word), zyr::device::versionMinor(word));
}

QVersionNumber LimiterDevice::escFirmwareVersion() const
{
    const std::uint16_t word = m_deviceInfo.esc.versionWord;
    return QVersionNumber(zyr::device::versionMajor(word), zyr::device::versionMinor(word));
}

// ---------------------------------------------------------------------------------------------
// Stored records

s_LimitSettBle LimiterDevice::defaultLimitSettings(int index) const
{
    // Range checked before at(), which would throw; an out-of-range index logs and returns a
    // value-initialised record.
    if (index < 0 || index >= kDefaultLimitSetCount) {
        qWarning() << "Default limit set index out of range:" << index;
        return {};
    }
    return m_defaultLimits.at(static_cast<std::size_t>(index));
}

s_LimitSettBle LimiterDevice::userLimitSettings(int index) const
{
    if (index < 0 || index >= kUserLimitSetCount) {
        qWarning() << "User limit set index out of range:" << index;
        return {};
    }
    return m_userLimits.at(static_cast<std::size_t>(index));
}

// ---------------------------------------------------------------------------------------------
// Connection

QLowEnergyController::Error LimiterDevice::controllerError() const
{
    // m_linkError, set by failLink and by onControllerError, wins: failLink retires the
    // controller, so its own error would be lost, and Qt's UnknownError before the link is up is
    // replaced by ConnectionError. connectDevice clears it for each new attempt.
    if (m_linkError != QLowEnergyController::NoError)
        return m_linkError;
    return m_controller ? m_controller->error() : QLowEnergyController::NoError;
}

QString LimiterDevice::controllerErrorString() const
{
    if (m_linkError != QLowEnergyController::NoError)
        return m_linkErrorString;
    return m_controller ? m_controller->errorString() : QString();
}

void LimiterDevice::setStatus(LimiterConnectionStatus status, bool emitSignal)
{
    // onDiscoveryFinished passes false; startSettingsService emits the stored status once the
    // pause has passed.
    m_status = status;
    if (emitSignal)
        emit statusChanged(m_status);
}

void LimiterDevice::connectDevice()
{
    // An existing controller means a link that is open, closing, or left unconnected by an error;
    // only an unconnected one is replaced.
    if (m_controller) {
        if (m_disconnectRequested && m_controller->state() != QLowEnergyController::UnconnectedState) {
            // The old link is still closing (BlueZ has not answered the Disconnect yet): a
            // Connect now would meet the closing link, so the new one starts once it has closed.
            qDebug() << "Device link still closing; connecting once it has closed";
            m_connectWhenClosed = true;
            return;
        }
        // Connecting, connected or discovering: a second request is ignored.
        if (m_controller->state() != QLowEnergyController::UnconnectedState) {
            qDebug() << "Device link already has a controller";
            return;
        }
        // Left unconnected by an error: start anew rather than wire a second controller.
        retireController();
        releaseLinkObjects();
    }
    if (LinkCloser::isClosing(m_info.address())) {
        // BlueZ still ends a link or attempt let go of to this device. Its end, Connected
        // turning false, would also reach a new controller's pending Connect: Qt takes it for
        // that Connect's failure while BlueZ goes on to connect the device for nobody.
        qDebug() << "Device link still closing; connecting once it has closed";
        // std::exchange registers the whenClosed callback only once, however often connectDevice
        // is called while waiting.
        if (!std::exchange(m_connectWhenClosed, true)) {
            LinkCloser::whenClosed(m_info.address(), this, [this] {
                // The callback connects only if no controller was made meanwhile and no
                // disconnectDevice has cleared the request.
                if (!m_controller && std::exchange(m_connectWhenClosed, false))
                    connectDevice();
            });
        }
        return;
    }
    // The request is carried out: none is left for a close to carry out later.
    m_connectWhenClosed = false;
    m_disconnectRequested = false;
    // A new attempt starts with no stored error, so controllerError reports this controller's own.
    m_linkError = QLowEnergyController::NoError;
    m_linkErrorString.clear();
    // The controller is a child of the device; its five signals drive the rest of the link's life.
    m_controller = QLowEnergyController::createCentral(m_info, this);
    connect(m_controller, &QLowEnergyController::serviceDiscovered, this, &LimiterDevice::onServiceDiscovered);
    connect(m_controller, &QLowEnergyController::discoveryFinished, this, &LimiterDevice::onDiscoveryFinished);
    connect(m_controller, &QLowEnergyController::errorOccurred, this, &LimiterDevice::onControllerError);
    connect(m_controller, &QLowEnergyController::connected, this, &LimiterDevice::onControllerConnected);
    connect(m_controller, &QLowEnergyController::disconnected, this, &LimiterDevice::onControllerDisconnected);
    startConnecting();
}

void LimiterDevice::startConnecting()
{
    // m_linkUp stays false until connected() arrives; onControllerError reads it to tell a failed
    // connect from a lost link, and enterDFUMode to decide whether a request can wait.
    m_linkUp = false;
    // Qt has no connect time-out of its own: without an answer it waits for ever.
    m_startupTimer.start(timeoutMs("ZYR_TEST_CONNECT_TIMEOUT_MS", kConnectTimeoutMs));
    // Also used by the automatic reconnect, which reuses the same controller and its connections.
    m_controller->connectToDevice();
}

void LimiterDevice::disconnectDevice()
{
    // A connect waiting for an old link to close is given up in every case, even with no
    // controller.
    m_connectWhenClosed = false;
    if (!m_controller)
        return;
    // Set before anything else so onControllerDisconnected retires the controller instead of
    // reconnecting.
    m_disconnectRequested = true;
    m_startupTimer.stop();
    switch (m_controller->state()) {
    case QLowEnergyController::UnconnectedState:
        // Already unconnected (after an error): no disconnected() will come, so end the link here.
        onControllerDisconnected();
        return;
    case QLowEnergyController::ConnectingState:
    case QLowEnergyController::ClosingState:
        // Qt signals no disconnected() for a link that never came up, and BlueZ answers the
        // cancelled Connect with an error: the link ends here, without either.
        m_settingsTimer.stop();
        failPendingWrites(QStringLiteral("link closed"));
        retireController();
        releaseLinkObjects();
        setStatus(LimiterConnectionStatus::Disconnected);
        return;
    default:
        // Connected or discovering: Qt answers with disconnected(), and onControllerDisconnected
        // ends the link there.
        m_controller->disconnectFromDevice();
        return;
    }
}

void LimiterDevice::retireController()
{
    // m_controller is cleared before the release so that anything reached during it sees the
    // device without a controller.
    QLowEnergyController* controller = m_controller;
    m_controller = nullptr;
    if (!controller)
        return;
    // No slot of this device runs for the old controller after this, so a late error or
    // disconnected() from the closing link is not taken for a new one's.
    controller->disconnect(this);
    LinkCloser::release(controller);
}

void LimiterDevice::failLink(const QString& reason)
{
    // Without a controller the link has already ended, so a second failure, such as the timer
    // firing after a read error, is not reported twice.
    if (!m_controller)
        return;
    qWarning().noquote() << "Cannot connect to remote device." << reason;
    // The reason is stored before the status changes, so statusChanged listeners can read it
    // through controllerErrorString.
    m_linkError = QLowEnergyController::ConnectionError;
    m_linkErrorString = reason;
    m_startupTimer.stop();
    m_settingsTimer.stop();
    // Writes are failed before releaseLinkObjects; their callers hear writeFailed and the reason
    // goes to the log.
    failPendingWrites(reason);
    retireController();
    releaseLinkObjects();
    setStatus(LimiterConnectionStatus::ConnectionError);
}

void LimiterDevice::onStartupTimeout()
{
    if (!m_controller)
        return;
    // One timer covers both phases: still connecting or unconnected means the device never
    // answered; any later state, e.g. DiscoveredState while reads are outstanding, means the
    // services did not finish.
    const bool answered = m_controller->state() != QLowEnergyController::ConnectingState
                          && m_controller->state() != QLowEnergyController::UnconnectedState;
    failLink(answered ? tr("The device did not finish starting its services.")
                      : tr("The device did not answer the connection request."));
}

void LimiterDevice::onServiceDiscovered(const QBluetoothUuid& uuid)
{
    qDebug() << "serivce discovered " << uuid;
}

void LimiterDevice::onControllerConnected()
{
    qDebug() << "Connected to device. Searching services...";
    // From now on an UnknownError is treated as a lost link, not as a failed connect.
    m_linkUp = true;
    // From here the service start-up has its own time: discovery, the pause, the settings
    // service and the device information.
    m_startupTimer.start(timeoutMs("ZYR_TEST_STARTUP_TIMEOUT_MS", kStartupTimeoutMs));
    setStatus(LimiterConnectionStatus::Connected);
    // Checked again because the statusChanged listeners run inside setStatus and may have ended
    // the link.
    if (m_controller)
        m_controller->discoverServices();
}

void LimiterDevice::onDiscoveryFinished()
{
    // Ignores a discoveryFinished that arrives after the link has moved on, for instance after an
    // error or a disconnect.
    if (!m_controller || m_controller->state() != QLowEnergyController::DiscoveredState)
        return;
    qDebug() << "Service discovery finished";
    // The status changes silently; the signal goes out with the settings service start,
    // kSettingsServiceDelayMs later.
    setStatus(LimiterConnectionStatus::ServicesDiscovered, false);
    m_settingsTimer.start(kSettingsServiceDelayMs);
}

void LimiterDevice::startSettingsService()
{
    // The status set silently in onDiscoveryFinished is emitted now, at the end of the pause.
    emit statusChanged(m_status);
    try {
        // The timer may fire after the link has ended; then nothing starts.
        if (m_controller)
            startService(ServiceKind::Settings);
    } catch (const std::exception& e) {
        // The link has no window to show; the status tells the pages.
        qCritical() << "Failed to connect to the device. Please try again." << e.what();
        failLink(tr("Failed to connect to the device. Please try again."));
    }
}

void LimiterDevice::onControllerError(QLowEnergyController::Error error)
{
    // The controller is kept, left unconnected; connectDevice or disconnectDevice retire it later.
    m_startupTimer.stop();
    // BlueZ gives up on a device out of reach with a bare failure that Qt calls UnknownError;
    // before the link is up that is a connection that did not come about.
    if (error == QLowEnergyController::UnknownError && !m_linkUp) {
        m_linkError = QLowEnergyController::ConnectionError;
        m_linkErrorString = tr("The device did not answer the connection request.");
    }
    // Any other error leaves m_linkError clear, so controllerError then reports the controller's
    // own error.
    setStatus(LimiterConnectionStatus::ConnectionError);
    qWarning() << "Cannot connect to remote device." << enumName(error);
    if (m_controller)
        qWarning() << m_controller->errorString();
}

void LimiterDevice::onControllerDisconnected()
{
    qDebug() << "LowEnergy controller disconnected";
    // Everything belonging to the link goes first, whether the disconnect was asked for or not.
    m_linkUp = false;
    m_settingsTimer.stop();
    m_startupTimer.stop();
    failPendingWrites(QStringLiteral("link closed"));
    // The old service objects are dead with the link; a reconnect creates new ones and
    // looks every characteristic up again.
    releaseLinkObjects();
    // A controller already retired means the link was ended elsewhere; there is nothing to
    // reconnect or report.
    if (!m_controller)
        return;
    if (!m_disconnectRequested) {
        qDebug() << "Trying to reconnect";
        // connectToDevice() does nothing until the controller is unconnected.
        QTimer::singleShot(0, m_controller, [this] {
            if (m_controller && !m_disconnectRequested
                && m_controller->state() == QLowEnergyController::UnconnectedState)
                startConnecting();
        });
        return;
    }
    // A disconnect that was asked for ends here: the controller goes to LinkCloser and the pages
    // hear Disconnected.
    retireController();
    setStatus(LimiterConnectionStatus::Disconnected);
    // A connectDevice that came while the link was closing runs now; the flag is cleared first so
    // it runs only once.
    if (std::exchange(m_connectWhenClosed, false))
        connectDevice();
}

void LimiterDevice::releaseLinkObjects()
{
    // Each service object is disconnected and deleted later; the characteristic handles taken from
    // those objects are reset with them.
    releaseService(m_telemetryService, this);
    releaseService(m_settingsService, this);
    releaseService(m_terminalService, this);
    releaseService(m_dfuService, this);
    releaseService(m_logService, this);
    m_terminalRx = {};
    m_deviceInfoChar = {};
    m_authorizationChar = {};
    m_commonChar = {};
    m_userLimitChars.clear();
    m_defaultLimitChars.clear();
    m_motorChar = {};
    m_motorDriveChar = {};
    m_passwordChar = {};
    m_timingTable1Char = {};
    m_timingTable2Char = {};
    m_flagsChar = {};
    m_logDataChar = {};
    m_logReadRequestChar = {};
    m_logSessionNumberChar = {};
    m_logReadStatusChar = {};
    m_dfuButtonlessChar = {};
    m_dfuDescriptor = {};
    // The flags go back to their values before authorisation, so a new link asks for the password
    // and starts its services from the beginning.
    m_logServiceReady = false;
    m_passwordGiven = false;
    m_passwordRefused = false;
    // m_pendingWrites is not touched here; failLink, disconnectDevice and onControllerDisconnected
    // fail the writes before calling this.
    m_pendingReads.clear();
    m_startingServices = false;
    m_deviceServicesStarted = false;
    m_passwordWait = false;
    // A bootloader request still waiting for the DFU service is reported as failed, as no DFU
    // service will come on this link.
    failPendingBootloaderRequest();
}

// ---------------------------------------------------------------------------------------------
// Services

QLowEnergyService* LimiterDevice::startService(ServiceKind kind)
{
    // Returns null without a controller, as after the link has ended.
    if (!m_controller)
        return nullptr;
    QPointer<QLowEnergyService>* slot = nullptr;
    QBluetoothUuid uuid;
    void (LimiterDevice::*stateSlot)(QLowEnergyService::ServiceState) = nullptr;
    const char* missing = nullptr;
    // Only telemetry sets readsAndWrites false: its values arrive as notifications, so read and
    // written signals are not connected for it.
    bool readsAndWrites = true;
    switch (kind) {
    case ServiceKind::Telemetry:
        slot = &m_telemetryService;
        uuid = gatt::telemetryServiceUuid();
        stateSlot = &LimiterDevice::onRTMServiceStateChanged;
        missing = "Telemetry service not found";
        readsAndWrites = false;
        break;
    case ServiceKind::Settings:
        slot = &m_settingsService;
        uuid = gatt::settingsServiceUuid();
        stateSlot = &LimiterDevice::onSettingsServiceStateChanged;
        missing = "Settings service not found";
        break;
    case ServiceKind::Terminal:
        slot = &m_terminalService;
        uuid = gatt::terminalServiceUuid();
        stateSlot = &LimiterDevice::onTerminalServiceStateChanged;
        missing = "Terminal service not found";
        break;
    case ServiceKind::Dfu:
        slot = &m_dfuService;
        uuid = gatt::secureDfuServiceUuid();
        stateSlot = &LimiterDevice::onDFUServiceStateChanged;
        // The DFU and log services set no warning text, so their absence is not logged here.
        break;
    case ServiceKind::Log:
        slot = &m_logService;
        uuid = gatt::logServiceUuid();
        stateSlot = &LimiterDevice::onLogServiceStateChanged;
        break;
    }
    // Starting a service again (a second password confirmation) replaces its old object.
    releaseService(*slot, this);
    // Null when the controller discovered no service with this UUID; the slot is then left null.
    QLowEnergyService* service = m_controller->createServiceObject(uuid, this);
    if (!service) {
        if (missing)
            qWarning() << missing;
        return nullptr;
    }
    *slot = service;
    // The state slot is per kind; the other connected slots are shared and sort the signals by
    // sender.
    connect(service, &QLowEnergyService::stateChanged, this, stateSlot);
    connect(service, &QLowEnergyService::characteristicChanged, this, &LimiterDevice::onCharacteristicChanged);
    connect(service, &QLowEnergyService::descriptorWritten, this, &LimiterDevice::onDescriptorWritten);
    connect(service, &QLowEnergyService::errorOccurred, this, &LimiterDevice::onServiceError);
    if (readsAndWrites) {
        connect(service, &QLowEnergyService::characteristicRead, this, &LimiterDevice::onCharacteristicRead);
        connect(service, &QLowEnergyService::characteristicWritten, this, &LimiterDevice::onCharacteristicWritten);
    }
    // The settings values are read explicitly, in the order the pages rely on. The other
    // services use a full discovery: Qt 6.4's BlueZ backend marks the end of a discovery on
    // the last queued GATT job, which is another operation's when a discovery without values
    // starts while reads are queued, and that discovery then never finishes.
    service->discoverDetails(kind == ServiceKind::Settings ? QLowEnergyService::SkipValueDiscovery
                                                           : QLowEnergyService::FullDiscovery);
    return service;
}

bool LimiterDevice::isFromService(QLowEnergyService* service) const
{
    // A signal from a service object that has been replaced or released is not from the current
    // one and is ignored; a null slot never matches.
    return service && sender() == service;
}

void LimiterDevice::readIfValid(const QLowEnergyCharacteristic& characteristic)
{
    // Every read goes through the settings service; an invalid characteristic, e.g. one the device
    // lacks, is skipped and adds nothing to wait for.
    if (!characteristic.isValid() || !m_settingsService)
        return;
    // Qt names no characteristic in a read error; its BlueZ backend runs one operation at a
    // time, so a failed read is the service's oldest one still pending.
    m_pendingReads.push_back({m_settingsService, characteristic.uuid()});
    // The entry is recorded before the read is issued, so an error Qt reports at once still finds
    // it.
    m_settingsService->readCharacteristic(characteristic);
}

bool LimiterDevice::takePendingRead(QLowEnergyService* service, const QBluetoothUuid& uuid)
{
    // Removes the first entry for this service and UUID, the oldest, since entries are appended in
    // issue order; false when none is pending.
    const auto it = std::find_if(m_pendingReads.begin(), m_pendingReads.end(), [&](const PendingRead& read) {
        return read.service == service && read.uuid == uuid;
    });
    if (it == m_pendingReads.end())
        return false;
    m_pendingReads.erase(it);
    return true;
}

void LimiterDevice::finishStartupWhenRead()
{
    // The service start-up ends with the last record it asked for.
    if (m_startingServices && m_pendingReads.empty()) {
        m_startingServices = false;
        m_startupTimer.stop();
    }
}

QString LimiterDevice::shortValueReason(const QBluetoothUuid& uuid, qsizetype size, qsizetype needed) const
{
    // e.g. 10 bytes of common settings where 20 are needed give: The device sent 10 bytes for
    // BLE_UUID_COMMUSERSETT_UUID; 20 are needed.
    if (uuid == settingsUuid(gatt::SettingsAlias::DeviceInfo))
        return tr("The device sent %1 bytes of device information; %2 are needed.").arg(size).arg(needed);
    return tr("The device sent %1 bytes for %2; %3 are needed.").arg(size).arg(gatt::gattName(uuid)).arg(needed);
}

void LimiterDevice::onSettingsServiceStateChanged(QLowEnergyService::ServiceState state)
{
    qDebug() << "state changed" << state;
    // Other states, and signals from a replaced settings service object, are ignored.
    if (state != QLowEnergyService::RemoteServiceDiscovered || !isFromService(m_settingsService))
        return;
    qDebug() << "Settings service discovered";
    // Only the device information is read at this point; its answer, in onCharacteristicRead, runs
    // checkAuthorization, which decides whether the other characteristics are looked up.
    m_deviceInfoChar = m_settingsService->characteristic(settingsUuid(gatt::SettingsAlias::DeviceInfo));
    if (m_deviceInfoChar.isValid())
        readIfValid(m_deviceInfoChar);
    else
        qWarning() << "Settings failed to get characteristic BLE_UUID_DEVICE_INFO_UUID";
    // Looked up now because writeAuthorization needs it before any other service starts.
    m_authorizationChar = m_settingsService->characteristic(settingsUuid(gatt::SettingsAlias::Authorisation));
    if (!m_authorizationChar.isValid())
        qWarning() << "Settings failed to get characteristic BLE_UUID_AUTHORISATION_REQ_UUID";
}

void LimiterDevice::checkAuthorization()
{
    // m_passwordGiven is set only by a confirmed password write, whose confirmation rereads the
    // device information; taken here so it counts for that one read only.
    const bool passwordGiven = std::exchange(m_passwordGiven, false);
    if (m_deviceInfo.needsAuthorization()) {
        // The user takes the time the password needs.
        m_startupTimer.stop();
        // A first read that needs a password gives refused false; a read after a confirmed
        // password that still needs one gives true.
        m_passwordRefused = passwordGiven;
        // The services, the DFU service among them, wait for the password.
        m_passwordWait = true;
        failPendingBootloaderRequest();
        emit authorizationRequired();
        return;
    }
    m_passwordRefused = false;
    // Also runs on each later device-information read that needs no password, such as the reread
    // after a password write; startService then replaces the service objects.
    startDeviceServices();
}

void LimiterDevice::writeAuthorization(const QString& password)
{
    // On confirmation m_passwordGiven is set and onCharacteristicWritten rereads the device
    // information, whose answer goes to checkAuthorization; the start-up timer runs only if the
    // write was queued.
    if (!m_authorizationChar.isValid()) {
        qWarning() << "Authorization characteristic is invalid";
        emit writeFailed(gatt::gattName(settingsUuid(gatt::SettingsAlias::Authorisation)));
        return;
    }
    // From the password on, the start-up runs on the link's time again.
    if (writeValue(m_settingsService, m_authorizationChar, zyr::device::passwordValue(password),
                   nameOf(m_authorizationChar), [this] { m_passwordGiven = true; }, [this] {
                       // Refused: the device still waits for a password, so ask for it again.
                       m_startupTimer.stop();
                       // Called from onServiceError after writeFailed; the timer stops because the
                       // user takes the time again.
                       m_passwordRefused = true;
                       emit authorizationRequired();
                   }))
        m_startupTimer.start(timeoutMs("ZYR_TEST_STARTUP_TIMEOUT_MS", kStartupTimeoutMs));
}

void LimiterDevice::onAuthorizationSuccess()
{
    // Starts the services without another device-information read.
    startDeviceServices();
}

void LimiterDevice::startDeviceServices()
{
    // The flags are set before any service starts, so an enterDFUMode call meanwhile sees the
    // services as started and the password wait as over.
    m_startingServices = true;
    m_deviceServicesStarted = true;
    m_passwordWait = false;
    // Order: telemetry, terminal, the settings reads, DFU, log; each service object reports its
    // own discovery later.
    startService(ServiceKind::Telemetry);
    startService(ServiceKind::Terminal);
    lookUpSettingsCharacteristics();
    // No DFU object means no discovery to send a waiting bootloader request on, so it fails now.
    if (!startService(ServiceKind::Dfu))
        failPendingBootloaderRequest();
    startService(ServiceKind::Log);
    // If no read was queued, say none of the settings characteristics was found, the start-up ends
    // here.
    finishStartupWhenRead();
}

void LimiterDevice::lookUpSettingsCharacteristics()
{
    // Emptied first: the lists are indexed by set number and must never grow past the sets.
    m_userLimitChars.clear();
    m_defaultLimitChars.clear();
    if (!m_settingsService)
        return;
    QLowEnergyService* service = m_settingsService;
    // Only warns on a missing characteristic; the invalid handle is returned and stored, and later
    // writes through it fail in writeValue.
    const auto lookUp = [service](gatt::SettingsAlias alias, const char* name) {
        QLowEnergyCharacteristic characteristic = service->characteristic(settingsUuid(alias));
        if (!characteristic.isValid())
            qWarning() << "Settings failed to get characteristic " << name;
        return characteristic;
    };
    const auto cccd = QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration;

    m_commonChar = lookUp(gatt::SettingsAlias::CommonSettings, "BLE_UUID_COMMUSERSETT_UUID");
    // Only a found characteristic is read; a missing notify descriptor is logged but changes
    // nothing, as notifications are not enabled for these records.
    if (m_commonChar.isValid()) {
        readIfValid(m_commonChar);
        if (!m_commonChar.descriptor(cccd).isValid())
            qWarning() << "Settings failed to get notify descriptor for BLE_UUID_COMMUSERSETT_UUID";
    }
    for (int set = 0; set < kUserLimitSetCount; ++set) {
        const QLowEnergyCharacteristic characteristic = service->characteristic(gatt::userLimitSetUuid(set));
        // Appended even when invalid, so list position always equals set number; the position
        // lookups skip invalid entries.
        m_userLimitChars.append(characteristic);
        if (!characteristic.isValid()) {
            qWarning() << "Settings failed to get characteristic " << "BLE_UUID_LIMITUSERSETT0_UUID";
            continue;
        }
        readIfValid(characteristic);
        if (!characteristic.descriptor(cccd).isValid())
            qWarning() << "Settings failed to get notify descriptor for BLE_UUID_LIMITUSERSETT0_UUID";
    }
    for (int set = 0; set < kDefaultLimitSetCount; ++set) {
        const QLowEnergyCharacteristic characteristic = service->characteristic(gatt::defaultLimitSetUuid(set));
        m_defaultLimitChars.append(characteristic);
        if (!characteristic.isValid()) {
            qWarning() << "Settings failed to get characteristic " << "BLE_UUID_LIMITSETT_DEF0_UUID";
            continue;
        }
        readIfValid(characteristic);
        if (!characteristic.descriptor(cccd).isValid())
            qWarning() << "Settings failed to get notify descriptor for BLE_UUID_LIMITSETT_DEF0_UUID";
    }
    // Reads are queued in this order: common, user sets 0 to 7, default sets 0 to 5, motor, motor
    // drive, timing halves 1 and 2. The password and flags characteristics are only written, never
    // read.
    m_motorChar = lookUp(gatt::SettingsAlias::MotorSettings, "BLE_UUID_MOTOR_SETT_UUID");
    readIfValid(m_motorChar);
    m_motorDriveChar = lookUp(gatt::SettingsAlias::MotorDriveSettings, "BLE_UUID_MOTOR_DRIVE_SETT_UUID");
    readIfValid(m_motorDriveChar);
    m_passwordChar = lookUp(gatt::SettingsAlias::PasswordSet, "BLE_UUID_PASSWORD_SET_UUID");
    m_flagsChar = lookUp(gatt::SettingsAlias::FlagsWrite, "BLE_UUID_FLAGS_WR_UUID");
    m_timingTable1Char = lookUp(gatt::SettingsAlias::MotorTimingTable1, "BLE_UUID_MOTOR_TIMING_TABLE1_UUID");
    // Half 1 is read before half 2, so timingTableUpdated after half 2 finds both halves stored.
    readIfValid(m_timingTable1Char);
    m_timingTable2Char = lookUp(gatt::SettingsAlias::MotorTimingTable2, "BLE_UUID_MOTOR_TIMING_TABLE2_UUID");
    readIfValid(m_timingTable2Char);
}

void LimiterDevice::onRTMServiceStateChanged(QLowEnergyService::ServiceState state)
{
    qDebug() << "state changed" << state;
    if (state != QLowEnergyService::RemoteServiceDiscovered || !isFromService(m_telemetryService))
        return;
    qDebug() << "RTM service discovered";
    const QLowEnergyCharacteristic rtm = m_telemetryService->characteristic(gatt::telemetryCharacteristicUuid());
    if (!rtm.isValid()) {
        qWarning() << "RTM failed to get characteristic ";
        return;
    }
    // Turning notifications on is the only set-up: telemetry values then arrive through
    // onCharacteristicChanged. The descriptor write is not tracked, and its failure only reaches
    // the log in onServiceError.
    const QLowEnergyDescriptor descriptor =
        rtm.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
    if (descriptor.isValid())
        m_telemetryService->writeDescriptor(descriptor, gatt::notificationsOn());
    else
        qWarning() << "RTM failed to get notify descriptor ";
}

void LimiterDevice::onTerminalServiceStateChanged(QLowEnergyService::ServiceState state)
{
    qDebug() << "state changed" << state;
    if (state != QLowEnergyService::RemoteServiceDiscovered || !isFromService(m_terminalService))
        return;
    qDebug() << "Terminal service discovered";
    // RX is kept for writeTerminalData; without it nothing else is set up.
    m_terminalRx = m_terminalService->characteristic(gatt::terminalRxUuid());
    if (!m_terminalRx.isValid()) {
        qWarning() << "Terminal TX failed to get characteristic BLE_UUID_NUS_TX_CHARACTERISTIC";
        return;
    }
    const QLowEnergyCharacteristic tx = m_terminalService->characteristic(gatt::terminalTxUuid());
    if (!tx.isValid()) {
        qWarning() << "Terminal RX failed to get characteristic BLE_UUID_NUS_TX_CHARACTERISTIC";
        return;
    }
    // Notifications on TX bring the device's terminal bytes, emitted as terminalDataReceived.
    const QLowEnergyDescriptor descriptor =
        tx.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
    if (descriptor.isValid())
        m_terminalService->writeDescriptor(descriptor, gatt::notificationsOn());
    else
        qWarning() << "Terminal RX failed to get notify descriptor for BLE_UUID_NUS_TX_CHARACTERISTIC";
}

void LimiterDevice::onDFUServiceStateChanged(QLowEnergyService::ServiceState state)
{
    qDebug() << "DFU state changed" << state;
    if (state != QLowEnergyService::RemoteServiceDiscovered || !isFromService(m_dfuService))
        return;
    qDebug() << "DFU service discovered";
    m_dfuButtonlessChar = m_dfuService->characteristic(gatt::buttonlessDfuUuid());
    if (!m_dfuButtonlessChar.isValid()) {
        qWarning() << "DFU failed to get Buttonless characteristic";
    } else {
        // Kept so onDescriptorWritten can recognise the write; indications carry the device's
        // answer to the bootloader request.
        m_dfuDescriptor =
            m_dfuButtonlessChar.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
        // A request waiting from enterDFUMode is sent after this even without the characteristic,
        // in which case writeValue reports it failed; one older than kBootloaderRequestWaitMs
        // fails instead of going out.
        if (m_dfuDescriptor.isValid())
            m_dfuService->writeDescriptor(m_dfuDescriptor, gatt::indicationsOn());
        else
            qWarning() << "Buttonless DFU failed to get notify descriptor for DFU_BUTTONLESS_WO_BONDS_UUID";
    }
    // Queued behind the descriptor write, so the answer finds the indications on.
    if (m_bootloaderRequestPending && m_bootloaderRequestAge.elapsed() > kBootloaderRequestWaitMs)
        failPendingBootloaderRequest();
    else if (std::exchange(m_bootloaderRequestPending, false))
        sendBootloaderRequest();
}

void LimiterDevice::onLogServiceStateChanged(QLowEnergyService::ServiceState state)
{
    qDebug() << "state changed" << state;
    if (state != QLowEnergyService::RemoteServiceDiscovered || !isFromService(m_logService))
        return;
    qDebug() << "Log service discovered";
    const auto cccd = QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration;

    // Each step needs the previous one: a missing characteristic or descriptor stops here and
    // leaves m_logServiceReady false, so the request functions do nothing on this link.
    m_logDataChar = m_logService->characteristic(gatt::logCharacteristicUuid(gatt::LogAlias::LogData));
    if (!m_logDataChar.isValid()) {
        qDebug() << "LOG DATA failed to get characteristic ";
        return;
    }
    QLowEnergyDescriptor descriptor = m_logDataChar.descriptor(cccd);
    if (!descriptor.isValid()) {
        qWarning() << "LOG DATA failed to get notify descriptor ";
        return;
    }
    m_logService->writeDescriptor(descriptor, gatt::notificationsOn());

    // The read request characteristic is only written, so it needs no descriptor.
    m_logReadRequestChar = m_logService->characteristic(gatt::logCharacteristicUuid(gatt::LogAlias::LogReadRequest));
    if (!m_logReadRequestChar.isValid()) {
        qWarning() << "LOG READ REQ failed to get characteristic";
        return;
    }

    m_logSessionNumberChar =
        m_logService->characteristic(gatt::logCharacteristicUuid(gatt::LogAlias::LogSessionNumber));
    if (!m_logSessionNumberChar.isValid()) {
        qWarning() << "LOG SESSION NUMBER failed to get characteristic";
        return;
    }
    descriptor = m_logSessionNumberChar.descriptor(cccd);
    if (!descriptor.isValid()) {
        qWarning() << "LOG SESSION NUMBER failed to get notify descriptor for "
                      "BLE_UUID_LOGDATA_SESSIONNUM_CHARACTERISTIC";
        return;
    }
    m_logService->writeDescriptor(descriptor, gatt::notificationsOn());

    m_logReadStatusChar = m_logService->characteristic(gatt::logCharacteristicUuid(gatt::LogAlias::LogReadStatus));
    if (!m_logReadStatusChar.isValid()) {
        qWarning() << "LOG READ STATUS failed to get characteristic";
        return;
    }
    descriptor = m_logReadStatusChar.descriptor(cccd);
    if (!descriptor.isValid()) {
        qWarning() << "LOG READ STATUS failed to get notify descriptor for BLE_UUID_LOGDATA_READ_STATUS_UUID";
        return;
    }
    m_logService->writeDescriptor(descriptor, gatt::notificationsOn());
    // Set once the third descriptor write is queued, not when the device confirms it.
    m_logServiceReady = true;
    emit loggerServiceDiscovered();
}

// ---------------------------------------------------------------------------------------------
// Values from the device

void LimiterDevice::onCharacteristicChanged(const QLowEnergyCharacteristic& characteristic, const QByteArray& value)
{
    qDebug() << "characteristic changed" << nameOf(characteristic);
    if (!isSecret(characteristic.uuid()))
        qDebug() << "value" << value;
    // Null when the call did not come from a service signal; the value is then dropped.
    auto* service = qobject_cast<QLowEnergyService*>(sender());
    if (!service)
        return;
    if (service == m_telemetryService) {
        // A short notification is only logged and dropped; reads that come short end the link
        // instead.
        if (value.size() < kTelemetrySize) {
            qWarning() << "Telemetry value too short, ignored:" << value.size() << "bytes";
            return;
        }
        m_telemetry = s_RtmDataBle::fromBle(value);
        emit telemetryUpdated();
    } else if (service == m_settingsService) {
        // The size parseSettings returns for a short value is not used here: a short notified
        // setting is only logged.
        parseSettings(characteristic, value);
    } else if (service == m_terminalService) {
        emit terminalDataReceived(value);
    } else if (service == m_dfuService) {
        if (value.size() < kDfuIndicationSize) {
            qWarning() << "DFU indication too short, ignored:" << value.size() << "bytes";
            return;
        }
        // e.g. 20 01 01 confirms; an answer to the same op code with another result, 20 01 04,
        // gives dfuModeRefused(4); answers to other op codes are ignored.
        if (gatt::isBootloaderEntryConfirmed(value))
            emit enteredDFUMode();
        else if (value.at(1) == gatt::kEnterBootloader)
            emit dfuModeRefused(static_cast<std::uint8_t>(value.at(2)));
    } else if (service == m_logService) {
        const QBluetoothUuid uuid = characteristic.uuid();
        if (uuid == gatt::logCharacteristicUuid(gatt::LogAlias::LogData)) {
            // Log data is passed on whole, at any size.
            emit logDataReceived(value);
        } else if (uuid == gatt::logCharacteristicUuid(gatt::LogAlias::LogReadStatus)) {
            if (value.size() < kReadStatusSize) {
                qWarning() << "LOG READ STATUS value too short, ignored:" << value.size() << "bytes";
                return;
            }
            emit logReadStatusReceived(s_LogReadStatus::fromBle(value));
        } else if (uuid == gatt::logCharacteristicUuid(gatt::LogAlias::LogSessionNumber)) {
            if (value.size() < kSessionNumSize) {
                qWarning() << "LOG SESSION NUMBER value too short, ignored:" << value.size() << "bytes";
                return;
            }
            emit logSessionNumberReceived(s_LogSessionNum::fromBle(value));
        }
    }
}

void LimiterDevice::onCharacteristicRead(const QLowEnergyCharacteristic& characteristic, const QByteArray& value)
{
    qDebug() << "Characteristic read" << nameOf(characteristic);
    if (!isSecret(characteristic.uuid()))
        qDebug() << "value" << value;
    // A read answered after the link has ended, or after failLink, is dropped without side
    // effects.
    if (!m_controller)
        return;
    const QBluetoothUuid uuid = characteristic.uuid();
    // The answered read leaves the pending list, which onServiceError and finishStartupWhenRead
    // rely on.
    takePendingRead(qobject_cast<QLowEnergyService*>(sender()), uuid);
    // A record the device cannot deliver whole ends the link: pages must not show or save
    // zeros in place of the device's values, and the start-up must not wait for ever.
    if (uuid == settingsUuid(gatt::SettingsAlias::DeviceInfo)) {
        if (value.size() < kDeviceInfoSize)
            return failLink(shortValueReason(uuid, value.size(), kDeviceInfoSize));
        // A whole record replaces the stored one, then the authorisation check decides what starts
        // next.
        m_deviceInfo = s_DeviceInfoBle::fromBle(value);
        emit deviceInformationUpdated();
        checkAuthorization();
    } else if (uuid == settingsUuid(gatt::SettingsAlias::MotorTimingTable1)
               || uuid == settingsUuid(gatt::SettingsAlias::MotorTimingTable2)) {
        if (value.size() < kTimingHalfSize)
            return failLink(shortValueReason(uuid, value.size(), kTimingHalfSize));
        const bool second = uuid == settingsUuid(gatt::SettingsAlias::MotorTimingTable2);
        // Half 1 goes to position 0 and half 2 to position 1.
        m_timingTable.setHalf(second ? 1 : 0, s_TimingTableBle::fromBle(value));
        if (second)
            emit timingTableUpdated();
    } else if (uuid == settingsUuid(gatt::SettingsAlias::CommonSettings)
               || uuid == settingsUuid(gatt::SettingsAlias::MotorDriveSettings)
               || uuid == settingsUuid(gatt::SettingsAlias::MotorSettings) || userLimitSetPosition(uuid) >= 0
               || defaultLimitSetPosition(uuid) >= 0) {
        // parseSettings returns the needed size when the value is short and 0 otherwise.
        const qsizetype needed = parseSettings(characteristic, value);
        if (needed > 0)
            return failLink(shortValueReason(uuid, value.size(), needed));
    }
    // Reached only when the value was usable; a failLink has already stopped the timer.
    finishStartupWhenRead();
}

int LimiterDevice::userLimitSetPosition(const QBluetoothUuid& uuid) const
{
    // Positions equal set numbers because lookUpSettingsCharacteristics appends invalid handles
    // too; before that lookup the list is empty and every UUID gives -1.
    for (qsizetype i = 0; i < m_userLimitChars.size() && i < kUserLimitSetCount; ++i) {
        if (m_userLimitChars.at(i).isValid() && m_userLimitChars.at(i).uuid() == uuid)
            return static_cast<int>(i);
    }
    return -1;
}

int LimiterDevice::defaultLimitSetPosition(const QBluetoothUuid& uuid) const
{
    // The same search over the default sets.
    for (qsizetype i = 0; i < m_defaultLimitChars.size() && i < kDefaultLimitSetCount; ++i) {
        if (m_defaultLimitChars.at(i).isValid() && m_defaultLimitChars.at(i).uuid() == uuid)
            return static_cast<int>(i);
    }
    return -1;
}

qsizetype LimiterDevice::parseSettings(const QLowEnergyCharacteristic& characteristic, const QByteArray& value)
{
    const QBluetoothUuid uuid = characteristic.uuid();
    // Logs and turns the needed size into the return value.
    const auto tooShort = [&](std::size_t needed) {
        qWarning() << "Settings value too short, ignored:" << nameOf(characteristic) << value.size() << "bytes";
        return static_cast<qsizetype>(needed);
    };
    if (uuid == settingsUuid(gatt::SettingsAlias::CommonSettings)) {
        const auto record = s_CommonUserSettBle::fromBle(value);
        // fromBle yields nothing for a value too short for the record; the stored record is then
        // left as it was.
        if (!record)
            return tooShort(sizeof(s_CommonUserSettBle));
        m_common = *record;
        emit commonSettingsUpdated();
    } else if (uuid == settingsUuid(gatt::SettingsAlias::MotorSettings)) {
        const auto record = s_MotorSettHeadBle::fromBle(value);
        if (!record)
            return tooShort(sizeof(s_MotorSettHeadBle));
        m_motorHead = *record;
        emit motorSettingsUpdated();
    } else if (uuid == settingsUuid(gatt::SettingsAlias::MotorDriveSettings)) {
        const auto record = s_MotorDriveSettBle::fromBle(value);
        if (!record)
            return tooShort(sizeof(s_MotorDriveSettBle));
        m_motorDrive = *record;
        emit motorDriveSettingsUpdated();
    } else {
        qDebug() << "settings" << value;
        // The remaining UUIDs are either limit sets or none of these records; the latter return 0
        // and count as handled.
        const int user = userLimitSetPosition(uuid);
        const int def = defaultLimitSetPosition(uuid);
        if (user < 0 && def < 0)
            return 0;
        const auto record = s_LimitSettBle::fromBle(value);
        if (!record)
            return tooShort(sizeof(s_LimitSettBle));
        // A UUID can be in only one of the lists, since the two alias ranges do not overlap; user
        // is tested first.
        if (user >= 0) {
            m_userLimits.at(static_cast<std::size_t>(user)) = *record;
            emit userLimitSettingsUpdated(user);
        } else {
            m_defaultLimits.at(static_cast<std::size_t>(def)) = *record;
            emit defaultLimitSettingsUpdated(def);
        }
    }
    return 0;
}

void LimiterDevice::onCharacteristicWritten(const QLowEnergyCharacteristic& characteristic, const QByteArray& value)
{
    const QBluetoothUuid uuid = characteristic.uuid();
    qDebug() << "=====================Characteristic written" << nameOf(characteristic);
    if (!isSecret(uuid))
        qDebug().noquote() << "value" << QString::fromLatin1(value.toHex(':')) + " (" + QString::fromLatin1(value) + ")";

    auto* service = qobject_cast<QLowEnergyService*>(sender());
    // The first matching entry is the oldest write to this characteristic, since writeValue
    // appends in issue order.
    for (auto it = m_pendingWrites.begin(); it != m_pendingWrites.end(); ++it) {
        if (it->service == service && it->uuid == uuid) {
            // The name and callback are taken and the entry erased before the callback runs: a
            // callback may start another write, and push_back on the deque would invalidate this
            // iterator.
            const QString what = it->what;
            const std::function<void()> onConfirmed = std::move(it->onConfirmed);
            m_pendingWrites.erase(it);
            // The record is updated before writeConfirmed, so listeners reading it see the written
            // values.
            if (onConfirmed)
                onConfirmed();
            emit writeConfirmed(what);
            break;
        }
    }

    if (uuid == settingsUuid(gatt::SettingsAlias::Authorisation)) {
        // A confirmed password write rereads the device information; checkAuthorization decides on
        // that answer.
        readIfValid(m_deviceInfoChar);
    } else if (uuid == gatt::logCharacteristicUuid(gatt::LogAlias::LogReadRequest)) {
        qDebug() << "Log read request written";
    } else if (uuid == settingsUuid(gatt::SettingsAlias::FlagsWrite)) {
        // The command's own bytes tell which records to read back.
        rereadAfterCommand(value);
    }
}

void LimiterDevice::onDescriptorWritten(const QLowEnergyDescriptor& descriptor, const QByteArray& value)
{
    qDebug() << "descriptor written" << descriptor.name();
    // Only logged: descriptor writes are not tracked, and nothing waits for them.
    if (m_dfuDescriptor.isValid() && descriptor == m_dfuDescriptor)
        qDebug() << "DFU Notification enabled";
    qDebug() << "value" << value;
}

void LimiterDevice::onServiceError(QLowEnergyService::ServiceError error)
{
    auto* service = qobject_cast<QLowEnergyService*>(sender());
    qWarning() << "GATT operation failed:" << enumName(error);
    // Qt names no characteristic in the error, so the service's oldest pending read is taken as
    // the one that failed, and the link ends.
    if (error == QLowEnergyService::CharacteristicReadError) {
        const auto read = std::find_if(m_pendingReads.begin(), m_pendingReads.end(),
                                       [service](const PendingRead& r) { return r.service == service; });
        // A read error with no pending read on that service is only logged.
        if (read == m_pendingReads.end())
            return;
        const QBluetoothUuid uuid = read->uuid;
        m_pendingReads.erase(read);
        failLink(uuid == settingsUuid(gatt::SettingsAlias::DeviceInfo)
                     ? tr("The device did not send its device information.")
                     : tr("The device did not send %1.").arg(gatt::gattName(uuid)));
        return;
    }
    // Other errors, descriptor writes among them, are only logged.
    if (error != QLowEnergyService::CharacteristicWriteError)
        return;
    // The backend runs one operation at a time, so the failed write is the service's oldest.
    for (auto it = m_pendingWrites.begin(); it != m_pendingWrites.end(); ++it) {
        if (it->service == service) {
            const QString what = it->what;
            const std::function<void()> onRefused = std::move(it->onRefused);
            m_pendingWrites.erase(it);
            qWarning() << "The device refused the write of" << what;
            // writeFailed goes out before onRefused, so a refused password is reported before
            // authorizationRequired asks again.
            emit writeFailed(what);
            if (onRefused)
                onRefused();
            return;
        }
    }
}

void LimiterDevice::failPendingWrites(const QString& reason)
{
    // Swapped out first: writeFailed listeners that start new writes add them to the empty member
    // list, not to the one being walked. onRefused is not called here.
    std::deque<PendingWrite> pending;
    pending.swap(m_pendingWrites);
    for (const PendingWrite& write : pending) {
        qWarning() << "Write of" << write.what << "not confirmed:" << reason;
        emit writeFailed(write.what);
    }
}

// ---------------------------------------------------------------------------------------------
// Writes

bool LimiterDevice::writeValue(QLowEnergyService* service, const QLowEnergyCharacteristic& characteristic,
                               const QByteArray& value, const QString& what, std::function<void()> onConfirmed,
                               std::function<void()> onRefused)
{
    // The service must be discovered and the controller in DiscoveredState; otherwise the write is
    // reported failed at once and nothing waits for an answer.
    if (!service || service->state() != QLowEnergyService::RemoteServiceDiscovered || !characteristic.isValid()
        || !m_controller || m_controller->state() != QLowEnergyController::DiscoveredState) {
        qWarning() << "Cannot write" << what << ": the device is not ready";
        emit writeFailed(what);
        return false;
    }
    // Recorded before the write is issued, so an error reported at once finds its entry;
    // WriteWithResponse makes the device confirm every write.
    m_pendingWrites.push_back({service, characteristic.uuid(), what, std::move(onConfirmed), std::move(onRefused)});
    service->writeCharacteristic(characteristic, value, QLowEnergyService::WriteWithResponse);
    return true;
}

void LimiterDevice::writeCommonSettings(const s_CommonUserSettBle& settings)
{
    // The stored record changes only when the device confirms the write; a refused write leaves
    // the old values in place.
    writeValue(m_settingsService, m_commonChar, settings.toBle(), QStringLiteral("BLE_UUID_COMMUSERSETT_UUID"),
               [this, settings] { m_common = settings; });
}

void LimiterDevice::writeMotorDriveSettings(const s_MotorDriveSettBle& settings)
{
    writeValue(m_settingsService, m_motorDriveChar, settings.toBle(),
               QStringLiteral("BLE_UUID_MOTOR_DRIVE_SETT_UUID"), [this, settings] { m_motorDrive = settings; });
}

void LimiterDevice::writeMotorSettings(const s_MotorSettHeadBle& settings)
{
    writeValue(m_settingsService, m_motorChar, settings.toBle(), QStringLiteral("BLE_UUID_MOTOR_SETT_UUID"),
               [this, settings] { m_motorHead = settings; });
}

void LimiterDevice::writeLimitSettings(int index, const s_LimitSettBle& settings)
{
    // The two helpers turn the limit set index into a user or a default set number, negative when
    // it is not one; the user set is tried first.
    const int user = zyr::device::userSetOfLimitSetIndex(index);
    const int def = zyr::device::defaultSetOfLimitSetIndex(index);
    const QString what = QStringLiteral("limit set %1").arg(index);
    // The size checks also fail writes made before lookUpSettingsCharacteristics, when both lists
    // are empty.
    if (user >= 0 && user < m_userLimitChars.size()) {
        writeValue(m_settingsService, m_userLimitChars.at(user), settings.toBle(), what,
                   [this, user, settings] { m_userLimits.at(static_cast<std::size_t>(user)) = settings; });
    } else if (def >= 0 && def < m_defaultLimitChars.size()) {
        writeValue(m_settingsService, m_defaultLimitChars.at(def), settings.toBle(), what,
                   [this, def, settings] { m_defaultLimits.at(static_cast<std::size_t>(def)) = settings; });
    } else {
        qWarning() << "Cannot write" << what << ": no such limit set characteristic";
        emit writeFailed(what);
    }
}

void LimiterDevice::writePassword(const QString& password)
{
    // No confirmation callback: nothing stored here holds the password.
    if (!m_passwordChar.isValid()) {
        qWarning() << "password characteristic is invalid";
        emit writeFailed(QStringLiteral("BLE_UUID_PASSWORD_SET_UUID"));
        return;
    }
    writeValue(m_settingsService, m_passwordChar, zyr::device::passwordValue(password),
               QStringLiteral("BLE_UUID_PASSWORD_SET_UUID"));
}

void LimiterDevice::writeFlagsCommand(const s_FlagsWrBle& command)
{
    // Confirmed writes reach rereadAfterCommand through onCharacteristicWritten.
    writeValue(m_settingsService, m_flagsChar, command.toBle(), QStringLiteral("BLE_UUID_FLAGS_WR_UUID"));
}

void LimiterDevice::resetLimitSettings(quint8 index)
{
    // resetLimitSet gives nothing for an index with no limit set; the write is then reported
    // failed without going out.
    const auto command = s_FlagsWrBle::resetLimitSet(index);
    if (!command) {
        qWarning() << "Cannot reset limit set" << index << ": no such limit set";
        emit writeFailed(QStringLiteral("BLE_UUID_FLAGS_WR_UUID"));
        return;
    }
    writeFlagsCommand(*command);
}

void LimiterDevice::resetCommonSettings()
{
    writeFlagsCommand(s_FlagsWrBle::command(FlagsCommand::ResetCommonSettings));
}

void LimiterDevice::resetEscSettings()
{
    writeFlagsCommand(s_FlagsWrBle::command(FlagsCommand::ResetEscSettings));
}

void LimiterDevice::setFullThrottle()
{
    writeFlagsCommand(s_FlagsWrBle::command(FlagsCommand::SetFullThrottle));
}

void LimiterDevice::setStopPosition()
{
    writeFlagsCommand(s_FlagsWrBle::command(FlagsCommand::SetStopPosition));
}

void LimiterDevice::setFailsafePosition()
{
    writeFlagsCommand(s_FlagsWrBle::command(FlagsCommand::SetFailsafePosition));
}

void LimiterDevice::setMaxTimingPosition()
{
    writeFlagsCommand(s_FlagsWrBle::command(FlagsCommand::SetMaxTimingPosition));
}

void LimiterDevice::setMinTimingPosition()
{
    writeFlagsCommand(s_FlagsWrBle::command(FlagsCommand::SetMinTimingPosition));
}

void LimiterDevice::rereadAfterCommand(const QByteArray& command)
{
    // The device changes its records without notifying them (their notifications are never
    // enabled), so read back what the command changed for the pages to show.
    if (command.size() < static_cast<qsizetype>(sizeof(s_FlagsWrBle)))
        return;
    const auto byte = [&command](std::size_t i) { return static_cast<std::uint8_t>(command.at(static_cast<qsizetype>(i))); };
    // The reset byte holds the limit set index plus one, with 0 for none: a byte of 7 reads back
    // index 6.
    const int reset = byte(s_FlagsWrBle::kResetLimitSetByte);
    if (reset >= 1) {
        const int index = reset - 1;
        const int user = zyr::device::userSetOfLimitSetIndex(index);
        const int def = zyr::device::defaultSetOfLimitSetIndex(index);
        if (user >= 0 && user < m_userLimitChars.size())
            readIfValid(m_userLimitChars.at(user));
        else if (def >= 0 && def < m_defaultLimitChars.size())
            readIfValid(m_defaultLimitChars.at(def));
    }
    if (byte(static_cast<std::size_t>(FlagsCommand::ResetCommonSettings)) == 1)
        readIfValid(m_commonChar);
    // An ESC reset rereads both motor records and both timing halves and stops, so position flags
    // in the same command need no read of their own.
    if (byte(static_cast<std::size_t>(FlagsCommand::ResetEscSettings)) == 1) {
        readIfValid(m_motorChar);
        readIfValid(m_motorDriveChar);
        readIfValid(m_timingTable1Char);
        readIfValid(m_timingTable2Char);
        return;
    }
    // Any position command is answered with one read of the motor drive record, however many of
    // these flags are set.
    for (FlagsCommand position : {FlagsCommand::SetFullThrottle, FlagsCommand::SetStopPosition,
                                  FlagsCommand::SetFailsafePosition, FlagsCommand::SetMaxTimingPosition,
                                  FlagsCommand::SetMinTimingPosition}) {
        if (byte(static_cast<std::size_t>(position)) == 1) {
            readIfValid(m_motorDriveChar);
            return;
        }
    }
}

bool LimiterDevice::sendTerminalData(const QByteArray& data)
{
    // No refusal callback: a refused write is only reported through writeFailed.
    return writeTerminalData(data, {});
}

bool LimiterDevice::writeTerminalData(const QByteArray& data, std::function<void()> refused)
{
    // No confirmation callback; writeConfirmed still reports each confirmed write.
    return writeValue(m_terminalService, m_terminalRx, data, QStringLiteral("Nordic UART RX"), {}, std::move(refused));
}

void LimiterDevice::enterDFUMode()
{
    // A link that is up but still starting its services sends the request once its DFU
    // service is discovered. Without a link the request cannot go out; writeValue reports
    // that, so the caller need not wait for a confirmation that never comes.
    const bool dfuServiceToCome =
        m_deviceServicesStarted ? m_dfuService && m_dfuService->state() != QLowEnergyService::RemoteServiceDiscovered
                                : !m_passwordWait;
    // With services started, the request waits only while a DFU object exists and is not yet
    // discovered; before that, it waits unless the password is awaited. E.g. linked and awaiting
    // the password: no wait, and writeValue fails the request at once; services started but no DFU
    // object: sent, and it fails the same way.
    if (m_linkUp && dfuServiceToCome) {
        qDebug() << "Bootloader request waits for the DFU service";
        m_bootloaderRequestPending = true;
        // The age lets onDFUServiceStateChanged fail a request that waited longer than
        // kBootloaderRequestWaitMs; a second call while waiting only restarts it.
        m_bootloaderRequestAge.start();
        return;
    }
    sendBootloaderRequest();
}

void LimiterDevice::sendBootloaderRequest()
{
    // One byte, kEnterBootloader; writeConfirmed and then the indication in
    // onCharacteristicChanged answer it.
    writeValue(m_dfuService, m_dfuButtonlessChar, QByteArray(1, gatt::kEnterBootloader), kBootloaderRequest);
}

void LimiterDevice::failPendingBootloaderRequest()
{
    // Reports only a request that was actually waiting, and clears it so it is reported once.
    if (!std::exchange(m_bootloaderRequestPending, false))
        return;
    qWarning() << "Cannot write" << kBootloaderRequest << ": the DFU service did not start";
    emit writeFailed(kBootloaderRequest);
}

void LimiterDevice::requestLogSessionNumbers()
{
    // Returns without writeFailed when the log service is not ready, unlike a write refused by
    // writeValue.
    if (!m_logService || !m_logServiceReady)
        return;
    writeValue(m_logService, m_logReadRequestChar, s_LogReadRequestBle::sessionRange().toBle(),
               QStringLiteral("LOG READ REQ"));
}

void LimiterDevice::requestLog(quint32 sessionNumber)
{
    if (!m_logService || !m_logServiceReady)
        return;
    writeValue(m_logService, m_logReadRequestChar, s_LogReadRequestBle::readSession(sessionNumber).toBle(),
               QStringLiteral("LOG READ REQ"));
}

void LimiterDevice::requestClearLogs()
{
    if (!m_logService || !m_logServiceReady)
        return;
    // Like the other log requests, a confirmation comes as writeConfirmed with the shared name LOG
    // READ REQ.
    writeValue(m_logService, m_logReadRequestChar, s_LogReadRequestBle::clearAll().toBle(),
               QStringLiteral("LOG READ REQ"));
}
