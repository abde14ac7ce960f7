#include "bluezlinkmtu.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QMap>
#include <QVariantMap>

namespace {

const QString kDeviceIface = QStringLiteral("org.bluez.Device1");
const QString kCharacteristicIface = QStringLiteral("org.bluez.GattCharacteristic1");

// The MTU in a GetManagedObjects reply, or 0.
int mtuFromManagedObjects(const QDBusMessage& reply, quint64 address)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;
    const QVariant objects = reply.arguments().constFirst();
    if (objects.metaType() != QMetaType::fromType<QDBusArgument>())
        return 0;
    const auto arg = objects.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a{oa{sa{sv}}}"))
        return 0;

    QString devicePath;
    QMap<QString, int> characteristicMtus; // object path -> MTU
    arg.beginMap();
    while (!arg.atEnd()) {
        QDBusObjectPath path;
        QMap<QString, QVariantMap> interfaces;
        arg.beginMapEntry();
        arg >> path >> interfaces;
        arg.endMapEntry();
        if (const auto device = interfaces.constFind(kDeviceIface); device != interfaces.cend()) {
            const QString text = device->value(QStringLiteral("Address")).toString();
            bool ok = false;
            const quint64 value = QString(text).remove(QLatin1Char(':')).toULongLong(&ok, 16);
            if (ok && text.size() == 17 && value == address && device->value(QStringLiteral("Connected")).toBool())
                devicePath = path.path();
        }
        if (const auto characteristic = interfaces.constFind(kCharacteristicIface);
            characteristic != interfaces.cend() && characteristic->contains(QStringLiteral("MTU")))
            characteristicMtus.insert(path.path(), characteristic->value(QStringLiteral("MTU")).toInt());
    }
    arg.endMap();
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
        QMetaObject::invokeMethod(context, [done = std::move(done)] { done(0); }, Qt::QueuedConnection);
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.bluez"), QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
        QStringLiteral("GetManagedObjects"));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, address, done = std::move(done)] {
                         watcher->deleteLater();
                         done(mtuFromManagedObjects(watcher->reply(), address));
                     });
}
