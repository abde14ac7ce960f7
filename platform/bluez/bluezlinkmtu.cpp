/*
 * Finds the ATT MTU of a connected BlueZ device by reading the whole object tree once.
 * requestBluezAttMtu sends GetManagedObjects asynchronously and hands the reply to
 * mtuFromManagedObjects. That function picks the connected Device1 whose Address parses to the
 * wanted value, then takes the MTU of a GattCharacteristic1 object below that device's path. Every
 * miss yields 0.
 */
#include "bluezlinkmtu.h"

#include "bluezobjects.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QMap>
#include <QVariantMap>

namespace {

const QString kDeviceIface = QStringLiteral("org.bluez.Device1");
const QString kCharacteristicIface = QStringLiteral("org.bluez.GattCharacteristic1");

// The MTU in a GetManagedObjects reply, or 0.
int mtuFromManagedObjects(const QDBusMessage& reply, quint64 address)
{
    const auto objects = bluezManagedObjects(reply);
    if (!objects)
        return 0;

    QString devicePath;
    QMap<QString, int> characteristicMtus; // object path -> MTU
    // Devices and characteristics are gathered in a single pass, so the result does not depend on
    // whether a device comes before or after its characteristics in the reply. If two connected
    // devices match, the later one wins.
    for (const BluezObject& object : *objects) {
        if (const auto device = object.interfaces.constFind(kDeviceIface); device != object.interfaces.cend()) {
            quint64 value = 0;
            if (parseBluezAddress(device->value(QStringLiteral("Address")).toString(), &value) && value == address
                && device->value(QStringLiteral("Connected")).toBool())
                devicePath = object.path;
        }
        if (const auto characteristic = object.interfaces.constFind(kCharacteristicIface);
            characteristic != object.interfaces.cend() && characteristic->contains(QStringLiteral("MTU")))
            characteristicMtus.insert(object.path, characteristic->value(QStringLiteral("MTU")).toInt());
    }
    if (devicePath.isEmpty())
        return 0;
    // Every characteristic of a link reports the same MTU.
    const QString prefix = devicePath + QLatin1Char('/');
    for (auto it = characteristicMtus.cbegin(); it != characteristicMtus.cend(); ++it) {
        if (it.key().startsWith(prefix))
            return it.value();
    }
    return 0;
}

} // namespace

void requestBluezAttMtu(quint64 address, QObject* context, std::function<void(int mtu)> done)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        // This is queued even when there is no bus, so done never runs inside this call; it runs
        // later on context's thread, just as it would with a reply.
        QMetaObject::invokeMethod(context, [done = std::move(done)] { done(0); }, Qt::QueuedConnection);
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.bluez"), QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
        QStringLiteral("GetManagedObjects"));
    // The watcher is parented to context, and the connection uses context as its receiver, so the
    // reply handling is dropped if context is destroyed first.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, address, done = std::move(done)] {
                         // deleteLater only takes effect after the lambda returns, so the reply
                         // can still be read on the next line.
                         watcher->deleteLater();
                         done(mtuFromManagedObjects(watcher->reply(), address));
                     });
}
