#include "logloader.h"

#include "logseries.h"
#include "metadatareader.h"

#include "logheader.h"
#include "platform/zip/ziparchive.h"

#include <QtConcurrent/QtConcurrentRun>

#include <initializer_list>
#include <new>
#include <vector>

namespace {

// With the text streamed, this bounds only the time a hostile file keeps a load busy; what is
// kept in memory is bounded by the values that are plotted.
constexpr std::size_t kDataJsonCap = std::size_t{4} << 30;
constexpr std::size_t kPieceSize = 256u * 1024u;

using zyr::platform::ZipArchive;

class EntrySource : public TextSource
{
public:
    EntrySource(ZipArchive::EntryReader& reader, LoadControl& control)
        : m_reader(reader)
        , m_control(control)
        , m_buffer(kPieceSize)
    {
        m_control.bytesTotal.store(reader.declaredSize(), std::memory_order_relaxed);
    }

    std::string_view next() override
    {
        if (m_control.cancelled.load(std::memory_order_relaxed))
            throw LoadCancelled();
        const std::size_t count = m_reader.read(m_buffer.data(), m_buffer.size());
        m_control.bytesRead.fetch_add(count, std::memory_order_relaxed);
        return {m_buffer.data(), count};
    }

private:
    ZipArchive::EntryReader& m_reader;
    LoadControl& m_control;
    std::vector<char> m_buffer;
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
        EntrySource source(data, control);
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
