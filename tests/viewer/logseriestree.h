/*
 * Gives the fuzzer a piece-by-piece text source and a reference reading of data.json. TextPieces
 * slices a borrowed string into views of one size for the streamed reader. treeSeries parses the
 * whole text into the JSON library's tree and checks each record's shape. It then sorts records
 * stably by time, marks gaps longer than LogSeriesReader::kGapSeconds, and lays out one point list
 * per channel with NaN breaks at those gaps.
 */
#pragma once

#include "logseries.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A text handed out in pieces of one size, as an archive entry streams in.
class TextPieces : public TextSource
{
public:
    TextPieces(const std::string& text, std::size_t size)
        : m_text(text)
        , m_size(size)
    {
    }
    std::string_view next() override
    {
        // The last piece may be shorter than m_size, and once m_at reaches the end every later
        // call returns an empty view.
        const std::string_view piece = std::string_view(m_text).substr(m_at, m_size);
        m_at += piece.size();
        return piece;
    }

private:
    // Borrowed, not copied: the string passed in must outlive this source.
    const std::string& m_text;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Per channel its points (key, value), NaN standing for a break.
using TreeSeries = std::vector<std::vector<std::pair<double, double>>>;

// The reading rules of data.json applied to the JSON library's document tree: what the streamed
// reader must give, or nothing where it must refuse the text (cap: records plus values kept).
inline std::optional<TreeSeries> treeSeries(const std::string& text, std::size_t channels, std::uint64_t cap)
{
    // With the third argument false, a parse error gives a discarded value instead of an
    // exception.
    const nlohmann::json data = nlohmann::json::parse(text, nullptr, false);
    if (data.is_discarded() || !data.is_array())
        return std::nullopt;
    struct Record {
        double time;
        std::vector<double> values;
    };
    std::vector<Record> records;
    std::uint64_t stored = 0;
    for (const nlohmann::json& record : data) {
        if (!record.is_object())
            return std::nullopt;
        const auto common = record.find("common");
        const auto values = record.find("data");
        if (common == record.end() || !common->is_object() || values == record.end() || !values->is_array())
            return std::nullopt;
        const auto time = common->find("time_ms");
        if (time == common->end() || !time->is_number())
            return std::nullopt;
        Record r{time->get<double>() / 1000.0, {}};
        // Values past the channel count are dropped and non-numbers become NaN, so a record keeps
        // at most channels values.
        for (std::size_t i = 0; i < std::min(values->size(), channels); ++i)
            r.values.push_back((*values)[i].is_number() ? (*values)[i].get<double>() : NAN);
        // Counts the record itself plus its kept values: with 3 channels, a record of 5 values
        // adds 4 toward the cap.
        stored += 1 + r.values.size();
        if (stored > cap)
            return std::nullopt;
        records.push_back(std::move(r));
    }
    // Stable, so records of equal time keep their order in the text.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.time < b.time; });
    std::vector<double> markers;
    // Starting at zero means a first record later than the gap also gets a marker, at 0.001 s.
    double previous = 0.0;
    for (const Record& r : records) {
        if (r.time - previous > LogSeriesReader::kGapSeconds)
            markers.push_back(previous + 0.001);
        previous = r.time;
    }
    TreeSeries series(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        std::size_t marker = 0;
        bool lastIsMarker = false;
        for (const Record& r : records) {
            if (r.values.size() <= c)
                continue;
            // Emits the markers lying before this record's time, and several in a row with no
            // point between them collapse into one NaN. Markers after a channel's last point never
            // appear in it.
            for (; marker < markers.size() && markers[marker] < r.time; ++marker) {
                if (!lastIsMarker)
                    series[c].emplace_back(markers[marker], NAN);
                lastIsMarker = true;
            }
            series[c].emplace_back(r.time, r.values[c]);
            lastIsMarker = false;
        }
    }
    return series;
}

