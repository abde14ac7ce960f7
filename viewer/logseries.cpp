/*
 * Streams data.json through a SAX handler that keeps each record's time, its width (how many
 * channels it has values for) and one column of values per channel, then turns the columns into
 * QCustomPlot point containers. LogSeriesReader::read checks the channel count, drives JsonStream
 * over the TextSource with ColumnHandler as its callbacks, and calls series() only after a
 * complete parse. The handler's Place and Member fields track where the parser stands in the
 * record list, and m_skipDepth counts the nested containers whose contents are ignored. series()
 * computes the gap markers once, then builds the channels on several threads, freeing each column
 * as soon as its points exist.
 */
#include "logseries.h"

#include "jsonstream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// SAX handler: the records' times and values into columns. Where a record's members come in
// any order, and a repeated member replaces the earlier one, as a document would hold it.
class ColumnHandler
{
    // Messages are translated under the LogSeriesReader context, the same one read() uses for its
    // own messages.
    Q_DECLARE_TR_FUNCTIONS(LogSeriesReader)

public:
    // m_columns starts with one empty column per channel, filled by commitRecord.
    ColumnHandler(std::size_t channelCount, std::uint64_t maxValues)
        : m_channelCount(channelCount)
        , m_maxValues(maxValues)
        , m_columns(channelCount)
    {
    }

    // Nulls, booleans and strings count as values that are not numbers: inside a data list each
    // becomes NaN, which breaks that channel's line.
    bool null() { return scalar(qQNaN(), false); }
    bool boolean(bool) { return scalar(qQNaN(), false); }
    bool number_integer(std::int64_t value) { return scalar(static_cast<double>(value), true); }
    bool number_unsigned(std::uint64_t value) { return scalar(static_cast<double>(value), true); }
    bool number_float(double value) { return scalar(value, true); }
    bool string(std::string&) { return scalar(qQNaN(), false); }

    // An object directly in the record list opens a record and forgets the previous record's time
    // and values. An object under the key common opens the time holder and clears only the time,
    // so a second common replaces the first. Any other object is skipped.
    bool start_object()
    {
        if (m_skipDepth == 0 && m_place == Place::Records) {
            m_place = Place::Record;
            m_timeKnown = false;
            m_dataKnown = false;
            m_member = Member::Other;
            return true;
        }
        if (m_skipDepth == 0 && m_place == Place::Record && m_member == Member::Common) {
            m_place = Place::Common;
            m_timeKnown = false;
            m_member = Member::Other;
            return true;
        }
        return skipContainer();
    }

    // The first array at top level is the record list. An array under data restarts the value
    // count, so a repeated data list replaces the earlier one.
    bool start_array()
    {
        if (m_skipDepth == 0 && m_place == Place::Top) {
            m_place = Place::Records;
            return true;
        }
        if (m_skipDepth == 0 && m_place == Place::Record && m_member == Member::Data) {
            m_place = Place::Data;
            m_dataKnown = true;
            m_valueCount = 0;
            return true;
        }
        return skipContainer();
    }

    // Keys are classified only at record and common level; inside data or a skipped container they
    // change nothing. The member stays set until the next key, and the value that follows is
    // judged by it.
    bool key(std::string& name)
    {
        if (m_skipDepth > 0)
            return true;
        if (m_place == Place::Record)
            m_member = name == "common" ? Member::Common : name == "data" ? Member::Data : Member::Other;
        else if (m_place == Place::Common)
            m_member = name == "time_ms" ? Member::Time : Member::Other;
        return true;
    }

    // An unskipped object end that does not close common can only close a record, which is then
    // checked and stored.
    bool end_object()
    {
        if (m_skipDepth > 0) {
            --m_skipDepth;
            return true;
        }
        if (m_place == Place::Common) {
            m_place = Place::Record;
            m_member = Member::Other;
            return true;
        }
        m_place = Place::Records;
        return commitRecord();
    }

    // Any unskipped array end other than a data list closes the record list; from then on
    // Place::Done accepts and ignores whatever follows.
    bool end_array()
    {
        if (m_skipDepth > 0) {
            --m_skipDepth;
            return true;
        }
        if (m_place == Place::Data) {
            m_place = Place::Record;
            m_member = Member::Other;
        } else {
            m_place = Place::Done;
        }
        return true;
    }

    // Only the first message is kept, so a message set earlier by fail() is reported instead of
    // the byte position.
    bool parse_error(std::size_t position)
    {
        if (m_error.isEmpty())
            m_error = tr("data.json is not valid JSON (at byte %1).").arg(position);
        return false;
    }

    QString error() const { return m_error; }

    // Consumes the parsed columns: each channel's column is emptied once its points are built, and
    // the first failure or a set cancel flag ends in an exception after all threads have joined.
    QList<QSharedPointer<QCPGraphDataContainer>> series(const std::atomic<bool>* cancel)
    {
        // Gap markers from the records' times in order: one where a silence begins.
        std::vector<double> markers;
        {
            std::vector<double> sorted;
            if (m_unordered) {
                sorted = m_times;
                std::sort(sorted.begin(), sorted.end());
            }
            const std::vector<double>& times = m_unordered ? sorted : m_times;
            // previous starts at zero, so a first time above one second also yields a marker, at
            // 0.001. Example: times 0.5, 0.9, 3.0 give one marker at 0.901, since 3.0 - 0.9 = 2.1
            // exceeds kGapSeconds.
            double previous = 0.0;
            for (const double time : times) {
                if (time - previous > LogSeriesReader::kGapSeconds)
                    markers.push_back(previous + 0.001);
                previous = time;
            }
        }

        // The channels are laid out side by side; each worker takes the next channel left.
        std::vector<QVector<QCPGraphData>> points(m_channelCount);
        // fetch_add hands each channel index to exactly one worker; a thread writes only that
        // channel's points entry and column, while markers, m_times and m_widths are only read.
        std::atomic<std::size_t> next{0};
        std::mutex failureMutex;
        std::exception_ptr failure;
        const auto work = [&] {
            try {
                for (std::size_t channel; (channel = next.fetch_add(1)) < m_channelCount;) {
                    if (cancel && cancel->load(std::memory_order_relaxed))
                        return;
                    points[channel] = channelPoints(channel, markers);
                    // Swapping with an empty vector releases the column's memory right after use,
                    // which lowers the peak while the remaining channels are built.
                    std::vector<double>().swap(m_columns[channel]);
                }
            } catch (...) {
                // Only the first exception is kept; the worker that threw stops, the others go on
                // until the channels run out.
                const std::lock_guard lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
            }
        };
        // hardware_concurrency may return zero, hence the floor of one. With zero channels no
        // helper starts and work() returns at once.
        const std::size_t workers =
            std::min<std::size_t>(m_channelCount, std::max(1u, std::thread::hardware_concurrency()));
        std::vector<std::thread> helpers;
        for (std::size_t i = 1; i < workers; ++i) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break; // the threads at hand take the rest
            }
        }
        // The calling thread takes channels too, so the work finishes even when no helper thread
        // could be started.
        work();
        for (std::thread& helper : helpers)
            helper.join();
        if (failure)
            std::rethrow_exception(failure);
        // Checked after every thread has joined, since a worker that saw the flag merely returned
        // and left its later channels unbuilt.
        if (cancel && cancel->load(std::memory_order_relaxed))
            throw LoadCancelled();

        QList<QSharedPointer<QCPGraphDataContainer>> result;
        result.reserve(static_cast<qsizetype>(m_channelCount));
        for (QVector<QCPGraphData>& channel : points) {
            auto container = QSharedPointer<QCPGraphDataContainer>::create();
            // The points are already in key order, so the container is told not to sort them;
            // std::exchange moves the vector out instead of copying it.
            container->set(std::exchange(channel, {}), true);
            result.append(container);
        }
        return result;
    }

private:
    enum class Place { Top, Records, Record, Common, Data, Done };
    enum class Member { Other, Common, Data, Time };

    bool fail(const QString& text)
    {
        m_error = text;
        return false;
    }

    bool recordLacksTime()
    {
        return fail(tr("Record %1 lacks its time or its values.").arg(m_times.size() + 1));
    }

    // A list or an object where neither belongs counts as one value that is not a number;
    // what it holds is passed over.
    bool skipContainer()
    {
        // The container itself first counts as one non-number at its position: a list inside data
        // adds one NaN value, an object given as data marks the record's values missing. Only then
        // are its contents skipped.
        if (!scalar(qQNaN(), false))
            return false;
        ++m_skipDepth;
        return true;
    }

    bool scalar(double value, bool isNumber)
    {
        if (m_skipDepth > 0)
            return true;
        switch (m_place) {
        case Place::Data:
            addValue(isNumber ? value : qQNaN());
            return true;
        // A plain value given for common or data replaces any earlier one and leaves the record
        // without its time or its values.
        case Place::Record:
            if (m_member == Member::Common)
                m_timeKnown = false;
            else if (m_member == Member::Data)
                m_dataKnown = false;
            return true;
        case Place::Common:
            // A time_ms that is not a number leaves the time unknown; when time_ms repeats, the
            // last one wins.
            if (m_member == Member::Time) {
                m_timeKnown = isNumber;
                m_time = value;
            }
            return true;
        case Place::Top:
            return fail(tr("data.json does not hold a list of records."));
        // A bare value in the record list is not a record and stops the parse.
        case Place::Records:
            return recordLacksTime();
        case Place::Done:
            return true;
        }
        return true;
    }

    // Values past the channel count are counted but not stored; m_values has 256 slots, one more
    // than the 255 channels read() allows.
    void addValue(double value)
    {
        if (m_valueCount < m_channelCount)
            m_values[m_valueCount] = value;
        ++m_valueCount;
    }

    bool commitRecord()
    {
        if (!m_timeKnown || !m_dataKnown)
            return recordLacksTime();
        // The JSON library refuses numbers beyond a double, so every key is finite.
        const double key = m_time / 1000.0;
        // Example: with 3 channels, a data list of 5 values gives width 3; a list of 2 gives width
        // 2, and channel 2 gets no point from that record.
        const std::size_t width = std::min(m_valueCount, m_channelCount);
        // Each record counts its time plus its stored values against the limit; the message rounds
        // the limit down to whole millions, so the default reads 40.
        m_stored += 1 + width;
        if (m_stored > m_maxValues)
            return fail(tr("The log is too large to plot: it holds more than %1 million values.")
                            .arg(m_maxValues / 1'000'000));
        // A single time lower than the one before makes series() and channelPoints sort; equal
        // times do not count as unordered.
        if (!m_times.empty() && key < m_times.back())
            m_unordered = true;
        m_times.push_back(key);
        m_widths.push_back(static_cast<std::uint8_t>(width));
        for (std::size_t i = 0; i < width; ++i)
            m_columns[i].push_back(m_values[i]);
        return true;
    }

    // One channel's points by time, with a marker before the first point after each silence
    // (one marker where several silences pass without a point of this channel).
    QVector<QCPGraphData> channelPoints(std::size_t channel, const std::vector<double>& markers) const
    {
        // A column holds values only for the records wider than its channel, in record order, so
        // next walks it in step with exactly those records.
        const std::vector<double>& column = m_columns[channel];
        std::vector<QCPGraphData> gathered;
        if (m_unordered) {
            gathered.reserve(column.size());
            std::size_t next = 0;
            for (std::size_t record = 0; record < m_times.size(); ++record) {
                if (m_widths[record] > channel)
                    gathered.emplace_back(m_times[record], column[next++]);
            }
            // Stable, so records with equal times keep their order in the file.
            std::stable_sort(gathered.begin(), gathered.end(),
                             [](const QCPGraphData& a, const QCPGraphData& b) { return a.key < b.key; });
        }

        QVector<QCPGraphData> points;
        // Room for every value plus at most one marker per value.
        points.reserve(static_cast<qsizetype>(column.size() + std::min(markers.size(), column.size())));
        std::size_t marker = 0;
        bool lastIsMarker = false;
        const auto place = [&](double key, double value) {
            // Every marker before the point's key is consumed, but at most one NaN point goes
            // between two real points. Markers past the channel's last point are never added.
            for (; marker < markers.size() && markers[marker] < key; ++marker) {
                if (!lastIsMarker)
                    points.append(QCPGraphData(markers[marker], qQNaN()));
                lastIsMarker = true;
            }
            points.append(QCPGraphData(key, value));
            lastIsMarker = false;
        };
        if (m_unordered) {
            for (const QCPGraphData& point : gathered)
                place(point.key, point.value);
        } else {
            std::size_t next = 0;
            for (std::size_t record = 0; record < m_times.size(); ++record) {
                if (m_widths[record] > channel)
                    place(m_times[record], column[next++]);
            }
        }
        return points;
    }

    const std::size_t m_channelCount;
    const std::uint64_t m_maxValues;
    Place m_place = Place::Top;
    Member m_member = Member::Other;
    std::size_t m_skipDepth = 0;

    // The record being read.
    double m_time = 0;
    bool m_timeKnown = false;
    bool m_dataKnown = false;
    std::size_t m_valueCount = 0;
    std::array<double, 256> m_values{};

    // Every record so far: its time, how many channels it has values for, and the values.
    std::vector<double> m_times;
    std::vector<std::uint8_t> m_widths;
    std::vector<std::vector<double>> m_columns;
    bool m_unordered = false;
    std::uint64_t m_stored = 0;
    QString m_error;
};

} // namespace

QList<QSharedPointer<QCPGraphDataContainer>> LogSeriesReader::read(TextSource& source, std::size_t channelCount,
                                                                   const std::atomic<bool>* cancel,
                                                                   std::uint64_t maxValues)
{
    // The limit matches the byte-wide widths and the 256-slot value buffer of ColumnHandler.
    if (channelCount > 255)
        throw LoadError(tr("The log has %1 channels; at most 255 can be plotted.").arg(channelCount));
    ColumnHandler handler(channelCount, maxValues);
    const bool parsed = JsonStream<TextSource, ColumnHandler>(source, handler).parse();
    if (!parsed)
        throw LoadError(handler.error().isEmpty() ? tr("data.json is not valid JSON.") : handler.error());
    // Gap markers and threaded point building happen only once the whole text has parsed.
    return handler.series(cancel);
}
