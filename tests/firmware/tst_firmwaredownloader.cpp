// The firmware list and package downloader against loopback HTTPS servers: one trusted through
// a certificate made at test time, one that nobody trusts.

#include "firmware.h"
#include "firmwaredownloader.h"
#include "httpsfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

// This is an upper bound only: qWaitFor and QTRY_* return as soon as their condition holds.
constexpr int kWaitMs = 60000;
// 40 hex digits decode to 20 bytes, the SHA-1 length. The hash rows cut this to 19 bytes or extend
// it to 21.
const QString kHash = QStringLiteral("00112233445566778899aabbccddeeff00112233");

// Builds a list entry that readsValidEntry shows is accepted in every field. The padded
// description shows trimming, "extra" shows that unknown members are ignored, and the name
// parameter lets rows tell entries apart.
QJsonObject entry(const QString& name = QStringLiteral("main 2.1"))
{
    return QJsonObject{{"firmware_type", "main"},
                       {"description", "  Faster start  "},
                       {"name", name},
                       {"url", "https://files.example/fw.zip"},
                       {"hash", kHash},
                       {"hardware_version", "3.1"},
                       {"firmware_version", "2.1.0"},
                       {"firmware_date", "05.03.2024"},
                       {"extra", 7}};
}

// The body of a list response. Its byte size is also what listBodyIsNotLogged expects to find in
// the log.
QByteArray json(const QJsonArray& array)
{
    return QJsonDocument(array).toJson();
}

// Every message of the process while it lives.
class LogCapture {
public:
    // Clears earlier captures, then installs a handler that only appends to the list and does not
    // forward to the previous handler. The lambda captures nothing, so it converts to a
    // QtMessageHandler function pointer.
    LogCapture()
    {
        lines().clear();
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            lines() << text;
        });
    }
    // Puts back whatever handler was installed before this capture.
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    // A copy would restore the previous handler a second time when it is destroyed.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A function-local static, so the capture-free handler can reach the list without any object.
    static QStringList& lines()
    {
        static QStringList captured;
        return captured;
    }

private:
    QtMessageHandler m_previous = nullptr;
};

} // namespace

class TestFirmwareDownloader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void readsValidEntry();
    void entryValidation_data();
    void entryValidation();
    void allEntriesInvalidLoadsEmptyList();
    void fallsBackToSecondServer_data();
    void fallsBackToSecondServer();
    void bothServersFailing();
    void refreshWhileRunningIsIgnored();
    void downloadsVerifiedPackage();
    void downloadFailures_data();
    void downloadFailures();
    void responsesCheckedAgainstTheirOwnEntry();
    void listBodyIsNotLogged();
    void serversAndAuthorityFromTheEnvironment();

private:
    bool refreshAndWait(FirmwareDownloader& downloader);

    // Serves both list paths and the packages. Rows below also use its "status/500/", "stall/" and
    // "nolength/" paths for an error answer, a stalled reply and a reply without a length.
    zyr::test::HttpsServer server;
    zyr::test::HttpsServer untrusted;
    // The working directory in which makePackage builds its packages.
    QTemporaryDir work;
};

void TestFirmwareDownloader::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // Needed so QSignalSpy can store the Firmware* argument of downloadFinished and
    // value<Firmware*>() can read it back.
    qRegisterMetaType<Firmware*>();
    // Debug output of the download category stays off, except inside listBodyIsNotLogged.
    QLoggingCategory::setFilterRules(QStringLiteral("zyr.firmware.download.debug=false"));
    QVERIFY(work.isValid());
    QVERIFY2(server.start(true), qPrintable(server.errorString()));
    QVERIFY2(untrusted.start(false), qPrintable(untrusted.errorString()));
    // Served with a valid list, so only the certificate can make it fail.
    untrusted.put(QStringLiteral("upd-fw.json"), json({entry()}));
}

void TestFirmwareDownloader::init()
{
    // Runs before every test. It points both list URLs at the trusted server under a/ and b/ and
    // deletes both files, so each test starts with both answering "not found" and puts only what
    // it needs.
    setFirmwareListUrlsForTesting({server.url(QStringLiteral("a/upd-fw.json")), server.url(QStringLiteral("b/upd-fw.json"))});
    server.remove(QStringLiteral("a/upd-fw.json"));
    server.remove(QStringLiteral("b/upd-fw.json"));
}

bool TestFirmwareDownloader::refreshAndWait(FirmwareDownloader& downloader)
{
    // The spies are created before refresh(), so an emission made during the call is not missed.
    QSignalSpy finished(&downloader, &FirmwareDownloader::refreshFinished);
    QSignalSpy failed(&downloader, &FirmwareDownloader::error);
    downloader.refresh();
    // listState 1 is the state while a refresh runs. If refresh() did not start one, this returns
    // false at once instead of waiting out kWaitMs.
    if (downloader.listState() != 1)
        return false;
    // True as soon as either signal has been seen; false after kWaitMs.
    return QTest::qWaitFor([&] { return finished.size() + failed.size() > 0; }, kWaitMs);
}

void TestFirmwareDownloader::readsValidEntry()
{
    server.put(QStringLiteral("a/upd-fw.json"), json({entry()}));
    FirmwareDownloader downloader;
    // The state is 0 before any refresh and 2 once a list has loaded.
    QCOMPARE(downloader.listState(), 0);
    QVERIFY(refreshAndWait(downloader));
    QCOMPARE(downloader.listState(), 2);
    const QList<FirmwareInfo> list = downloader.firmwareList();
    QCOMPARE(list.size(), 1);
    const FirmwareInfo& info = list.first();
    QCOMPARE(info.name, QStringLiteral("main 2.1"));
    QCOMPARE(info.description, QStringLiteral("Faster start"));
    QCOMPARE(info.type, FirmwareInfo::kMain);
    QCOMPARE(info.hardwareVersion, QVersionNumber(3, 1));
    QCOMPARE(info.firmwareVersion, QVersionNumber(2, 1, 0));
    // The date is read day first: "05.03.2024" gives 5 March 2024.
    QCOMPARE(info.date.date(), QDate(2024, 3, 5));
    // The 40 hex digits of the hash are kept as 20 raw bytes.
    QCOMPARE(info.sha1, QByteArray::fromHex(kHash.toLatin1()));
    QCOMPARE(info.url, QStringLiteral("https://files.example/fw.zip"));
}

void TestFirmwareDownloader::entryValidation_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("url");

    const QString url = QStringLiteral("https://files.example/fw.zip");
    // Every row expects the same final URL, so in the "http" row the accepted entry carries the
    // https form.
    QTest::newRow("http upgraded to https") << "url" << QJsonValue("http://files.example/fw.zip") << true << url;
    QTest::newRow("ftp scheme") << "url" << QJsonValue("ftp://files.example/fw.zip") << false << url;
    QTest::newRow("no host") << "url" << QJsonValue("https:///fw.zip") << false << url;
    QTest::newRow("relative url") << "url" << QJsonValue("fw.zip") << false << url;
    QTest::newRow("one-segment hardware") << "hardware_version" << QJsonValue("3") << false << url;
    QTest::newRow("hardware with trailing text") << "hardware_version" << QJsonValue("3.1a") << false << url;
    // A null value makes entryValidation remove the key instead of setting it.
    QTest::newRow("firmware version missing") << "firmware_version" << QJsonValue() << false << url;
    QTest::newRow("hash of 19 bytes") << "hash" << QJsonValue(kHash.left(38)) << false << url;
    QTest::newRow("hash of 21 bytes") << "hash" << QJsonValue(kHash + "44") << false << url;
    // A hash written with colon separators is still kept, and it ends up as 20 bytes.
    QTest::newRow("hash with separators") << "hash" << QJsonValue("00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33")
                                          << true << url;
    // Only the day.month.year form is accepted, and the date must be a real day: 31 February is
    // rejected.
    QTest::newRow("date year-month-day") << "firmware_date" << QJsonValue("2024-03-05") << false << url;
    QTest::newRow("date not a day") << "firmware_date" << QJsonValue("31.02.2024") << false << url;
    // The type is matched case-sensitively, and a number in its place is rejected.
    QTest::newRow("type Main") << "firmware_type" << QJsonValue("Main") << false << url;
    QTest::newRow("type bootloader") << "firmware_type" << QJsonValue("bootloader") << true << url;
    QTest::newRow("type esc") << "firmware_type" << QJsonValue("esc") << true << url;
    QTest::newRow("type as number") << "firmware_type" << QJsonValue(1) << false << url;
}

void TestFirmwareDownloader::entryValidation()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, kept);
    QFETCH(QString, url);

    QJsonObject changed = entry(QStringLiteral("changed"));
    if (value.isNull())
        changed.remove(key);
    else
        changed.insert(key, value);
    // Neighbours on both sides show that one bad entry skips only itself.
    server.put(QStringLiteral("a/upd-fw.json"),
               json({entry(QStringLiteral("before")), changed, QJsonObject(), entry(QStringLiteral("after"))}));

    FirmwareDownloader downloader;
    QVERIFY(refreshAndWait(downloader));
    QCOMPARE(downloader.listState(), 2);
    QStringList names;
    for (const FirmwareInfo& info : downloader.firmwareList())
        names << info.name;
    const QStringList expected = kept ? QStringList{"before", "changed", "after"} : QStringList{"before", "after"};
    QCOMPARE(names, expected);
    if (kept) {
        const FirmwareInfo info = downloader.firmwareList().at(1);
        QCOMPARE(info.url, url);
        QCOMPARE(info.sha1.size(), 20);
        // The expected type is 0 for "bootloader", 2 for "esc", and 1 for every other kept row,
        // which still has the "main" type from entry().
        const int type = value.toString() == QLatin1String("bootloader") ? 0 : value.toString() == QLatin1String("esc") ? 2 : 1;
        QCOMPARE(info.type, type);
    }
}

void TestFirmwareDownloader::allEntriesInvalidLoadsEmptyList()
{
    // A list whose every entry fails validation still counts as a successful refresh with an empty
    // list. The downloader does not move on to b, even though b holds a valid entry, and no error
    // is emitted.
    QJsonObject bad = entry();
    bad.insert(QStringLiteral("hash"), QStringLiteral("xyz"));
    server.put(QStringLiteral("a/upd-fw.json"), json({bad, bad}));
    server.put(QStringLiteral("b/upd-fw.json"), json({entry()}));
    FirmwareDownloader downloader;
    QSignalSpy failed(&downloader, &FirmwareDownloader::error);
    QVERIFY(refreshAndWait(downloader));
    QCOMPARE(downloader.listState(), 2);
    QVERIFY(downloader.firmwareList().isEmpty());
    QCOMPARE(failed.size(), 0);
}

void TestFirmwareDownloader::fallsBackToSecondServer_data()
{
    QTest::addColumn<QByteArray>("primaryBody");
    QTest::addColumn<QString>("primaryPath");
    QTest::addColumn<bool>("primaryUntrusted");
    QTest::addColumn<int>("timeoutMs");

    const QString a = QStringLiteral("a/upd-fw.json");
    // An empty body means nothing is put, so a/upd-fw.json stays deleted from init() and the
    // primary answers 404.
    QTest::newRow("404") << QByteArray() << a << false << 0;
    QTest::newRow("HTTP 500") << QByteArray() << QStringLiteral("status/500/upd-fw.json") << false << 0;
    // The primary takes the request and never answers; the transfer time-out gives up on it.
    QTest::newRow("time-out") << QByteArray() << QStringLiteral("stall/upd-fw.json") << false << 3000;
    // A cut-off body, so the primary's answer is not valid JSON.
    QTest::newRow("not json") << QByteArray("[{\"name\": ") << a << false << 0;
    QTest::newRow("an object, not an array") << QByteArray("{\"name\": \"x\"}") << a << false << 0;
    // An empty array makes the downloader move on to the fallback, unlike a list whose entries are
    // all invalid.
    QTest::newRow("empty array") << QByteArray("[]") << a << false << 0;
    QTest::newRow("untrusted certificate") << QByteArray() << a << true << 0;
    // Valid JSON, but larger than any list is allowed to be.
    QTest::newRow("beyond the size cap")
        << QByteArray(QByteArray("[") + QByteArray(FirmwareDownloader::kMaxListSize, ' ') + QByteArray("{\"a\": 1}]"))
        << a << false << 0;
}

void TestFirmwareDownloader::fallsBackToSecondServer()
{
    QFETCH(QByteArray, primaryBody);
    QFETCH(QString, primaryPath);
    QFETCH(bool, primaryUntrusted);
    QFETCH(int, timeoutMs);
    const QString fallback = server.url(QStringLiteral("b/upd-fw.json"));
    // The untrusted server already serves a valid list, so only its certificate can send the
    // refresh to the fallback.
    if (primaryUntrusted)
        setFirmwareListUrlsForTesting({untrusted.url(QStringLiteral("upd-fw.json")), fallback});
    else
        setFirmwareListUrlsForTesting({server.url(primaryPath), fallback});
    if (!primaryBody.isEmpty())
        server.put(primaryPath, primaryBody);
    server.put(QStringLiteral("b/upd-fw.json"), json({entry(QStringLiteral("fallback"))}));

    // The time-out override is in place only while the downloader is constructed. It is set back
    // to 0 straight after, so it affects only this downloader.
    setFirmwareTransferTimeoutForTesting(timeoutMs);
    FirmwareDownloader downloader;
    setFirmwareTransferTimeoutForTesting(0);
    QSignalSpy failed(&downloader, &FirmwareDownloader::error);
    QVERIFY(refreshAndWait(downloader));
    QCOMPARE(downloader.listState(), 2);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(downloader.firmwareList().size(), 1);
    QCOMPARE(downloader.firmwareList().first().name, QStringLiteral("fallback"));
}

void TestFirmwareDownloader::bothServersFailing()
{
    // Primary absent and fallback an empty array, so both list sources fail.
    server.put(QStringLiteral("b/upd-fw.json"), "[]");
    FirmwareDownloader downloader;
    QSignalSpy finished(&downloader, &FirmwareDownloader::refreshFinished);
    QSignalSpy failed(&downloader, &FirmwareDownloader::error);
    QVERIFY(refreshAndWait(downloader));
    // The extra wait lets any late signal arrive before the test requires exactly one error and no
    // finish.
    QTest::qWait(200);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(finished.size(), 0);
    // A failed refresh returns the state to 0.
    QCOMPARE(downloader.listState(), 0);
    QCOMPARE(downloader.errorText(), QStringLiteral("Incorrect remote data. No firmware info received"));

    // A second failing refresh after a loaded list empties the list.
    server.put(QStringLiteral("a/upd-fw.json"), json({entry()}));
    QVERIFY(refreshAndWait(downloader));
    QCOMPARE(downloader.firmwareList().size(), 1);
    server.remove(QStringLiteral("a/upd-fw.json"));
    downloader.refresh();
    // The loaded list is already empty right after refresh() returns, before the failing refresh
    // has finished.
    QVERIFY(downloader.firmwareList().isEmpty());
    // The count of 2 includes the error from the first failing refresh.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, kWaitMs);
    QCOMPARE(downloader.listState(), 0);
}

void TestFirmwareDownloader::refreshWhileRunningIsIgnored()
{
    server.put(QStringLiteral("a/upd-fw.json"), json({entry()}));
    FirmwareDownloader downloader;
    QSignalSpy finished(&downloader, &FirmwareDownloader::refreshFinished);
    downloader.refresh();
    // This second call comes while the first refresh is still running. The test expects it to be
    // ignored, so a single refreshFinished arrives even after 300 ms more.
    downloader.refresh();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWaitMs);
    QTest::qWait(300);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(downloader.firmwareList().size(), 1);
}

void TestFirmwareDownloader::downloadsVerifiedPackage()
{
    const QByteArray image(3000, 'x');
    const QByteArray package = zyr::test::makePackage(QByteArray(64, 'i'), image, work.path());
    QVERIFY(!package.isEmpty());
    FirmwareInfo info;
    // put() returns the hex digest of the stored body. Decoded, it becomes the 20-byte hash the
    // package must match.
    info.sha1 = QByteArray::fromHex(server.put(QStringLiteral("pkg/good.zip"), package).toLatin1());
    info.url = server.url(QStringLiteral("pkg/good.zip"));

    FirmwareDownloader downloader;
    QSignalSpy done(&downloader, &FirmwareDownloader::downloadFinished);
    QSignalSpy failed(&downloader, &FirmwareDownloader::error);
    downloader.download(info);
    QTRY_COMPARE_WITH_TIMEOUT(done.size() + failed.size(), 1, kWaitMs);
    QVERIFY2(failed.isEmpty(), qPrintable(downloader.errorText()));
    // The Firmware* sent with downloadFinished is taken over by the test and deleted through
    // unique_ptr.
    std::unique_ptr<Firmware> firmware(done.first().first().value<Firmware*>());
    QVERIFY(firmware->isLoaded());
    QCOMPARE(firmware->kind(), 1);
    QCOMPARE(firmware->image(), image);
}

void TestFirmwareDownloader::downloadFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("sparseSize");
    QTest::addColumn<bool>("hashMatches");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("error");

    const QByteArray package = zyr::test::makePackage(QByteArray(64, 'i'), QByteArray(3000, 'x'), work.path());
    const QString tooLarge = QStringLiteral("^Error loading firmware file: The server sent more data than expected$");
    // The expected errors are regular expressions anchored at both ends, so the whole error text
    // must match.
    QTest::newRow("hash mismatch") << "pkg/m.zip" << package << qint64{0} << false << "https"
                                   << "^Firmware file corrupted, can't update$";
    QTest::newRow("missing file") << "pkg/none.zip" << QByteArray() << qint64{0} << true << "https"
                                  << "^Error loading firmware file: .+ server replied: File not found$";
    QTest::newRow("HTTP 500") << "status/500/pkg/s.zip" << QByteArray() << qint64{0} << true << "https"
                              << "^Error loading firmware file: .+ server replied: Internal Server Error$";
    QTest::newRow("plain http refused") << "pkg/h.zip" << package << qint64{0} << true << "http"
                                        << "^Error loading firmware file: not an https address$";
    // The ZIP kit's own message, which names the temporary file.
    QTest::newRow("not a package") << "pkg/n.zip" << QByteArray("not a zip") << qint64{0} << true << "https"
                                   << "^Cannot open \".+\": Not a zip archive$";
    // Refused when the declared length is read, and when the bytes arrive without one.
    QTest::newRow("declared beyond the size cap") << "pkg/big.zip" << QByteArray() << FirmwareDownloader::kMaxPackageSize + 1
                                                  << true << "https" << tooLarge;
    QTest::newRow("beyond the size cap while arriving")
        << "nolength/pkg/big2.zip" << QByteArray() << FirmwareDownloader::kMaxPackageSize + 1 << true << "https"
        << tooLarge;
}

void TestFirmwareDownloader::downloadFailures()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(qint64, sparseSize);
    QFETCH(bool, hashMatches);
    QFETCH(QString, scheme);
    QFETCH(QString, error);

    FirmwareInfo info;
    // A fixed 20-byte value that is replaced by the real digest only when hashMatches is true, so
    // every other row fails the hash check.
    info.sha1 = QByteArray(20, '\x5a');
    if (!body.isEmpty()) {
        const QString hash = server.put(path, body);
        if (hashMatches)
            info.sha1 = QByteArray::fromHex(hash.toLatin1());
    }
    if (sparseSize > 0) {
        // A file of zeros that takes no disk space.
        const QString stored = path.startsWith(QLatin1String("nolength/")) ? path.mid(9) : path;
        server.put(stored, QByteArray());
        QFile file(server.root() + QLatin1Char('/') + stored);
        QVERIFY(file.resize(sparseSize));
    }
    info.url = server.url(path);
    // The first five characters of server.url, "https", are replaced with the row's scheme, so
    // "http" turns the address into a plain http one.
    info.url.replace(0, 5, scheme);

    FirmwareDownloader downloader;
    QSignalSpy done(&downloader, &FirmwareDownloader::downloadFinished);
    QSignalSpy failed(&downloader, &FirmwareDownloader::error);
    downloader.download(info);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, kWaitMs);
    // The short wait would catch a downloadFinished arriving after the error.
    QTest::qWait(100);
    QCOMPARE(done.size(), 0);
    QCOMPARE(failed.size(), 1);
    QVERIFY2(QRegularExpression(error).match(downloader.errorText()).hasMatch(), qPrintable(downloader.errorText()));
}

void TestFirmwareDownloader::responsesCheckedAgainstTheirOwnEntry()
{
    const QByteArray first = zyr::test::makePackage(QByteArray(64, 'i'), QByteArray(2000, 'a'), work.path());
    const QByteArray second = zyr::test::makePackage(QByteArray(64, 'i'), QByteArray(2500, 'b'), work.path());
    FirmwareInfo a;
    a.sha1 = QByteArray::fromHex(server.put(QStringLiteral("pkg/first.zip"), first).toLatin1());
    a.url = server.url(QStringLiteral("pkg/first.zip"));
    FirmwareInfo b;
    b.sha1 = QByteArray::fromHex(server.put(QStringLiteral("pkg/second.zip"), second).toLatin1());
    b.url = server.url(QStringLiteral("pkg/second.zip"));

    FirmwareDownloader downloader;
    QSignalSpy done(&downloader, &FirmwareDownloader::downloadFinished);
    QSignalSpy failed(&downloader, &FirmwareDownloader::error);
    downloader.download(a);
    // Both downloads run at once. Each response must be checked against its own entry's hash, or
    // one of the two would fail.
    downloader.download(b);
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, kWaitMs);
    QCOMPARE(failed.size(), 0);
    QList<qsizetype> sizes;
    for (const auto& args : done) {
        std::unique_ptr<Firmware> firmware(args.first().value<Firmware*>());
        sizes << firmware->image().size();
    }
    // Sorted because the two downloads may finish in either order.
    std::sort(sizes.begin(), sizes.end());
    QCOMPARE(sizes, (QList<qsizetype>{2000, 2500}));
}

void TestFirmwareDownloader::listBodyIsNotLogged()
{
    // The list can be as large as its cap; the window's log console shows every debug line.
    const QString marker = QStringLiteral("body-marker-5f1c");
    server.put(QStringLiteral("a/upd-fw.json"), json({entry(marker)}));
    // Debug output is enabled only for this test and switched off again once the capture scope has
    // ended.
    QLoggingCategory::setFilterRules(QStringLiteral("zyr.firmware.download.debug=true"));
    {
        LogCapture capture;
        FirmwareDownloader downloader;
        QVERIFY(refreshAndWait(downloader));
        QCOMPARE(downloader.firmwareList().size(), 1);
        const QStringList lines = LogCapture::lines();
        QVERIFY(!lines.filter(QStringLiteral("response:")).isEmpty());
        const QString size = QString::number(json({entry(marker)}).size());
        // The "response:" line is expected to give the body's size in bytes and the 200 status,
        // while no logged line contains the marker from the body.
        QVERIFY2(lines.filter(QStringLiteral("response:")).first().contains(size), qPrintable(lines.join('\n')));
        QVERIFY2(lines.filter(QStringLiteral("response:")).first().contains(QStringLiteral("200")),
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.filter(marker).isEmpty(), qPrintable(lines.filter(marker).join('\n')));
    }
    QLoggingCategory::setFilterRules(QStringLiteral("zyr.firmware.download.debug=false"));
}

void TestFirmwareDownloader::serversAndAuthorityFromTheEnvironment()
{
    // As the run script points the program at its loopback server: hosts and a certificate
    // authority made at run time, here the untrusted server's.
    setFirmwareListUrlsForTesting({});
    // First a server the test never starts, then the untrusted server's host, so any list must
    // come from the untrusted server.
    qputenv("ZYR_TEST_FIRMWARE_SERVERS", (QStringLiteral("127.0.0.1:1,") + untrusted.host()).toLatin1());
    const QByteArray package = zyr::test::makePackage(QByteArray(64, 'i'), QByteArray(2000, 'e'), work.path());
    FirmwareInfo info;
    info.sha1 = QByteArray::fromHex(untrusted.put(QStringLiteral("pkg/env.zip"), package).toLatin1());
    info.url = untrusted.url(QStringLiteral("pkg/env.zip"));

    {
        // Without the authority the server is not trusted.
        FirmwareDownloader downloader;
        QSignalSpy failed(&downloader, &FirmwareDownloader::error);
        QVERIFY(refreshAndWait(downloader));
        // The refresh emits one error because nothing trusts the untrusted server's certificate
        // yet. The package download then fails the same way.
        QCOMPARE(failed.size(), 1);
        downloader.download(info);
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, kWaitMs);
    }
    // A downloader created after this point is given the untrusted server's own certificate as an
    // authority, and so is expected to accept that server.
    qputenv("ZYR_TEST_FIRMWARE_CA", untrusted.certificatePath().toLocal8Bit());
    FirmwareDownloader downloader;
    QSignalSpy done(&downloader, &FirmwareDownloader::downloadFinished);
    QSignalSpy failed(&downloader, &FirmwareDownloader::error);
    QVERIFY(refreshAndWait(downloader));
    // Each variable is removed once the step that needs it is done, so the environment does not
    // reach other code in the process.
    qunsetenv("ZYR_TEST_FIRMWARE_SERVERS");
    QCOMPARE(failed.size(), 0);
    QCOMPARE(downloader.listState(), 2);
    QCOMPARE(downloader.firmwareList().size(), 1);
    downloader.download(info);
    QTRY_COMPARE_WITH_TIMEOUT(done.size() + failed.size(), 1, kWaitMs);
    qunsetenv("ZYR_TEST_FIRMWARE_CA");
    QVERIFY2(failed.isEmpty(), qPrintable(downloader.errorText()));
    std::unique_ptr<Firmware> firmware(done.first().first().value<Firmware*>());
    QCOMPARE(firmware->image(), QByteArray(2000, 'e'));
}

QTEST_GUILESS_MAIN(TestFirmwareDownloader)
#include "tst_firmwaredownloader.moc"
