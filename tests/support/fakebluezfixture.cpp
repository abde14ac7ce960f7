/*
 * Runs a private dbus-daemon and a Python fake BlueZ peer as child processes for one test fixture,
 * and drives the peer through blocking D-Bus calls on its control interface. start() builds
 * everything in a fixed order. First come a temporary directory for the socket and logs, then the
 * daemon and the process-wide bus variables. After them come the peer and, last, a named private
 * connection that every control wrapper reuses. stop() tears these down in reverse order. Each
 * wrapper routes its reply through ok(), which keeps the failure text in m_error. The static
 * helpers only filter and decode the JSON operation lists the peer returns.
 */
#include "fakebluezfixture.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace zyr::test {
namespace {

// Destination, object path and interface of every call that control() makes.
constexpr auto kControlService = "com.zyrtest.FakeBluez";
constexpr auto kControlPath = "/control";
constexpr auto kControlInterface = "com.zyrtest.FakeBluez.Control";
// Upper bound for each start-up wait on its own: process launch, the daemon's address line, and
// the peer's READY marker.
constexpr int kStartTimeoutMs = 30000;
// Per-call D-Bus timeout; a call still unanswered after this long returns an error reply.
constexpr int kCallTimeoutMs = 15000;
// sockaddr_un holds 108 bytes.
constexpr qsizetype kMaxSocketPath = 100;

// Runs in the child between fork and exec: its own process group, and SIGKILL when the
// test process dies, so nothing outlives an aborted test.
void detachChild()
{
    // Read before the death signal is armed. If the parent died in between, the child has been
    // reparented and getppid() differs, so it exits at once instead of living on without the death
    // signal.
    const pid_t parent = getppid();
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        ::_exit(127);
}

// Stops a child together with its whole process group: detachChild made the child a group leader,
// so -pid addresses the group. It sends SIGTERM first, then SIGKILL if the child has not finished
// within 3 s, then waits up to 3 s more to reap it. A null or not-running process is left alone.
void endProcess(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    const auto pid = static_cast<pid_t>(process->processId());
    if (pid > 0)
        ::kill(-pid, SIGTERM);
    if (!process->waitForFinished(3000)) {
        if (pid > 0)
            ::kill(-pid, SIGKILL);
        process->waitForFinished(3000);
    }
}

// The environment override comes first, otherwise the directory compiled in as ZYR_FAKEBLUEZ_DIR.
// It holds both system-bus.conf and the package that -m fakebluez loads.
QString fakeBluezDir()
{
    const QString fromEnv = qEnvironmentVariable("ZYR_FAKEBLUEZ_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStringLiteral(ZYR_FAKEBLUEZ_DIR);
}

QString python()
{
    const QString fromEnv = qEnvironmentVariable("ZYR_PYTHON");
    return fromEnv.isEmpty() ? QStringLiteral("/usr/bin/python3") : fromEnv;
}

} // namespace

FakeBluez::FakeBluez() = default;

FakeBluez::~FakeBluez()
{
    // Ends the connection, the peer and the bus even when the test never called stop().
    stop();
}

bool FakeBluez::start()
{
    return start(Options{});
}

bool FakeBluez::start(const Options& options)
{
    // A second start() first tears down everything from an earlier one, so the fixture never holds
    // two buses.
    stop();
    m_error.clear();

    // The socket path must fit in sockaddr_un. The suffix added below,
    // "/zyr-fakebluez-XXXXXX/system_bus_socket", is 39 characters, so a temp path of up to 60
    // characters keeps the whole path at 99 at most. A longer temp path falls back to /tmp.
    QString base = QDir::tempPath();
    if (base.size() > kMaxSocketPath - 40)
        base = QStringLiteral("/tmp");
    // Removed together with its socket and logs when stop() resets m_dir.
    m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/zyr-fakebluez-XXXXXX"));
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("cannot create a temporary directory: ") + m_dir->errorString();
        return false;
    }
    const QString socketPath = m_dir->filePath(QStringLiteral("system_bus_socket"));
    m_bus = std::make_unique<QProcess>();
    m_bus->setChildProcessModifier(detachChild);
    // The daemon's stderr goes to a log inside the temporary directory, so the log is gone after
    // stop().
    m_bus->setStandardErrorFile(m_dir->filePath(QStringLiteral("dbus-daemon.log")));
    // --nofork keeps dbus-daemon as the QProcess child itself, so endProcess can stop it.
    // --print-address=1 makes it write its address to standard output, which is the readiness
    // signal waited for below.
    m_bus->start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--nofork"),
                  QStringLiteral("--config-file=") + fakeBluezDir() + QStringLiteral("/system-bus.conf"),
                  QStringLiteral("--address=unix:path=") + socketPath, QStringLiteral("--print-address=1")});
    if (!m_bus->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot start dbus-daemon: ") + m_bus->errorString();
        stop();
        return false;
    }
    // A started process is not yet a listening bus, so this waits for a complete address line,
    // polling in 500 ms steps. It gives up early when the daemon has exited rather than spinning
    // until the 30 s deadline.
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!m_bus->canReadLine() && !deadline.hasExpired()) {
        if (!m_bus->waitForReadyRead(500) && m_bus->state() == QProcess::NotRunning)
            break;
    }
    if (!m_bus->canReadLine()) {
        m_error = QStringLiteral("dbus-daemon did not start listening");
        stop();
        return false;
    }
    // Built from the socket path, not parsed from the printed line, which is only waited for.
    m_address = QStringLiteral("unix:path=") + socketPath;

    // Before Qt touches the system bus or creates a controller: both are cached per process.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
    qputenv("BLUETOOTH_FORCE_DBUS_LE_VERSION", "5.66");

    // Kept so that restartPeer() launches the new peer with the same options.
    m_options = options;
    if (!startPeer()) {
        stop();
        return false;
    }

    // Including the object's address makes the name unique per fixture, so two fixtures in one
    // process never share a named connection; stop() disconnects by this name.
    m_connectionName = QStringLiteral("zyr-fakebluez-control-%1").arg(reinterpret_cast<quintptr>(this));
    // Opened only after the peer reported READY; control() looks the connection up by name on
    // every call.
    const QDBusConnection connection = QDBusConnection::connectToBus(m_address, m_connectionName);
    if (!connection.isConnected()) {
        m_error = QStringLiteral("cannot reach the private bus: ") + connection.lastError().message();
        stop();
        return false;
    }
    return true;
}

// Launches the Python peer on the existing bus and waits for it to print READY. It reads m_options
// and m_address, so start() sets both first. On failure m_peer is left in place for stop() to end.
bool FakeBluez::startPeer()
{
    const Options& options = m_options;
    m_peer = std::make_unique<QProcess>();
    m_peer->setChildProcessModifier(detachChild);
    m_peer->setWorkingDirectory(m_dir->path());
    // Appended: a restarted peer keeps the first one's traceback readable.
    m_peer->setStandardErrorFile(m_dir->filePath(QStringLiteral("peer.log")), QIODevice::Append);
    // Starts from the test's own environment; PYTHONPATH lets -m fakebluez find the package, and
    // the bus address is passed both here and as --bus.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONPATH"), fakeBluezDir());
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_address);
    // A preload set for the test process is not carried into the interpreter.
    env.remove(QStringLiteral("LD_PRELOAD"));
    m_peer->setProcessEnvironment(env);
    QStringList args{QStringLiteral("-m"), QStringLiteral("fakebluez"), QStringLiteral("--bus"), m_address,
                     QStringLiteral("--mtu"), QString::number(options.mtu),
                     QStringLiteral("--adv-interval"), QString::number(options.advIntervalMs),
                     QStringLiteral("--temporary-timeout"), QString::number(options.temporaryTimeoutMs),
                     QStringLiteral("--connect-timeout"), QString::number(options.connectTimeoutMs)};
    // Delays go as one compact JSON argument, e.g. {"read":200}, and only when any are set.
    if (!options.delays.isEmpty())
        args << QStringLiteral("--delays")
             << QString::fromUtf8(QJsonDocument(options.delays).toJson(QJsonDocument::Compact));
    for (const QString& device : options.devices)
        args << QStringLiteral("--device") << device;
    m_peer->start(python(), args);
    if (!m_peer->waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cannot start the fake BlueZ (%1): %2").arg(python(), m_peer->errorString());
        return false;
    }
    QByteArray out;
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // Output is accumulated because the marker can arrive split over several reads. A 500 ms wait
    // that yields nothing ends the loop only when the peer has exited.
    while (!out.contains("READY") && !deadline.hasExpired()) {
        if (m_peer->waitForReadyRead(500))
            out += m_peer->readAllStandardOutput();
        else if (m_peer->state() == QProcess::NotRunning)
            break;
    }
    if (!out.contains("READY")) {
        // Carries whatever the peer wrote to its log, e.g. a Python traceback.
        m_error = QStringLiteral("the fake BlueZ did not start: ") + peerLog();
        return false;
    }
    return true;
}

void FakeBluez::stopPeer()
{
    // endProcess ignores a null or finished peer, so this does nothing after an earlier stop.
    endProcess(m_peer.get());
    m_peer.reset();
}

bool FakeBluez::restartPeer()
{
    // Needs the bus from start(); the peer is relaunched on that bus while the control connection
    // stays open.
    if (!m_bus) {
        m_error = QStringLiteral("the fake BlueZ is not running");
        return false;
    }
    stopPeer();
    return startPeer();
}

void FakeBluez::stop()
{
    // Each step is skipped when its member is already empty, so stop() can run any number of
    // times, including after a failed start().
    if (!m_connectionName.isEmpty()) {
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_connectionName.clear();
    }
    stopPeer();
    endProcess(m_bus.get());
    m_bus.reset();
    m_dir.reset();
}

bool FakeBluez::isRunning() const
{
    // Only the peer counts; the bus process is not checked.
    return m_peer && m_peer->state() == QProcess::Running;
}

QString FakeBluez::peerLog() const
{
    // Empty once stop() has removed the directory, so read the log before stopping.
    if (!m_dir)
        return {};
    QFile log(m_dir->filePath(QStringLiteral("peer.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll());
}

QDBusMessage FakeBluez::control(const QString& method, const QList<QVariant>& args)
{
    // Without a control connection no call is made. An error reply is built locally, and ok()
    // turns it into m_error like any remote failure.
    if (m_connectionName.isEmpty())
        return QDBusMessage::createError(QStringLiteral("com.zyrtest.FakeBluez.Error.NotRunning"),
                                         QStringLiteral("the fake BlueZ is not running"));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kControlService),
                                                       QString::fromLatin1(kControlPath),
                                                       QString::fromLatin1(kControlInterface), method);
    call.setArguments(args);
    // Blocks the calling thread, without running its event loop, for at most 15 s.
    return QDBusConnection(m_connectionName).call(call, QDBus::Block, kCallTimeoutMs);
}

// Records the error name and message of an error reply. A success leaves m_error as it was, so
// lastError() may still show an earlier failure.
bool FakeBluez::ok(const QDBusMessage& reply)
{
    if (reply.type() == QDBusMessage::ErrorMessage) {
        m_error = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
        return false;
    }
    return true;
}

namespace {
// Every JSON-valued control argument travels as this compact text.
QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
} // namespace

QString FakeBluez::addDevice(const QString& type, const QString& address, const QJsonObject& options)
{
    // The reply's first argument is the new device's object path; a reply without arguments also
    // yields an empty string.
    const QDBusMessage reply = control(QStringLiteral("AddDevice"), {type, address, json(options)});
    if (!ok(reply) || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusObjectPath>().path();
}

bool FakeBluez::removeDevice(const QString& address)
{
    return ok(control(QStringLiteral("RemoveDevice"), {address}));
}

QStringList FakeBluez::deviceTypes()
{
    const QDBusMessage reply = control(QStringLiteral("ListDeviceTypes"), {});
    if (!ok(reply) || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().toStringList();
}

bool FakeBluez::setDeviceProperties(const QString& address, const QJsonObject& properties)
{
    return ok(control(QStringLiteral("SetDeviceProperties"), {address, json(properties)}));
}

bool FakeBluez::advertise(const QString& address, const QByteArray& payload)
{
    // The payload travels as a lowercase hex string, e.g. bytes 01 FF as "01ff".
    return ok(control(QStringLiteral("Advertise"), {address, QString::fromLatin1(payload.toHex())}));
}

bool FakeBluez::setFaults(const QString& address, const QJsonObject& faults)
{
    return ok(control(QStringLiteral("SetFaults"), {address, json(faults)}));
}

bool FakeBluez::clearFaults(const QString& address)
{
    return ok(control(QStringLiteral("ClearFaults"), {address}));
}

bool FakeBluez::rebuildGatt(const QString& address)
{
    return ok(control(QStringLiteral("RebuildGatt"), {address}));
}

bool FakeBluez::setDelays(const QJsonObject& delays)
{
    return ok(control(QStringLiteral("SetDelays"), {json(delays)}));
}

bool FakeBluez::setTimeouts(int temporaryTimeoutMs, int connectTimeoutMs)
{
    // Both values go in one JSON object, e.g. {"connect":3000,"temporary":30000}.
    return ok(control(QStringLiteral("SetTimeouts"),
                      {json({{QStringLiteral("temporary"), temporaryTimeoutMs},
                             {QStringLiteral("connect"), connectTimeoutMs}})}));
}

bool FakeBluez::setPowered(bool powered)
{
    return ok(control(QStringLiteral("SetPowered"), {powered}));
}

bool FakeBluez::dropLink(const QString& address)
{
    return ok(control(QStringLiteral("DropLink"), {address}));
}

bool FakeBluez::releaseDisconnect(const QString& address)
{
    const QDBusMessage reply = control(QStringLiteral("ReleaseDisconnect"), {address});
    // True only when the call succeeded and the peer answered true; a reply without arguments
    // counts as false.
    return ok(reply) && !reply.arguments().isEmpty() && reply.arguments().constFirst().toBool();
}

QJsonArray FakeBluez::operations(const QString& address)
{
    const QDBusMessage reply = control(QStringLiteral("GetOperations"), {address});
    if (!ok(reply) || reply.arguments().isEmpty())
        return {};
    // The peer answers with JSON text; text that does not parse as an array yields an empty array.
    return QJsonDocument::fromJson(reply.arguments().constFirst().toString().toUtf8()).array();
}

bool FakeBluez::clearOperations(const QString& address)
{
    return ok(control(QStringLiteral("ClearOperations"), {address}));
}

bool FakeBluez::notify(const QString& address, const QString& uuid, const QByteArray& value)
{
    const QDBusMessage reply =
        control(QStringLiteral("Notify"), {address, uuid, QString::fromLatin1(value.toHex())});
    return ok(reply) && !reply.arguments().isEmpty() && reply.arguments().constFirst().toBool();
}

QJsonObject FakeBluez::state(const QString& address)
{
    const QDBusMessage reply = control(QStringLiteral("GetState"), {address});
    if (!ok(reply) || reply.arguments().isEmpty())
        return {};
    return QJsonDocument::fromJson(reply.arguments().constFirst().toString().toUtf8()).object();
}

QJsonValue FakeBluez::call(const QString& address, const QString& method, const QJsonObject& args)
{
    const QDBusMessage reply = control(QStringLiteral("Call"), {address, method, json(args)});
    if (!ok(reply) || reply.arguments().isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    // Wrapped so that scalars parse as well as objects.
    const QByteArray text = "[" + reply.arguments().constFirst().toString().toUtf8() + "]";
    return QJsonDocument::fromJson(text).array().at(0);
}

// Keeps, in their original order, the entries whose "op" equals op exactly. A non-empty uuid must
// also match "uuid" ignoring case; an empty one accepts any entry.
QJsonArray FakeBluez::select(const QJsonArray& ops, const QString& op, const QString& uuid)
{
    QJsonArray out;
    for (const QJsonValue& entry : ops) {
        const QJsonObject object = entry.toObject();
        if (object.value(QStringLiteral("op")).toString() != op)
            continue;
        if (!uuid.isEmpty()
            && object.value(QStringLiteral("uuid")).toString().compare(uuid, Qt::CaseInsensitive) != 0)
            continue;
        out.append(entry);
    }
    return out;
}

QByteArray FakeBluez::valueOf(const QJsonValue& op)
{
    // A missing or non-string "value" decodes to an empty array.
    return QByteArray::fromHex(op.toObject().value(QStringLiteral("value")).toString().toLatin1());
}

// Only the first disconnect is compared with the second connect. With connects at seq 1 and 5 and
// disconnects at seq 3 and 7, 3 is not above 5, so the result is empty. Any count other than
// exactly two connects gives the count message instead, and so does having no disconnect at all.
// It also appears when a non-negative disconnects differs from the number of disconnects.
QString FakeBluez::secondLinkAfterTheFirstEnded(const QJsonArray& ops, int disconnects)
{
    const QJsonArray connects = select(ops, QStringLiteral("connect"));
    const QJsonArray ends = select(ops, QStringLiteral("disconnect"));
    if (connects.size() != 2 || ends.isEmpty() || (disconnects >= 0 && ends.size() != disconnects))
        return QStringLiteral("%1 connects and %2 disconnects").arg(connects.size()).arg(ends.size());
    const auto seq = [](const QJsonValue& op) { return op.toObject().value(QStringLiteral("seq")).toInt(); };
    if (seq(ends.first()) > seq(connects.last()))
        return QStringLiteral("the second connect came before the first link's disconnect");
    return {};
}

} // namespace zyr::test
