#include "bluezadvertisementwatcher.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDebug>

#include <algorithm>
#include <atomic>

namespace {

const QString kBluez = QStringLiteral("org.bluez");
const QString kAdapterIface = QStringLiteral("org.bluez.Adapter1");
const QString kDeviceIface = QStringLiteral("org.bluez.Device1");
const QString kObjectManagerIface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kPropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");

using InterfaceMap = QMap<QString, QVariantMap>;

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
        arg >> company >> value;
        arg.endMapEntry();
        const QVariant inner = value.variant();
        if (inner.metaType() == QMetaType::fromType<QByteArray>())
            out.append({company, inner.toByteArray()});
    }
    arg.endMap();
    return out;
}

bool parseAddress(const QString &text, quint64 *address)
{
    // "AA:BB:CC:DD:EE:FF"
    if (text.size() != 17)
        return false;
    quint64 value = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (i % 3 == 2) {
            if (c != QLatin1Char(':'))
                return false;
            continue;
        }
        const char16_t u = c.unicode();
        int digit = -1;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else if (u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        if (digit < 0)
            return false;
        value = (value << 4) | static_cast<quint64>(digit);
    }
    *address = value;
    return true;
}

} // namespace

BluezAdvertisementWatcher::BluezAdvertisementWatcher(QObject *parent)
    : QObject(parent)
{
}

BluezAdvertisementWatcher::~BluezAdvertisementWatcher()
{
    stop();
}

int BluezAdvertisementWatcher::addReceivedHandler(Handler handler)
{
    m_handler = std::move(handler);
    return ++m_token;
}

void BluezAdvertisementWatcher::removeReceivedHandler(int token)
{
    if (token == m_token)
        m_handler = nullptr;
}

void BluezAdvertisementWatcher::warnOnce(const QString &text)
{
    // Once per process: a restarted scan on a machine without Bluetooth stays quiet.
    static std::atomic_bool warned = false;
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
    apply(QStringLiteral("/"), kObjectManagerIface, QStringLiteral("InterfacesAdded"), {},
          SLOT(onInterfacesAdded(QDBusMessage)));
    apply(QStringLiteral("/"), kObjectManagerIface, QStringLiteral("InterfacesRemoved"), {},
          SLOT(onInterfacesRemoved(QDBusMessage)));
    apply(QString(), kPropertiesIface, QStringLiteral("PropertiesChanged"), {kDeviceIface},
          SLOT(onPropertiesChanged(QDBusMessage)));
    m_signalsConnected = on;
}

void BluezAdvertisementWatcher::start()
{
    stop();
    m_started = true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        warnOnce(QStringLiteral("BLE scanner: no system bus: %1").arg(bus.lastError().message()));
        return;
    }
    // Listen before asking for the objects, so that nothing added in between is missed.
    connectSignals(true);
    const QDBusMessage call = QDBusMessage::createMethodCall(kBluez, QStringLiteral("/"), kObjectManagerIface,
                                                             QStringLiteral("GetManagedObjects"));
    auto *pending = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (m_started)
            onManagedObjects(w->reply());
    });
}

void BluezAdvertisementWatcher::stop()
{
    const auto children = findChildren<QDBusPendingCallWatcher *>(Qt::FindDirectChildrenOnly);
    for (QDBusPendingCallWatcher *w : children)
        delete w;
    if (m_signalsConnected)
        connectSignals(false);
    if (!m_adapterPath.isEmpty()) {
        // BlueZ also ends our discovery session when we leave the bus; this is courtesy.
        QDBusConnection::systemBus().asyncCall(QDBusMessage::createMethodCall(
            kBluez, m_adapterPath, kAdapterIface, QStringLiteral("StopDiscovery")));
    }
    m_adapterPath.clear();
    m_devices.clear();
    m_started = false;
}

void BluezAdvertisementWatcher::onManagedObjects(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        warnOnce(QStringLiteral("BLE scanner: Bluetooth service not available: %1").arg(reply.errorMessage()));
        return;
    }
    const QVariant objects = reply.arguments().constFirst();
    if (objects.metaType() != QMetaType::fromType<QDBusArgument>()) {
        warnOnce(QStringLiteral("BLE scanner: unexpected reply from the Bluetooth service"));
        return;
    }
    const auto arg = objects.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a{oa{sa{sv}}}")) {
        warnOnce(QStringLiteral("BLE scanner: unexpected reply from the Bluetooth service"));
        return;
    }
    QStringList adapters;
    QList<QPair<QString, QVariantMap>> devices;
    arg.beginMap();
    while (!arg.atEnd()) {
        QDBusObjectPath path;
        InterfaceMap interfaces;
        arg.beginMapEntry();
        arg >> path >> interfaces;
        arg.endMapEntry();
        if (interfaces.contains(kAdapterIface))
            adapters.append(path.path());
        if (interfaces.contains(kDeviceIface))
            devices.append({path.path(), interfaces.value(kDeviceIface)});
    }
    arg.endMap();

    if (adapters.isEmpty()) {
        warnOnce(QStringLiteral("BLE scanner: no Bluetooth adapter"));
        return;
    }
    std::sort(adapters.begin(), adapters.end());
    m_adapterPath = adapters.constFirst();
    for (const auto &[path, properties] : std::as_const(devices))
        updateDevice(path, properties, {}, properties.contains(QStringLiteral("RSSI")));
    startDiscovery();
}

void BluezAdvertisementWatcher::startDiscovery()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    QDBusMessage filter = QDBusMessage::createMethodCall(kBluez, m_adapterPath, kAdapterIface,
                                                         QStringLiteral("SetDiscoveryFilter"));
    filter << QVariantMap{{QStringLiteral("Transport"), QStringLiteral("le")},
                          {QStringLiteral("DuplicateData"), true}};
    auto *pending = new QDBusPendingCallWatcher(bus.asyncCall(filter), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (!m_started)
            return;
        if (w->isError())
            qWarning().noquote() << "BLE scanner: discovery filter refused:" << w->error().message();
        const QDBusMessage startCall = QDBusMessage::createMethodCall(kBluez, m_adapterPath, kAdapterIface,
                                                                      QStringLiteral("StartDiscovery"));
        auto *started = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(startCall), this);
        connect(started, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *s) {
            s->deleteLater();
            // InProgress: this client already scans (another watcher of the process).
            if (m_started && s->isError() && s->error().name() != QLatin1String("org.bluez.Error.InProgress"))
                warnOnce(QStringLiteral("BLE scanner: cannot start discovery: %1").arg(s->error().message()));
        });
    });
}

void BluezAdvertisementWatcher::onInterfacesAdded(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2 || args.at(0).metaType() != QMetaType::fromType<QDBusObjectPath>())
        return;
    const QString path = args.at(0).value<QDBusObjectPath>().path();
    const InterfaceMap interfaces = toInterfaceMap(args.at(1));
    const auto device = interfaces.constFind(kDeviceIface);
    if (device == interfaces.cend())
        return;
    updateDevice(path, *device, {}, true);
}

void BluezAdvertisementWatcher::onInterfacesRemoved(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2 || args.at(0).metaType() != QMetaType::fromType<QDBusObjectPath>())
        return;
    if (args.at(1).toStringList().contains(kDeviceIface))
        m_devices.remove(args.at(0).value<QDBusObjectPath>().path());
}

void BluezAdvertisementWatcher::onPropertiesChanged(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() < 3 || args.at(0).toString() != kDeviceIface)
        return;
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
    if (reportIt && m_started && !m_adapterPath.isEmpty())
        report(props);
}

void BluezAdvertisementWatcher::report(const QVariantMap &props) const
{
    if (!m_handler)
        return;
    BleAdvertisement adv;
    if (!parseAddress(props.value(QStringLiteral("Address")).toString(), &adv.address))
        return;

    const auto name = props.constFind(QStringLiteral("Name"));
    if (name != props.cend()) {
        adv.nameValid = name->metaType() == QMetaType::fromType<QString>();
        if (adv.nameValid)
            adv.name = name->toString();
    }

    const auto rssi = props.constFind(QStringLiteral("RSSI"));
    if (rssi != props.cend() && rssi->metaType() == QMetaType::fromType<short>())
        adv.rssi = rssi->value<short>();

    adv.manufacturerData =
        props.value(QStringLiteral("ManufacturerData")).value<QList<QPair<quint16, QByteArray>>>();
    m_handler(adv);
}
