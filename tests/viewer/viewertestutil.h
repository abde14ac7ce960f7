/*
 * Builds log archives for the viewer tests. writeTestLog fills a LogHeader with fixed sample
 * fields and little-endian float records, then saves it through the regular archive writer.
 * writeRawArchive and the two JSON helpers assemble zip entries directly, so tests can feed
 * unusual metadata.json and data.json content, and the text from dataJson is meant as the dataJson
 * argument of writeJsonLog. UrlSink collects the URLs it receives so tests can inspect them
 * afterwards.
 */
#pragma once

#include "logfiles.h"
#include "logtestutil.h"

#include "platform/zip/ziparchive.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// One record: its time in milliseconds and its floats, written in order at four bytes each.
struct TestRecord {
    std::uint32_t timeMs;
    std::vector<float> values;
};

// A log archive written by our own writer: float channels at scale 1.
inline QString writeTestLog(const QString& directory, const QStringList& channels, const std::vector<TestRecord>& records,
                            std::uint32_t sessionNumber = 7, const QString& device = QStringLiteral("Dev12"),
                            const std::function<void(LogHeader&)>& adjust = {})
{
    std::vector<std::pair<std::string, std::uint8_t>> names;
    for (const QString& name : channels)
        names.emplace_back(name.toStdString(), std::uint8_t{0x51});
    // Record size in bytes is five plus four per float channel, so three channels give 17; it fits
    // the uint8_t field only up to 62 channels.
    const auto dotSize = static_cast<std::uint8_t>(5 + 4 * channels.size());
    LogHeader h{};
    h.sessionNumber = sessionNumber;
    h.dotsCount = static_cast<std::uint32_t>(records.size());
    h.logDotSize = dotSize;
    // Name and type slots are filled by index, so paramNames and paramTypes need room for every
    // channel.
    for (std::size_t i = 0; i < names.size(); ++i) {
        setLogText(h.paramNames[i], QByteArray::fromStdString(names[i].first));
        h.paramTypes[i] = names[i].second;
    }
    h.parametersCount = static_cast<std::uint8_t>(names.size());
    h.date = 0x14032500;
    h.time = 0x10305900;
    setLogText(h.country, "GB");
    setLogText(h.userName, "Racer1");
    setLogText(h.settSetName, "Wet");
    h.num = 42;
    h.latitude = 4294967296.0f;
    h.longitude = 4294967296.0f;
    // adjust runs after every default is set, so a test can override any header field, including
    // the counts derived above.
    if (adjust)
        adjust(h);

    QByteArray bytes;
    // Each record's floats are appended little-endian and handed to recordBytes together with the
    // record's time and dotSize.
    for (const TestRecord& r : records) {
        QByteArray v;
        for (const float f : r.values)
            appendLe(v, f);
        bytes += recordBytes(r.timeMs, v, dotSize);
    }
    LogSession s;
    // fullSessionSize is the header size plus all record bytes.
    s.fullSessionSize = kLogHeaderSize + static_cast<std::uint64_t>(bytes.size());
    s.appendData(headerBytes(h) + bytes);
    s.sessionName = device;
    // An empty device still becomes the empty sessionName but leaves the device name unset.
    if (!device.isEmpty())
        s.setDeviceName(device);
    return saveLogArchive(directory, s);
}

// An archive with the given entries, for files our writer would never make.
inline void writeRawArchive(const QString& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Entries go in as given and in order, with no check of their names or their content.
    zyr::platform::ZipArchive zip;
    zip.create(path.toStdString());
    for (const auto& [name, text] : entries)
        zip.addEntry(name, text);
    zip.save();
}

// A log file of any channel list and any data.json text, with a complete header.
inline QString writeJsonLog(const QString& path, const QStringList& channels, const std::string& dataJson,
                            const QString& device = QStringLiteral("Dev12"))
{
    // Each channel becomes a [name, 1, 5] triple. dotsCount stays 10 whatever dataJson holds, so
    // tests can make the two disagree.
    nlohmann::json parameters = nlohmann::json::array();
    for (const QString& name : channels)
        parameters.push_back(nlohmann::json::array({name.toStdString(), 1, 5}));
    const nlohmann::json meta = {{"deviceName", device.toStdString()},
                                 {"userName", "Racer1"},
                                 {"userRegNum", {{"country", "GB"}, {"num", 42}}},
                                 {"head", {{"sessionNumber", 7}, {"dotsCount", 10}}},
                                 {"settSetName", "Wet"},
                                 {"date", 0x14032500u},
                                 {"time", 0x10305900u},
                                 {"parametersDesc", {{"parameters", parameters}}}};
    writeRawArchive(path, {{"metadata.json", meta.dump(4)}, {"data.json", dataJson}});
    return path;
}

// data.json of records given as (time in ms, values), where NaN stands for null.
inline std::string dataJson(const std::vector<std::pair<double, std::vector<double>>>& records)
{
    // One row per record: common holds session 7 and the time, and data holds the values. For
    // example, (250, {1.5, NaN}) gives time_ms 250 and data [1.5, null].
    nlohmann::json data = nlohmann::json::array();
    for (const auto& [time, values] : records) {
        nlohmann::json row = nlohmann::json::array();
        for (const double value : values)
            row.push_back(std::isnan(value) ? nlohmann::json() : nlohmann::json(value));
        data.push_back({{"common", {{"sessionNumber", 7}, {"time_ms", time}}}, {"data", row}});
    }
    return data.dump(4);
}

// Receives the addresses that the header panel hands to the desktop services.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    // Each URL received by open, in arrival order.
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};
