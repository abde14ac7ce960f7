#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QTranslator>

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

// Translates every text of one context to "<T>" + source, so a language change is visible.
class MarkingTranslator : public QTranslator
{
public:
    explicit MarkingTranslator(const char* context) : m_context(context) {}
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                      int /*n*/) const override
    {
        if (context == nullptr || std::strcmp(context, m_context) != 0 || sourceText == nullptr)
            return {};
        return QStringLiteral("<T>") + QString::fromUtf8(sourceText);
    }

private:
    const char* m_context;
};
