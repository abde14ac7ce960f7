/*
 * Provides two test helpers: a loopback HTTPS file server and a builder for DFU packages.
 * HttpsServer::start first has the openssl CLI make a self-signed certificate and key for
 * 127.0.0.1. It then launches the server script with the served root, the certificate and the key,
 * and takes the port from the first line the script prints. put and remove change files under that
 * root, and url names them for clients. makePackage writes the two parts to disk, has a Python
 * zipfile script pack them with a manifest, and returns the ZIP's bytes.
 */
#pragma once

// A loopback HTTPS file server (httpsserver.py) with a certificate made at test time by the
// openssl CLI, trusted by this process only through the default TLS configuration. A second
// certificate that nobody trusts gives a server whose replies must fail.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace zyr::test {

// ZYR_PYTHON chooses the interpreter for both the server and makePackage; if it is unset or empty,
// /usr/bin/python3 is used.
inline QString python()
{
    const QString fromEnv = qEnvironmentVariable("ZYR_PYTHON");
    return fromEnv.isEmpty() ? QStringLiteral("/usr/bin/python3") : fromEnv;
}

// Owns at most one server process. Copying is deleted because the temporary directory and the
// process are owned here. The destructor stops the server, so a test that fails early does not
// leave the child running.
class HttpsServer {
public:
    HttpsServer() = default;
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;
    ~HttpsServer() { stop(); }

    // Makes the certificate and starts the server; trusted servers add their certificate to
    // the process's default TLS configuration.
    bool start(bool trusted)
    {
        // The root folder must exist before the server starts, because it is passed to the script
        // as the directory to serve.
        if (!m_dir.isValid() || !QDir().mkpath(root()))
            return fail(QStringLiteral("no temporary directory"));
        const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
        const QString key = m_dir.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                       QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"),
                       QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1")});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            return fail(QStringLiteral("openssl: ") + QString::fromLocal8Bit(openssl.readAllStandardError()));

        m_process = std::make_unique<QProcess>();
        // Forwarding the server's stderr keeps its stdout free for the port line read below.
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->start(python(), {QStringLiteral(ZYR_HTTPS_SERVER_SCRIPT), root(), cert, key});
        if (!m_process->waitForStarted(30000))
            return fail(QStringLiteral("server did not start"));
        // Waits until a whole line is available; any single wait longer than 30 s ends start with
        // an error.
        while (!m_process->canReadLine()) {
            if (!m_process->waitForReadyRead(30000))
                return fail(QStringLiteral("server printed no port"));
        }
        // toInt gives 0 for text that is not a number, and 0 is refused below.
        m_port = m_process->readLine().trimmed().toInt();
        if (m_port <= 0)
            return fail(QStringLiteral("bad port"));

        if (trusted) {
            // The current default is read, extended and set back, so certificates added by earlier
            // trusted servers stay trusted too.
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.addCaCertificates(QSslCertificate::fromPath(cert));
            QSslConfiguration::setDefaultConfiguration(config);
        }
        return true;
    }

    void stop()
    {
        if (!m_process)
            return;
        // Closing stdin lets the server exit on its own; it is killed only if it has not finished
        // after 5 s. m_process is reset at the end, so a second stop returns at once.
        m_process->closeWriteChannel();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }

    QString root() const { return m_dir.filePath(QStringLiteral("root")); }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QString url(const QString& path) const { return QStringLiteral("https://%1/%2").arg(host(), path); }
    // The server's certificate (PEM), which is also its own certificate authority.
    QString certificatePath() const { return m_dir.filePath(QStringLiteral("cert.pem")); }
    // Writes a file under the root, creating folders; returns its SHA-1 in hex.
    QString put(const QString& path, const QByteArray& body) const
    {
        // path is taken relative to the root, and missing parent folders are created first. A
        // failed open or short write returns an empty string instead of a hash.
        const QString full = root() + QLatin1Char('/') + path;
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
            return {};
        return QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex());
    }
    void remove(const QString& path) const { QFile::remove(root() + QLatin1Char('/') + path); }
    QString errorString() const { return m_error; }

private:
    bool fail(const QString& text)
    {
        m_error = text;
        return false;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    QString m_error;
};

// A DFU package written by Python's zipfile.
inline QByteArray makePackage(const QByteArray& init, const QByteArray& image, const QString& workDir,
                              bool bootloader = false)
{
    // pkg.dat and pkg.bin are written into workDir, and the script writes pkg.zip beside them. Any
    // open, process or read failure returns an empty array.
    const QString base = workDir + QStringLiteral("/pkg");
    QFile initFile(base + QStringLiteral(".dat"));
    QFile imageFile(base + QStringLiteral(".bin"));
    if (!initFile.open(QIODevice::WriteOnly) || !imageFile.open(QIODevice::WriteOnly))
        return {};
    initFile.write(init);
    imageFile.write(image);
    initFile.close();
    imageFile.close();
    // The manifest's key is the kind argument. Whatever the kind, both parts are stored
    // DEFLATE-compressed as fw/app.dat and fw/app.bin.
    const QString script = QStringLiteral(
        "import json, sys, zipfile\n"
        "base, kind = sys.argv[1], sys.argv[2]\n"
        "manifest = {'manifest': {kind: {'dat_file': 'fw/app.dat', 'bin_file': 'fw/app.bin'}}}\n"
        "with zipfile.ZipFile(base + '.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('manifest.json', json.dumps(manifest))\n"
        "    z.write(base + '.dat', 'fw/app.dat')\n"
        "    z.write(base + '.bin', 'fw/app.bin')\n");
    QProcess process;
    process.start(python(), {QStringLiteral("-c"), script, base,
                             bootloader ? QStringLiteral("bootloader") : QStringLiteral("application")});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return {};
    QFile zip(base + QStringLiteral(".zip"));
    if (!zip.open(QIODevice::ReadOnly))
        return {};
    return zip.readAll();
}

} // namespace zyr::test
