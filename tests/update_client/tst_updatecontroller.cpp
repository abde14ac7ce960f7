// The update client against loopback HTTPS servers, with manifests signed by the openssl
// command line and a stand-in updater that records its command line.
#include "updatecontroller.h"

#include "filesizelimit.h"
#include "testsupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QLockFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>
#include <QUuid>

#include "platform/crypto/cryptolibrary.h"
#include "platform/registry/registry.h"
#include "startupguard.h"

#include <QRegularExpression>
#include <QScopeGuard>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

namespace test = zyr::update::test;

namespace {

// Upper bound in milliseconds for every polled wait, process wait and qWaitFor in this file. A few
// process waits use it doubled, where a whole install or a child test run must fit inside.
constexpr int kWaitMs = 60000;

// Lowercase hex SHA-256 of the bytes. The same string names a blob everywhere: the server route
// "/blobs/<hex>.bin", the file in the state folder's blobs directory, and the hash on a manifest
// file line. A route or a cached file is therefore found from the content alone.
QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Copies with an explicit length, so zero bytes inside binary file contents survive the
// conversion. The byte pattern built in aBlobCutByTheDiskIsNotKept starts with one.
std::string toStd(const QByteArray &bytes)
{
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Returns an empty array when the file cannot be opened, so callers cannot tell a missing file
// from an empty one. Where that matters, as for the sleep program, they check for emptiness
// themselves.
QByteArray readWhole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The manifest layout used throughout: the signature line from test::pssSignature, a newline, then
// the body. The default key's public half is published to the client in initTestCase. Passing
// test::otherKey gives a well-formed manifest that the client must still refuse.
QByteArray signedManifest(const std::string &body, const test::TestKey &key = test::signingKey())
{
    return QByteArray::fromStdString(test::pssSignature(body, key) + "\n" + body);
}

// Files of one release, by path.
struct Package
{
    // Kept in a std::map, so iteration runs in path order. body() therefore lists the files in the
    // same order each time, and equal packages produce equal signed text.
    std::map<std::string, QByteArray> files;
    // The product the manifest names. viewerInstallationUsesViewerChannel changes it;
    // makeInstallation restores the default by assigning a fresh Package.
    std::string product = "zyr-suite-windows-x64";

    // Builds the manifest body for this package. The default expiry is used by every caller except
    // the rows that must come out expired, which pass 1000000000. Each file line carries the path,
    // the size and the content's hex hash. Changing one file's bytes changes its line and its blob
    // name together.
    std::string body(const std::string &sequence, const std::string &version, const std::string &viewerVersion,
                     const std::string &expires = "4102444800") const
    {
        test::BodyBuilder builder;
        builder.sequence = sequence;
        builder.version = version;
        builder.viewerVersion = viewerVersion;
        builder.expires = expires;
        builder.product = product;
        // Emptied first, so only this package's files are listed, whatever the builder starts
        // with.
        builder.fileLines.clear();
        for (const auto &[path, content] : files)
            builder.fileLines.push_back(test::BodyBuilder::fileLine(
                path, static_cast<std::uint64_t>(content.size()), toStd(sha256Hex(content))));
        return builder.build();
    }
};

// A PSS signature of body whose first byte is zero. About one signature in 256 is, and the
// salt is random, so signing again finds one.
QByteArray signatureWithLeadingZero(const std::string &body)
{
    // Reads the private half of the default signing key from its PEM file. Any failure here, or in
    // the signing calls below, returns an empty array; check_data verifies that the result is not
    // empty.
    std::FILE *file = std::fopen(test::signingKey().privateKey.c_str(), "r");
    if (file == nullptr)
        return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr),
                                                           &EVP_PKEY_free);
    std::fclose(file);
    // Up to 20000 fresh signatures over the same body. The random salt makes each one differ. At
    // about one chance in 256 per attempt, all attempts miss with a chance near (255/256)^20000,
    // roughly e^-78.
    for (int attempt = 0; key && attempt < 20000; ++attempt) {
        // A new digest context for each attempt, because a one-shot EVP_DigestSign cannot be
        // repeated on the same context.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_PKEY_CTX *options = nullptr;
        // Sized to the key's largest signature. length goes in as the buffer size and comes back
        // as the bytes actually written.
        QByteArray signature(EVP_PKEY_get_size(key.get()), '\0');
        auto length = static_cast<std::size_t>(signature.size());
        // PSS padding with a 32-byte salt, the size of a SHA-256 digest. A failing call ends the
        // search with an empty result instead of trying again.
        if (!context || EVP_DigestSignInit(context.get(), &options, EVP_sha256(), nullptr, key.get()) != 1
            || EVP_PKEY_CTX_set_rsa_padding(options, RSA_PKCS1_PSS_PADDING) != 1
            || EVP_PKEY_CTX_set_rsa_pss_saltlen(options, 32) != 1
            || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                              reinterpret_cast<const unsigned char *>(body.data()), body.size())
                != 1)
            return {};
        // Only a signature of full modulus length whose first byte is zero qualifies. This is the
        // case where a signer or verifier that drops leading zero bytes would go wrong.
        if (length == static_cast<std::size_t>(signature.size()) && signature.at(0) == '\0')
            return signature;
    }
    return {};
}

// Stands in for the updater: writes its arguments, one a line, beside itself.
const QByteArray standInUpdater = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.$1.args\"\n";

// The permission bits plus the setuid, setgid and sticky bits, through the 07777 mask. A failed
// stat gives 0, so a missing file never compares equal to 0755.
unsigned modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777u : 0u;
}

// Has the updater installed in installDir install package, signed as manifestText, from a
// release directory written to releaseDir, unelevated as the update client starts it; returns
// what it reports.
QByteArray applyWithBuiltUpdater(const QString &installDir, const QString &releaseDir, const QByteArray &manifestText,
                                 const Package &package, QProcessEnvironment environment)
{
    // Lays out a release directory: release.manifest plus blobs/<hex>.bin for each package file.
    // This is the same layout the client keeps in its state folder. Each failure returns a short
    // text instead of "OK", and callers compare the whole reply against "OK".
    if (!QDir().mkpath(releaseDir + QStringLiteral("/blobs")))
        return "cannot make the release directory";
    // Keyed by the full target path. Two package files with identical content map to one blob
    // entry and are written once.
    std::map<QString, QByteArray> releaseFiles{{releaseDir + QStringLiteral("/release.manifest"), manifestText}};
    for (const auto &[path, content] : package.files)
        releaseFiles[releaseDir + QStringLiteral("/blobs/") + QString::fromLatin1(sha256Hex(content)) + QStringLiteral(".bin")] =
            content;
    for (const auto &[path, content] : releaseFiles) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return "cannot write " + path.toUtf8();
    }

    // 32 lowercase hex digits without braces or dashes. This is the form of update id checked in
    // handOverStartsUpdaterAndWatcher, and it names the result file read below.
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    QProcess updater;
    // The environment is taken by value, so this variable and the caller's own additions reach
    // only the updater process, not the test.
    environment.insert(QStringLiteral("ZYR_TEST_UNELEVATED"), QStringLiteral("1"));
    updater.setProcessEnvironment(environment);
    // The updater's output goes straight to the test's own output, which shows in the log when a
    // case fails.
    updater.setProcessChannelMode(QProcess::ForwardedChannels);
    updater.start(installDir + QStringLiteral("/ZYRUpdater.exe"), {QStringLiteral("--apply"), releaseDir, id});
    // The launcher must exit with 0 within kWaitMs. Its exit alone is not taken as the outcome:
    // the result file is polled for afterwards, and its text is returned.
    if (!updater.waitForFinished(kWaitMs) || updater.exitCode() != 0)
        return "the launcher failed";
    // The result path ".zyr-update/result-<id>.txt" inside the installation. updateResult writes
    // files of this name by hand.
    const QString result = installDir + QStringLiteral("/.zyr-update/result-") + id + QStringLiteral(".txt");
    if (!QTest::qWaitFor([&] { return QFile::exists(result); }, kWaitMs))
        return "no result";
    return readWhole(result);
}

// A minimal HTTPS/1.1 server: one response per path, then the connection closes.
class HttpsServer : public QObject
{
public:
    // What one route answers. An unknown path gets status 404 with the body "not found".
    struct Response
    {
        int status = 200;
        QByteArray body;
        int dripMs = 0; // when set, the body goes out one byte at a time at this interval
    };

    // Loads the PEM certificate and RSA key made in initTestCase and stops the run if either
    // cannot be read. It listens on port 0 on the loopback address, so the system picks a free
    // port, which host() reads back.
    HttpsServer(const QString &certificate, const QString &key)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        QFile certFile(certificate);
        QFile keyFile(key);
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            qFatal("cannot read the server certificate");
        config.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
        config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem));
        server.setSslConfiguration(config);
        // QSslServer queues a socket only once its TLS handshake has finished. So accept sees only
        // clients that trusted the certificate, and an untrusted client leaves no request behind.
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, &HttpsServer::accept);
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
    }

    // The "address:port" form that ZYR_TEST_UPDATE_SERVERS expects; startServers joins two of
    // these with a comma.
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }

    // Looked up with the request path exactly as it appears in the request line, so a query string
    // would have to be part of the key.
    QHash<QByteArray, Response> routes;
    // Every request path in arrival order, including those answered with 404. The tests count
    // routes in it to prove which server was asked and how often.
    QList<QByteArray> requests;
    // When the first request arrived (the steady clock).
    std::chrono::steady_clock::time_point firstRequestAt;
    // The User-Agent value of each request that sent one, in arrival order.
    QList<QByteArray> userAgents;
    // Connections the client closed before the whole body was sent.
    int cutOff = 0;

private:
    // Each socket gets its own header buffer. The buffer is held by shared_ptr inside the
    // readyRead lambda, so it lives as long as that connection. Every connection answers exactly
    // one request, because the response says "Connection: close" and the server then disconnects.
    void accept()
    {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            // The socket deletes itself once closed. A drip timer is its child and goes with it.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                // Nothing is parsed until the blank line that ends the headers has arrived.
                // Request bodies are never read.
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // Split on '\n' only, so each line keeps its '\r'. trimmed() removes it both from
                // the request line and from the User-Agent value. mid(11) skips the 11 characters
                // of "user-agent:".
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
                const QByteArray path = requestLine.value(1);
                // Set only for the first request a server ever receives. automaticCheckTimer
                // compares it with the time its controller was created.
                if (requests.isEmpty())
                    firstRequestAt = std::chrono::steady_clock::now();
                requests.append(path);
                for (const QByteArray &line : lines) {
                    if (line.toLower().startsWith("user-agent:"))
                        userAgents.append(line.mid(11).trimmed());
                }
                const Response response = routes.value(path, Response{404, "not found"});
                // Content-Length is always the whole body, even when it drips. A client that
                // closes early has therefore visibly stopped short of the promised length.
                socket->write("HTTP/1.1 " + QByteArray::number(response.status) + " X\r\nContent-Length: "
                              + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n");
                // Cleared before the body goes out, so a further request on the same connection
                // would be parsed fresh rather than appended.
                buffer->clear();
                if (response.dripMs > 0) {
                    drip(socket, response);
                    return;
                }
                socket->write(response.body);
                socket->disconnectFromHost();
            });
        }
    }

    // Sends one byte per tick and closes after the last one. The sent counter is shared by both
    // lambdas. A close that happens while sent is still below the total is counted as the client
    // giving up. Example: a 16-byte body at 200 ms needs 3.2 s, longer than the 1500 ms deadline
    // base set in drippingServer.
    void drip(QTcpSocket *socket, const Response &response)
    {
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        // Connected with the server as context rather than the socket, so the count is still made
        // while the socket is being torn down.
        connect(socket, &QTcpSocket::disconnected, this, [this, sent, total = response.body.size()] {
            if (*sent < total)
                ++cutOff;
        });
        connect(timer, &QTimer::timeout, socket, [socket, sent, body = response.body] {
            if (*sent < body.size())
                socket->write(body.mid((*sent)++, 1));
            else
                socket->disconnectFromHost();
        });
        timer->start(response.dripMs);
    }

    QSslServer server;
};

} // namespace

// Each private slot is a Qt Test function, and a slot ending in _data supplies rows to the slot of
// the same name. cleanup runs after every function and row, which makes each one start without a
// window, servers or installation.
class UpdateControllerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void notConfigured_data();
    void notConfigured();
    void stateFolderWithoutAbsoluteBase_data();
    void stateFolderWithoutAbsoluteBase();
    void dataFolderThroughLinks_data();
    void dataFolderThroughLinks();
    void check_data();
    void check();
    void downloadSkipsInstalledAndCachedFiles();
    void blobRefusals_data();
    void blobRefusals();
    void aBlobCutByTheDiskIsNotKept_data();
    void aBlobCutByTheDiskIsNotKept();
    void downloadAfterEveryServerFailedStartsAtTheFirst();
    void drippingServer_data();
    void drippingServer();
    void lockHeldByOtherApplication();
    void automaticCheckAnnouncesOncePerRelease();
    void automaticCheckTimer();
    void destroyedWhileChecking();
    void viewerInstallationUsesViewerChannel();
    void runtimePrerequisite_data();
    void runtimePrerequisite();
    void handOverStartsUpdaterAndWatcher_data();
    void handOverStartsUpdaterAndWatcher();
    void handOverElevated_data();
    void handOverElevated();
    void handOverElevatedChild();
    void handOverRefusals_data();
    void handOverRefusals();
    void handOverRefusedWhileBusyApplication();
    void updateResult_data();
    void updateResult();
    void resultArgumentOnCommandLine_data();
    void resultArgumentOnCommandLine();
    void relaunchTellsWhatIsInstalled_data();
    void relaunchTellsWhatIsInstalled();
    void languageChangeRetranslates();

private:
    // A fresh installation directory with the stand-in updater and an installed manifest.
    void makeInstallation(bool withManifest = true);
    void makeController();
    void startServers();
    QString stateDir() const;
    // The tests reach the dialog and its widgets only by object name. A renamed widget therefore
    // breaks the lookups here.
    QDialog *dialog() const { return mainWindow->findChild<QDialog *>(QStringLiteral("ZYRUpdateDialog")); }
    template<typename T> T *widget(const char *name) const
    {
        return dialog()->findChild<T *>(QLatin1String(name));
    }
    QString status() const { return widget<QLabel>("status")->text(); }
    // Checks on the user's request with automatic download switched off.
    void checkNow(bool automaticDownload);
    // Brings the standard release to ready through a check and a download.
    void downloadRelease();
    // Writes installedPackage's files with manifest and the lock file into directory, the
    // programs executable, as the suite's installer leaves them.
    void placeInstallation(const QString &directory, const QByteArray &manifest);
    // Points the machine-wide registry at registryRoot and registers the runtime
    // redistributable there in version, unless that is empty.
    void installRuntime(const QString &registryRoot, const QString &version = QStringLiteral("v14.40.33810.00"));
    // The number of the worker's file operation that follows the given operation on its
    // journal, as the built updater runs when it installs releasePackage into a copy of
    // installedPackage; -1 when it cannot be told.
    int workerOperationAfter(const QString &root, const QString &operation);

    // Holds cert.pem and key.pem for the whole run. Every HttpsServer and the client's CA variable
    // use them.
    QTemporaryDir tls;
    // Held apart from appDir so that automaticCheckTimer can move each case's directory out and
    // keep it alive while the next case makes another.
    std::unique_ptr<QTemporaryDir> appDirHolder;
    // The installation directory that the controller is pointed at. relaunchTellsWhatIsInstalled
    // reassigns it to a folder with a blank in its name.
    QString appDir;
    Package installedPackage;
    Package releasePackage;
    // The signed manifest of releasePackage, sequence 11, version 26.2.1 and viewer 26.2, one step
    // above the installed sequence 10.
    QByteArray releaseText;
    // The first server in ZYR_TEST_UPDATE_SERVERS. fallback is the second, and the tests expect it
    // to be asked only after this one fails.
    std::unique_ptr<HttpsServer> primary;
    std::unique_ptr<HttpsServer> fallback;
    // Owns the action and the controller as their parent. Resetting it destroys both, which is why
    // cleanup and updateResult null controller right after.
    std::unique_ptr<QWidget> mainWindow;
    QAction *action = nullptr;
    UpdateController *controller = nullptr;
    // Returned by the callback handed to each controller. false makes an install click end in the
    // message box checked in handOverRefusedWhileBusyApplication.
    bool allowInstall = true;
};

void UpdateControllerTest::initTestCase()
{
    QVERIFY(tls.isValid());
    const QString cert = tls.filePath(QStringLiteral("cert.pem"));
    const QString key = tls.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.setStandardOutputFile(QProcess::nullDevice());
    openssl.setStandardErrorFile(QProcess::nullDevice());
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                        QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                                        key, QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                        QStringLiteral("subjectAltName=IP:127.0.0.1")});
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);
    qputenv("ZYR_TEST_UPDATE_CA", cert.toLocal8Bit());
    qputenv("ZYR_TEST_UPDATE_SIGNING_KEY", QByteArray::fromStdString(test::signingKey().publicBlobBase64));
}

void UpdateControllerTest::cleanup()
{
    // The active window is cleared while the window it may refer to still exists.
    QApplication::setActiveWindow(nullptr);
    // Destroying the window first takes the controller with it, before the servers it may still be
    // talking to and the installation it watches are removed.
    mainWindow.reset();
    controller = nullptr;
    primary.reset();
    fallback.reset();
    appDirHolder.reset();
    allowInstall = true;
    // Restored because the untrusted-certificate row of check unsets it. The two deadline
    // variables unset below are set only by drippingServer.
    qputenv("ZYR_TEST_UPDATE_CA", tls.filePath(QStringLiteral("cert.pem")).toLocal8Bit());
    qunsetenv("ZYR_TEST_REQUEST_DEADLINE_BASE_MS");
    qunsetenv("ZYR_TEST_MINIMUM_TRANSFER_RATE");
}

void UpdateControllerTest::makeInstallation(bool withManifest)
{
    // A new temporary directory for every call. The controller finds it through
    // ZYR_TEST_APPLICATION_DIR, and its installation id, and so its state folder, differs from the
    // previous test's.
    appDirHolder = std::make_unique<QTemporaryDir>();
    QVERIFY(appDirHolder->isValid());
    appDir = appDirHolder->path();
    qputenv("ZYR_TEST_APPLICATION_DIR", appDir.toLocal8Bit());

    // Starts from a fresh Package, which brings the product back to the suite's after
    // viewerInstallationUsesViewerChannel.
    installedPackage = Package();
    installedPackage.files = {{"Quarvel.exe", "old configurator"}, {"ZYRLogViewer.exe", "old viewer"},
                              {"ZYRUpdater.exe", standInUpdater}, {"version.txt", "26.1"},
                              {"ZYRLogViewer-version.txt", "26.1"}};
    for (const auto &[path, content] : installedPackage.files) {
        QFile file(appDir + QLatin1Char('/') + QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Made executable, rwxr-xr-x, because the controller starts it directly and the recording
    // script must run.
    QVERIFY(QFile::setPermissions(appDir + QStringLiteral("/ZYRUpdater.exe"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    if (withManifest) {
        QFile manifest(appDir + QStringLiteral("/ZYRUpdate.manifest"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        // Sequence 10 with versions 26.1. Without the manifest the installation counts as not
        // configured.
        manifest.write(signedManifest(installedPackage.body("10", "26.1", "26.1")));
    }

    // Quarvel.exe and version.txt change, ZYRLogViewer-version.txt is already cached as a blob.
    releasePackage = installedPackage;
    releasePackage.files["Quarvel.exe"] = "new configurator";
    releasePackage.files["version.txt"] = "26.2.1";
    releasePackage.files["ZYRLogViewer-version.txt"] = "26.2";
    releaseText = signedManifest(releasePackage.body("11", "26.2.1", "26.2"));
}

QString UpdateControllerTest::stateDir() const
{
    // One state folder per installation, below the data location and keyed by
    // installationId(appDir). With test mode on, that location lies under the private home set up
    // in main.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("ZYRRacing/ZYRUpdater/") + UpdateController::installationId(appDir));
}

void UpdateControllerTest::startServers()
{
    const QString cert = tls.filePath(QStringLiteral("cert.pem"));
    const QString key = tls.filePath(QStringLiteral("key.pem"));
    // Both servers use the same certificate. Their order in the variable is the order in which the
    // client tries them.
    primary = std::make_unique<HttpsServer>(cert, key);
    fallback = std::make_unique<HttpsServer>(cert, key);
    qputenv("ZYR_TEST_UPDATE_SERVERS", (primary->host() + QLatin1Char(',') + fallback->host()).toLocal8Bit());
}

void UpdateControllerTest::makeController()
{
    mainWindow = std::make_unique<QWidget>();
    action = new QAction(mainWindow.get());
    // The callback reads allowInstall when it runs, so a test can change the answer after the
    // controller exists.
    controller = new UpdateController(mainWindow.get(), action, [this] { return allowInstall; });
    // Keeps the automatic timers out of the way.
    widget<QCheckBox>("automaticCheck")->setChecked(false);
    mainWindow->show();
}

void UpdateControllerTest::checkNow(bool automaticDownload)
{
    // Set before the click, so a true argument lets a successful check go straight on into a
    // download, as downloadRelease relies on.
    widget<QCheckBox>("automaticDownload")->setChecked(automaticDownload);
    QVERIFY(widget<QPushButton>("check")->isEnabled());
    widget<QPushButton>("check")->click();
}

void UpdateControllerTest::downloadRelease()
{
    startServers();
    // Every release file's blob is routed on the first server, including unchanged ones. Which of
    // them are actually fetched is left to the client.
    primary->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    for (const auto &[path, content] : releasePackage.files)
        primary->routes["/updates/windows/suite/blobs/" + sha256Hex(content) + ".bin"] = {200, content};
    makeController();
    checkNow(true);
    // The ready text marks the end of check plus download; the install button is enabled from then
    // on.
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("The update is ready. Restart to install it."), kWaitMs);
}

void UpdateControllerTest::notConfigured_data()
{
    // 0: no manifest file; 1: a well-formed manifest signed by the other key; 2: the valid
    // manifest with one byte appended.
    QTest::addColumn<int>("kind");
    QTest::newRow("no installed manifest") << 0;
    QTest::newRow("manifest signed by another key") << 1;
    QTest::newRow("damaged manifest") << 2;
}

void UpdateControllerTest::notConfigured()
{
    QFETCH(int, kind);
    makeInstallation(kind != 0);
    QFile manifest(appDir + QStringLiteral("/ZYRUpdate.manifest"));
    if (kind == 1) {
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(signedManifest(installedPackage.body("10", "26.1", "26.1"), test::otherKey()));
    } else if (kind == 2) {
        // One extra byte after the signed body is enough to make the manifest unusable.
        QVERIFY(manifest.open(QIODevice::Append));
        manifest.write("x");
    }
    manifest.close();
    startServers();
    makeController();
    QCOMPARE(status(), QStringLiteral("Automatic updates are not configured for this build. Install a signed release to enable them."));
    QVERIFY(!widget<QPushButton>("check")->isEnabled());
    QVERIFY(!widget<QPushButton>("download")->isEnabled());
    QVERIFY(!widget<QPushButton>("install")->isEnabled());
    // Even a check the user asks for makes no request while unconfigured; 200 ms gives a queued
    // request time to show up.
    controller->checkForUpdates(true);
    QTest::qWait(200);
    QVERIFY(primary->requests.isEmpty());
}

void UpdateControllerTest::stateFolderWithoutAbsoluteBase_data()
{
    // "~" stands for the test's private home; "-" for a variable that is not set.
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("xdgDataHome");
    QTest::addColumn<bool>("usable");
    QTest::newRow("relative XDG_DATA_HOME: not configured") << QStringLiteral("~") << QStringLiteral("data") << false;
    QTest::newRow("relative HOME: not configured") << QStringLiteral("home") << QStringLiteral("-") << false;
    QTest::newRow("HOME not set: not configured") << QStringLiteral("-") << QStringLiteral("-") << false;
    QTest::newRow("absolute XDG_DATA_HOME without HOME") << QStringLiteral("-") << QStringLiteral("~/xdg") << true;
}

// Qt's own location, outside its test mode, with the working directory in a fresh folder that
// must stay empty.
void UpdateControllerTest::stateFolderWithoutAbsoluteBase()
{
    QFETCH(QString, home);
    QFETCH(QString, xdgDataHome);
    QFETCH(bool, usable);
    makeInstallation();
    startServers();

    const QByteArray privateHome = qgetenv("HOME");
    const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    QTemporaryDir workDir;
    QVERIFY(workDir.isValid());
    const QString savedWorkDir = QDir::currentPath();
    // Made before anything is changed, so test mode, HOME, XDG_DATA_HOME and the working directory
    // come back even when a check below returns early.
    const auto restore = qScopeGuard([&] {
        QStandardPaths::setTestModeEnabled(true);
        qputenv("HOME", privateHome);
        qputenv("XDG_DATA_HOME", savedDataHome);
        QDir::setCurrent(savedWorkDir);
    });
    QVERIFY(QDir::setCurrent(workDir.path()));
    // Off, so QStandardPaths takes the data location from HOME and XDG_DATA_HOME as set below,
    // rather than from its test folder.
    QStandardPaths::setTestModeEnabled(false);
    // "-" unsets the variable. Any other value is set after every "~" is replaced by the private
    // home.
    const auto set = [&](const char *name, const QString &value) {
        if (value == QStringLiteral("-"))
            qunsetenv(name);
        else
            qputenv(name, QString(value).replace(QStringLiteral("~"), QString::fromLocal8Bit(privateHome)).toLocal8Bit());
    };
    set("HOME", home);
    set("XDG_DATA_HOME", xdgDataHome);

    makeController();
    const QString id = UpdateController::installationId(appDir);
    if (usable) {
        QCOMPARE(status(), QStringLiteral("Check for a new application version."));
        QVERIFY(widget<QPushButton>("check")->isEnabled());
        // When usable, the state folder with its blobs directory is created at once, below the
        // absolute XDG_DATA_HOME.
        QVERIFY(QFileInfo::exists(QString::fromLocal8Bit(privateHome) + QStringLiteral("/xdg/ZYRRacing/ZYRUpdater/") + id
                                  + QStringLiteral("/blobs")));
    } else {
        QCOMPARE(status(), QStringLiteral("Automatic updates are not configured for this build. Install a signed release to enable them."));
        QVERIFY(!widget<QPushButton>("check")->isEnabled());
        controller->checkForUpdates(true);
        QTest::qWait(200);
        QVERIFY(primary->requests.isEmpty());
    }
    // A relative base must not be resolved against the working directory: the fresh folder must
    // still be empty, hidden entries included.
    QCOMPARE(QDir(workDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    // The path an empty home would give; nothing may be created there either.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/.local/share/ZYRRacing/ZYRUpdater/") + id));
}

void UpdateControllerTest::dataFolderThroughLinks_data()
{
    // Which folder is a link to a folder elsewhere.
    QTest::addColumn<QString>("linked");
    QTest::addColumn<QString>("expected");
    const QString refused = QStringLiteral("Update failed: Reparse points are not allowed");
    QTest::newRow("home reached through a link")
        << QStringLiteral("home") << QStringLiteral("The update is ready. Restart to install it.");
    QTest::newRow("the organisation's folder in the data folder") << QStringLiteral("organisation") << refused;
    QTest::newRow("the installation's state folder") << QStringLiteral("state") << refused;
    QTest::newRow("the state folder's blobs") << QStringLiteral("blobs") << refused;
}

void UpdateControllerTest::dataFolderThroughLinks()
{
    QFETCH(QString, linked);
    QFETCH(QString, expected);
    makeInstallation();
    const QByteArray privateHome = qgetenv("HOME");
    const auto restore = qScopeGuard([&] { qputenv("HOME", privateHome); });
    QTemporaryDir elsewhere;
    QTemporaryDir ownHome;
    QVERIFY(elsewhere.isValid() && ownHome.isValid());
    const bool linkedHome = linked == QStringLiteral("home");
    QString link;
    // Only in this row is the link above every folder the client makes. The client accepts it,
    // while a link at or below the organisation folder is refused.
    if (linkedHome) {
        // A home folder on another disk: HOME names a link to it.
        link = elsewhere.path() + QStringLiteral(".link");
        QVERIFY(QFile::link(elsewhere.path(), link));
        qputenv("HOME", link.toLocal8Bit());
    } else {
        // A home of its own, whose data folder holds nothing yet.
        if (linked == QStringLiteral("organisation"))
            qputenv("HOME", ownHome.path().toLocal8Bit());
        const QString organisation =
            QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("ZYRRacing"));
        // The link takes the place of the named folder. Its parent is created first so that
        // QFile::link has somewhere to put it.
        link = linked == QStringLiteral("organisation") ? organisation
            : linked == QStringLiteral("state")        ? stateDir()
                                                        : stateDir() + QStringLiteral("/blobs");
        QVERIFY(QDir().mkpath(QFileInfo(link).path()));
        QVERIFY(QFile::link(elsewhere.path(), link));
    }
    // Removes the link itself, not the folder it points to, and also when a check returns early.
    const auto unlink = qScopeGuard([link] { QFile::remove(link); });

    startServers();
    primary->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    for (const auto &[path, content] : releasePackage.files)
        primary->routes["/updates/windows/suite/blobs/" + sha256Hex(content) + ".bin"] = {200, content};
    makeController();
    checkNow(true);
    QTRY_COMPARE_WITH_TIMEOUT(status(), expected, kWaitMs);
    if (!linkedHome) {
        // Refused before anything was written where the link leads.
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
        return;
    }

    // The updater gets the state folder with the link resolved, so its own checks pass too.
    widget<QPushButton>("install")->click();
    const QString updaterArgs = appDir + QStringLiteral("/ZYRUpdater.exe.--apply.args");
    QTRY_VERIFY_WITH_TIMEOUT(QFile(updaterArgs).size() > 0, kWaitMs);
    QFile applyFile(updaterArgs);
    QVERIFY(applyFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> apply = applyFile.readAll().split('\n');
    QVERIFY(apply.size() > 1);
    // The second argument, index 1 after "--apply", is the state folder as its canonical path,
    // which lies inside the real folder the home link points to.
    QCOMPARE(QString::fromUtf8(apply[1]), QFileInfo(stateDir()).canonicalFilePath());
    QVERIFY(QString::fromUtf8(apply[1]).startsWith(QFileInfo(elsewhere.path()).canonicalFilePath() + QLatin1Char('/')));
}

void UpdateControllerTest::check_data()
{
    QTest::addColumn<int>("primaryStatus");
    QTest::addColumn<QByteArray>("primaryBody");
    QTest::addColumn<int>("fallbackStatus");
    QTest::addColumn<QByteArray>("fallbackBody");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("lastCheckWritten");

    // Builds an installation here only so the rows can be signed from releasePackage. check makes
    // its own installation again, with the same package content.
    makeInstallation();
    const QString available = QStringLiteral("Available: Quarvel 26.2.1, ZYRLogViewer 26.2");
    const QByteArray newer = releaseText;
    QByteArray badSignature = newer;
    // The first character after "sequence=" becomes '9'. The body changes while the signature
    // stays, so the signature no longer matches.
    badSignature[badSignature.indexOf("sequence=") + 9] = '9';
    // Signed properly, but with an expiry value of 1000000000, which the client must treat as
    // already past.
    const QByteArray expired = signedManifest(releasePackage.body("11", "26.2.1", "26.2", "1000000000"));
    // Viewer version 26.0, below the installed 26.1. The row expects a product mismatch rather
    // than an ordinary update.
    const QByteArray olderViewer = signedManifest(releasePackage.body("11", "26.2.1", "26.0"));
    // Sequence 10, equal to the installed one, so there is nothing newer to offer.
    const QByteArray sameSequence = signedManifest(releasePackage.body("10", "26.2.1", "26.2"));
    // The valid release text followed by 4194304 extra bytes. The row expects the reply to be
    // refused as a server failure.
    const QByteArray oversized = newer + QByteArray(4194304, 'x');
    // A signature whose first byte is zero is still as long as the modulus; a signer that
    // drops that byte makes one that is shorter, which is not a valid signature.
    const std::string body = releasePackage.body("11", "26.2.1", "26.2");
    const QByteArray leadingZero = signatureWithLeadingZero(body);
    QVERIFY(!leadingZero.isEmpty());
    // Same layout as signedManifest, a base64 signature line then the body. zeroStripped drops the
    // first byte and is therefore one byte shorter than the modulus.
    const QByteArray withLeadingZero = leadingZero.toBase64() + "\n" + QByteArray::fromStdString(body);
    const QByteArray zeroStripped = leadingZero.mid(1).toBase64() + "\n" + QByteArray::fromStdString(body);

    QTest::newRow("newer release on the first server") << 200 << newer << 404 << QByteArray() << true << available << true;
    QTest::newRow("first server 404, second serves the release")
        << 404 << QByteArray() << 200 << newer << true << available << true;
    QTest::newRow("first bad signature, second serves the release")
        << 200 << badSignature << 200 << newer << true << available << true;
    // Each server's manifest fails for its own reason, and only the reason from the last server
    // tried is shown.
    QTest::newRow("both fail: only the second reason shows")
        << 200 << expired << 200 << badSignature << true
        << QStringLiteral("Update failed: Release signature is invalid") << false;
    QTest::newRow("expired") << 500 << QByteArray() << 200 << expired << true
                             << QStringLiteral("Update failed: Release metadata has expired") << false;
    QTest::newRow("viewer version below the installed one")
        << 404 << QByteArray() << 200 << olderViewer << true
        << QStringLiteral("Update failed: Release does not match the installed product") << false;
    QTest::newRow("equal sequence") << 200 << sameSequence << 404 << QByteArray() << true
                                    << QStringLiteral("You have the latest version.") << true;
    QTest::newRow("oversized reply") << 404 << QByteArray() << 200 << oversized << true
                                     << QStringLiteral("Update failed: Update server is unavailable") << false;
    QTest::newRow("signature with a leading zero byte") << 200 << withLeadingZero << 404 << QByteArray() << true
                                                        << available << true;
    QTest::newRow("signature with its leading zero byte stripped")
        << 200 << zeroStripped << 200 << zeroStripped << true << QStringLiteral("Update failed: Release signature is invalid")
        << false;
    // Both servers would serve the release. The failure can only come from the client refusing the
    // certificate once ZYR_TEST_UPDATE_CA is unset.
    QTest::newRow("untrusted server certificate")
        << 200 << newer << 200 << newer << false << QStringLiteral("Update failed: Update server is unavailable") << false;
}

void UpdateControllerTest::check()
{
    QFETCH(int, primaryStatus);
    QFETCH(QByteArray, primaryBody);
    QFETCH(int, fallbackStatus);
    QFETCH(QByteArray, fallbackBody);
    QFETCH(bool, trusted);
    QFETCH(QString, expected);
    QFETCH(bool, lastCheckWritten);

    // The table was built against an installation made in check_data.
    makeInstallation();
    startServers();
    const QByteArray path = "/updates/windows/suite/latest.zyrupdate";
    primary->routes[path] = {primaryStatus, primaryBody};
    fallback->routes[path] = {fallbackStatus, fallbackBody};
    // Without the CA variable the client has nothing that vouches for the self-signed certificate.
    if (!trusted)
        qunsetenv("ZYR_TEST_UPDATE_CA");
    makeController();
    checkNow(false);
    // The status and the disabled check button are set during the click itself, before any reply
    // arrives.
    QCOMPARE(status(), QStringLiteral("Checking for updates..."));
    QVERIFY(!widget<QPushButton>("check")->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(status(), expected, kWaitMs);

    QVERIFY(widget<QPushButton>("check")->isEnabled());
    // Download is enabled only when a release was found, and install stays disabled because
    // nothing is downloaded yet.
    QCOMPARE(widget<QPushButton>("download")->isEnabled(), expected.startsWith(QStringLiteral("Available")));
    QVERIFY(!widget<QPushButton>("install")->isEnabled());
    // A user's check brings the dialog up with a release or a failure, not with "latest".
    QCOMPARE(dialog()->isVisible(), expected != QStringLiteral("You have the latest version."));
    if (trusted) {
        // Checked only when trusted, since refused handshakes leave no request. The first server
        // is asked exactly once for the manifest, so a failure there moves on to the second
        // instead of retrying.
        QCOMPARE(primary->requests, QList<QByteArray>{path});
        QVERIFY(!primary->userAgents.isEmpty());
        QCOMPARE(primary->userAgents.first(), QByteArray("ZYRUpdater/1"));
    }
    QSettings settings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRUpdater"));
    settings.beginGroup(UpdateController::installationId(appDir));
    // lastCheck is written only when a server gave an answer that passed verification, including
    // "latest". It is not written when every server failed.
    QCOMPARE(settings.contains(QStringLiteral("lastCheck")), lastCheckWritten);
    if (expected.startsWith(QStringLiteral("Available"))) {
        QCOMPARE(widget<QPlainTextEdit>("notes")->toPlainText(), QStringLiteral("New: faster scan."));
        // The announced release's sequence is remembered, which is what keeps a later automatic
        // check from announcing it again.
        QCOMPARE(settings.value(QStringLiteral("notifiedSequence")).toULongLong(), 11u);
    }
    // A check never downloads by itself with automatic download off.
    QVERIFY(!QFile::exists(stateDir() + QStringLiteral("/release.manifest")));
}

void UpdateControllerTest::downloadSkipsInstalledAndCachedFiles()
{
    makeInstallation();
    const QString blobs = stateDir() + QStringLiteral("/blobs/");
    // The blob cache is filled before the controller exists, with the viewer version file's new
    // content under its hash name.
    QVERIFY(QDir().mkpath(blobs));
    const QByteArray cached = releasePackage.files["ZYRLogViewer-version.txt"];
    QFile cachedBlob(blobs + QString::fromLatin1(sha256Hex(cached)) + QStringLiteral(".bin"));
    QVERIFY(cachedBlob.open(QIODevice::WriteOnly));
    cachedBlob.write(cached);
    cachedBlob.close();

    startServers();
    primary->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    // The first server lacks one blob: that one comes from the second.
    const QByteArray configurator = releasePackage.files["Quarvel.exe"];
    const QByteArray version = releasePackage.files["version.txt"];
    // The configurator blob is only on the first server and the version blob only on the second,
    // so one blob must come from the fallback.
    primary->routes["/updates/windows/suite/blobs/" + sha256Hex(configurator) + ".bin"] = {200, configurator};
    fallback->routes["/updates/windows/suite/blobs/" + sha256Hex(version) + ".bin"] = {200, version};

    makeController();
    checkNow(true);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("The update is ready. Restart to install it."), kWaitMs);
    QVERIFY(widget<QPushButton>("install")->isEnabled());
    QVERIFY(!widget<QPushButton>("download")->isEnabled());
    // The progress bar ends at 100 when the download completes.
    QCOMPARE(widget<QProgressBar>("progress")->value(), 100);

    QFile stored(stateDir() + QStringLiteral("/release.manifest"));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    // The cached release manifest is stored byte for byte as the server sent it.
    QCOMPARE(stored.readAll(), releaseText);
    for (const QByteArray &content : {configurator, version}) {
        QFile blob(blobs + QString::fromLatin1(sha256Hex(content)) + QStringLiteral(".bin"));
        QVERIFY(blob.open(QIODevice::ReadOnly));
        QCOMPARE(blob.readAll(), content);
    }
    QList<QByteArray> fetched = primary->requests + fallback->requests;
    fetched.removeAll("/updates/windows/suite/latest.zyrupdate");
    QCOMPARE(fetched.size(), 3); // configurator, version on the first (404) and on the second
    for (const QByteArray &request : fetched)
        QVERIFY(!request.contains(sha256Hex(cached)) && !request.contains(sha256Hex(standInUpdater)));
    // The operation lock is released once the download ends.
    QVERIFY(!QFile::exists(stateDir() + QStringLiteral("/operation.lock")));

    // Everything is cached now: a second download is ready without a request.
    const qsizetype before = primary->requests.size() + fallback->requests.size();
    // Called directly on the controller rather than through the button.
    controller->download();
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("The update is ready. Restart to install it."), kWaitMs);
    QCOMPARE(primary->requests.size() + fallback->requests.size(), before);
}

void UpdateControllerTest::blobRefusals_data()
{
    QTest::addColumn<QByteArray>("primaryBlob");
    QTest::addColumn<QByteArray>("fallbackBlob");
    QTest::addColumn<QString>("expected");

    // Equal to releasePackage's configurator content, so the route named by its hash carries the
    // expected bytes.
    const QByteArray good = "new configurator";
    QByteArray wrong = good;
    // Same length as good, but one byte differs, so only the hash check can catch it.
    wrong[0] = 'N';
    const QString ready = QStringLiteral("The update is ready. Restart to install it.");
    const QString interrupted = QStringLiteral("Update failed: The download was interrupted. You can retry later.");
    QTest::newRow("one byte too many, retried on the second server") << good + "!" << good << ready;
    QTest::newRow("one byte too many on both") << good + "!" << good + "!" << interrupted;
    QTest::newRow("short on both") << good.left(3) << good.left(3) << interrupted;
    // The fallback has the right bytes, yet the row expects a hash failure. A wrong hash is not
    // retried on the next server, unlike a wrong length.
    QTest::newRow("wrong content of the right size")
        << wrong << good << QStringLiteral("Update failed: Downloaded file failed SHA-256 verification");
}

void UpdateControllerTest::blobRefusals()
{
    QFETCH(QByteArray, primaryBlob);
    QFETCH(QByteArray, fallbackBlob);
    QFETCH(QString, expected);

    makeInstallation();
    startServers();
    primary->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    for (const auto &[path, content] : releasePackage.files) {
        const QByteArray route = "/updates/windows/suite/blobs/" + sha256Hex(content) + ".bin";
        // Only the configurator's route differs between rows; every other blob is served correctly
        // by both servers.
        const bool configurator = path == "Quarvel.exe";
        primary->routes[route] = {200, configurator ? primaryBlob : content};
        fallback->routes[route] = {200, configurator ? fallbackBlob : content};
    }
    makeController();
    checkNow(true);
    QTRY_COMPARE_WITH_TIMEOUT(status(), expected, kWaitMs);
    const bool failed = expected.startsWith(QStringLiteral("Update failed"));
    QCOMPARE(widget<QPushButton>("install")->isEnabled(), !failed);
    QCOMPARE(widget<QPushButton>("download")->isEnabled(), failed);
    // The progress bar is hidden after a failure.
    QCOMPARE(widget<QProgressBar>("progress")->isVisible(), !failed);
    QVERIFY(!QFile::exists(stateDir() + QStringLiteral("/operation.lock")));
    const QString blob = stateDir() + QStringLiteral("/blobs/") + QString::fromLatin1(sha256Hex("new configurator"))
        + QStringLiteral(".bin");
    if (expected == QStringLiteral("Update failed: The download was interrupted. You can retry later.")) {
        QVERIFY(!QFile::exists(blob));
        // After an interruption no partial configurator sits under its name. The two other changed
        // files may have been stored, which allows at most 2 files.
        QVERIFY(QDir(stateDir() + QStringLiteral("/blobs")).entryList(QDir::Files | QDir::Hidden).size() <= 2);
    }
}

void UpdateControllerTest::aBlobCutByTheDiskIsNotKept_data()
{
    QTest::addColumn<int>("blobSize");
    QTest::addColumn<int>("limit");
    // In the first row the whole 12 KiB blob can arrive in one piece against an 8 KiB limit. In
    // the second, 512 KiB streams in several pieces against 64 KiB.
    QTest::newRow("cut in a blob's only piece") << 12 * 1024 << 8 * 1024;
    QTest::newRow("cut while the blob streams") << 512 * 1024 << 64 * 1024;
}

void UpdateControllerTest::aBlobCutByTheDiskIsNotKept()
{
    QFETCH(int, blobSize);
    QFETCH(int, limit);

    makeInstallation();
    QByteArray configurator(blobSize, '\0');
    // A repeatable byte pattern of the requested size. It gives the configurator a new hash, so
    // none of the earlier blob names match it.
    for (int i = 0; i < blobSize; ++i)
        configurator[i] = static_cast<char>((i * 131) ^ (i >> 7));
    releasePackage.files["Quarvel.exe"] = configurator;
    // Re-signed because the configurator's size and hash changed.
    releaseText = signedManifest(releasePackage.body("11", "26.2.1", "26.2"));
    startServers();
    const QByteArray route = "/updates/windows/suite/blobs/" + sha256Hex(configurator) + ".bin";
    primary->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    for (const auto &[path, content] : releasePackage.files) {
        primary->routes["/updates/windows/suite/blobs/" + sha256Hex(content) + ".bin"] = {200, content};
        fallback->routes["/updates/windows/suite/blobs/" + sha256Hex(content) + ".bin"] = {200, content};
    }
    makeController();
    checkNow(false);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Available: Quarvel 26.2.1, ZYRLogViewer 26.2"), kWaitMs);

    const QString blobs = stateDir() + QStringLiteral("/blobs/");
    {
        // While cut is in scope the download must end with "File too large". Leaving the scope
        // before the retry lifts the limit again.
        const FileSizeLimit cut(static_cast<rlim_t>(limit));
        widget<QPushButton>("download")->click();
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Update failed: File too large"), kWaitMs);
    }
    // Nothing cut takes the blob's name, and the disk's refusal is not taken for the server's.
    QVERIFY(!QFile::exists(blobs + QString::fromLatin1(sha256Hex(configurator)) + QStringLiteral(".bin")));
    // Whatever the cut left in the blobs folder must carry the name of its own content's hash, so
    // no truncated file poses as a complete blob.
    for (const QString &name : QDir(blobs).entryList(QDir::Files | QDir::Hidden)) {
        QFile blob(blobs + name);
        QVERIFY(blob.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLatin1(sha256Hex(blob.readAll())) + QStringLiteral(".bin"), name);
    }
    // The disk's failure is not taken for a server failure: the blob was asked for once, from the
    // first server only.
    QCOMPARE(primary->requests.count(route), 1);
    QCOMPARE(fallback->requests.count(route), 0);
    QVERIFY(widget<QPushButton>("download")->isEnabled());
    QVERIFY(!widget<QPushButton>("install")->isEnabled());

    // With room again, the same download completes.
    widget<QPushButton>("download")->click();
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("The update is ready. Restart to install it."), kWaitMs);
    QFile blob(blobs + QString::fromLatin1(sha256Hex(configurator)) + QStringLiteral(".bin"));
    QVERIFY(blob.open(QIODevice::ReadOnly));
    QVERIFY(blob.readAll() == configurator);
}

void UpdateControllerTest::downloadAfterEveryServerFailedStartsAtTheFirst()
{
    makeInstallation();
    startServers();
    primary->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    const QByteArray configurator = releasePackage.files["Quarvel.exe"];
    const QByteArray route = "/updates/windows/suite/blobs/" + sha256Hex(configurator) + ".bin";
    for (const auto &[path, content] : releasePackage.files) {
        // The configurator's blob is missing from both servers, so both answer 404 for it.
        if (path != "Quarvel.exe")
            primary->routes["/updates/windows/suite/blobs/" + sha256Hex(content) + ".bin"] = {200, content};
    }
    makeController();
    checkNow(true);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Update failed: The download was interrupted. You can retry later."),
                              kWaitMs);
    // Each server was tried once before the download gave up.
    QCOMPARE(primary->requests.count(route), 1);
    QCOMPARE(fallback->requests.count(route), 1);

    // Only the first server has it now: the retry must not start past the last server.
    primary->routes[route] = {200, configurator};
    widget<QPushButton>("download")->click();
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("The update is ready. Restart to install it."), kWaitMs);
    // The retry begins at the first server again, which now has the blob, so the second sees no
    // new request.
    QCOMPARE(primary->requests.count(route), 2);
    QCOMPARE(fallback->requests.count(route), 1);
}

void UpdateControllerTest::drippingServer_data()
{
    // Each flag makes that transfer send one byte every 200 ms.
    QTest::addColumn<bool>("dripManifestFirst");
    QTest::addColumn<bool>("dripManifestSecond");
    QTest::addColumn<bool>("dripBlob");
    QTest::addColumn<QString>("expected");
    QTest::newRow("manifest dripped by both servers")
        << true << true << false << QStringLiteral("Update failed: Update server is unavailable");
    QTest::newRow("manifest dripped by the first server, served by the second")
        << true << false << false << QStringLiteral("The update is ready. Restart to install it.");
    QTest::newRow("blob dripped by both servers")
        << false << false << true << QStringLiteral("Update failed: The download was interrupted. You can retry later.");
}

// Servers that send a byte every 200 ms, well inside the inactivity limit: only the overall
// deadline of each request, shortened here, ends them.
void UpdateControllerTest::drippingServer()
{
    QFETCH(bool, dripManifestFirst);
    QFETCH(bool, dripManifestSecond);
    QFETCH(bool, dripBlob);
    QFETCH(QString, expected);
    // These two variables shorten each request's deadline, and cleanup unsets them. The 1500 value
    // is the base given to the client.
    qputenv("ZYR_TEST_REQUEST_DEADLINE_BASE_MS", "1500");
    qputenv("ZYR_TEST_MINIMUM_TRANSFER_RATE", "16777216");
    makeInstallation();
    startServers();
    const QByteArray manifestPath = "/updates/windows/suite/latest.zyrupdate";
    // A zero interval means the body goes out all at once.
    primary->routes[manifestPath] = {200, releaseText, dripManifestFirst ? 200 : 0};
    fallback->routes[manifestPath] = {200, releaseText, dripManifestSecond ? 200 : 0};
    for (const auto &[path, content] : releasePackage.files) {
        const QByteArray route = "/updates/windows/suite/blobs/" + sha256Hex(content) + ".bin";
        const int drip = dripBlob && path == "Quarvel.exe" ? 200 : 0;
        primary->routes[route] = {200, content, drip};
        fallback->routes[route] = {200, content, drip};
    }
    makeController();
    checkNow(true);
    QTRY_COMPARE_WITH_TIMEOUT(status(), expected, kWaitMs);

    // Every dripping transfer was given up, and the other application may update now.
    QTRY_COMPARE_WITH_TIMEOUT(primary->cutOff, dripManifestFirst || dripBlob ? 1 : 0, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(fallback->cutOff, dripManifestSecond || dripBlob ? 1 : 0, kWaitMs);
    QVERIFY(widget<QPushButton>("check")->isEnabled());
    // A fresh QLockFile on the operation lock can be taken, so the given-up transfers released it.
    QLockFile other(stateDir() + QStringLiteral("/operation.lock"));
    QVERIFY(other.tryLock(0));
}

void UpdateControllerTest::lockHeldByOtherApplication()
{
    makeInstallation();
    startServers();
    primary->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    makeController();
    // Taken before the check, as the other application would hold it.
    QLockFile other(stateDir() + QStringLiteral("/operation.lock"));
    QVERIFY(other.tryLock(0));
    checkNow(false);
    // The refusal shows during the click, with no request made, and the other holder keeps both
    // its lock and the lock file.
    QCOMPARE(status(), QStringLiteral("Update failed: The other application is already checking or downloading an update."));
    QVERIFY(other.isLocked());
    QVERIFY(QFile::exists(stateDir() + QStringLiteral("/operation.lock")));
    QVERIFY(widget<QPushButton>("check")->isEnabled());
    QTest::qWait(100);
    QVERIFY(primary->requests.isEmpty());
    other.unlock();
    checkNow(false);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Available: Quarvel 26.2.1, ZYRLogViewer 26.2"), kWaitMs);
}

void UpdateControllerTest::automaticCheckAnnouncesOncePerRelease()
{
    makeInstallation();
    startServers();
    primary->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    makeController();
    widget<QCheckBox>("automaticDownload")->setChecked(false);
    const QString available = QStringLiteral("Available: Quarvel 26.2.1, ZYRLogViewer 26.2");

    // false marks a check not asked for by the user. The first one to find this release brings the
    // dialog up.
    controller->checkForUpdates(false);
    QTRY_COMPARE_WITH_TIMEOUT(status(), available, kWaitMs);
    QVERIFY(dialog()->isVisible());
    dialog()->hide();

    // The second automatic check reaches the server again but keeps the dialog hidden, because
    // this sequence was already announced.
    controller->checkForUpdates(false);
    QTRY_COMPARE_WITH_TIMEOUT(primary->requests.size(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(status(), available, kWaitMs);
    QVERIFY(!dialog()->isVisible());

    // A check the user asks for shows the dialog even for a release already announced.
    checkNow(false);
    QTRY_COMPARE_WITH_TIMEOUT(primary->requests.size(), 3, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(dialog()->isVisible(), kWaitMs);
    QCOMPARE(status(), available);

    // An automatic check's failure stays in the status line.
    dialog()->hide();
    // With no routes every request gets 404, so the next check fails.
    primary->routes.clear();
    controller->checkForUpdates(false);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Update failed: Update server is unavailable"), kWaitMs);
    QVERIFY(!dialog()->isVisible());
    // A failed check forgets the release it had found.
    QVERIFY(!widget<QPushButton>("download")->isEnabled());
}

void UpdateControllerTest::automaticCheckTimer()
{
    // Four installations wait together for the first automatic check, 10 s after start.
    struct Case
    {
        const char *name;
        qint64 lastCheckAge; // seconds before now; negative: in the future
        bool automaticCheck;
        bool configured;
        bool expectCheck;
    };
    // Only "checked a day ago" and "last check in the future" expect a request. An hour ago is too
    // recent, and the last two rows switch the check off or lack a manifest.
    const Case cases[] = {
        {"checked a day ago", 86400 + 60, true, true, true},
        {"checked an hour ago", 3600, true, true, false},
        {"last check in the future", -3600, true, true, true},
        {"automatic check off", 86400 + 60, false, true, false},
        {"not configured", 86400 + 60, true, false, false},
    };
    struct Running
    {
        std::unique_ptr<QTemporaryDir> dir;
        std::unique_ptr<HttpsServer> server;
        std::unique_ptr<QWidget> window;
        std::chrono::steady_clock::time_point started;
    };
    std::vector<Running> running;
    const QString cert = tls.filePath(QStringLiteral("cert.pem"));
    const QString key = tls.filePath(QStringLiteral("key.pem"));
    for (const Case &c : cases) {
        makeInstallation(c.configured);
        Running r;
        // Taken over by the case, so makeInstallation on the next pass makes a new directory and
        // this one lives until the test ends.
        r.dir = std::move(appDirHolder);
        r.server = std::make_unique<HttpsServer>(cert, key);
        r.server->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
        // Each controller is created while the variable names its own case's server, and each
        // case's requests are counted on that server alone.
        qputenv("ZYR_TEST_UPDATE_SERVERS", r.server->host().toLocal8Bit());
        QSettings settings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRUpdater"));
        settings.beginGroup(UpdateController::installationId(appDir));
        // Stored as seconds since the epoch. A negative age places the last check an hour ahead of
        // now.
        settings.setValue(QStringLiteral("lastCheck"), QDateTime::currentSecsSinceEpoch() - c.lastCheckAge);
        settings.setValue(QStringLiteral("automaticCheck"), c.automaticCheck);
        settings.setValue(QStringLiteral("automaticDownload"), false);
        settings.sync();
        r.window = std::make_unique<QWidget>();
        r.started = std::chrono::steady_clock::now();
        // Parented to the case's window, which keeps it alive as long as running does. No action
        // is passed.
        new UpdateController(r.window.get(), nullptr, [] { return true; });
        running.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
        if (cases[i].expectCheck)
            QTRY_VERIFY2_WITH_TIMEOUT(!running[i].server->requests.isEmpty(), cases[i].name, 10000 + kWaitMs);
    }
    // Gives the rows that must stay quiet a little more time to make a request they should not
    // make.
    QTest::qWait(500);
    for (std::size_t i = 0; i < running.size(); ++i) {
        const Running &r = running[i];
        QVERIFY2(r.server->requests.isEmpty() != cases[i].expectCheck, cases[i].name);
        // Not before its time, however long the others took to set up (a timer may fire a
        // little early).
        if (cases[i].expectCheck)
            QVERIFY2(r.server->firstRequestAt - r.started >= std::chrono::milliseconds(9000), cases[i].name);
    }
}

void UpdateControllerTest::destroyedWhileChecking()
{
    makeInstallation();
    // A server that accepts and never answers keeps the request in flight.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    qputenv("ZYR_TEST_UPDATE_SERVERS", QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()).toLocal8Bit());
    makeController();
    checkNow(false);
    // The connection is pending, so the request has started.
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), kWaitMs);
    QVERIFY(QFile::exists(stateDir() + QStringLiteral("/operation.lock")));
    mainWindow.reset();
    // Destroying the window and its controller mid-check removes the lock file at once.
    QVERIFY(!QFile::exists(stateDir() + QStringLiteral("/operation.lock")));
    // Lets any late network events run after the controller is gone.
    QTest::qWait(100);
}

void UpdateControllerTest::viewerInstallationUsesViewerChannel()
{
    // Starts without a manifest, then writes one below for the viewer product without the
    // configurator and its version file. The files themselves stay on disk.
    makeInstallation(false);
    installedPackage.product = "zyr-viewer-windows-x64";
    installedPackage.files.erase("Quarvel.exe");
    installedPackage.files.erase("ZYRLogViewer-version.txt");
    QFile manifest(appDir + QStringLiteral("/ZYRUpdate.manifest"));
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(signedManifest(installedPackage.body("10", "26.1", "26.1")));
    manifest.close();
    Package release = installedPackage;
    release.files["ZYRLogViewer.exe"] = "new viewer";

    startServers();
    primary->routes["/updates/windows/viewer/latest.zyrupdate"] = {200, signedManifest(release.body("11", "26.1", "26.3"))};
    // The suite's release is not for this installation.
    fallback->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    makeController();
    checkNow(false);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Available: ZYRLogViewer 26.3"), kWaitMs);
    // The only request is the viewer channel's path.
    QCOMPARE(primary->requests, QList<QByteArray>{"/updates/windows/viewer/latest.zyrupdate"});

    primary->routes["/updates/windows/viewer/latest.zyrupdate"] = {404, {}};
    // The fallback answers the viewer path with the suite's release, which must be refused as the
    // wrong product.
    fallback->routes["/updates/windows/viewer/latest.zyrupdate"] = {200, releaseText};
    checkNow(false);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Update failed: Release does not match the installed product"), kWaitMs);
}

void UpdateControllerTest::runtimePrerequisite_data()
{
    QTest::addColumn<QString>("installedRuntime");
    QTest::addColumn<bool>("fetched");
    // The threshold is the default version of installRuntime. Equal or newer means the runtime
    // installer is not fetched; older or absent means it is.
    QTest::newRow("installed runtime as new") << QStringLiteral("v14.40.33810.00") << false;
    QTest::newRow("installed runtime newer") << QStringLiteral("v14.42.1.0") << false;
    QTest::newRow("installed runtime older") << QStringLiteral("v14.38.33135.00") << true;
    QTest::newRow("no runtime registered") << QString() << true;
}

void UpdateControllerTest::runtimePrerequisite()
{
    QFETCH(QString, installedRuntime);
    QFETCH(bool, fetched);
    QTemporaryDir registry;
    installRuntime(registry.path(), installedRuntime);

    makeInstallation();
    const QByteArray redist = "runtime installer";
    // The release gains the runtime installer as a prerequisite file, so the manifest is signed
    // again.
    releasePackage.files["Prerequisites/vc_redist.x64.exe"] = redist;
    releaseText = signedManifest(releasePackage.body("11", "26.2.1", "26.2"));
    downloadRelease();
    // Removed once the download is done, so the next test does not read the test registry.
    qunsetenv("ZYR_TEST_MACHINE_REGISTRY_ROOT");
    QCOMPARE(primary->requests.contains("/updates/windows/suite/blobs/" + sha256Hex(redist) + ".bin"), fetched);
}

void UpdateControllerTest::handOverStartsUpdaterAndWatcher_data()
{
    QTest::addColumn<QString>("updaterEntry");
    QTest::newRow("installed release names ZYRUpdater.exe") << QStringLiteral("ZYRUpdater.exe");
    // The updater keeps its name whatever letter case a release writes it in.
    QTest::newRow("installed release names zyrupdater.exe") << QStringLiteral("zyrupdater.exe");
}

void UpdateControllerTest::handOverStartsUpdaterAndWatcher()
{
    QFETCH(QString, updaterEntry);
    makeInstallation();
    // The installation as the suite's installer leaves it, with the built updater, which
    // installs a release whose updater is the stand-in, named as the row says.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Unsets the registry root on every way out of the test.
    const auto unsetRegistry = qScopeGuard([] { qunsetenv("ZYR_TEST_MACHINE_REGISTRY_ROOT"); });
    installRuntime(root.filePath(QStringLiteral("registry")));
    // The real updater from the build, placed as the installation's own.
    installedPackage.files["ZYRUpdater.exe"] = readWhole(QStringLiteral(ZYR_UPDATER_EXE));
    // Sequence 9, so the release at sequence 10 below is newer.
    placeInstallation(appDir, signedManifest(installedPackage.body("9", "26.1", "26.1")));
    Package installedRelease = installedPackage;
    installedRelease.files.erase("ZYRUpdater.exe");
    // The release carries the recording script as the updater, under the row's spelling. After
    // this install, the controller's hand-over runs that script.
    installedRelease.files[updaterEntry.toStdString()] = standInUpdater;
    QCOMPARE(applyWithBuiltUpdater(appDir, root.filePath(QStringLiteral("release")),
                                   signedManifest(installedRelease.body("10", "26.1", "26.1")), installedRelease,
                                   QProcessEnvironment::systemEnvironment()),
             QByteArray("OK"));
    QCOMPARE(readWhole(appDir + QStringLiteral("/ZYRUpdater.exe")), standInUpdater);
    // The updater keeps its executable mode rwxr-xr-x after being replaced.
    QCOMPARE(modeOf(appDir + QStringLiteral("/ZYRUpdater.exe")), 0755u);
    // Exactly three .exe files. A release spelled in lower case leaves no second copy of the
    // updater beside the first.
    QCOMPARE(QDir(appDir).entryList({QStringLiteral("*.exe")}, QDir::Files),
             QStringList({QStringLiteral("Quarvel.exe"), QStringLiteral("ZYRLogViewer.exe"), QStringLiteral("ZYRUpdater.exe")}));

    // What is installed now becomes the base for the next release, built as in makeInstallation.
    installedPackage = installedRelease;
    releasePackage = installedPackage;
    releasePackage.files["Quarvel.exe"] = "new configurator";
    releasePackage.files["version.txt"] = "26.2.1";
    releasePackage.files["ZYRLogViewer-version.txt"] = "26.2";
    releaseText = signedManifest(releasePackage.body("11", "26.2.1", "26.2"));
    downloadRelease();
    const QString updaterArgs = appDir + QStringLiteral("/ZYRUpdater.exe.--apply.args");
    widget<QPushButton>("install")->click();
    // Stops early when the status shows a failure, and prints that status if no arguments file
    // appeared.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(updaterArgs) || status().startsWith(QStringLiteral("Update failed")), kWaitMs);
    QVERIFY2(QFile::exists(updaterArgs), qPrintable(status()));
    // The watcher is a copy of the updater named watch-<id>.exe in the state folder. The recording
    // script in it writes its arguments beside itself.
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(stateDir()).entryList({QStringLiteral("watch-*.exe.--watch.args")}, QDir::Files).isEmpty(),
                             kWaitMs);

    QFile applyFile(updaterArgs);
    QVERIFY(applyFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> apply = applyFile.readAll().split('\n');
    // Four arguments and the empty piece after the last newline.
    QCOMPARE(apply.size(), 5);
    QCOMPARE(apply[0], QByteArray("--apply"));
    QCOMPARE(QString::fromUtf8(apply[1]), stateDir());
    const QByteArray id = apply[2];
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(id)).hasMatch());
    // The fourth argument is the hash of the exact cached release text the updater must install.
    QCOMPARE(apply[3], sha256Hex(releaseText));

    const QString watcherArgs = stateDir() + QStringLiteral("/watch-") + QString::fromLatin1(id) + QStringLiteral(".exe.--watch.args");
    QTRY_VERIFY_WITH_TIMEOUT(QFile(watcherArgs).size() > 0, kWaitMs);
    QFile watchFile(watcherArgs);
    QVERIFY(watchFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> watch = watchFile.readAll().split('\n');
    QCOMPARE(watch.size(), 5);
    QCOMPARE(watch[0], QByteArray("--watch"));
    QCOMPARE(QString::fromUtf8(watch[1]), appDir);
    QCOMPARE(watch[2], id);
    // The watcher is told the file name of the program to start again, this test program itself.
    QCOMPARE(QString::fromUtf8(watch[3]), QFileInfo(QCoreApplication::applicationFilePath()).fileName());

    QFile watcherCopy(stateDir() + QStringLiteral("/watch-") + QString::fromLatin1(id) + QStringLiteral(".exe"));
    QVERIFY(watcherCopy.open(QIODevice::ReadOnly));
    QCOMPARE(watcherCopy.readAll(), standInUpdater);
    // The probe for whether the installation folder is writable leaves no file behind.
    QVERIFY(QDir(appDir).entryList({QStringLiteral(".write-probe-*")}, QDir::Files | QDir::Hidden).isEmpty());
    // After a hand-over the window and the dialog are hidden so the application can end.
    QVERIFY(!mainWindow->isVisible());
    QVERIFY(!dialog()->isVisible());
    // The operation lock stays held until the application ends.
    QLockFile other(stateDir() + QStringLiteral("/operation.lock"));
    QVERIFY(!other.tryLock(0));
}

void UpdateControllerTest::handOverElevated_data()
{
    // What the stand-in elevation helper does, run by the child below.
    QTest::addColumn<QString>("helper");
    // Each row names a mode of handOverElevatedChild, which gets it through
    // ZYR_TEST_ELEVATION_CHILD.
    QTest::newRow("elevation granted") << QStringLiteral("grant");
    QTest::newRow("elevation declined (126)") << QStringLiteral("decline");
    QTest::newRow("helper could not authorise (127)") << QStringLiteral("127");
    QTest::newRow("launcher failed with its text (1): not started") << QStringLiteral("launcher-text");
    QTest::newRow("launcher failed without a text (1): not started") << QStringLiteral("launcher-silent");
    QTest::newRow("answer takes a while: the window waits, live") << QStringLiteral("slow");
    QTest::newRow("no answer in time: not started, helper ended") << QStringLiteral("unanswered");
    QTest::newRow("the built updater refuses a fresh installation outside Program Files")
        << QStringLiteral("fresh-outside");
}

// Runs handOverElevatedChild in this program again as root without the right to override file
// permissions, so that a read-only installation directory refuses the write probe.
void UpdateControllerTest::handOverElevated()
{
    QFETCH(QString, helper);
    // Skipped unless run as root with setpriv available, since capabilities must be dropped.
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty() || geteuid() != 0)
        QSKIP("needs root and setpriv");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZYR_TEST_ELEVATION_CHILD"), helper);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The child keeps root but loses the permission-override capabilities from its bounding and
    // inheritable sets. It runs only handOverElevatedChild, and that runs through main again with
    // a fresh home.
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search"),
                 QStringLiteral("--inh-caps"), QStringLiteral("-dac_override,-dac_read_search"),
                 QCoreApplication::applicationFilePath(), QStringLiteral("handOverElevatedChild")});
    QVERIFY(child.waitForFinished(kWaitMs * 2));
    const QByteArray output = child.readAll();
    // The child's merged output is shown if it did not pass.
    QVERIFY2(child.exitCode() == 0 && output.contains("PASS   : UpdateControllerTest::handOverElevatedChild()"),
             output.constData());
}

void UpdateControllerTest::handOverElevatedChild()
{
    const QString mode = qEnvironmentVariable("ZYR_TEST_ELEVATION_CHILD");
    // Run on its own, without the mode variable set by handOverElevated, this function does
    // nothing.
    if (mode.isEmpty())
        QSKIP("runs as the child of handOverElevated");
    const QString cancelled = QStringLiteral("Update failed: Update installation was cancelled or could not be started.");
    // The helper's arguments: the updater, "--apply", the state folder, the update id, the hash.
    const QMap<QString, QPair<QByteArray, QString>> modes{
        {QStringLiteral("grant"), {"exec \"$@\"\n", QString()}},
        {QStringLiteral("decline"), {"exit 126\n", cancelled}},
        {QStringLiteral("127"), {"exit 127\n", cancelled}},
        {QStringLiteral("launcher-text"),
         {"printf 'Another installer or updater is running' > \"$(dirname \"$1\")/.zyr-update/result-$4.txt\"\nexit 1\n",
          QStringLiteral("Update failed: Another installer or updater is running")}},
        {QStringLiteral("launcher-silent"),
         {"exit 1\n", QStringLiteral("Update failed: The updater ended with exit code 1 before the installation started.")}},
        {QStringLiteral("slow"), {"sleep 1\nexec \"$@\"\n", QString()}},
        {QStringLiteral("unanswered"), {"sleep 3\ntouch \"$0.answered\"\nexec \"$@\"\n", cancelled}},
        // Elevated, the updater may write the installation folder that the user may not.
        {QStringLiteral("fresh-outside"),
         {"chmod u+w \"$(dirname \"$1\")\"\nexec \"$@\"\n",
          QStringLiteral("Update failed: Elevated updates require an installation inside Program Files")}},
    };
    QVERIFY(modes.contains(mode));
    const QByteArray behaviour = modes.value(mode).first;
    const QString failure = modes.value(mode).second;
    if (mode == QStringLiteral("unanswered"))
        qputenv("ZYR_TEST_ELEVATION_ANSWER_MS", "1000");

    QTemporaryDir helperDir;
    const QString helper = helperDir.filePath(QStringLiteral("elevate"));
    {
        QFile script(helper);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Every helper records its arguments in "<helper>.args" and its process id in
        // "<helper>.pid" before doing what its mode says.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\necho $$ > \"$0.pid\"\n" + behaviour);
    }
    QVERIFY(QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("ZYR_TEST_ELEVATION_HELPER", helper.toLocal8Bit());

    makeInstallation();
    const bool builtUpdater = mode == QStringLiteral("fresh-outside");
    if (builtUpdater) {
        // As the installer leaves it: the built updater, and no state folder yet.
        installedPackage.files["ZYRUpdater.exe"] = readWhole(QStringLiteral(ZYR_UPDATER_EXE));
        QFile updaterFile(appDir + QStringLiteral("/ZYRUpdater.exe"));
        QVERIFY(updaterFile.open(QIODevice::WriteOnly));
        updaterFile.write(installedPackage.files["ZYRUpdater.exe"]);
        updaterFile.close();
        QFile manifest(appDir + QStringLiteral("/ZYRUpdate.manifest"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(signedManifest(installedPackage.body("10", "26.1", "26.1")));
        // Points the expected install root at a folder that does not exist, so this installation
        // lies outside it.
        qputenv("ZYR_TEST_PROGRAM_FILES", QDir::tempPath().toLocal8Bit() + "/no such Program Files");
    } else {
        // Where the elevated launcher writes its result file: this child may not create files
        // in the read-only folder.
        QVERIFY(QDir(appDir).mkdir(QStringLiteral(".zyr-update")));
    }
    // Where the stand-in updater records its arguments.
    const QString updaterArgs = appDir + QStringLiteral("/ZYRUpdater.exe.--apply.args");
    // Created empty while the folder is still writable. The recording script can overwrite an
    // existing file even in a read-only folder, so a size of 0 means the updater never ran.
    QVERIFY(QFile(updaterArgs).open(QIODevice::WriteOnly));
    const QFile::Permissions writable = QFile::permissions(appDir);
    // r-x for owner and group: the write probe fails, and the controller must ask for elevation.
    QVERIFY(QFile::setPermissions(appDir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup));
    const auto restore = qScopeGuard([&] { QFile::setPermissions(appDir, writable); });
    downloadRelease();
    bool eventsRan = false;
    // Fires only if the event loop runs after the click, which proves the click did not block on
    // the helper.
    QTimer::singleShot(50, this, [&] { eventsRan = true; });
    widget<QPushButton>("install")->click();

    // The click returns at once; the window waits for the helper without blocking.
    QCOMPARE(status(), QStringLiteral("Waiting for permission to install the update..."));
    QVERIFY(mainWindow->isVisible());
    QVERIFY(widget<QProgressBar>("progress")->isVisible());
    QVERIFY(!widget<QPushButton>("install")->isEnabled());
    QVERIFY(!widget<QPushButton>("check")->isEnabled());
    // The operation lock stays held while the helper has not answered.
    QVERIFY(!QLockFile(stateDir() + QStringLiteral("/operation.lock")).tryLock(0));
    QTRY_VERIFY_WITH_TIMEOUT(eventsRan, kWaitMs);

    // Ends when the status changes or, on success, when the window hides.
    QTRY_VERIFY_WITH_TIMEOUT(status() != QStringLiteral("Waiting for permission to install the update...")
                                 || !mainWindow->isVisible(),
                             kWaitMs);
    QFile helperArgs(helper + QStringLiteral(".args"));
    QVERIFY(helperArgs.open(QIODevice::ReadOnly));
    const QList<QByteArray> elevated = helperArgs.readAll().split('\n');
    // The updater path, its four arguments, and the empty piece after the last newline.
    QCOMPARE(elevated.size(), 6);
    QCOMPARE(QString::fromUtf8(elevated[0]), appDir + QStringLiteral("/ZYRUpdater.exe"));
    QCOMPARE(elevated[1], QByteArray("--apply"));
    QCOMPARE(QString::fromUtf8(elevated[2]), stateDir());
    QCOMPARE(elevated[4], sha256Hex(releaseText));
    QVERIFY(QDir(appDir).entryList({QStringLiteral(".write-probe-*")}, QDir::Files | QDir::Hidden).isEmpty());
    // The watcher copy is made before the updater starts and stays.
    QCOMPARE(QDir(stateDir()).entryList({QStringLiteral("watch-*.exe")}, QDir::Files).size(), 1);
    if (failure.isEmpty()) {
        QVERIFY(!mainWindow->isVisible());
        // The updater ran through the helper and wrote its arguments, and the watcher started
        // after it.
        QVERIFY(QFile(updaterArgs).size() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            !QDir(stateDir()).entryList({QStringLiteral("watch-*.exe.--watch.args")}, QDir::Files).isEmpty(), kWaitMs);
        return;
    }
    QCOMPARE(status(), failure);
    QVERIFY(mainWindow->isVisible());
    QVERIFY(widget<QPushButton>("download")->isEnabled());
    QVERIFY(!widget<QPushButton>("install")->isEnabled());
    QVERIFY(!widget<QProgressBar>("progress")->isVisible());
    // After a refusal the operation lock is released again.
    QVERIFY(QLockFile(stateDir() + QStringLiteral("/operation.lock")).tryLock(0));
    // Nothing was started: no updater, no watcher, and an unanswered helper was ended.
    QTest::qWait(mode == QStringLiteral("unanswered") ? 3000 : 300);
    QVERIFY(!QFile::exists(helper + QStringLiteral(".answered")));
    // Reaped as well: no zombie waits for the application to end.
    const QByteArray helperPid = readWhole(helper + QStringLiteral(".pid")).trimmed();
    QVERIFY(!helperPid.isEmpty());
    // /proc/<pid> lingers while the process is a zombie, so its absence also proves it was reaped.
    // If it is still there, the message shows its stat line.
    QTRY_VERIFY2_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(helperPid)),
                              readWhole(QStringLiteral("/proc/") + QString::fromLatin1(helperPid) + QStringLiteral("/stat")).constData(),
                              kWaitMs);
    QCOMPARE(QFile(updaterArgs).size(), 0);
    // No .args file in the state folder: the watcher copy never ran.
    QVERIFY(QDir(stateDir()).entryList({QStringLiteral("*.args")}, QDir::Files).isEmpty());
}

void UpdateControllerTest::handOverRefusals_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("expected");
    // The fault codes: 0 another validly signed manifest, 1 one byte appended, 2 a changed
    // updater, 3 an expired manifest, 4 the lock held elsewhere.
    QTest::newRow("release replaced by another signed manifest")
        << 0 << QStringLiteral("Update failed: The cached release changed. Check for updates again.");
    QTest::newRow("damaged release manifest") << 1 << QStringLiteral("Update failed: Release signature is invalid");
    QTest::newRow("installed updater replaced") << 2 << QStringLiteral("Update failed: Installed updater failed verification");
    QTest::newRow("release manifest expired")
        << 3 << QStringLiteral("Update failed: Release metadata has expired");
    QTest::newRow("other application holds the lock")
        << 4 << QStringLiteral("Update failed: The other application is already checking or downloading an update.");
}

void UpdateControllerTest::handOverRefusals()
{
    QFETCH(int, fault);
    QFETCH(QString, expected);
    makeInstallation();
    // Each row starts from a finished download; the fault is then applied to the cached release,
    // the installed updater or the lock.
    downloadRelease();
    const QString cachedRelease = stateDir() + QStringLiteral("/release.manifest");
    QFile file(fault == 2 ? appDir + QStringLiteral("/ZYRUpdater.exe") : cachedRelease);
    QLockFile otherApplication(stateDir() + QStringLiteral("/operation.lock"));
    if (fault == 4) {
        QVERIFY(otherApplication.tryLock(0));
    } else if (fault == 1) {
        QVERIFY(file.open(QIODevice::Append));
        file.write("x");
    } else {
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (fault == 0)
            file.write(signedManifest(releasePackage.body("12", "26.2.1", "26.2")));
        else if (fault == 2)
            file.write(standInUpdater + "# changed\n");
        else
            file.write(signedManifest(releasePackage.body("11", "26.2.1", "26.2", "1000000000")));
    }
    file.close();

    widget<QPushButton>("install")->click();
    // Every refusal is decided during the click, so the status already reads the reason.
    QCOMPARE(status(), expected);
    QVERIFY(!widget<QPushButton>("install")->isEnabled());
    QVERIFY(widget<QPushButton>("download")->isEnabled());
    QVERIFY(mainWindow->isVisible());
    QTest::qWait(300);
    QVERIFY(!QFile::exists(appDir + QStringLiteral("/ZYRUpdater.exe.--apply.args")));
    // Neither the updater nor a watcher copy was started or made.
    QVERIFY(QDir(stateDir()).entryList({QStringLiteral("watch-*")}, QDir::Files).isEmpty());
    if (fault == 4) {
        QVERIFY(otherApplication.isLocked());
        otherApplication.unlock();
    }
    QLockFile other(stateDir() + QStringLiteral("/operation.lock"));
    // After the refusal, and after the other holder has let go, the lock is free.
    QVERIFY(other.tryLock(0));
}

void UpdateControllerTest::handOverRefusedWhileBusyApplication()
{
    makeInstallation();
    downloadRelease();
    allowInstall = false;
    QString title;
    QString text;
    // The install click opens a modal message box with its own event loop. This timer runs inside
    // that loop, waits until the box is the active modal widget, records its texts and presses OK,
    // which lets the click return.
    QTimer::singleShot(0, this, [&] {
        QTRY_VERIFY(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) != nullptr);
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        title = box->windowTitle();
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    widget<QPushButton>("install")->click();
    QCOMPARE(title, QStringLiteral("Application updates"));
    QCOMPARE(text, QStringLiteral("Finish device operations and disconnect devices before updating the applications."));
    // Refused before anything started: the update stays ready and the lock file is never made.
    QCOMPARE(status(), QStringLiteral("The update is ready. Restart to install it."));
    QVERIFY(widget<QPushButton>("install")->isEnabled());
    QVERIFY(!QFile::exists(stateDir() + QStringLiteral("/operation.lock")));
    QVERIFY(!QFile::exists(appDir + QStringLiteral("/ZYRUpdater.exe.--apply.args")));
}

void UpdateControllerTest::updateResult_data()
{
    // What the application knows of the release: "handed over" (it recorded the hand-over),
    // "cached" (only the release it downloaded is on disk) or "nothing".
    QTest::addColumn<QString>("known");
    QTest::addColumn<bool>("releaseInstalled"); // the installed manifest is the release's
    QTest::addColumn<bool>("written");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    const QString failed = QStringLiteral("The update could not be installed. Your previous version was preserved.\n");
    const QString warned = QStringLiteral("The update was installed, but a later step failed.\n");
    const QString interrupted = QStringLiteral("The update was interrupted. The previous installation has been restored.");
    const QString installedWithoutResult = QStringLiteral("The update was installed, but the updater was interrupted before it finished.");
    const QString unknownFailure =
        QStringLiteral("The updater reported a failure, but whether the update was installed cannot be told.\n");
    const QString unknown = QStringLiteral("The update was interrupted, and whether it was installed cannot be told.");
    const QString nothing = QStringLiteral("nothing");
    const QString cached = QStringLiteral("cached");
    const QString handed = QStringLiteral("handed over");
    QTest::newRow("OK") << nothing << false << true << QByteArray("OK") << QString();
    // Only the exact text "OK" counts as success. With a line break it is shown as a failure text.
    QTest::newRow("OK with a line break") << cached << false << true << QByteArray("OK\n") << failed + QStringLiteral("OK\n");
    // Markup from the result is shown literally, which updateResult checks through the label's
    // plain text format.
    QTest::newRow("error text with markup") << cached << false << true << QByteArray("<b>Disk full</b>")
                                            << failed + QStringLiteral("<b>Disk full</b>");
    // The "Installed with warning: " prefix is replaced by the installed-but-warned sentence,
    // followed by the rest of the text.
    QTest::newRow("installed, a later step failed: says installed")
        << nothing << false << true << QByteArray("Installed with warning: Cannot record the installed version")
        << warned + QStringLiteral("Cannot record the installed version");
    QTest::newRow("never written") << cached << false << false << QByteArray() << interrupted;
    QTest::newRow("handed over, installed, OK") << handed << true << true << QByteArray("OK") << QString();
    QTest::newRow("handed over, installed, never written: says installed")
        << handed << true << false << QByteArray() << installedWithoutResult;
    // The installed manifest is already the release's, so even a failure text means the update was
    // installed.
    QTest::newRow("handed over, installed, a failure after the commit: says installed")
        << handed << true << true << QByteArray("Cannot commit update transaction")
        << warned + QStringLiteral("Cannot commit update transaction");
    QTest::newRow("handed over, not installed, never written") << handed << false << false << QByteArray() << interrupted;
    QTest::newRow("handed over, not installed, failed")
        << handed << false << true << QByteArray("An application is still running")
        << failed + QStringLiteral("An application is still running");
    // No record of the hand-over: the cached release is what the installation is judged by.
    QTest::newRow("not recorded, cached release installed, never written: says installed")
        << cached << true << false << QByteArray() << installedWithoutResult;
    QTest::newRow("not recorded, cached release installed, a failure after the commit: says installed")
        << cached << true << true << QByteArray("Cannot commit update transaction")
        << warned + QStringLiteral("Cannot commit update transaction");
    // Nothing to judge by: neither restored nor preserved can be said.
    QTest::newRow("nothing known, never written") << nothing << false << false << QByteArray() << unknown;
    QTest::newRow("nothing known, failed") << nothing << false << true << QByteArray("An application is still running")
                                           << unknownFailure + QStringLiteral("An application is still running");
}

void UpdateControllerTest::updateResult()
{
    QFETCH(QString, known);
    QFETCH(bool, releaseInstalled);
    QFETCH(bool, written);
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    makeInstallation();
    // Any 32 lowercase hex digits will do when nothing was handed over; the result file is named
    // with the same token.
    QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
    if (known == QStringLiteral("handed over")) {
        downloadRelease();
        widget<QPushButton>("install")->click();
        const QString updaterArgs = appDir + QStringLiteral("/ZYRUpdater.exe.--apply.args");
        QTRY_VERIFY_WITH_TIMEOUT(QFile(updaterArgs).size() > 0, kWaitMs);
        // The real id is the third line of the recorded arguments, after "--apply" and the state
        // folder.
        token = QString::fromLatin1(readWhole(updaterArgs).split('\n').value(2));
        QVERIFY(!mainWindow->isVisible());
        // The application has ended; the updater's outcome is in place when it starts again.
        mainWindow.reset();
        controller = nullptr;
    } else if (known == QStringLiteral("cached")) {
        downloadRelease();
        mainWindow.reset();
        controller = nullptr;
    } else {
        startServers();
    }
    if (releaseInstalled) {
        QFile manifest(appDir + QStringLiteral("/ZYRUpdate.manifest"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        // Replacing the installed manifest with the release's is what "installed" means to the
        // controller.
        manifest.write(releaseText);
    }
    if (written) {
        QVERIFY(QDir().mkpath(appDir + QStringLiteral("/.zyr-update")));
        QFile result(appDir + QStringLiteral("/.zyr-update/result-") + token + QStringLiteral(".txt"));
        QVERIFY(result.open(QIODevice::WriteOnly));
        result.write(content);
    }
    makeController();
    const QString initial = status();
    // The new controller is asked to report on the token, as on a restart that passed it.
    controller->showUpdateResult(token);
    if (expected.isEmpty()) {
        QVERIFY(!dialog()->isVisible());
        QCOMPARE(status(), initial);
    } else {
        QVERIFY(dialog()->isVisible());
        QCOMPARE(status(), expected);
        // Result texts are never read as rich text.
        QCOMPARE(widget<QLabel>("status")->textFormat(), Qt::PlainText);
    }
}

void UpdateControllerTest::languageChangeRetranslates()
{
    makeInstallation();
    startServers();
    makeController();
    QCOMPARE(dialog()->objectName(), QStringLiteral("ZYRUpdateDialog"));
    QCOMPARE(dialog()->windowTitle(), QStringLiteral("Application updates"));
    QCOMPARE(dialog()->minimumSize(), QSize(540, 360));
    QVERIFY(!dialog()->isModal());
    QCOMPARE(status(), QStringLiteral("Check for a new application version."));
    QVERIFY(!widget<QProgressBar>("progress")->isVisible());

    // The action passed to the controller opens the dialog.
    action->trigger();
    QVERIFY(dialog()->isVisible());
    widget<QLabel>("status")->setText(QStringLiteral("something else"));
    widget<QPushButton>("check")->setText(QString());
    QEvent change(QEvent::LanguageChange);
    // A language change sets the status and the button texts again from the controller's current
    // state.
    QCoreApplication::sendEvent(dialog(), &change);
    QCOMPARE(status(), QStringLiteral("Check for a new application version."));
    QCOMPARE(widget<QPushButton>("check")->text(), QStringLiteral("Check now"));
    widget<QPushButton>("later")->click();
    QVERIFY(!dialog()->isVisible());

    // Switches are stored at once, per installation.
    widget<QCheckBox>("automaticDownload")->setChecked(false);
    QSettings settings(QStringLiteral("ZYRRacing"), QStringLiteral("ZYRUpdater"));
    settings.beginGroup(UpdateController::installationId(appDir));
    QCOMPARE(settings.value(QStringLiteral("automaticDownload")).toBool(), false);
    // Stored as false by makeController, which unchecks automatic checks for every controller it
    // makes.
    QCOMPARE(settings.value(QStringLiteral("automaticCheck")).toBool(), false);
}

void UpdateControllerTest::resultArgumentOnCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("shown");
    const QString option = QStringLiteral("--zyr-update-result");
    const QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Only the exact lowercase option followed by exactly 32 lowercase hex digits is accepted.
    QTest::newRow("valid token") << QStringList{option, token} << true;
    QTest::newRow("uppercase token") << QStringList{option, token.toUpper()} << false;
    QTest::newRow("31 characters") << QStringList{option, token.left(31)} << false;
    QTest::newRow("no token") << QStringList{option} << false;
    QTest::newRow("option in other case") << QStringList{option.toUpper(), token} << false;
}

// Runs this program again with the arguments; the child reports what its controller showed.
void UpdateControllerTest::resultArgumentOnCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, shown);
    QTemporaryDir installation;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Makes main run reportResultDialog instead of the tests. The child also gets a fresh private
    // home from main.
    environment.insert(QStringLiteral("ZYR_TEST_RESULT_CHILD"), QStringLiteral("1"));
    environment.insert(QStringLiteral("ZYR_TEST_APPLICATION_DIR"), installation.path());
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    QVERIFY(child.waitForFinished(kWaitMs));
    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(child.exitCode(), 0);
    // A fresh home: nothing tells which release this id handed over.
    QCOMPARE(output.contains("shown: The update was interrupted, and whether it was installed cannot be told."), shown);
    // Exactly one of the two lines appears.
    QCOMPARE(output.contains("hidden"), !shown);
}

void UpdateControllerTest::relaunchTellsWhatIsInstalled_data()
{
    QTest::addColumn<bool>("viewerRunning");
    // Whether the updater may write the suite's uninstall entry.
    QTest::addColumn<bool>("entryWritable");  // the updater may write the suite's uninstall entry
    QTest::addColumn<QString>("killedAfter"); // the worker dies after this operation on its journal
    QTest::addColumn<bool>("diskFull");       // less room is left than the updater's runner needs
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("displayVersion");
    const QString interrupted = QStringLiteral("shown: The update was interrupted. The previous installation has been restored.");
    QTest::newRow("installed: nothing to say") << false << true << QString() << false << true << QStringLiteral("hidden")
                                               << QStringLiteral("26.2.1");
    QTest::newRow("viewer still running: the previous version stays")
        << true << true << QString() << false << false
        << QStringLiteral("shown: The update could not be installed. Your previous version was preserved.\n"
                          "An application is still running")
        << QStringLiteral("26.1");
    QTest::newRow("version not recorded after the commit: says installed, with the warning")
        << false << false << QString() << false << true
        << QStringLiteral("shown: The update was installed, but a later step failed.\n"
                          "Cannot record the installed version")
        << QStringLiteral("26.1");
    QTest::newRow("worker killed once its journal was written: rolled back")
        << false << true << QStringLiteral("rename") << false << false << interrupted << QStringLiteral("26.1");
    QTest::newRow("worker killed after its commit, before its result: says installed")
        << false << true << QStringLiteral("remove") << false << true
        << QStringLiteral("shown: The update was installed, but the updater was interrupted before it finished.")
        << QStringLiteral("26.1");
    QTest::newRow("no room for the updater's runner: the disk's reason is shown")
        << false << true << QString() << true << false
        << QStringLiteral("shown: The update could not be installed. Your previous version was preserved.\n"
                          "Not enough free disk space to install the update")
        << QStringLiteral("26.1");
}

// The whole road with the built updater: this program, installed as "Quarvel.exe", checks,
// downloads and hands over; the updater's launcher, worker and restart watcher install the
// release and start it again with the result, and it reports what its dialog shows.
void UpdateControllerTest::relaunchTellsWhatIsInstalled()
{
    QFETCH(bool, viewerRunning);
    QFETCH(bool, entryWritable);
    QFETCH(QString, killedAfter);
    QFETCH(bool, diskFull);
    QFETCH(bool, installed);
    QFETCH(QString, report);
    QFETCH(QString, displayVersion);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // A blank in the folder name, so every path handed between the programs must survive quoting.
    appDir = root.filePath(QStringLiteral("ZYR Suite"));
    const QByteArray sleepProgram = readWhole(QStandardPaths::findExecutable(QStringLiteral("sleep")));
    QVERIFY(!sleepProgram.isEmpty());
    installedPackage = Package();
    // This test program is installed as the configurator, and the system's sleep program as the
    // viewer, so it can be kept running.
    installedPackage.files = {{"Quarvel.exe", readWhole(QCoreApplication::applicationFilePath())},
                              {"ZYRLogViewer.exe", sleepProgram},
                              {"ZYRUpdater.exe", readWhole(QStringLiteral(ZYR_UPDATER_EXE))},
                              {"version.txt", "26.1"},
                              {"ZYRLogViewer-version.txt", "26.1"}};
    const QByteArray installedText = signedManifest(installedPackage.body("10", "26.1", "26.1"));
    // A small file system of its own, filled until the launcher's copy of the updater, which
    // the worker runs from, no longer fits.
    bool mounted = false;
    // Lazy unmount, done only if the mount succeeded, and on every way out.
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), appDir});
    });
    const qint64 updaterSize = QFileInfo(QStringLiteral(ZYR_UPDATER_EXE)).size();
    if (diskFull) {
        if (geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        QVERIFY(QDir().mkpath(appDir));
        // Room for the three programs plus 16 << 20 bytes, 16 MiB, given to mount in KiB.
        const qint64 needed = QFileInfo(QCoreApplication::applicationFilePath()).size() + updaterSize
            + sleepProgram.size() + (16 << 20);
        QCOMPARE(QProcess::execute(QStringLiteral("mount"),
                                   {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                    QStringLiteral("size=%1k,mode=0755").arg(needed / 1024), QStringLiteral("tmpfs"), appDir}),
                 0);
        mounted = true;
    }
    placeInstallation(appDir, installedText);
    if (diskFull) {
        const auto free = std::filesystem::space(appDir.toStdString()).available;
        // The filler takes all free space but half the updater's size, so a further copy of the
        // updater no longer fits.
        const auto keep = static_cast<std::uintmax_t>(updaterSize / 2);
        QVERIFY(free > keep);
        QCOMPARE(QProcess::execute(QStringLiteral("fallocate"),
                                   {QStringLiteral("-l"), QString::number(free - keep), appDir + QStringLiteral("/filler")}),
                 0);
    }
    releasePackage = installedPackage;
    // Extra bytes after the sleep program change the viewer's content and hash.
    releasePackage.files["ZYRLogViewer.exe"] = sleepProgram + "\n# 26.2\n";
    releasePackage.files["version.txt"] = "26.2.1";
    releasePackage.files["ZYRLogViewer-version.txt"] = "26.2";
    releaseText = signedManifest(releasePackage.body("11", "26.2.1", "26.2"));

    startServers();
    primary->routes["/updates/windows/suite/latest.zyrupdate"] = {200, releaseText};
    for (const auto &[path, content] : releasePackage.files)
        primary->routes["/updates/windows/suite/blobs/" + sha256Hex(content) + ".bin"] = {200, content};

    // The release's runtime is installed, the suite's installer left its uninstall entry, and
    // the machine-wide places are the test's own.
    using namespace zyr::platform::registry;
    const auto unsetRegistry = qScopeGuard([] { qunsetenv("ZYR_TEST_MACHINE_REGISTRY_ROOT"); });
    installRuntime(root.filePath(QStringLiteral("registry")));
    // Names the uninstall entry the built updater updates. InstallLocation ties it to this
    // installation, and DisplayVersion starts at 26.1.
    const std::wstring uninstallKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3C7E52A9-6B1D-4E80-9F24-D08B7A1C65E3}_is1";
    Value entry;
    entry.text = appDir.toStdWString();
    QVERIFY(createKey(Hive::LocalMachine, uninstallKey));
    QVERIFY(setValue(Hive::LocalMachine, uninstallKey, L"InstallLocation", entry));
    entry.text = L"26.1";
    QVERIFY(setValue(Hive::LocalMachine, uninstallKey, L"DisplayVersion", entry));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString reportFile = root.filePath(QStringLiteral("report.txt"));
    environment.insert(QStringLiteral("ZYR_TEST_RELAUNCH_REPORT"), reportFile);
    environment.insert(QStringLiteral("ZYR_TEST_UNELEVATED"), QStringLiteral("1"));
    // Removed so that no installation directory set by an earlier test reaches the programs
    // started from here.
    environment.remove(QStringLiteral("ZYR_TEST_APPLICATION_DIR"));
    if (!killedAfter.isEmpty()) {
        // The operation number found by a dry run on a copy. The worker is then stopped at the
        // next operation after it.
        const int at = workerOperationAfter(root.path(), killedAfter);
        QVERIFY(at > 0);
        environment.insert(QStringLiteral("ZYR_TEST_KILL_WORKER_AT_FILE_OPERATION"), QString::number(at));
    }

    QString program = appDir + QStringLiteral("/Quarvel.exe");
    QStringList arguments;
    // The folder of the file that holds the entry. Removing its write permission makes the entry
    // unchangeable.
    const QString entryFolder = QFileInfo(QString::fromStdString(keyFile(Hive::LocalMachine, uninstallKey).string())).path();
    // Gives write permission back whatever the outcome.
    const auto reopenEntry = qScopeGuard([&] {
        QFile::setPermissions(entryFolder, QFile::permissions(entryFolder) | QFile::WriteOwner);
    });
    if (!entryWritable) {
        // As an unelevated updater meets an entry that only an administrator may change.
        QVERIFY(QFile::setPermissions(entryFolder, QFile::permissions(entryFolder) & ~QFile::WriteOwner & ~QFile::WriteUser));
        // Root would ignore the missing write permission, so the program runs through setpriv
        // without the override capabilities, as in handOverElevated.
        if (geteuid() == 0) {
            if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
                QSKIP("needs setpriv to keep root from overriding file permissions");
            arguments = QStringList{QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search"),
                                    QStringLiteral("--inh-caps"), QStringLiteral("-dac_override,-dac_read_search"), program};
            program = QStringLiteral("setpriv");
        }
    }

    // The viewer of the installation, still running from its file and so not replaceable.
    QProcess viewer;
    const auto stopViewer = qScopeGuard([&] {
        viewer.kill();
        viewer.waitForFinished();
    });
    if (viewerRunning) {
        // Runs "sleep 60" from the installed viewer file, so the updater finds it in use.
        viewer.start(appDir + QStringLiteral("/ZYRLogViewer.exe"), {QStringLiteral("60")});
        QVERIFY(viewer.waitForStarted());
    }

    QProcess application;
    application.setProcessEnvironment(environment);
    application.setProcessChannelMode(QProcess::MergedChannels);
    const QString log = root.filePath(QStringLiteral("programs.log"));
    application.setStandardOutputFile(log);
    application.start(program, arguments);
    // The report appears only when the relaunched program has written it. Its output and the
    // updater's go to the log shown on failure.
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(reportFile), readWhole(log).constData(), kWaitMs * 2);
    // The program first started hands over and must then end with exit code 0.
    QTRY_COMPARE_WITH_TIMEOUT(application.state(), QProcess::NotRunning, kWaitMs);
    QVERIFY2(application.exitStatus() == QProcess::NormalExit && application.exitCode() == 0,
             readWhole(log).constData());
    QCOMPARE(QString::fromUtf8(readWhole(reportFile)), report);

    // What the text says is what the installation holds.
    const Package &tree = installed ? releasePackage : installedPackage;
    QCOMPARE(readWhole(appDir + QStringLiteral("/ZYRUpdate.manifest")), installed ? releaseText : installedText);
    for (const char *path : {"ZYRLogViewer.exe", "version.txt", "ZYRLogViewer-version.txt"})
        QVERIFY2(readWhole(appDir + QLatin1Char('/') + QLatin1String(path)) == tree.files.at(path), path);
    // No journal is left behind, whether the update was committed or rolled back.
    QVERIFY(!QFile::exists(appDir + QStringLiteral("/.zyr-update/journal")));
    const auto recorded = queryValue(Hive::LocalMachine, uninstallKey, L"DisplayVersion");
    QVERIFY(recorded.has_value());
    QCOMPARE(QString::fromStdWString(recorded->text), displayVersion);
}

void UpdateControllerTest::placeInstallation(const QString &directory, const QByteArray &manifest)
{
    // Writes installedPackage's current files, so callers set that package before calling.
    QVERIFY(QDir().mkpath(directory));
    for (const auto &[path, content] : installedPackage.files) {
        QFile file(directory + QLatin1Char('/') + QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Each write must store every byte.
        QCOMPARE(file.write(content), content.size());
        file.close();
        if (path.ends_with(".exe"))
            QCOMPARE(::chmod(QFile::encodeName(file.fileName()).constData(), 0755), 0);
    }
    // The signed manifest and an empty lock file.
    for (const auto &[name, content] : {std::pair{"/ZYRUpdate.manifest", manifest}, {"/ZYRUpdate.lock", QByteArray()}}) {
        QFile file(directory + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }
}

void UpdateControllerTest::installRuntime(const QString &registryRoot, const QString &version)
{
    using namespace zyr::platform::registry;
    // Set even when version is empty, so that registry root holds no runtime at all.
    qputenv("ZYR_TEST_MACHINE_REGISTRY_ROOT", registryRoot.toLocal8Bit());
    if (version.isEmpty())
        return;
    const std::wstring runtimeKey = L"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
    Value flag;
    // Installed is a DWORD of 1; Version is the given text.
    flag.type = ValueType::Dword;
    flag.dword = 1;
    Value text;
    text.text = version.toStdWString();
    QVERIFY(createKey(Hive::LocalMachine, runtimeKey));
    QVERIFY(setValue(Hive::LocalMachine, runtimeKey, L"Installed", flag));
    QVERIFY(setValue(Hive::LocalMachine, runtimeKey, L"Version", text));
}

int UpdateControllerTest::workerOperationAfter(const QString &root, const QString &operation)
{
    // A copy of the installation in its own folder, with a blank in its name.
    const QString copy = root + QStringLiteral("/dry run");
    placeInstallation(copy, signedManifest(installedPackage.body("10", "26.1", "26.1")));
    // placeInstallation reports failures only through QVERIFY, which returns from that helper, so
    // failure is checked here.
    if (QTest::currentTestFailed())
        return -1;
    const QString log = root + QStringLiteral("/dry run operations.log");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZYR_TEST_FILE_OPERATION_LOG"), log);
    // Installs releasePackage into the copy with the built updater, while
    // ZYR_TEST_FILE_OPERATION_LOG makes it log every file operation.
    if (applyWithBuiltUpdater(copy, root + QStringLiteral("/dry run release"), releaseText, releasePackage, environment)
        != "OK")
        return -1;
    // One line per operation: its number, its name and the path.
    const QByteArray journal = (copy + QStringLiteral("/.zyr-update/journal")).toUtf8();
    for (const QByteArray &line : readWhole(log).split('\n')) {
        // Split only at the first two blanks, because the path itself contains blanks.
        const qsizetype first = line.indexOf(' ');
        const qsizetype second = line.indexOf(' ', first + 1);
        if (first > 0 && second > first && line.mid(first + 1, second - first - 1) == operation.toUtf8()
            && line.mid(second + 1) == journal)
            return line.left(first).toInt() + 1;
    }
    return -1;
}

namespace {

// This program installed as "Quarvel.exe" (relaunchTellsWhatIsInstalled). Started plainly it
// checks, downloads and hands over like the application; started by the restart watcher with
// the update's result, it writes what its update dialog shows into the report file.
int runAsInstalledApplication(int argc, char **argv)
{
    // Runs with the environment and private home of the test that started it, since main calls it
    // before making a home.
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QTextStream err(stderr);
    // Run before any controller exists. A refusal exits with code 2 and a message in the log.
    if (!checkUpdateLockAtStartup()) {
        err << "refused at start" << Qt::endl;
        return 2;
    }
    QWidget window;
    auto *controller = new UpdateController(&window, nullptr, [] { return true; });
    auto *dialog = window.findChild<QDialog *>(QStringLiteral("ZYRUpdateDialog"));
    auto *status = dialog->findChild<QLabel *>(QStringLiteral("status"));
    // Started again by the watcher with the result option.
    if (QCoreApplication::arguments().contains(QStringLiteral("--zyr-update-result"))) {
        // Gives the controller time to bring its dialog up.
        QTest::qWait(500);
        const QString report = qEnvironmentVariable("ZYR_TEST_RELAUNCH_REPORT");
        // Written under a temporary name and then renamed, so the test never reads a half-written
        // report.
        QFile out(report + QStringLiteral(".new"));
        if (!out.open(QIODevice::WriteOnly))
            return 3;
        out.write(dialog->isVisible() ? "shown: " + status->text().toUtf8() : QByteArray("hidden"));
        out.close();
        return QFile::rename(out.fileName(), report) ? 0 : 3;
    }
    window.show();
    dialog->findChild<QCheckBox *>(QStringLiteral("automaticCheck"))->setChecked(false);
    dialog->findChild<QCheckBox *>(QStringLiteral("automaticDownload"))->setChecked(true);
    // A check asked for by the user, with automatic download on, so a found release is downloaded
    // at once.
    controller->checkForUpdates(true);
    auto *install = dialog->findChild<QPushButton *>(QStringLiteral("install"));
    // Install becomes enabled when the download is ready. Failure to get there exits with code 4,
    // after printing the status.
    if (!QTest::qWaitFor([install] { return install->isEnabled(); }, kWaitMs)) {
        err << "not ready: " << status->text() << Qt::endl;
        return 4;
    }
    install->click();
    // A successful hand-over hides the window before the click returns. A window still visible
    // means the hand-over failed, code 5.
    if (window.isVisible()) {
        err << "not handed over: " << status->text() << Qt::endl;
        return 5;
    }
    return 0;
}

// The child of resultArgumentOnCommandLine: one controller, then what its dialog shows.
int reportResultDialog()
{
    QWidget window;
    new UpdateController(&window, nullptr, [] { return true; });
    // Long enough for the controller to show a dialog for a result option on the command line.
    QTest::qWait(300);
    auto *dialog = window.findChild<QDialog *>(QStringLiteral("ZYRUpdateDialog"));
    // Without a dialog the child exits with code 1.
    if (dialog == nullptr)
        return 1;
    QTextStream out(stdout);
    if (dialog->isVisible())
        out << "shown: " << dialog->findChild<QLabel *>(QStringLiteral("status"))->text() << Qt::endl;
    else
        out << "hidden" << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // As the applications' own main does.
    zyr::platform::crypto::keepCryptoLibraryUntilExit();
    // Started by relaunchTellsWhatIsInstalled or by the updater it started: the environment
    // is the test's own already.
    if (qEnvironmentVariableIsSet("ZYR_TEST_RELAUNCH_REPORT"))
        return runAsInstalledApplication(argc, argv);
    // Settings and the state directory go below a private home whose path holds a blank,
    // so that the updater's arguments must survive quoting.
    QByteArray home = QDir::tempPath().toLocal8Bit() + "/zyr update client XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so home holds the created folder's path
    // afterwards.
    if (mkdtemp(home.data()) == nullptr)
        return 1;
    qputenv("HOME", home);
    // Settings and data both go below the private home, away from the user's own.
    qputenv("XDG_CONFIG_HOME", home + "/config");
    qputenv("XDG_DATA_HOME", home + "/data");
    QStandardPaths::setTestModeEnabled(true);
    int result = 0;
    // Set by resultArgumentOnCommandLine for its child, which reports a single dialog instead of
    // running the tests.
    if (qEnvironmentVariableIsSet("ZYR_TEST_RESULT_CHILD")) {
        QApplication app(argc, argv);
        result = reportResultDialog();
    } else {
        QApplication app(argc, argv);
        UpdateControllerTest test;
        // Runs the tests, or with a function name as argument, as handOverElevated passes, just
        // that one.
        result = QTest::qExec(&test, argc, argv);
    }
    // The private home is removed when the run ends, and the result is returned.
    QDir(QString::fromLocal8Bit(home)).removeRecursively();
    return result;
}

#include "tst_updatecontroller.moc"
