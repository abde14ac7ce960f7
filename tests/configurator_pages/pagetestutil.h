#pragma once

#include <QAbstractSpinBox>
#include <QByteArray>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QLocale>
#include <QMetaProperty>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <QtEndian>

#include "markingtranslator.h"

#include <cstddef>
#include <cstring>
#include <set>
#include <type_traits>

// A record whose every byte holds a distinct-looking, non-zero value.
template <class Record>
Record garbageRecord(unsigned seed = 0x5A)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    Record r{};
    auto* bytes = reinterpret_cast<unsigned char*>(&r);
    for (std::size_t i = 0; i < sizeof r; ++i)
        bytes[i] = static_cast<unsigned char>(((i * 37U) + seed) | 0x01U);
    return r;
}

template <class Record>
QByteArray bytesOf(const Record& r)
{
    return QByteArray(reinterpret_cast<const char*>(&r), static_cast<qsizetype>(sizeof r));
}

// The record with bytes put at an offset, as the device would have sent it.
template <class Record>
Record withBytes(Record r, int offset, const QByteArray& bytes)
{
    static_assert(std::is_trivially_copyable_v<Record>);
    if (offset < 0 || static_cast<std::size_t>(offset + bytes.size()) > sizeof r)
        qFatal("bytes %d..%d outside the record", offset, static_cast<int>(offset + bytes.size()));
    std::memcpy(reinterpret_cast<char*>(&r) + offset, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return r;
}

inline QByteArray replacedBytes(QByteArray image, int offset, const QByteArray& bytes)
{
    return image.replace(offset, bytes.size(), bytes);
}

// Little-endian images of single fields.
inline QByteArray u8(int v) { return QByteArray(1, static_cast<char>(v)); }
inline QByteArray u16(int v)
{
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(static_cast<quint16>(v), b.data());
    return b;
}
inline QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}
inline QByteArray f32(float v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<float>(v, b.data());
    return b;
}

template <class T>
T* child(QWidget& page, const char* name)
{
    auto* w = page.findChild<T*>(QString::fromLatin1(name));
    if (w == nullptr)
        qFatal("missing child %s", name);
    return w;
}

// A double spin box's text for a value: in the locale, without group separators.
inline QString spinBoxText(double value, int decimals)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', decimals);
}

// What an editor shows, as the user reads it.
inline QString shownText(QWidget& page, const QString& name)
{
    QWidget* w = child<QWidget>(page, name.toLatin1().constData());
    if (auto* combo = qobject_cast<QComboBox*>(w))
        return combo->currentText();
    if (auto* box = qobject_cast<QAbstractSpinBox*>(w))
        return box->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->text();
    const QMetaProperty user = w->metaObject()->userProperty();
    return user.read(w).toString();
}

// A user's edit of one editor: a combo box by item index, any other through its user property
// (a spin box's value, a line edit's text, a check box's state, a time edit's time).
inline void editField(QWidget& page, const QString& name, const QVariant& value)
{
    QWidget* w = child<QWidget>(page, name.toLatin1().constData());
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        combo->setCurrentIndex(value.toInt());
        return;
    }
    const QMetaProperty user = w->metaObject()->userProperty();
    if (!user.write(w, value))
        qFatal("cannot write %s", qPrintable(name));
}

// The little-endian unsigned field of `size` bytes at an offset of a record image.
inline int fieldAt(const QByteArray& image, int offset, int size)
{
    return size == 1 ? static_cast<unsigned char>(image.at(offset))
                     : qFromLittleEndian<quint16>(image.constData() + offset);
}

// What a page's saves store in a combo box's field when the user picks another item, saves,
// and picks the item shown at first again before saving once more.
struct PickedAndBack {
    int other = -1;
    int back = -1;
    QString backText;
};

template <class Page>
PickedAndBack pickAnotherItemAndBack(Page& page, QComboBox* box, int otherIndex, int offset, int size)
{
    const int first = box->currentIndex();
    PickedAndBack out;
    box->setCurrentIndex(otherIndex);
    out.other = fieldAt(bytesOf(page.settings()), offset, size);
    box->setCurrentIndex(first);
    out.backText = box->currentText();
    out.back = fieldAt(bytesOf(page.settings()), offset, size);
    return out;
}

// Offsets of the bytes that differ between two images of the same size.
inline std::set<int> differingBytes(const QByteArray& a, const QByteArray& b)
{
    std::set<int> out;
    for (int i = 0; i < a.size() && i < b.size(); ++i)
        if (a.at(i) != b.at(i))
            out.insert(i);
    return out;
}

inline bool inRanges(int offset, std::initializer_list<std::pair<int, int>> ranges)
{
    for (const auto& [first, last] : ranges)
        if (offset >= first && offset <= last)
            return true;
    return false;
}
