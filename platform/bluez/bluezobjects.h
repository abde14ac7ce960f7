#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

class QDBusMessage;

// What the BlueZ clients of this folder read alike: BlueZ's address text and the object tree
// that org.freedesktop.DBus.ObjectManager.GetManagedObjects returns.

// One object of the tree: its path and its interfaces' properties (interface -> properties).
struct BluezObject
{
    QString path;
    QMap<QString, QVariantMap> interfaces;
};

// The objects of a GetManagedObjects reply, in the reply's order; nothing when the reply is an
// error or carries no object tree.
std::optional<QList<BluezObject>> bluezManagedObjects(const QDBusMessage &reply);

// "AA:BB:CC:DD:EE:FF" (hexadecimal digits in either case) as a 48-bit value; false for any
// other text.
bool parseBluezAddress(const QString &text, quint64 *address);
