#include "logloader.h"

#include "logseries.h"
#include "metadatareader.h"

#include "logheader.h"
#include "platform/zip/ziparchive.h"

#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// With the text streamed, this bounds only the time a hostile file keeps a load busy; what is
// kept in memory is bounded by the values that are plotted.
constexpr std::size_t kDataJsonCap = std::size_t{4} << 30;
// What the inflater may run ahead of the parser: a few pieces, small enough to stay in cache.
constexpr std::size_t kPieceSize = 64u * 1024u;
constexpr std::size_t kPieces = 8;

using zyr::platform::ZipArchive;

// data.json inflated on a thread of its own while the parser reads what came before, so that a
// load costs about the slower of the two rather than their sum. The inflater stays at most a few
// pieces ahead; a failure of the archive reaches the parser after the text that preceded it.
class InflatingSource : public TextSource
{
public:
    InflatingSource(ZipArchive::EntryReader& reader, LoadControl& control)
        : m_reader(reader)
        , m_control(control)
    {
        m_control.bytesTotal.store(reader.declaredSize(), std::memory_order_relaxed);
        for (Piece& piece : m_pieces)
            piece.bytes.resize(kPieceSize);
        m_thread = std::thread([this] { inflate(); });
    }

    ~InflatingSource() override
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    InflatingSource(const InflatingSource&) = delete;
    InflatingSource& operator=(const InflatingSource&) = delete;

    std::string_view next() override
    {
        if (m_control.cancelled.load(std::memory_order_relaxed))
            throw LoadCancelled();
        std::unique_lock lock(m_mutex);
        // The parser is done with every piece it had: their room is free again.
        m_released = m_taken;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_filled > m_taken || m_ended; });
        if (m_filled == m_taken) {
            if (m_error)
                std::rethrow_exception(m_error);
            return {};
        }
        const Piece& piece = m_pieces[m_taken++ % kPieces];
        lock.unlock();
        m_control.bytesRead.fetch_add(piece.size, std::memory_order_relaxed);
        return {piece.bytes.data(), piece.size};
    }

private:
    struct Piece {
        std::vector<char> bytes;
        std::size_t size = 0;
    };

    void inflate()
    {
        try {
            for (;;) {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || m_filled < m_released + kPieces; });
                // Only the parser's end stops it early: a load given up ends there.
                if (m_stop)
                    return;
                Piece& piece = m_pieces[m_filled % kPieces];
                lock.unlock();
                piece.size = m_reader.read(piece.bytes.data(), piece.bytes.size());
                lock.lock();
                if (piece.size == 0) {
                    m_ended = true;
                    break;
                }
                ++m_filled;
                lock.unlock();
                m_changed.notify_all();
            }
        } catch (...) {
            const std::lock_guard lock(m_mutex);
            m_error = std::current_exception();
            m_ended = true;
        }
        m_changed.notify_all();
    }

    ZipArchive::EntryReader& m_reader;
    LoadControl& m_control;
    std::array<Piece, kPieces> m_pieces;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Pieces counted from the start of the text: filled by the inflater, handed to the parser,
    // and given back by it.
    std::size_t m_filled = 0;
    std::size_t m_taken = 0;
    std::size_t m_released = 0;
    bool m_ended = false;
    bool m_stop = false;
    std::exception_ptr m_error;
    std::thread m_thread;
};

// A header value of the title, found by its path of keys; a missing one names what is missing.
const nlohmann::json& titleValue(const nlohmann::json& meta, std::initializer_list<const char*> path,
                                 const QString& what)
{
    const nlohmann::json* value = &meta;
    for (const char* key : path) {
        if (!value->is_object() || !value->contains(key))
            throw LoadError(LogLoader::tr("Its header lacks %1.").arg(what));
        value = &(*value)[key];
    }
    return *value;
}

QString titleText(const nlohmann::json& value, const QString& what)
{
    if (!value.is_string())
        throw LoadError(LogLoader::tr("In its header, %1 is not text.").arg(what));
    return metadata::string(value);
}

std::int64_t titleInteger(const nlohmann::json& value, const QString& what)
{
    if (!value.is_number())
        throw LoadError(LogLoader::tr("In its header, %1 is not a number.").arg(what));
    try {
        return metadata::integer(value);
    } catch (const MetadataError&) {
        throw LoadError(
            LogLoader::tr("In its header, %1 is out of range: %2.").arg(what, QString::fromStdString(value.dump())));
    }
}

QString plotTitle(const nlohmann::json& meta)
{
    const QString deviceWhat = LogLoader::tr("the device name");
    const QString device = meta.is_object() && meta.contains("deviceName")
                               ? titleText(titleValue(meta, {"deviceName"}, deviceWhat), deviceWhat)
                               : QStringLiteral("No Name");
    // The registration as a whole first, so that a header without one says so.
    titleValue(meta, {"userRegNum"}, LogLoader::tr("the user's registration"));
    const QString countryWhat = LogLoader::tr("the country of the user's registration");
    const QString numberWhat = LogLoader::tr("the number of the user's registration");
    const QString sessionWhat = LogLoader::tr("the session number");
    const QString country = titleText(titleValue(meta, {"userRegNum", "country"}, countryWhat), countryWhat);
    const std::int64_t number = titleInteger(titleValue(meta, {"userRegNum", "num"}, numberWhat), numberWhat);
    const std::int64_t session = titleInteger(titleValue(meta, {"head", "sessionNumber"}, sessionWhat), sessionWhat);
    return QStringLiteral("%1 (%2-%3): %4").arg(device, country).arg(number).arg(session);
}

QStringList channelNames(const nlohmann::json& meta)
{
    using namespace metadata;
    const nlohmann::json& parameters = member(member(meta, "parametersDesc"), "parameters");
    if (!parameters.is_array())
        throw LoadError(LogLoader::tr("Its channel list is not a list."));
    if (parameters.size() > static_cast<std::size_t>(LogLoader::maxChannels()))
        throw LoadError(LogLoader::tr("Its channel list names %1 channels; a log holds at most %2.")
                            .arg(parameters.size())
                            .arg(LogLoader::maxChannels()));
    QStringList names;
    for (const nlohmann::json& parameter : parameters) {
        if (!parameter.is_array() || parameter.empty() || !parameter.front().is_string())
            throw LoadError(LogLoader::tr("Channel %1 of its channel list has no name.").arg(names.size() + 1));
        names.append(QString::fromStdString(parameter.front().get<std::string>()));
    }
    return names;
}

} // namespace

LoadOutcome readLogForPlot(const QString& path, LoadControl& control)
{
    LoadOutcome outcome;
    try {
        ZipArchive archive;
        archive.open(path.toLocal8Bit().toStdString());
        if (!archive.hasEntry("metadata.json") || !archive.hasEntry("data.json"))
            throw LoadError(LogLoader::tr("It lacks metadata.json or data.json."));
        const std::string metadataText = archive.readEntry("metadata.json", metadata::kTextCap);
        if (metadataText.empty())
            throw LoadError(LogLoader::tr("Its metadata.json is empty."));
        const nlohmann::json meta = nlohmann::json::parse(metadataText, nullptr, false);
        if (meta.is_discarded())
            throw LoadError(LogLoader::tr("Its metadata.json is not valid JSON."));
        outcome.log.title = plotTitle(meta);
        outcome.log.channels = channelNames(meta);

        ZipArchive::EntryReader data = archive.openEntry("data.json", kDataJsonCap);
        InflatingSource source(data, control);
        outcome.log.series =
            LogSeriesReader::read(source, static_cast<std::size_t>(outcome.log.channels.size()), &control.cancelled);
        outcome.ok = true;
    } catch (const LoadError& error) {
        outcome.error = error.text();
    } catch (const zyr::platform::ZipError& error) {
        outcome.error = LogLoader::tr("It is not a readable log archive: %1").arg(QString::fromStdString(error.what()));
    } catch (const LoadCancelled&) {
        outcome.error = LogLoader::tr("The load was given up.");
    } catch (const std::bad_alloc&) {
        outcome.error = LogLoader::tr("There is not enough memory to plot it.");
    } catch (const std::exception& error) {
        outcome.error = QString::fromStdString(error.what());
    } catch (...) {
        outcome.error = LogLoader::tr("It cannot be read.");
    }
    if (!outcome.ok)
        outcome.log = {};
    return outcome;
}

LogLoader::LogLoader(QObject* parent)
    : QObject(parent)
{
    connect(&m_watcher, &QFutureWatcher<LoadOutcome>::finished, this, &LogLoader::onFinished);
}

LogLoader::~LogLoader()
{
    if (m_control)
        m_control->cancelled.store(true, std::memory_order_relaxed);
}

int LogLoader::maxChannels()
{
    return static_cast<int>(kLogMaxParameters);
}

void LogLoader::start(const QString& path)
{
    if (m_state == State::Loading)
        return;
    m_state = State::Loading;
    m_log = {};
    m_error.clear();
    m_control = std::make_shared<LoadControl>();
    // The worker owns its share of the control, so a loader deleted meanwhile leaves it valid.
    m_watcher.setFuture(QtConcurrent::run([path, control = m_control] { return readLogForPlot(path, *control); }));
}

double LogLoader::progress() const
{
    if (!m_control)
        return 0;
    const auto total = m_control->bytesTotal.load(std::memory_order_relaxed);
    const auto read = m_control->bytesRead.load(std::memory_order_relaxed);
    if (total == 0)
        return m_state == State::Loading ? 0 : 1;
    return std::min(1.0, static_cast<double>(read) / static_cast<double>(total));
}

LoadedLog LogLoader::takeLog()
{
    return std::exchange(m_log, LoadedLog{});
}

void LogLoader::onFinished()
{
    LoadOutcome outcome = m_watcher.result();
    if (outcome.ok) {
        m_log = std::move(outcome.log);
        m_state = State::Loaded;
    } else {
        m_error = outcome.error;
        m_state = State::Failed;
    }
    emit finished();
}
