/*
 * Tests the log file layer: how names are built and read back, how archives and CSV files are
 * written, replaced and removed, and how archive headers are read back. Each test builds a session
 * from the byte image a device would send, using feed or the shared helpers, and then calls the
 * writers into its own subdirectory of one temporary directory. initTestCase must run first: it
 * makes that directory the home directory and sets the time zone the expected names depend on.
 * Several tests write under a FileSizeLimit so that a save fails partway, and then check that
 * files already on disk are left unchanged.
 */
#include "logfiles.h"
#include "logtestutil.h"

#include "filesizelimit.h"
#include "platform/zip/ziparchive.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A session with the given header and records fed as a device would send them.
LogSession feed(const LogHeader& h, const QByteArray& recordBytes, const QString& name = QStringLiteral("Dev12"))
{
    // fullSessionSize is set to exactly the header plus the given records before any bytes are
    // appended, so the one appendData call delivers the whole session it expects.
    LogSession s;
    s.fullSessionSize = kLogHeaderSize + static_cast<std::uint64_t>(recordBytes.size());
    // A handler that drops every message is installed only around appendData, so anything the
    // session logs while parsing stays out of the test output. The previous handler is restored
    // straight after.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    s.appendData(headerBytes(h) + recordBytes);
    qInstallMessageHandler(previous);
    // The same text serves as the session name, which the file names are built from, and as the
    // device name, which goes into the metadata as "deviceName".
    s.sessionName = name;
    s.setDeviceName(name);
    return s;
}

// A header in which every field has a value other than its default, so the metadata, round-trip
// and naming tests cover each field. The dot size 5 + 2 + 4 + 1 + 1 = 13 is the time and session
// byte plus the value bytes of the five parameters, and it matches the size fullRecord pads to.
LogHeader fullHeader()
{
    LogHeader h = makeHeader({{"U, V", 0x46}, {"I", 0x51}, {"Gear", 0x38}, {"Flags", 0x5A}, {"None", 0x0B}}, 5 + 2 + 4 + 1 + 1);
    h.header = 0xA5A5A5A5;
    h.previousSessionAddress = 77;
    h.version = 3;
    h.latitude = 55.752f;
    h.longitude = 37.617f;
    h.hwVersion = 0x1100;
    h.fwVersion = 2;
    h.blVersion = 3;
    h.escVersion = 4;
    setLogText(h.userName, "Jane");
    h.energyRefJ = 36000;
    setLogText(h.settSetName, "Set");
    h.settingsSet = 6;
    h.motorPoles = 14;
    h.loggerFreqHz = 50;
    setLogText(h.modelName, "Model");
    setLogText(h.motorName, "Motor");
    setLogText(h.escName, "ESC");
    return h;
}

// A 13-byte record for fullHeader: a 16-bit and a float value, then the bytes 250 and 0xAB.
// numberAndTextForms expects u = 1234 to come out as 123.4000015258789, 250 as 2, 0xAB as 171, and
// the last parameter as 0.
QByteArray fullRecord(std::uint32_t timeMs, std::uint16_t u, float i)
{
    QByteArray v;
    appendLe(v, u);
    appendLe(v, i);
    v.append(char(250));
    v.append(char(0xAB));
    return recordBytes(timeMs, v, 13);
}

// Writes a zip holding exactly the given entries. The reader tests use it to build archives the
// log writer itself would never produce.
QByteArray zipWith(const QString& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    zyr::platform::ZipArchive zip;
    zip.create(path.toStdString());
    for (const auto& [name, text] : entries)
        zip.addEntry(name, text);
    zip.save();
    return path.toUtf8();
}

// Lists the keys in stored order. With ordered_json that is the order in which they appeared in
// the parsed text, so the result shows the order the writer emitted them in.
std::vector<std::string> keysOf(const ordered_json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Returns an empty string when the file cannot be opened, so a later comparison fails instead of
// the test stopping.
QString readText(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace

// Each private slot is one test. A slot ending in _data supplies the rows for the slot of the same
// name. m_tmp is the root under which every test writes, each in its own subdirectory, so tests
// and rows never see each other's files.
class TestLogFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void fileNames_data();
    void fileNames();
    void fileNamesReadBack_data();
    void fileNamesReadBack();
    void sessionsOfOneNameAreKept_data();
    void sessionsOfOneNameAreKept();
    void hostileNamesStayInsideTheDirectory();
    void metadataKeyOrder();
    void numberAndTextForms();
    void dataTextEqualsTheLibraryDump();
    void emptySession();
    void csvExample();
    void csvNamesKeepColumnsAligned();
    void archiveRoundTrip();
    void unfinishedTwinGoesOnlyAfterSuccess();
    void partOfTheHeaderGoesWithTheWholeLog_data();
    void partOfTheHeaderGoesWithTheWholeLog();
    void unfinishedCopiesGoWithTheirOwnLogs();
    void partsUnderEarlierNamesGo_data();
    void partsUnderEarlierNamesGo();
    void aCutWriteNeverTakesTheGoodName_data();
    void aCutWriteNeverTakesTheGoodName();
    void readerRejects_data();
    void readerRejects();
    void readerLoadsWhatFits();

private:
    QTemporaryDir m_tmp;
};

// QStandardPaths test mode and a HOME inside m_tmp keep every write away from the real home
// directory. The London zone is needed by the "race in the summer-time gap" row.
void TestLogFiles::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_tmp.isValid());
    qputenv("HOME", m_tmp.path().toUtf8());
    useZoneWithSummerTimeGap();
}

// The date field reads as hex digits of day, month and two-digit year, and the time field as hour,
// minute and second, as the expected names show: 0x14122400 gives 14.12.2024 and 0x10304500 gives
// 10.30. The seconds appear in no name. The session number is printed with at least three digits,
// so 7 becomes 007 and 1234 stays 1234.
void TestLogFiles::fileNames_data()
{
    QTest::addColumn<QString>("sessionName");
    QTest::addColumn<QByteArray>("country");
    QTest::addColumn<uint>("date");
    QTest::addColumn<uint>("time");
    QTest::addColumn<uint>("session");
    QTest::addColumn<uint>("dots");
    QTest::addColumn<QString>("expected");

    constexpr uint race = 0x10304500u;
    // A dotsCount of 0xFFFFFFFF marks an unfinished log and adds "x" after the number. Any other
    // count, here 10, gives the plain name.
    QTest::newRow("finished") << "Dev12" << QByteArray("GB") << 0x14122400u << race << 7u << 10u
                              << "Dev12_(GB-1234)_14.12.2024_10.30_007";
    QTest::newRow("not complete") << "Dev12" << QByteArray("GB") << 0x14122400u << race << 7u << 0xFFFFFFFFu
                                  << "Dev12_(GB-1234)_14.12.2024_10.30_007x";
    // A zero date gives "NoDate", and the time is then left out of the name.
    QTest::newRow("no date") << "Dev12" << QByteArray("GB") << 0u << race << 123u << 1u << "Dev12_(GB-1234)_NoDate_123";
    // 01:30 on that night never existed in London. The name shows 02.00 rather than a shifted date
    // or a failure.
    QTest::newRow("race in the summer-time gap") << "Dev12" << QByteArray("GB") << kGapDate << kGapTime << 7u << 10u
                                                 << "Dev12_(GB-1234)_31.03.2024_02.00_007";
    // A four-letter country is kept whole. The 1234 after it is the num field that makeHeader
    // sets.
    QTest::newRow("4-letter country, long number") << "D" << QByteArray("GBRX") << 0x14122400u << race << 1234u << 1u
                                                   << "D_(GBRX-1234)_14.12.2024_10.30_1234";
    // A name that starts with a dot is a hidden file that directory lists skip.
    QTest::newRow("parent references, not hidden") << "../../x" << QByteArray("GB") << 0u << race << 0u << 1u
                                                   << "___.._x_(GB-1234)_NoDate_000";
    // Only the leading run of dots becomes underscores, so the file is not hidden. Dots further in
    // are kept. For example "../../x" maps character by character to "___.._x": the two leading
    // dots and each slash are replaced, and the inner ".." stays.
    QTest::newRow("leading dot, not hidden") << ".hidden" << QByteArray("GB") << 0u << race << 5u << 1u
                                             << "_hidden_(GB-1234)_NoDate_005";
    // ".." becomes "__". The separator "_" before the registration then gives three underscores in
    // a row.
    QTest::newRow("dots only, not hidden") << ".." << QByteArray("GB") << 0u << race << 5u << 1u
                                           << "___(GB-1234)_NoDate_005";
    // Inner and trailing dots are kept, because only a leading dot hides a file.
    QTest::newRow("dot inside kept") << "Dev.12." << QByteArray("GB") << 0u << race << 5u << 1u
                                     << "Dev.12._(GB-1234)_NoDate_005";
    // Past the file system's limit on one name the archive could not be written at all.
    QTest::newRow("long name cut to fit") << QString(210, u'L') << QByteArray("GB") << 0x14122400u << race << 5u
                                          << 0xFFFFFFFFu << QString(100, u'L') + "_(GB-1234)_14.12.2024_10.30_005x";
    // The device part is cut to at most 100 bytes of UTF-8, and never inside a character. "A" plus
    // 60 two-byte characters is 121 bytes. One byte plus 49 of them is 99 bytes, and a 50th would
    // make 101, so 49 are kept.
    QTest::newRow("long name cut at a whole character")
        << QString(1, u'A') + QString::fromUtf8("\xc3\xa9").repeated(60) << QByteArray("GB") << 0u << race << 5u << 1u
        << QString(1, u'A') + QString::fromUtf8("\xc3\xa9").repeated(49) + "_(GB-1234)_NoDate_005";
    // 25 four-byte characters fill exactly the 100 bytes. A 26th would not fit.
    QTest::newRow("long name of four-byte characters")
        << QString::fromUtf8("\xf0\x9f\x8f\x81").repeated(30) << QByteArray("GB") << 0u << race << 5u << 1u
        << QString::fromUtf8("\xf0\x9f\x8f\x81").repeated(25) + "_(GB-1234)_NoDate_005";
    // Each path separator and each character that some file systems reserve becomes a single
    // underscore.
    QTest::newRow("separators and reserved") << "a/b\\c:d*e?f\"g<h>i|j" << QByteArray("GB") << 0u << race << 1u << 1u
                                             << "a_b_c_d_e_f_g_h_i_j_(GB-1234)_NoDate_001";
    // Control characters, including the newline and DEL, become underscores. The same holds for
    // the country text, where the tab turns "G\tB" into "G_B".
    QTest::newRow("control characters") << QString::fromUtf8("De\nv\x01\x7f") << QByteArray("G\tB") << 0u << race << 1u << 1u
                                        << "De_v___(G_B-1234)_NoDate_001";
    // In the country only the slash is replaced. Its leading dots stay, because the country never
    // starts the file name.
    QTest::newRow("country with a separator") << "Dev" << QByteArray("../") << 0u << race << 1u << 1u
                                              << "Dev_(.._-1234)_NoDate_001";
    // Non-ASCII letters are kept in both the device part and the country.
    QTest::newRow("unicode kept") << QString::fromUtf8("Dév ü") << QByteArray("\xc3\x9c") << 0u << race << 1u << 1u
                                  << QString::fromUtf8("Dév ü_(Ü-1234)_NoDate_001");
}

// Only the fields the name reads are set, and setHeader replaces parsing the bytes. The test
// checks the base name, then the full path and its directory, then reads the name back with the
// same session name.
void TestLogFiles::fileNames()
{
    QFETCH(QString, sessionName);
    QFETCH(QByteArray, country);
    QFETCH(uint, date);
    QFETCH(uint, time);
    QFETCH(uint, session);
    QFETCH(uint, dots);
    QFETCH(QString, expected);
    LogHeader h = makeHeader({}, 5);
    setLogText(h.country, country);
    h.date = date;
    h.time = time;
    h.sessionNumber = session;
    h.dotsCount = dots;
    LogSession s;
    s.setHeader(h);
    s.sessionName = sessionName;
    QCOMPARE(logFileBaseName(s), expected);

    const QString dir = m_tmp.path() + QStringLiteral("/names");
    // The directory is passed with a trailing slash, and the expected path still has a single
    // separator before the name.
    const QString path = logFilePath(dir + u'/', s, kLogArchiveExtension);
    QCOMPARE(path, QDir::toNativeSeparators(dir) + QDir::separator() + expected + QStringLiteral(".zyrlog"));
    // Even for names like "../../x" the file lands directly in the given directory.
    QCOMPARE(QFileInfo(path).absolutePath(), QDir::cleanPath(dir));

    // The log list reads the name back for the device that wrote it.
    const auto back = parseLogFileName(expected + QStringLiteral(".zyrlog"), sessionName);
    // A name with no " (n)" suffix reads back as copy 1.
    QVERIFY(back);
    QCOMPARE(back->session, session);
    QCOMPARE(back->unfinished, dots == kLogDotsNotComplete);
    QCOMPARE(back->copy, 1);
}

// A session of -1 means parseLogFileName must return nothing for that name and device.
void TestLogFiles::fileNamesReadBack_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("sessionName");
    QTest::addColumn<int>("session"); // -1: not a log of that device
    QTest::addColumn<bool>("unfinished");
    QTest::addColumn<int>("copy");

    // A suffix " (n)" after the number, and after the "x" of an unfinished log, gives the copy
    // number.
    QTest::newRow("own log") << "Dev1_(GB-1234)_14.12.2024_10.30_005.zyrlog" << "Dev1" << 5 << false << 1;
    QTest::newRow("unfinished") << "Dev1_(GB-1234)_14.12.2024_10.30_005x.zyrlog" << "Dev1" << 5 << true << 1;
    QTest::newRow("kept copy") << "Dev1_(GB-1234)_NoDate_007 (2).zyrlog" << "Dev1" << 7 << false << 2;
    QTest::newRow("kept unfinished copy") << "Dev1_(GB-1234)_NoDate_007x (13).zyrlog" << "Dev1" << 7 << true << 13;
    // The session name is made safe the same way before matching, so "Lim:7" finds "Lim_7". The
    // raw "Lim:7" below is rejected.
    QTest::newRow("device name made safe") << "Lim_7_(GB-1234)_NoDate_009.zyrlog" << "Lim:7" << 9 << false << 1;
    // Any word in the date slot is accepted, not only "NoDate".
    QTest::newRow("translated no-date text") << "Dev1_(GB-1)_SansDate_010.zyrlog" << "Dev1" << 10 << false << 1;
    QTest::newRow("4-letter country") << "D_(GBRX-65535)_14.12.2024_10.30_1234.zyrlog" << "D" << 1234 << false << 1;
    QTest::newRow("non-ASCII country") << QString::fromUtf8("D_(\xc3\x9c\xef\xbf\xbd-1)_NoDate_001.zyrlog") << "D" << 1 << false << 1;
    // An empty session name matches a log of any device.
    QTest::newRow("any device") << "Other_(GB-1)_NoDate_004.zyrlog" << "" << 4 << false << 1;
    // Device names are compared whole. "Dev1" does not take the log of "Dev12", nor a device whose
    // own name ends in a registration, nor one that differs only in case.
    QTest::newRow("prefix-sharing device") << "Dev12_(GB-1234)_14.12.2024_10.30_005.zyrlog" << "Dev1" << -1 << false << 1;
    QTest::newRow("device named like a name and registration")
        << "Dev1_(GB-1)_(GB-1234)_NoDate_005.zyrlog" << "Dev1" << -1 << false << 1;
    QTest::newRow("that device itself") << "Dev1_(GB-1)_(GB-1234)_NoDate_005.zyrlog" << "Dev1_(GB-1)" << 5 << false << 1;
    QTest::newRow("name in another case") << "dev1_(GB-1234)_NoDate_005.zyrlog" << "Dev1" << -1 << false << 1;
    QTest::newRow("raw unsafe name") << "Lim:7_(GB-1234)_NoDate_009.zyrlog" << "Lim:7" << -1 << false << 1;
    // As earlier writers named them, before leading dots and long names were made safe.
    QTest::newRow("earlier name of a dot-led device") << ".hidden_(GB-1234)_NoDate_009.zyrlog" << ".hidden" << 9
                                                      << false << 1;
    // The full uncut name is accepted, as is the name cut to 100 bytes. A name cut to any other
    // length, as in the next row, is not.
    QTest::newRow("earlier uncut long name") << QString(120, u'L') + "_(GB-1)_NoDate_009.zyrlog" << QString(120, u'L')
                                             << 9 << false << 1;
    QTest::newRow("long name cut elsewhere") << QString(110, u'L') + "_(GB-1)_NoDate_009.zyrlog" << QString(120, u'L')
                                             << -1 << false << 1;
    QTest::newRow("no number") << "Dev1_abc.zyrlog" << "Dev1" << -1 << false << 1;
    QTest::newRow("CSV file") << "Dev1_(GB-1234)_NoDate_005.csv" << "Dev1" << -1 << false << 1;
    // 4294967296 does not fit the 32-bit session number, so the name is rejected rather than
    // wrapped.
    QTest::newRow("number beyond 32 bits") << "Dev1_(GB-1)_NoDate_4294967296.zyrlog" << "Dev1" << -1 << false << 1;
    // Copy numbers start at 2, so " (1)" marks a name the writer never produces.
    QTest::newRow("copy 1 is never written") << "Dev1_(GB-1)_NoDate_005 (1).zyrlog" << "Dev1" << -1 << false << 1;
}

void TestLogFiles::fileNamesReadBack()
{
    QFETCH(QString, fileName);
    QFETCH(QString, sessionName);
    QFETCH(int, session);
    QFETCH(bool, unfinished);
    QFETCH(int, copy);
    const auto name = parseLogFileName(fileName, sessionName);
    // The presence of a result must agree with the row: present exactly when session is 0 or more.
    QCOMPARE(name.has_value(), session >= 0);
    if (name) {
        QCOMPARE(name->session, std::uint32_t(session));
        QCOMPARE(name->unfinished, unfinished);
        QCOMPARE(name->copy, copy);
    }
}

// Rows save a first and a second session, archive and CSV each, under names that collide. expected
// is sorted by name, so " (2)" comes before "." (space sorts below a dot) and "x" comes after.
void TestLogFiles::sessionsOfOneNameAreKept_data()
{
    QTest::addColumn<QString>("firstDevice");
    QTest::addColumn<QString>("secondDevice");
    QTest::addColumn<bool>("sameSession");
    QTest::addColumn<bool>("firstUnfinished");
    QTest::addColumn<QStringList>("expected"); // files left, in name order

    const QString stem = QStringLiteral("_(GB-1234)_NoDate_007");
    // Two different sessions with the same name both stay. The second gets " (2)" for its archive
    // and its CSV alike.
    QTest::newRow("same number without a date") << "Dev" << "Dev" << false << false
        << QStringList{"Dev" + stem + " (2).csv", "Dev" + stem + " (2).zyrlog", "Dev" + stem + ".csv", "Dev" + stem + ".zyrlog"};
    // Two device names that become the same safe name collide in the same way.
    QTest::newRow("device names made safe alike") << "Lim:7" << "Lim/7" << true << false
        << QStringList{"Lim_7" + stem + " (2).csv", "Lim_7" + stem + " (2).zyrlog", "Lim_7" + stem + ".csv", "Lim_7" + stem + ".zyrlog"};
    // Saving the same session again replaces its files in place, leaving two.
    QTest::newRow("the same session again") << "Dev" << "Dev" << true << false
        << QStringList{"Dev" + stem + ".csv", "Dev" + stem + ".zyrlog"};
    // An unfinished log of a different session under the same number is kept beside the finished
    // one.
    QTest::newRow("unfinished log of another session") << "Dev" << "Dev" << false << true
        << QStringList{"Dev" + stem + ".csv", "Dev" + stem + ".zyrlog", "Dev" + stem + "x.csv", "Dev" + stem + "x.zyrlog"};
    // The CSV twin of an unfinished log stays, as it always did.
    QTest::newRow("unfinished log of the same session") << "Dev" << "Dev" << true << true
        << QStringList{"Dev" + stem + ".csv", "Dev" + stem + ".zyrlog", "Dev" + stem + "x.csv"};
}

// A zero date makes both sessions map to the same "NoDate" name. time and previousSessionAddress
// are what tell two different races apart.
void TestLogFiles::sessionsOfOneNameAreKept()
{
    QFETCH(QString, firstDevice);
    QFETCH(QString, secondDevice);
    QFETCH(bool, sameSession);
    QFETCH(bool, firstUnfinished);
    QFETCH(QStringList, expected);
    // Each row writes into its own subdirectory, named after its data tag.
    const QString dir = m_tmp.path() + QStringLiteral("/kept/") + QString::fromLatin1(QTest::currentDataTag());

    LogHeader h = fullHeader();
    h.date = 0;
    LogHeader firstHeader = h;
    if (!sameSession) {
        firstHeader.time = 0x09000000; // another race that got the same number
        firstHeader.previousSessionAddress = 12;
    }
    if (firstUnfinished)
        firstHeader.dotsCount = kLogDotsNotComplete;
    // The first record times, 1 and 2, let the CSV check below tell the two sessions apart.
    const LogSession first = feed(firstHeader, fullRecord(1, 2, 3.0f), firstDevice);
    const LogSession second = feed(h, fullRecord(2, 2, 3.0f), secondDevice);
    const QString firstPath = saveLogArchive(dir, first);
    QVERIFY(exportLogCsv(dir, first));
    const QString secondPath = saveLogArchive(dir, second);
    QVERIFY(exportLogCsv(dir, second));

    QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name), expected);
    // Every archive holds its own session, and its CSV twin the same one.
    const bool firstReplaced = firstPath == secondPath || !QFile::exists(firstPath);
    for (const auto& [path, session] : {std::pair{firstPath, first}, std::pair{secondPath, second}}) {
        if (path == firstPath && firstReplaced)
            continue; // replaced by the same session, or the unfinished twin of it
        const LogSession back = loadLogArchiveHeader(path);
        QCOMPARE(back.deviceName(), session.deviceName());
        QCOMPARE(back.header().time, session.header().time);
        QCOMPARE(back.header().dotsCount, session.header().dotsCount);
        const QString csv = readText(QString(path).replace(QStringLiteral(".zyrlog"), QStringLiteral(".csv")));
        // Every CSV data row starts with the record time followed by ", ", so this finds that
        // session's first record.
        QVERIFY2(csv.contains(QStringLiteral("\n%1, ").arg(session.records().constFirst().common.time_ms)), qPrintable(csv));
    }
}

// The victim file sits one level above logs, under exactly the unfinished name that device
// "../victim" session 7 would have if its name escaped. fullHeader is finished, so each save also
// looks for an unfinished twin to remove. Afterwards the root must still hold only logs and the
// victim.
void TestLogFiles::hostileNamesStayInsideTheDirectory()
{
    const QString root = m_tmp.path() + QStringLiteral("/hostile");
    const QString logs = root + QStringLiteral("/logs");
    QVERIFY(QDir().mkpath(logs));
    const LogHeader h = fullHeader();
    const QString victim = root + QStringLiteral("/victim_(GB-1234)_14.12.2024_10.30_007x.zyrlog");
    QFile v(victim);
    QVERIFY(v.open(QIODevice::WriteOnly));
    v.close();

    // These names cover a relative parent, a deeper parent, an absolute path and a bare "..".
    for (const QString& name : {QStringLiteral("../victim"), QStringLiteral("../../x"), QStringLiteral("/tmp/abs"),
                                QStringLiteral("..")}) {
        const LogSession s = feed(h, fullRecord(1, 2, 3.0f), name);
        const QString written = saveLogArchive(logs, s);
        QCOMPARE(QFileInfo(written).absolutePath(), logs);
        QVERIFY(QFile::exists(written));
        QVERIFY(exportLogCsv(logs, s));
    }
    QVERIFY(QFile::exists(victim)); // the unfinished-twin removal never reached outside
    const QStringList expected{QStringLiteral("logs"), QFileInfo(victim).fileName()};
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), expected);
}

void TestLogFiles::metadataKeyOrder()
{
    // At every level the keys are expected in alphabetical order.
    const LogSession s = feed(fullHeader(), fullRecord(1500, 1234, 0.25f));
    const ordered_json meta = ordered_json::parse(logMetadataText(s));
    QCOMPARE(keysOf(meta), (std::vector<std::string>{"blVersion", "date", "deviceName", "energyRefJ", "escName",
                                                     "escVersion", "fwVersion", "head", "hwVersion", "latitude",
                                                     "loggerFreqHz", "longitude", "modelName", "motorName",
                                                     "motorPoles", "parametersDesc", "settSetName", "settingsSet",
                                                     "time", "userName", "userRegNum"}));
    QCOMPARE(keysOf(meta["head"]),
             (std::vector<std::string>{"dotsCount", "header", "previousSessionAddress", "sessionNumber"}));
    QCOMPARE(keysOf(meta["parametersDesc"]),
             (std::vector<std::string>{"logDotSize", "parameters", "parametersCount", "version"}));
    QCOMPARE(keysOf(meta["userRegNum"]), (std::vector<std::string>{"country", "num"}));
    // Each parameter is written as a three-element array: the name and two numbers. For type 0x46
    // the test expects 6 and 4.
    QCOMPARE(meta["parametersDesc"]["parameters"][0].dump(), std::string(R"(["U, V",6,4])"));

    // Each record is an object holding "common" (session byte and time) and "data" (the values).
    const ordered_json data = ordered_json::parse(logDataText(s.records()));
    QCOMPARE(keysOf(data[0]), (std::vector<std::string>{"common", "data"}));
    QCOMPARE(keysOf(data[0]["common"]), (std::vector<std::string>{"sessionNumber", "time_ms"}));
}

void TestLogFiles::numberAndTextForms()
{
    LogHeader h = fullHeader();
    // "\xff" and the incomplete sequence "\xe2\x82" are the two invalid parts, so two U+FFFD
    // characters are expected.
    setLogText(h.paramNames[1], "I\xff\xe2\x82 A");
    setLogText(h.modelName, "M\"o\\d\te\x01l");
    const LogSession s = feed(h, fullRecord(1500, 1234, 2.0f));
    const std::string meta = logMetadataText(s);
    // The float 55.752f is written with double precision as 55.75199890136719, indented by four
    // spaces.
    QVERIFY(meta.find("    \"latitude\": 55.75199890136719,\n") != std::string::npos);
    // The date is written as the raw number: 0x14122400 is 20·16777216 + 18·65536 + 36·256 =
    // 336733184.
    QVERIFY(meta.find("\"date\": 336733184,") != std::string::npos);
    QVERIFY(meta.find("\"I\xef\xbf\xbd\xef\xbf\xbd A\"") != std::string::npos); // U+FFFD per invalid part
    QVERIFY(meta.find(R"("modelName": "M\"o\\d\te\u0001l",)") != std::string::npos);
    QVERIFY(meta.find("\"deviceName\": \"Dev12\",") != std::string::npos);
    // The text ends at the closing brace, with no trailing newline.
    QCOMPARE(meta.back(), '}');

    const std::string data = logDataText(s.records());
    // Floats keep a fractional part even when whole, as 2.0 does. Integer values are plain
    // numbers, and nesting is indented by four spaces per level.
    QCOMPARE(data, std::string("[\n    {\n        \"common\": {\n            \"sessionNumber\": 7,\n"
                               "            \"time_ms\": 1500\n        },\n        \"data\": [\n"
                               "            123.4000015258789,\n            2.0,\n            2,\n"
                               "            171,\n            0\n        ]\n    }\n]"));

    // A non-finite latitude is written as null and reads back as NaN rather than failing.
    h.latitude = std::numeric_limits<float>::infinity();
    // feed with no records is enough here, because only the header is written.
    json back = json::parse(logMetadataText(feed(h, {})));
    QVERIFY(back["latitude"].is_null());
    QVERIFY(std::isnan(logHeaderFromJson(back).latitude));
}

void TestLogFiles::dataTextEqualsTheLibraryDump()
{
    QList<LogRecord> records;
    // One value of every kind a LogValue can hold, at its extremes, plus NaN, infinity, a denormal
    // and -0.0. These are the cases where a hand-built writer could differ from the library's
    // dump.
    const std::vector<LogValue> values = {
        1.0f, -0.0f, 55.752f, 1e20f, 1e-7f, 1e15f, 1e16f, 0.0001f, std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
        std::uint64_t(18446744073709551615ull), std::int64_t(-9223372036854775807ll - 1), std::uint32_t(4294967295u),
        std::int32_t(-2147483647 - 1), std::uint16_t(65535), std::int16_t(-32768), std::uint8_t(255), std::int8_t(-128),
        std::byte{0xFF}};
    // Every seventh record (i % 7 == 3) has no values, to cover empty data arrays among full ones.
    // Times go up to 49,000,000, which fits 32 bits.
    for (std::uint32_t i = 0; i < 50; ++i)
        records.append(LogRecord{{i * 1000000u, std::uint8_t(i)}, i % 7 == 3 ? std::vector<LogValue>{} : values});
    json array = json::array();
    for (const LogRecord& r : records)
        array.push_back(logRecordToJson(r));
    // The library's dump with four-space indentation is the reference both writers must match byte
    // for byte.
    const std::string expected = array.dump(4);

    std::string streamed;
    int pieces = 0;
    // A piece size of 64 forces many calls to the sink. More than 10 pieces shows the text arrives
    // in pieces rather than as one string.
    writeLogDataText(records, [&](std::string_view p) { streamed.append(p); ++pieces; }, 64);
    QVERIFY(pieces > 10);
    QCOMPARE(streamed, expected);
    QCOMPARE(logDataText(records), expected);
}

void TestLogFiles::emptySession()
{
    // A session with a header and no records.
    const LogSession s = feed(fullHeader(), {});
    QCOMPARE(logDataText(s.records()), std::string("[]"));
    // The "empty" directory does not exist yet, and saveLogArchive makes it.
    const QString path = saveLogArchive(m_tmp.path() + QStringLiteral("/empty"), s);
    zyr::platform::ZipArchive zip;
    zip.open(path.toStdString());
    // The archive holds exactly these two entries, metadata first. With no records the data entry
    // is still written, as "[]".
    QCOMPARE(zip.entryNames(), (std::vector<std::string>{"metadata.json", "data.json"}));
    QCOMPARE(zip.readEntry("data.json"), std::string("[]"));
}

void TestLogFiles::csvExample()
{
    // The dot size 5 + 4 + 4 + 1 + 1 = 15 matches the padding in rec. The "z" parameter gets no
    // value bytes and prints 0.
    LogHeader h = makeHeader({{"U, V", 0x51}, {"I", 0x51}, {"n", 0x38}, {"b", 0x5A}, {"z", 0x00}}, 5 + 4 + 4 + 1 + 1);
    setLogText(h.userName, "Jane\nDoe");
    auto rec = [](std::uint32_t t, float u, float i) {
        QByteArray v;
        appendLe(v, u);
        appendLe(v, i);
        v.append(char(250));
        v.append(char(0xFE));
        return recordBytes(t, v, 15);
    };
    const LogSession s = feed(h, rec(1500, 12.345678f, 0.25f) + rec(1520, 1e6f, 0.001f) + rec(1540, -1e-5f, 123.4f));
    std::string body;
    writeLogCsvBody(s, [&body](std::string_view p) { body.append(p); });
    // The race date comes from the header's date and time. A newline in the user name becomes a
    // space. "U, V" becomes "U_V", because comma and space together give one underscore. Each
    // value is followed by ", ", the last one included. Floats keep six significant digits, so
    // 12.345678 becomes 12.3457 and 1e6 becomes 1e+06. The byte 0xFE prints as 254.
    QCOMPARE(QString::fromStdString(body),
             QStringLiteral("# Race date: Sat Dec 14 10:30:45 2024\n# User: Jane Doe\n# Session: 7\n"
                            "# Time_ms, U_V, I, n, b, z, \n"
                            "1500, 12.3457, 0.25, 2, 254, 0, \n"
                            "1520, 1e+06, 0.001, 2, 254, 0, \n"
                            "1540, -1e-05, 123.4, 2, 254, 0, \n"));

    const QString dir = m_tmp.path() + QStringLiteral("/csv");
    QVERIFY(QDir().mkpath(dir));
    // An empty unfinished CSV of the same session is made first. Exporting the finished CSV must
    // not remove it.
    const QString twin = dir + QStringLiteral("/Dev12_(GB-1234)_14.12.2024_10.30_007x.csv");
    QFile t(twin);
    QVERIFY(t.open(QIODevice::WriteOnly));
    t.close();
    QVERIFY(exportLogCsv(dir, s));
    const QString text = readText(dir + QStringLiteral("/Dev12_(GB-1234)_14.12.2024_10.30_007.csv"));
    const QStringList lines = text.split(u'\n');
    // The first line carries the export time, which changes from run to run, so only its form is
    // checked. Everything after that line must equal the body written above.
    QVERIFY(QRegularExpression(QStringLiteral("^# ZYRLimiter Log File\\. Created: \\w{3} \\w{3} \\d{1,2} \\d\\d:\\d\\d:\\d\\d \\d{4}$"))
                .match(lines.first())
                .hasMatch());
    QCOMPARE(text.mid(text.indexOf(u'\n') + 1), QString::fromStdString(body));
    QVERIFY(QFile::exists(twin));

    // A directory that cannot be made is reported, not passed over.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("CSV export failed: .*"));
    // The twin is a regular file, so no directory can be made beneath it. The export must return
    // false and log a warning.
    QVERIFY(!exportLogCsv(twin + QStringLiteral("/sub"), s));
}

void TestLogFiles::csvNamesKeepColumnsAligned()
{
    // Four one-byte parameters, each name holding a character that would split or break a CSV
    // column. The dot size is 9: 5 bytes of time and session byte plus 4 value bytes.
    LogHeader h = makeHeader({{"a,b", 0x59}, {"say \"hi\"", 0x59}, {"two\nlines\r", 0x59}, {"x, y,z", 0x59}}, 9);
    QByteArray v("\x01\x02\x03\x04", 4);
    const LogSession s = feed(h, recordBytes(10, v, 9));
    std::string body;
    writeLogCsvBody(s, [&body](std::string_view p) { body.append(p); });
    const QStringList lines = QString::fromStdString(body).split(u'\n');
    // Three header lines, the column line, one data line, and the empty text after the final
    // newline.
    QCOMPARE(lines.size(), 6);
    // Commas, quotes and line breaks become underscores. A comma followed by a space gives one
    // underscore, so "x, y,z" becomes "x_y_z".
    QCOMPARE(lines[3], QStringLiteral("# Time_ms, a_b, say _hi_, two_lines_, x_y_z, "));
    // The names add no commas, so the column line and the data line have the same number of
    // columns.
    QCOMPARE(lines[3].count(u','), lines[4].count(u','));
    QCOMPARE(lines[4], QStringLiteral("10, 1, 2, 3, 4, "));
}

void TestLogFiles::archiveRoundTrip()
{
    LogHeader h = fullHeader();
    // The reserved bytes are filled, so the comparison below shows they are not carried through
    // the archive. They come back as zero.
    h.reserved0 = 0xEE;
    h.reserved1.fill(0xEE);
    h.reserved2.fill(0xEE);
    h.reserved3.fill(0xEE);
    // A parameter name and a user name of 32 bytes with no terminating zero. Only the parameter
    // name comes back shortened.
    setLogText(h.paramNames[0], QByteArray(32, 'N')); // no zero byte
    setLogText(h.userName, QByteArray(32, 'u'));
    setLogText(h.country, "GBRX");
    const LogSession s = feed(h, fullRecord(1, 2, 3.0f));
    const QString path = saveLogArchive(m_tmp.path() + QStringLiteral("/roundtrip"), s);

    // Only the header and device name are read back. The records are not loaded.
    const LogSession back = loadLogArchiveHeader(path);
    QCOMPARE(back.deviceName(), QStringLiteral("Dev12"));
    QVERIFY(back.records().isEmpty());
    LogHeader expected = h;
    expected.reserved0 = 0;
    expected.reserved1.fill(0);
    expected.reserved2.fill(0);
    expected.reserved3.fill(0);
    expected.paramNames[0][31] = 0; // names come back cut to 31 bytes
    const LogHeader got = back.header();
    // The whole headers are compared byte for byte, so every field is checked, not only the ones
    // the test sets.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(&got), sizeof got).toHex(),
             QByteArray(reinterpret_cast<const char*>(&expected), sizeof expected).toHex());
}

void TestLogFiles::unfinishedTwinGoesOnlyAfterSuccess()
{
    const QString dir = m_tmp.path() + QStringLiteral("/twin");
    QVERIFY(QDir().mkpath(dir));
    LogHeader h = fullHeader();
    h.dotsCount = kLogDotsNotComplete;
    // An unfinished save of session 7 takes the "x" name.
    const QString twin = saveLogArchive(dir, feed(h, fullRecord(1, 2, 3.0f)));
    QVERIFY(twin.endsWith(QStringLiteral("_007x.zyrlog")));
    h.dotsCount = 1;
    const QString finished = dir + QStringLiteral("/Dev12_(GB-1234)_14.12.2024_10.30_007.zyrlog");
    // The finished save of the same session takes the plain name and removes the unfinished twin.
    QCOMPARE(saveLogArchive(dir, feed(h, fullRecord(1, 2, 3.0f))), finished);
    QVERIFY(!QFile::exists(twin));
    QCOMPARE(loadLogArchiveHeader(finished).header().dotsCount, 1u);

    // The finished archive cannot be written (the disk is full): the twin of the same session
    // must survive.
    const QString fullDir = m_tmp.path() + QStringLiteral("/twin-full");
    h.dotsCount = kLogDotsNotComplete;
    // A fresh directory with only the unfinished archive, which must survive the failed save
    // below.
    const QString kept = saveLogArchive(fullDir, feed(h, fullRecord(1, 2, 3.0f)));
    QByteArray records;
    // 3000 records of 13 bytes, with values varied by i * 7919 so that deflate cannot shrink them
    // below the 16 KiB limit.
    for (std::uint32_t i = 0; i < 3000; ++i)
        records += fullRecord(20 * i, static_cast<std::uint16_t>(i * 7919), static_cast<float>(i) * 0.37f);
    h.dotsCount = 3000;
    {
        const FileSizeLimit limit(16 * 1024);
        QVERIFY_THROWS_EXCEPTION(LogFileError, saveLogArchive(fullDir, feed(h, records)));
    }
    // QDir::Hidden also lists dot-led files, so no leftover of the cut write, hidden or not, may
    // remain beside the kept twin.
    QCOMPARE(QDir(fullDir).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(kept).fileName()});
    QCOMPARE(loadLogArchiveHeader(kept).header().dotsCount, kLogDotsNotComplete);
}

// A read given up before the whole header had come keeps what arrived as an unfinished log,
// named after the part received (often without date or registration). Once the whole log of
// that session is written, such a part goes; a part of anything else stays.
void TestLogFiles::partOfTheHeaderGoesWithTheWholeLog_data()
{
    // The rows vary how much of the header arrived. The name the part gets depends on which of
    // date, time, country and number came in whole.
    QTest::addColumn<int>("received"); // header bytes in the part
    QTest::addColumn<QString>("partDevice");
    QTest::addColumn<bool>("otherRace");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QString>("partName"); // the name the part was written under
    const QString noDate = QStringLiteral("Dev12_(-0)_NoDate_007x.zyrlog");
    const QString dated = QStringLiteral("Dev12_(%1)_14.12.2024_10.30_007x.zyrlog");
    QTest::newRow("700 bytes of this log") << 700 << "Dev12" << false << true << noDate;
    QTest::newRow("12 bytes of this log") << 12 << "Dev12" << false << true << noDate;
    QTest::newRow("up to the date, without the registration") << 1100 << "Dev12" << false << true << dated.arg("-0");
    QTest::newRow("a name cut mid-text") << 1103 << "Dev12" << false << true << dated.arg("-0");
    QTest::newRow("the whole header") << 1536 << "Dev12" << false << true << dated.arg("GB-1234");
    // Cut inside the fields that the name reads.
    QTest::newRow("cut in the race time") << int(offsetof(LogHeader, time)) + 2 << "Dev12" << false << true << noDate;
    QTest::newRow("cut in the date") << int(offsetof(LogHeader, date)) + 2 << "Dev12" << false << true << noDate;
    // One byte of the country gives "G", and the number, not yet received, reads as 0.
    QTest::newRow("cut in the country") << int(offsetof(LogHeader, country)) + 1 << "Dev12" << false << true
                                        << dated.arg("G-0");
    QTest::newRow("the country without the number") << int(offsetof(LogHeader, num)) << "Dev12" << false << true
                                                    << dated.arg("GB-0");
    // One byte of num is its low byte. num is 1234, or 0x04D2, so the low byte 0xD2 gives 210.
    QTest::newRow("cut in the number") << int(offsetof(LogHeader, num)) + 1 << "Dev12" << false << true
                                       << dated.arg("GB-210");
    // A different previousSessionAddress marks another race under the same number, so its part
    // stays.
    QTest::newRow("another race under the same number") << 700 << "Dev12" << true << false << noDate;
    // The device name differs only by a trailing space while the session name is the same.
    // Matching goes by device, so the part stays.
    QTest::newRow("another device's part") << 700 << "Dev12 " << false << false << noDate;
}

void TestLogFiles::partOfTheHeaderGoesWithTheWholeLog()
{
    QFETCH(int, received);
    QFETCH(QString, partDevice);
    QFETCH(bool, otherRace);
    QFETCH(bool, removed);
    QFETCH(QString, partName);
    const QString dir = m_tmp.path() + QStringLiteral("/part/") + QString::fromLatin1(QTest::currentDataTag());
    LogHeader h = fullHeader();
    h.dotsCount = 1;

    // As the reading page keeps such a part: marked unfinished, with the number it asked for.
    LogHeader partHeader = h;
    if (otherRace)
        partHeader.previousSessionAddress = 1234;
    LogSession part;
    // The session is told to expect a whole header and one record, but only the first `received`
    // bytes are given.
    part.fullSessionSize = kLogHeaderSize + 13;
    part.appendData(headerBytes(partHeader).left(received));
    LogHeader marked = part.header();
    marked.dotsCount = kLogDotsNotComplete;
    // The session number is forced to 7 even when its bytes did not arrive, as the reading page
    // does with the number it asked for.
    marked.sessionNumber = h.sessionNumber;
    part.setHeader(marked);
    part.sessionName = QStringLiteral("Dev12");
    part.setDeviceName(partDevice);
    const QString partPath = saveLogArchive(dir, part);
    QCOMPARE(QFileInfo(partPath).fileName(), partName);
    QVERIFY(exportLogCsv(dir, part));

    // The whole log of the same session is saved, which is when a matching part must go.
    const QString whole = saveLogArchive(dir, feed(h, fullRecord(1, 2, 3.0f)));
    QCOMPARE(QFile::exists(partPath), !removed);
    QVERIFY(QFile::exists(whole));
    // The CSV twin of an unfinished log stays, as it always did.
    QVERIFY(QFile::exists(QString(partPath).replace(QStringLiteral(".zyrlog"), QStringLiteral(".csv"))));
}

// Two races that took the same number without a date, both read in part first: each unfinished
// log goes with its own race's whole log, also the second copy once the first name is free.
void TestLogFiles::unfinishedCopiesGoWithTheirOwnLogs()
{
    const QString dir = m_tmp.path() + QStringLiteral("/copies");
    LogHeader first = fullHeader();
    first.date = 0;
    LogHeader second = first;
    second.time = 0x09000000;
    second.previousSessionAddress = 12;
    const QString stem = dir + QStringLiteral("/Dev12_(GB-1234)_NoDate_007");
    // h is a copy, so marking it unfinished leaves first and second finished for the saves below.
    for (LogHeader h : {first, second})  {
        h.dotsCount = kLogDotsNotComplete;
        saveLogArchive(dir, feed(h, fullRecord(1, 2, 3.0f)));
    }
    // The second unfinished log takes " (2)" because the first one holds the base name.
    QVERIFY(QFile::exists(stem + QStringLiteral("x.zyrlog")));
    QVERIFY(QFile::exists(stem + QStringLiteral("x (2).zyrlog")));

    // The first race's whole log takes the base name and removes only its own unfinished log. The
    // other race's log, "x (2)", stays.
    QCOMPARE(saveLogArchive(dir, feed(first, fullRecord(1, 2, 3.0f))), stem + QStringLiteral(".zyrlog"));
    QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name),
             (QStringList{"Dev12_(GB-1234)_NoDate_007.zyrlog", "Dev12_(GB-1234)_NoDate_007x (2).zyrlog"}));
    // The base name is now taken by the first race, so the second whole log gets " (2)" and
    // removes "x (2)", which is its own.
    QCOMPARE(saveLogArchive(dir, feed(second, fullRecord(1, 2, 3.0f))), stem + QStringLiteral(" (2).zyrlog"));
    QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name),
             (QStringList{"Dev12_(GB-1234)_NoDate_007 (2).zyrlog", "Dev12_(GB-1234)_NoDate_007.zyrlog"}));
}

// Unfinished logs that earlier writers named after the device name as it was (a leading dot
// kept, which hides the file; a long name uncut) go with the whole log all the same.
void TestLogFiles::partsUnderEarlierNamesGo_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("earlierPart"); // the device part of the earlier names
    QTest::addColumn<QString>("part");        // of the names written now
    // A leading dot is written as an underscore today, "..", becomes "__", and a long name is cut
    // to 100 bytes.
    QTest::newRow("dot-led name, hidden file") << ".hidden" << ".hidden" << "_hidden";
    QTest::newRow("dots only") << ".." << ".." << "__";
    QTest::newRow("long name, uncut") << QString(120, u'L') << QString(120, u'L') << QString(100, u'L');
}

void TestLogFiles::partsUnderEarlierNamesGo()
{
    QFETCH(QString, device);
    QFETCH(QString, earlierPart);
    QFETCH(QString, part);
    const QString dir = m_tmp.path() + QStringLiteral("/earlier/") + QString::fromLatin1(QTest::currentDataTag());
    LogHeader h = fullHeader();

    // Two unfinished logs of session 7, moved to the names the earlier writers gave them: one
    // with the whole header (a read that lost data) and one with only part of it.
    h.dotsCount = kLogDotsNotComplete;
    LogSession cut;
    cut.fullSessionSize = kLogHeaderSize + 13;
    // 700 bytes stop short of the date, so this part is named with "(-0)_NoDate", as the check
    // below confirms.
    cut.appendData(headerBytes(h).left(700));
    LogHeader cutHeader = cut.header();
    cutHeader.dotsCount = kLogDotsNotComplete;
    cutHeader.sessionNumber = h.sessionNumber;
    cut.setHeader(cutHeader);
    cut.sessionName = device;
    cut.setDeviceName(device);
    QStringList earlier;
    // Each unfinished log is saved under today's name, then renamed so that its device part is the
    // earlier form.
    for (const LogSession& unfinished : {feed(h, fullRecord(1, 2, 3.0f), device), cut}) {
        const QString written = saveLogArchive(dir, unfinished);
        const QString name = QFileInfo(written).fileName();
        QVERIFY2(name.startsWith(part + u'_'), qPrintable(name));
        // mid(part.size()) keeps everything after the device part, so only that part is swapped
        // for the earlier one.
        earlier.append(earlierPart + name.mid(part.size()));
        QVERIFY(QFile::rename(written, dir + u'/' + earlier.constLast()));
    }
    QCOMPARE(earlier, (QStringList{earlierPart + QStringLiteral("_(GB-1234)_14.12.2024_10.30_007x.zyrlog"),
                                   earlierPart + QStringLiteral("_(-0)_NoDate_007x.zyrlog")}));

    h.dotsCount = 1;
    const QString whole = saveLogArchive(dir, feed(h, fullRecord(1, 2, 3.0f), device));
    // QDir::Hidden is needed to see the dot-led earlier names. After the whole log is saved, it
    // must be the only file left.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(whole).fileName()});
    QCOMPARE(QFileInfo(whole).fileName(), part + QStringLiteral("_(GB-1234)_14.12.2024_10.30_007.zyrlog"));
}

void TestLogFiles::aCutWriteNeverTakesTheGoodName_data()
{
    QTest::addColumn<bool>("csv"); // else the archive
    QTest::addColumn<bool>("wholeBefore"); // the same session's file, written whole earlier
    QTest::newRow("CSV, new name") << true << false;
    QTest::newRow("CSV over the whole one") << true << true;
    QTest::newRow("archive, new name") << false << false;
    QTest::newRow("archive over the whole one") << false << true;
}

// Each row writes a session several times the size limit, either as CSV or as an archive,
// optionally over a whole copy written earlier. It then checks that the failed write leaves the
// directory exactly as before.
void TestLogFiles::aCutWriteNeverTakesTheGoodName()
{
    QFETCH(bool, csv);
    QFETCH(bool, wholeBefore);
    const QString dir = m_tmp.path() + QStringLiteral("/cut/") + QString::fromLatin1(QTest::currentDataTag());
    QVERIFY(QDir().mkpath(dir));
    // Several times the limit below, as CSV text and as a deflated archive.
    QByteArray records;
    for (std::uint32_t i = 0; i < 3000; ++i)
        records += fullRecord(20 * i, static_cast<std::uint16_t>(i * 7919), static_cast<float>(i) * 0.37f);
    const LogSession s = feed(fullHeader(), records);
    const QString path =
        dir + QStringLiteral("/Dev12_(GB-1234)_14.12.2024_10.30_007") + QLatin1String(csv ? ".csv" : ".zyrlog");

    QByteArray before;
    if (wholeBefore) {
        if (csv)
            QVERIFY(exportLogCsv(dir, s));
        else
            QCOMPARE(saveLogArchive(dir, s), path);
        QFile whole(path);
        QVERIFY(whole.open(QIODevice::ReadOnly));
        before = whole.readAll();
        // The whole file is more than twice the 16 KiB limit, so a write under the limit is sure
        // to be cut.
        QVERIFY(before.size() > 32 * 1024);
    }
    const QStringList filesBefore = QDir(dir).entryList(QDir::Files | QDir::Hidden);

    {
        const FileSizeLimit limit(16 * 1024);
        if (csv) {
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("^CSV export failed: cannot write .*: File too large$")));
            QVERIFY(!exportLogCsv(dir, s));
        } else {
            try {
                saveLogArchive(dir, s);
                QFAIL("a cut archive was reported as written");
            } catch (const LogFileError& e) {
                // The exception text carries the same cause, so the caller can tell a full disk
                // from other failures.
                QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("File too large")), e.what());
            }
        }
    }

    // The whole file stays as it was; without one, nothing takes the name. Nothing cut is left
    // beside it either.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), filesBefore);
    QCOMPARE(QFile::exists(path), wholeBefore);
    if (wholeBefore) {
        QFile after(path);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QVERIFY(after.readAll() == before);
        if (!csv)
            QCOMPARE(loadLogArchiveHeader(path).header().sessionNumber, 7u);
    }
}

void TestLogFiles::readerRejects_data()
{
    // kind selects the file to write: "raw" writes the bytes as the file itself, "data-only"
    // writes a zip without a metadata entry, and "zip" stores the bytes as metadata.json.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("metadata");
    // Valid metadata. with replaces one value at a JSON pointer, and without removes one top-level
    // key, so each row differs from it in exactly one point.
    const json good = json::parse(logMetadataText(feed(fullHeader(), {})));
    auto with = [&good](const json::json_pointer& at, const json& value) {
        json m = good;
        m[at] = value;
        return QByteArray::fromStdString(m.dump());
    };
    auto without = [&good](const char* key) {
        json m = good;
        m.erase(key);
        return QByteArray::fromStdString(m.dump());
    };
    // The bytes start like a zip entry but are not a zip, so the archive itself fails to open.
    QTest::newRow("not an archive") << "raw" << QByteArray("PK\x03\x04 this is not a zip file");
    QTest::newRow("no metadata entry") << "data-only" << QByteArray("{}");
    QTest::newRow("not JSON") << "zip" << QByteArray("{\"time\": ");
    // A comment before valid JSON is rejected, so comments are not accepted.
    QTest::newRow("comments") << "zip" << QByteArray("/* c */ ") + QByteArray::fromStdString(good.dump());
    QTest::newRow("not an object") << "zip" << QByteArray("[1, 2]");
    QTest::newRow("missing escName") << "zip" << without("escName");
    QTest::newRow("missing head") << "zip" << without("head");
    QTest::newRow("text where a number belongs") << "zip" << with("/time"_json_pointer, "12");
    QTest::newRow("number where a text belongs") << "zip" << with("/userName"_json_pointer, 5);
    // A two-entry byte array is rejected here. readerLoadsWhatFits shows that a full 32-entry
    // array is read as the text.
    QTest::newRow("short byte array as text") << "zip" << with("/userName"_json_pointer, json::array({1, 2}));
    // Values too large for the target field are rejected rather than wrapped. Small out-of-range
    // values are converted, as readerLoadsWhatFits shows.
    QTest::newRow("huge float for an integer") << "zip" << with("/time"_json_pointer, 1e300);
    QTest::newRow("huge float for a byte") << "zip" << with("/parametersDesc/logDotSize"_json_pointer, -1e19);
    QTest::newRow("huge float for a float") << "zip" << with("/latitude"_json_pointer, 1e300);
    QTest::newRow("parameter not an array") << "zip" << with("/parametersDesc/parameters/0"_json_pointer, "x");
    QTest::newRow("parameter name not a text") << "zip" << with("/parametersDesc/parameters/0"_json_pointer, json::array({1, 2, 3}));
    QTest::newRow("parameter type huge") << "zip" << with("/parametersDesc/parameters/0/1"_json_pointer, 1e30);
    QTest::newRow("deviceName not a text") << "zip" << with("/deviceName"_json_pointer, 5);
    QTest::newRow("metadata over 1 MiB") << "zip"
                                         << with("/deviceName"_json_pointer, std::string(kLogMetadataCap, 'a'));
}

void TestLogFiles::readerRejects()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, metadata);
    // The data tag is used in the file name, with spaces replaced by underscores.
    const QString path = m_tmp.path() + QStringLiteral("/reject-%1.zyrlog").arg(QTest::currentDataTag()).replace(u' ', u'_');
    if (kind == QLatin1String("raw")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(metadata);
    } else if (kind == QLatin1String("data-only")) {
        zipWith(path, {{"data.json", "[]"}});
    } else {
        zipWith(path, {{"metadata.json", metadata.toStdString()}, {"data.json", "[]"}});
    }
    QVERIFY_THROWS_EXCEPTION(LogFileError, loadLogArchiveHeader(path));
    // A file that does not exist is reported with the same exception.
    QVERIFY_THROWS_EXCEPTION(LogFileError, loadLogArchiveHeader(path + QStringLiteral(".missing")));
}

void TestLogFiles::readerLoadsWhatFits()
{
    // Valid metadata, changed below to values that are converted rather than rejected.
    json m = json::parse(logMetadataText(feed(fullHeader(), {})));
    m.erase("deviceName");
    m["parametersDesc"]["parametersCount"] = 40; // more than listed
    // 3.9 is cut to 3, true becomes 1, -1 becomes 255 in a byte, and 65537 wraps to 1 in 16 bits.
    m["time"] = 3.9;                              // plain conversions
    m["settingsSet"] = true;
    m["motorPoles"] = -1;
    m["hwVersion"] = 65537;
    m["userName"] = json::array();
    // 32 numbers from 65 to 90, then from 65 again, read as the bytes of the user name: A to Z,
    // then A to F.
    for (int i = 0; i < 32; ++i)
        m["userName"].push_back(65 + i % 26);
    // A 40-character name is cut to 31 bytes. The test expects these two numbers to give the type
    // 0x31.
    m["parametersDesc"]["parameters"][1] = json::array({std::string(40, 'p'), 0x21, 0x13});
    const QString path = m_tmp.path() + QStringLiteral("/fits.zyrlog");
    // This archive has no data.json at all, and the header still loads.
    zipWith(path, {{"metadata.json", m.dump()}});

    QTest::ignoreMessage(QtWarningMsg, "Log header lists 40 parameters, 5 of them loaded");
    const LogSession s = loadLogArchiveHeader(path);
    const LogHeader h = s.header();
    // With no deviceName key, the device name becomes "No name".
    QCOMPARE(s.deviceName(), QStringLiteral("No name"));
    // The count follows what was actually listed, 5, rather than the 40 claimed, and a warning
    // reports both numbers.
    QCOMPARE(h.parametersCount, std::uint8_t(5));
    QCOMPARE(h.time, 3u);
    QCOMPARE(h.settingsSet, std::uint8_t(1));
    QCOMPARE(h.motorPoles, std::uint8_t(255));
    QCOMPARE(h.hwVersion, std::uint16_t(1));
    QCOMPARE(logText(h.userName), QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF"));
    QCOMPARE(logText(h.paramNames[1]), QByteArray(31, 'p'));
    QCOMPARE(h.paramTypes[1], std::uint8_t(0x31));

    // More than 32 listed: only the 32 that the header holds.
    m["parametersDesc"]["parameters"] = json::array();
    // 40 entries are listed, but the header holds 32 parameter slots, so 32 are loaded with a
    // warning.
    for (int i = 0; i < 40; ++i)
        m["parametersDesc"]["parameters"].push_back(json::array({"p", 1, 5}));
    zipWith(path, {{"metadata.json", m.dump()}});
    QTest::ignoreMessage(QtWarningMsg, "Log header lists 40 parameters, 32 of them loaded");
    QCOMPARE(loadLogArchiveHeader(path).header().parametersCount, std::uint8_t(32));

    // No list at all with a count: nothing to load, not a failure.
    m["parametersDesc"].erase("parameters");
    zipWith(path, {{"metadata.json", m.dump()}});
    QTest::ignoreMessage(QtWarningMsg, "Log header lists 40 parameters, 0 of them loaded");
    QCOMPARE(loadLogArchiveHeader(path).header().parametersCount, std::uint8_t(0));
}

// The runner needs no GUI. The moc include is required because TestLogFiles, a Q_OBJECT class, is
// declared in this source file.
QTEST_GUILESS_MAIN(TestLogFiles)
#include "tst_logfiles.moc"
