/*
 * Fetches a JSON list of firmware entries from a chain of HTTPS servers, and downloads a chosen
 * package, verifying it before handing it out as a Firmware. refresh starts at the first list URL.
 * Each failure goes through failList, which moves on to the next URL until none remain and then
 * emits error. A list that parses is checked entry by entry into m_firmwareList, and
 * refreshFinished follows. download fetches the entry's URL, compares the body's SHA-1 with the
 * digest stored on the reply, writes the body to a temporary file, loads it, and emits
 * downloadFinished with a pointer the receiver owns. Both paths go through get, which aborts a
 * reply once it passes a size cap. m_listState is 0 when idle or failed, 1 while loading and 2
 * once loaded.
 */
#include "firmwaredownloader.h"

#include "firmware.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <memory>

Q_LOGGING_CATEGORY(lcFirmwareDownload, "zyr.firmware.download")

namespace {

// Set on a reply that the size cap aborted, so later checks can tell that abort apart from other
// network errors.
constexpr const char* kTooLargeProperty = "zyrTooLarge";
// Carries the expected digest on the reply itself, so the check uses the entry that this reply was
// requested for even if download is called again meanwhile.
constexpr const char* kSha1Property = "zyrSha1";

// Each host is trimmed and placed between the https scheme and the /upd-fw.json path.
QStringList listUrlsOf(const QStringList& hosts)
{
    QStringList urls;
    for (const QString& host : hosts)
        urls << QStringLiteral("https://") + host.trimmed() + QStringLiteral("/upd-fw.json");
    return urls;
}

#ifdef ZYR_TESTING_HOOKS
// Function-local statics exist from first use, whatever order the translation units start in.
QStringList& testListUrls()
{
    static QStringList urls;
    return urls;
}

int& testTransferTimeoutMs()
{
    static int ms = 0;
    return ms;
}
#endif

// A version counts only when the whole text is one with at least two numeric segments.
QVersionNumber parseVersion(const QString& text)
{
    // The suffix index must reach the end of the text. For example, "1.2" passes, "1.2b" stops at
    // index 3 of 4 and is rejected, and "3" has one segment and is rejected.
    qsizetype suffix = 0;
    const QVersionNumber version = QVersionNumber::fromString(text, &suffix);
    if (suffix != text.size() || version.segmentCount() < 2)
        return {};
    return version;
}

// On false, type is left untouched and the caller skips the entry.
bool parseType(const QString& text, int& type)
{
    if (text == QLatin1String("main"))
        type = FirmwareInfo::kMain;
    else if (text == QLatin1String("bootloader"))
        type = FirmwareInfo::kBootloader;
    else if (text == QLatin1String("esc"))
        type = FirmwareInfo::kEsc;
    else
        return false;
    return true;
}

// A reply fails on a cap abort, any network error, or any status other than 200; a 204, for
// example, counts as a failure.
bool httpFailed(QNetworkReply* reply)
{
    return reply->property(kTooLargeProperty).toBool() || reply->error() != QNetworkReply::NoError
           || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200;
}

// The cap flag is checked first, so a cap abort reports the size instead of the cancel error that
// abort() leaves behind.
QString replyErrorText(QNetworkReply* reply)
{
    if (reply->property(kTooLargeProperty).toBool())
        return QStringLiteral("The server sent more data than expected");
    // With no network error, the status code was the problem, giving text such as "HTTP status
    // 404".
    if (reply->error() == QNetworkReply::NoError)
        return QStringLiteral("HTTP status %1").arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    return reply->errorString();
}

} // namespace

QStringList firmwareListUrls()
{
#ifdef ZYR_TESTING_HOOKS
    // Precedence is the URLs set by the test, then the environment variable, then the built-in
    // hosts.
    if (!testListUrls().isEmpty())
        return testListUrls();
    // Lets the run script point the configurator at a loopback server.
    if (const QString hosts = qEnvironmentVariable("ZYR_TEST_FIRMWARE_SERVERS"); !hosts.isEmpty())
        return listUrlsOf(hosts.split(QLatin1Char(','), Qt::SkipEmptyParts));
#endif
    // Primary first, then fallback; failList walks them in this order.
    return listUrlsOf({QStringLiteral(ZYR_FIRMWARE_PRIMARY_HOST), QStringLiteral(ZYR_FIRMWARE_FALLBACK_HOST)});
}

#ifdef ZYR_TESTING_HOOKS
void setFirmwareListUrlsForTesting(const QStringList& urls)
{
    testListUrls() = urls;
}

void setFirmwareTransferTimeoutForTesting(int ms)
{
    testTransferTimeoutMs() = ms;
}
#endif

FirmwareDownloader::FirmwareDownloader(QObject* parent)
    : QObject(parent)
    , m_network(this)
{
    // The test value counts only when positive, so setting it to 0 brings back the default.
    int timeoutMs = kTransferTimeoutMs;
#ifdef ZYR_TESTING_HOOKS
    if (testTransferTimeoutMs() > 0)
        timeoutMs = testTransferTimeoutMs();
#endif
    m_network.setTransferTimeout(timeoutMs);
    // This is the manager-wide redirect policy, which follows redirects except from https to http.
    // get also sets it on each request.
    m_network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

QNetworkReply* FirmwareDownloader::get(const QUrl& url, qint64 maxSize)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
#ifdef ZYR_TESTING_HOOKS
    // A certificate authority made at run time for a loopback server (the run script's).
    if (const QString ca = qEnvironmentVariable("ZYR_TEST_FIRMWARE_CA"); !ca.isEmpty()) {
        QSslConfiguration ssl = request.sslConfiguration();
        ssl.addCaCertificates(ca, QSsl::Pem);
        request.setSslConfiguration(ssl);
    }
#endif
    QNetworkReply* reply = m_network.get(request);
    // The reply is the sender, so it lives while the handler runs.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxSize](qint64 received, qint64 total) {
        if ((received > maxSize || total > maxSize) && !reply->property(kTooLargeProperty).toBool()) {
            reply->setProperty(kTooLargeProperty, true);
            reply->abort();
        }
    });
    return reply;
}

void FirmwareDownloader::refresh()
{
    // A refresh that is already running is not restarted; states 0 and 2 both allow a new one.
    if (m_listState == 1)
        return;
    m_listState = 1;
    m_urlIndex = 0;
    requestList();
}

void FirmwareDownloader::requestList()
{
    // Cleared on every attempt, so entries from an earlier refresh or an earlier server never
    // remain.
    m_firmwareList.clear();
    const QStringList urls = firmwareListUrls();
    // With an empty URL list, the refresh fails at once, without any request.
    if (m_urlIndex >= urls.size()) {
        m_listState = 0;
        m_errorText = QStringLiteral("No firmware list server configured");
        emit error();
        return;
    }
    QNetworkReply* reply = get(QUrl(urls.at(m_urlIndex)), kMaxListSize);
    // Using this as the context means the handler is dropped if the downloader is destroyed first.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { refreshRequestFinished(reply); });
}

void FirmwareDownloader::refreshRequestFinished(QNetworkReply* reply)
{
    // deleteLater keeps the reply readable for the rest of this handler.
    reply->deleteLater();
    if (httpFailed(reply)) {
        failList(replyErrorText(reply));
        return;
    }
    // A reply may end before its last progress report can abort it.
    if (reply->bytesAvailable() > kMaxListSize) {
        reply->setProperty(kTooLargeProperty, true);
        failList(replyErrorText(reply));
        return;
    }
    m_lastResponse = reply->readAll();
    // The body (up to the size cap) would flood the window's log console.
    qCDebug(lcFirmwareDownload) << "response: " << m_lastResponse.size() << "bytes, HTTP status"
                                << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(m_lastResponse, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        failList(QStringLiteral("Error parsing update firmware info: %1").arg(parseError.errorString()));
        return;
    }
    // Every format failure goes through failList, so a bad list also makes the next server get
    // tried.
    if (!document.isArray()) {
        failList(tr("Incorrect remote data format.\nExpected array."));
        return;
    }
    const QJsonArray entries = document.array();
    if (entries.isEmpty()) {
        failList(tr("Incorrect remote data. No firmware info received"));
        return;
    }

    // Bad entries are skipped one by one. A list whose entries are all rejected still ends as a
    // success with an empty m_firmwareList.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        qCDebug(lcFirmwareDownload) << "Parsing remote firmware data" << i;
        const QJsonObject object = entries.at(i).toObject();
        if (object.isEmpty()) {
            qCDebug(lcFirmwareDownload) << "Failed to parse data. Empty Object";
            continue;
        }
        FirmwareInfo info;
        const QString typeText = object.value(QLatin1String("firmware_type")).toString();
        if (!parseType(typeText, info.type)) {
            qCDebug(lcFirmwareDownload) << "Failed to parse data. Incorrect firmware type:" << typeText;
            continue;
        }
        info.description = object.value(QLatin1String("description")).toString().trimmed();
        info.name = object.value(QLatin1String("name")).toString();
        // A 40-digit hex hash decodes to the 20 bytes of a SHA-1; anything that decodes to another
        // length is dropped below.
        info.sha1 = QByteArray::fromHex(object.value(QLatin1String("hash")).toString().toLatin1());
        info.hardwareVersion = parseVersion(object.value(QLatin1String("hardware_version")).toString());
        info.firmwareVersion = parseVersion(object.value(QLatin1String("firmware_version")).toString());

        // An http address is upgraded to https. Any other scheme fails the check below, and the
        // stored url is the upgraded text.
        QUrl url(object.value(QLatin1String("url")).toString(), QUrl::TolerantMode);
        if (url.scheme() == QLatin1String("http"))
            url.setScheme(QStringLiteral("https"));
        info.url = url.toString();
        // Entries rejected here are dropped without a debug line.
        if (info.hardwareVersion.isNull() || info.firmwareVersion.isNull() || info.sha1.size() != 20
            || url.scheme() != QLatin1String("https") || url.host().isEmpty())
            continue;

        const QString dateText = object.value(QLatin1String("firmware_date")).toString();
        // Day, month, year, separated by dots. Text in any other layout gives an invalid date, and
        // the entry is skipped.
        info.date = QDateTime::fromString(dateText, QStringLiteral("dd.MM.yyyy"));
        if (!info.date.isValid()) {
            qCDebug(lcFirmwareDownload) << "Failed to parse data. Incorrect firmware date" << dateText;
            continue;
        }
        m_firmwareList.append(info);
    }
    qCDebug(lcFirmwareDownload) << "Loaded" << m_firmwareList.size();
    m_listState = 2;
    emit refreshFinished();
}

void FirmwareDownloader::failList(const QString& text)
{
    qCWarning(lcFirmwareDownload) << "Firmware list request failed:" << text;
    // With two hosts, a failure at index 0 requests index 1, and a failure at index 1 sets state 0
    // and emits error. The URL list is read again on each failure.
    if (m_urlIndex + 1 < firmwareListUrls().size()) {
        ++m_urlIndex;
        requestList();
        return;
    }
    m_listState = 0;
    m_errorText = text;
    emit error();
}

void FirmwareDownloader::download(const FirmwareInfo& info)
{
    m_currentDownload = info;
    const QUrl url(info.url);
    // Packages travel over TLS only, whatever the entry says.
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        const QString text = tr("Error loading firmware file: %1").arg(QStringLiteral("not an https address"));
        // Deferred to the event loop, so this error arrives after download returns, as network
        // failures do.
        QTimer::singleShot(0, this, [this, text] { failDownload(text); });
        return;
    }
    QNetworkReply* reply = get(url, kMaxPackageSize);
    // Each reply is checked against the entry it was asked for.
    reply->setProperty(kSha1Property, info.sha1);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { downloadRequestFinished(reply); });
}

void FirmwareDownloader::downloadRequestFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (httpFailed(reply)) {
        failDownload(tr("Error loading firmware file: %1").arg(replyErrorText(reply)));
        return;
    }
    // The same end-of-transfer size check as for the list.
    if (reply->bytesAvailable() > kMaxPackageSize) {
        reply->setProperty(kTooLargeProperty, true);
        failDownload(tr("Error loading firmware file: %1").arg(replyErrorText(reply)));
        return;
    }
    // QTemporaryFile removes its file when it goes out of scope at return, after Firmware has
    // already read it.
    QTemporaryFile file;
    if (!file.open()) {
        failDownload(tr("Cannot save firmware file, please download it manually"));
        return;
    }
    qCDebug(lcFirmwareDownload) << "saved at" << file.fileName();

    const QByteArray body = reply->readAll();
    const QByteArray expected = reply->property(kSha1Property).toByteArray();
    // The digest is checked before anything is written. A stored digest that is not 20 bytes also
    // counts as corrupted.
    if (expected.size() != 20 || QCryptographicHash::hash(body, QCryptographicHash::Sha1) != expected) {
        failDownload(tr("Firmware file corrupted, can't update"));
        return;
    }
    // A short write or a failed flush both count as failure, so Firmware never reads a partial
    // file.
    if (file.write(body) != body.size() || !file.flush()) {
        failDownload(tr("Cannot save firmware file, please download it manually"));
        return;
    }
    // The file is closed so Firmware can open it by name; it stays on disk until file is
    // destroyed.
    file.close();

    auto firmware = std::make_unique<Firmware>(file.fileName());
    if (!firmware->isLoaded()) {
        failDownload(firmware->statusText());
        return;
    }
    // Ownership passes to the receiver, while every failure path deletes the Firmware through the
    // unique_ptr.
    emit downloadFinished(firmware.release());
}

// Leaves m_listState alone, so a failed download does not affect the loaded list.
void FirmwareDownloader::failDownload(const QString& text)
{
    qCWarning(lcFirmwareDownload) << text;
    m_errorText = text;
    emit error();
}
