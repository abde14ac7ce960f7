/*
 * Reads BlueZ's object tree and its address text. bluezManagedObjects turns a GetManagedObjects
 * reply into a list of BluezObject, and parseBluezAddress turns colon-separated hex text into a
 * number.
 */
#include "bluezobjects.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>

std::optional<QList<BluezObject>> bluezManagedObjects(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant objects = reply.arguments().constFirst();
    if (objects.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    const auto arg = objects.value<QDBusArgument>();
    // The exact signature is checked before demarshalling, so the map reads below never misread a
    // reply of another shape.
    if (arg.currentSignature() != QLatin1String("a{oa{sa{sv}}}"))
        return std::nullopt;
    QList<BluezObject> out;
    arg.beginMap();
    while (!arg.atEnd()) {
        QDBusObjectPath path;
        BluezObject object;
        arg.beginMapEntry();
        arg >> path >> object.interfaces;
        arg.endMapEntry();
        object.path = path.path();
        out.append(std::move(object));
    }
    arg.endMap();
    return out;
}

bool parseBluezAddress(const QString &text, quint64 *address)
{
    if (text.size() != 17)
        return false;
    quint64 value = 0;
    // Indices 2, 5, 8, 11 and 14 must be colons. The other twelve characters are hex digits, and
    // each is shifted in as 4 bits, so "12:34:56:78:9A:BC" gives 0x123456789ABC.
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
