#pragma once

#include <qcustomplot.h>

#include <QCoreApplication>
#include <QList>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

// The text of data.json, handed over piece by piece as it is inflated; an empty piece ends it.
class TextSource
{
public:
    virtual ~TextSource() = default;
    virtual std::string_view next() = 0;
};

// Why a log cannot be plotted, in the words the user reads.
class LoadError : public std::runtime_error
{
public:
    explicit LoadError(const QString& text)
        : std::runtime_error(text.toStdString())
        , m_text(text)
    {
    }
    QString text() const { return m_text; }

private:
    QString m_text;
};

// A load given up because its view went away.
class LoadCancelled : public std::exception
{
};

// The records of data.json as one series of points per channel, read as the text streams in
// (no document tree). A record's values belong to the channels by position: a value that is
// not a number breaks its own channel's line, a record shorter than the channel list simply
// has no point for the channels it lacks. Records are sorted stably by time; every silence
// longer than a second between two records then breaks every channel's line with a NaN point.
class LogSeriesReader
{
    Q_DECLARE_TR_FUNCTIONS(LogSeriesReader)

public:
    // Records plus values past this are refused: what is plotted must fit in memory.
    static constexpr std::uint64_t kMaxValues = 40'000'000;
    // A silence in the recording longer than this breaks the lines.
    static constexpr double kGapSeconds = 1.0;

    // The series of each channel, sorted by key. Throws LoadError, or LoadCancelled once
    // cancel is set.
    static QList<QSharedPointer<QCPGraphDataContainer>> read(TextSource& source, std::size_t channelCount,
                                                             const std::atomic<bool>* cancel = nullptr,
                                                             std::uint64_t maxValues = kMaxValues);
};
