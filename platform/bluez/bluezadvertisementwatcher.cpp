/*
 * Watches BlueZ on the system D-Bus for Bluetooth LE advertisements and passes each one to a
 * single handler as a BleAdvertisement. start subscribes to object-manager and property signals
 * before fetching the managed objects, then picks the adapter with the smallest object path and
 * runs discovery (SetDiscoveryFilter, then StartDiscovery) while that adapter is powered. A
 * refused start arms a single-shot retry timer. Device properties are cached per object path in
 * m_devices, merged from each signal, and every report is built from the merged set. stop, a new
 * owner of org.bluez or an unplugged adapter clear this state through forgetBluez.
 */
#include "bluezadvertisementwatcher.h"

#include "bluezobjects.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace {

const QString kBluez = QStringLiteral("org.bluez");
const QString kAdapterIface = QStringLiteral("org.bluez.Adapter1");
const QString kDeviceIface = QStringLiteral("org.bluez.Device1");
const QString kObjectManagerIface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kPropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");

using InterfaceMap = QMap<QString, QVariantMap>;

// Property maps arrive either as a QDBusArgument still to be demarshalled or as an already
// converted variant. An argument with any signature other than a{sv} gives an empty map.
QVariantMap toVariantMap(const QVariant &v)
{
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const auto arg = v.value<QDBusArgument>();
        if (arg.currentSignature() != QLatin1String("a{sv}"))
            return {};
        QVariantMap map;
        arg >> map;
        return map;
    }
    return v.toMap();
}

// Only a QDBusArgument of signature a{sa{sv}} (interface name to its properties) is read; anything
// else gives an empty map.
InterfaceMap toInterfaceMap(const QVariant &v)
{
    InterfaceMap out;
    if (v.metaType() != QMetaType::fromType<QDBusArgument>())
        return out;
    const auto arg = v.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a{sa{sv}}"))
        return out;
    arg >> out;
    return out;
}

// a{qv} with ay values, kept in the order of the message (the first company counts).
QList<QPair<quint16, QByteArray>> toManufacturerData(const QVariant &v)
{
    QList<QPair<quint16, QByteArray>> out;
    if (v.metaType() != QMetaType::fromType<QDBusArgument>())
        return out;
    const auto arg = v.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a{qv}"))
        return out;
    arg.beginMap();
    while (!arg.atEnd()) {
        quint16 company = 0;
        QDBusVariant value;
        arg.beginMapEntry();
        // Each entry's value is a variant. Entries whose inner value is not a byte array are
        // skipped, so a company in the message can be missing from the list.
        arg >> company >> value;
        arg.endMapEntry();
        const QVariant inner = value.variant();
        if (inner.metaType() == QMetaType::fromType<QByteArray>())
            out.append({company, inner.toByteArray()});
    }
    arg.endMap();
    return out;
}

// A test build can shorten the retry delay through the environment; a missing, non-numeric or
// non-positive value falls back to kDiscoveryRetryMs.
int retryIntervalMs()
{
#ifdef ZYR_TESTING_HOOKS
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("ZYR_TEST_DISCOVERY_RETRY_MS", &ok);
    if (ok && value > 0)
        return value;
#endif
    return BluezAdvertisementWatcher::kDiscoveryRetryMs;
}

} // namespace

BluezAdvertisementWatcher::BluezAdvertisementWatcher(QObject *parent)
    : QObject(parent)
    , m_retryTimer(new QTimer(this))
{
    // Single-shot: each refused start arms one retry, and the timeout calls startDiscovery, which
    // decides anew whether to ask.
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(retryIntervalMs());
    connect(m_retryTimer, &QTimer::timeout, this, &BluezAdvertisementWatcher::startDiscovery);
}

BluezAdvertisementWatcher::~BluezAdvertisementWatcher()
{
    // stop also asks the adapter in use to end discovery when it is powered.
    stop();
}

int BluezAdvertisementWatcher::addReceivedHandler(Handler handler)
{
    // Only one handler is held. Adding replaces the previous one, and the returned token names
    // only the latest addition.
    m_handler = std::move(handler);
    return ++m_token;
}

void BluezAdvertisementWatcher::removeReceivedHandler(int token)
{
    // A token from an earlier addition does nothing, so removing an older handler cannot clear the
    // one that replaced it.
    if (token == m_token)
        m_handler = nullptr;
}

void BluezAdvertisementWatcher::warnOnce(const QString &text)
{
    // Once per process: a restarted scan on a machine without Bluetooth stays quiet.
    static std::atomic_bool warned = false;
    // exchange tests and sets in one step, so only the first caller across all watchers in the
    // process prints.
    if (warned.exchange(true))
        return;
    qWarning().noquote() << text;
}

void BluezAdvertisementWatcher::connectSignals(bool on)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // QtDBus connects bus signals only through normalized slot signatures.
    const auto apply = [&](const QString &path, const QString &iface, const QString &name,
                           const QStringList &match, const char *slot) {
        if (on)
            bus.connect(kBluez, path, iface, name, match, QString(), this, slot);
        else
            bus.disconnect(kBluez, path, iface, name, match, QString(), this, slot);
    };
    // Object-manager signals come from the root path. PropertiesChanged is matched on every path,
    // with its first argument (the interface name) filtered to Device1 or Adapter1.
    apply(QStringLiteral("/"), kObjectManagerIface, QStringLiteral("InterfacesAdded"), {},
          SLOT(onInterfacesAdded(QDBusMessage)));
    apply(QStringLiteral("/"), kObjectManagerIface, QStringLiteral("InterfacesRemoved"), {},
          SLOT(onInterfacesRemoved(QDBusMessage)));
    apply(QString(), kPropertiesIface, QStringLiteral("PropertiesChanged"), {kDeviceIface},
          SLOT(onPropertiesChanged(QDBusMessage)));
    apply(QString(), kPropertiesIface, QStringLiteral("PropertiesChanged"), {kAdapterIface},
          SLOT(onAdapterPropertiesChanged(QDBusMessage)));
    // Recorded so that stop removes subscriptions only when they were made.
    m_signalsConnected = on;
}

void BluezAdvertisementWatcher::start()
{
    // A restart first tears down any earlier service watcher, subscriptions and discovery.
    stop();
    m_started = true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        warnOnce(QStringLiteral("BLE scanner: no system bus: %1").arg(bus.lastError().message()));
        return;
    }
    // bluetoothd may stop and come back (an update, a crash): a new owner of org.bluez knows
    // neither our devices nor our discovery session.
    m_serviceWatcher = new QDBusServiceWatcher(kBluez, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &BluezAdvertisementWatcher::onServiceOwnerChanged);
    // Listen before asking for the objects, so that nothing added in between is missed.
    connectSignals(true);
    fetchManagedObjects();
}

void BluezAdvertisementWatcher::fetchManagedObjects()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(kBluez, QStringLiteral("/"), kObjectManagerIface,
                                                             QStringLiteral("GetManagedObjects"));
    auto *pending = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    // The watcher is deleted later, not at once, because it is the sender of the signal being
    // handled; a reply that arrives after stop is ignored.
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (m_started)
            onManagedObjects(w->reply());
    });
}

void BluezAdvertisementWatcher::stop()
{
    // Deleting the pending-call watchers drops their finished signals, so no callback runs for
    // calls made before this stop.
    const auto children = findChildren<QDBusPendingCallWatcher *>(Qt::FindDirectChildrenOnly);
    for (QDBusPendingCallWatcher *w : children)
        delete w;
    delete m_serviceWatcher;
    m_serviceWatcher = nullptr;
    m_retryTimer->stop();
    if (m_signalsConnected)
        connectSignals(false);
    // Stopping is asked only of a powered adapter in use, and the reply is not awaited.
    if (!m_adapterPath.isEmpty() && m_powered) {
        // BlueZ also ends our discovery session when we leave the bus; this is courtesy.
        QDBusConnection::systemBus().asyncCall(QDBusMessage::createMethodCall(
            kBluez, m_adapterPath, kAdapterIface, QStringLiteral("StopDiscovery")));
    }
    forgetBluez();
    m_started = false;
}

// Clears what belongs to one instance of the Bluetooth service but leaves the subscriptions and
// m_started alone; stop, a change of service owner and a removed adapter all go through it.
void BluezAdvertisementWatcher::forgetBluez()
{
    m_adapterPath.clear();
    m_powered = false;
    m_devices.clear();
    // Clearing the pending flag lets a later startDiscovery issue a new call even when the old
    // reply is never handled.
    m_discoveryCallPending = false;
    m_discoveryAgain = false;
    m_retryTimer->stop();
}

void BluezAdvertisementWatcher::onServiceOwnerChanged(const QString &, const QString &, const QString &newOwner)
{
    if (!m_started)
        return;
    // Replies still on their way belong to the old daemon.
    const auto children = findChildren<QDBusPendingCallWatcher *>(Qt::FindDirectChildrenOnly);
    for (QDBusPendingCallWatcher *w : children)
        delete w;
    forgetBluez();
    // An empty new owner means the service left the bus. Scanning resumes when this slot runs
    // again for the next owner.
    if (newOwner.isEmpty()) {
        qInfo() << "BLE scanner: the Bluetooth service stopped";
        return;
    }
    qInfo() << "BLE scanner: the Bluetooth service started; scanning again";
    // Signal subscriptions are bound to the name's owner: take them out anew.
    connectSignals(false);
    connectSignals(true);
    fetchManagedObjects();
}

void BluezAdvertisementWatcher::onManagedObjects(const QDBusMessage &reply)
{
    // After a failed or empty reply the watcher stays idle until the service owner changes or an
    // adapter is added.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        warnOnce(QStringLiteral("BLE scanner: Bluetooth service not available: %1").arg(reply.errorMessage()));
        return;
    }
    const auto objects = bluezManagedObjects(reply);
    if (!objects) {
        warnOnce(QStringLiteral("BLE scanner: unexpected reply from the Bluetooth service"));
        return;
    }
    QList<QPair<QString, QVariantMap>> adapters;
    QList<QPair<QString, QVariantMap>> devices;
    for (const BluezObject &object : *objects) {
        if (object.interfaces.contains(kAdapterIface))
            adapters.append({object.path, object.interfaces.value(kAdapterIface)});
        if (object.interfaces.contains(kDeviceIface))
            devices.append({object.path, object.interfaces.value(kDeviceIface)});
    }

    if (adapters.isEmpty()) {
        // An adapter plugged in later announces itself (InterfacesAdded).
        warnOnce(QStringLiteral("BLE scanner: no Bluetooth adapter"));
        return;
    }
    // Sorting makes the choice repeatable: with several adapters, the one with the lexically
    // smallest path is used.
    std::sort(adapters.begin(), adapters.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    useAdapter(adapters.constFirst().first, adapters.constFirst().second);
    // Devices already known with a signal count as heard (reports need the adapter chosen).
    for (const auto &[path, properties] : std::as_const(devices))
        updateDevice(path, properties, {}, properties.contains(QStringLiteral("RSSI")));
}

void BluezAdvertisementWatcher::useAdapter(const QString &path, const QVariantMap &properties)
{
    m_adapterPath = path;
    // A missing Powered property reads as false, so discovery waits for a PropertiesChanged that
    // turns the adapter on.
    m_powered = properties.value(QStringLiteral("Powered")).toBool();
    if (m_powered)
        startDiscovery();
}

void BluezAdvertisementWatcher::onAdapterPropertiesChanged(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    // Signals from any adapter other than the chosen one are ignored.
    if (args.size() < 2 || args.at(0).toString() != kAdapterIface || message.path() != m_adapterPath)
        return;
    const QVariantMap changed = toVariantMap(args.at(1));
    const auto powered = changed.constFind(QStringLiteral("Powered"));
    // A Powered change decides alone; a Discovering change in the same message is not looked at.
    if (powered != changed.cend()) {
        m_powered = powered->toBool();
        if (!m_powered) {
            // BlueZ dropped every session with the power; none comes back by itself.
            m_retryTimer->stop();
            return;
        }
        startDiscovery();
        return;
    }
    // Our session may have ended while the adapter stayed on; asking again costs nothing
    // (InProgress while it still runs).
    const auto discovering = changed.constFind(QStringLiteral("Discovering"));
    if (discovering != changed.cend() && !discovering->toBool() && m_powered)
        startDiscovery();
}

void BluezAdvertisementWatcher::startDiscovery()
{
    // Needs a started watcher and a powered adapter in use; otherwise nothing happens until a
    // Powered change or a new adapter calls again.
    if (!m_started || m_adapterPath.isEmpty() || !m_powered)
        return;
    // Only one filter-and-start sequence runs at a time. A request meanwhile is remembered once
    // and replayed from onDiscoveryStarted.
    if (m_discoveryCallPending) {
        m_discoveryAgain = true;
        return;
    }
    m_retryTimer->stop();
    m_discoveryCallPending = true;
    QDBusConnection bus = QDBusConnection::systemBus();
    QDBusMessage filter = QDBusMessage::createMethodCall(kBluez, m_adapterPath, kAdapterIface,
                                                         QStringLiteral("SetDiscoveryFilter"));
    // LE transport only; DuplicateData lets every advertisement produce a signal again rather than
    // only the first one per device.
    filter << QVariantMap{{QStringLiteral("Transport"), QStringLiteral("le")},
                          {QStringLiteral("DuplicateData"), true}};
    auto *pending = new QDBusPendingCallWatcher(bus.asyncCall(filter), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        // A removed adapter or a new service owner meanwhile ends the sequence here.
        if (!m_started || m_adapterPath.isEmpty())
            return;
        // A refused filter is only warned about; StartDiscovery is still called, so scanning can
        // run without the filter.
        if (w->isError())
            qWarning().noquote() << "BLE scanner: discovery filter refused:" << w->error().message();
        const QDBusMessage startCall = QDBusMessage::createMethodCall(kBluez, m_adapterPath, kAdapterIface,
                                                                      QStringLiteral("StartDiscovery"));
        auto *started = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(startCall), this);
        connect(started, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *s) {
            s->deleteLater();
            onDiscoveryStarted(s->error());
        });
    });
}

void BluezAdvertisementWatcher::onDiscoveryStarted(const QDBusError &error)
{
    // Cleared first, so the replay below and any later call can start a new sequence.
    m_discoveryCallPending = false;
    if (!m_started || m_adapterPath.isEmpty())
        return;
    // InProgress: this client already holds a session (also another watcher of the process).
    if (error.isValid() && error.name() != QLatin1String("org.bluez.Error.InProgress")) {
        // Said once until discovery runs again, not at every retry.
        if (!m_discoveryRefused)
            qWarning().noquote() << "BLE scanner: cannot start discovery:" << error.message();
        m_discoveryRefused = true;
        // The retry is armed only while powered; a power-off stops the timer, and a power-on
        // starts discovery directly.
        if (m_powered)
            m_retryTimer->start();
    } else {
        m_discoveryRefused = false;
    }
    if (m_discoveryAgain) {
        m_discoveryAgain = false;
        startDiscovery();
    }
}

void BluezAdvertisementWatcher::onInterfacesAdded(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    // Only messages whose first argument is an object path are handled.
    if (args.size() < 2 || args.at(0).metaType() != QMetaType::fromType<QDBusObjectPath>())
        return;
    const QString path = args.at(0).value<QDBusObjectPath>().path();
    const InterfaceMap interfaces = toInterfaceMap(args.at(1));
    const auto adapter = interfaces.constFind(kAdapterIface);
    // A new adapter is taken only when none is in use, so plugging in a second one does not switch
    // scanning.
    if (adapter != interfaces.cend() && m_started && m_adapterPath.isEmpty())
        useAdapter(path, *adapter);
    const auto device = interfaces.constFind(kDeviceIface);
    if (device == interfaces.cend())
        return;
    // A newly added device counts as heard and is reported at once with the properties it was
    // added with.
    updateDevice(path, *device, {}, true);
}

void BluezAdvertisementWatcher::onInterfacesRemoved(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2 || args.at(0).metaType() != QMetaType::fromType<QDBusObjectPath>())
        return;
    const QString path = args.at(0).value<QDBusObjectPath>().path();
    // Dropping the Device1 interface removes the cache entry; the adapter test is separate, so one
    // message can do both.
    const QStringList interfaces = args.at(1).toStringList();
    if (interfaces.contains(kDeviceIface))
        m_devices.remove(path);
    if (interfaces.contains(kAdapterIface) && path == m_adapterPath && m_started) {
        // The adapter went (unplugged): scan with another one if there is one.
        forgetBluez();
        // forgetBluez empties the device cache too; the new GetManagedObjects reply refills it and
        // picks the smallest remaining adapter path.
        fetchManagedObjects();
    }
}

void BluezAdvertisementWatcher::onPropertiesChanged(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() < 3 || args.at(0).toString() != kDeviceIface)
        return;
    // Devices not yet cached are ignored; a device enters the cache through InterfacesAdded or the
    // managed-object reply.
    if (!m_devices.contains(message.path()))
        return;
    const QVariantMap changed = toVariantMap(args.at(1));
    // With DuplicateData BlueZ signals ManufacturerData for every advertisement that carries
    // it, together with that advertisement's RSSI; an RSSI alone is no report of ours.
    const bool heard = changed.contains(QStringLiteral("ManufacturerData"));
    updateDevice(message.path(), changed, args.at(2).toStringList(), heard);
}

void BluezAdvertisementWatcher::updateDevice(const QString &path, const QVariantMap &changed,
                                             const QStringList &invalidated, bool reportIt)
{
    // operator[] creates an entry for a new path. Invalidated names are removed before the changes
    // are merged, so a property in both keeps the new value.
    QVariantMap &props = m_devices[path].properties;
    for (const QString &name : invalidated)
        props.remove(name);
    for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
        // Manufacturer data arrives as a one-shot QDBusArgument: keep it in a plain form.
        if (it.key() == QLatin1String("ManufacturerData"))
            props.insert(it.key(), QVariant::fromValue(toManufacturerData(it.value())));
        else
            props.insert(it.key(), it.value());
    }
    // Properties are merged even before an adapter is chosen, but reports wait for one.
    if (reportIt && m_started && !m_adapterPath.isEmpty())
        report(props);
}

void BluezAdvertisementWatcher::report(const QVariantMap &props) const
{
    if (!m_handler)
        return;
    BleAdvertisement adv;
    // A device without a parsable Address is never reported.
    if (!parseBluezAddress(props.value(QStringLiteral("Address")).toString(), &adv.address))
        return;

    const auto name = props.constFind(QStringLiteral("Name"));
    if (name != props.cend()) {
        // A Name of another type marks the name invalid without setting it; no Name at all leaves
        // both fields as they start.
        adv.nameValid = name->metaType() == QMetaType::fromType<QString>();
        if (adv.nameValid)
            adv.name = name->toString();
    }

    const auto rssi = props.constFind(QStringLiteral("RSSI"));
    // RSSI is taken only as a D-Bus int16 (short); otherwise the field keeps its initial value.
    if (rssi != props.cend() && rssi->metaType() == QMetaType::fromType<short>())
        adv.rssi = rssi->value<short>();

    // Reads the list that updateDevice stored; a device without ManufacturerData gives an empty
    // list.
    adv.manufacturerData =
        props.value(QStringLiteral("ManufacturerData")).value<QList<QPair<quint16, QByteArray>>>();
    // The handler runs synchronously, inside the handling of the D-Bus signal or reply that
    // triggered the report.
    m_handler(adv);
}
