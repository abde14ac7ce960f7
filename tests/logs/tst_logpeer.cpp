/*
 * Cross-checks the log session assembly, archive writer and CSV exporter against a separate Python
 * script run as a child process. initTestCase has the script write a binary session stream and a
 * JSON description of it into a temporary directory, and loads both once. Each test feeds those
 * bytes into a LogSession through feed, sometimes in pieces. It then either checks the session
 * directly or writes files with writeFiles and asks the script to verify them. Tests that alter
 * m_stream restore it straight after feeding, because every test shares that one stream.
 */
#include "logfiles.h"
#include "logtestutil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

// Our session assembly, archive and CSV against an independent Python implementation.
class TestLogPeer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void chunkingDoesNotMatter();
    void filesMatchThePeer();
    void peerSeesATamperedSession();
    void raceInTheSummerTimeGap();

private:
    // Result of one script run. exitCode stays -1 when the script timed out or did not exit
    // normally, so a check for 0 or 1 fails in those cases too.
    struct Run {
        int exitCode = -1;
        QString output;
    };
    Run python(const QStringList& args) const;
    LogSession feed(const QList<int>& split) const;
    void writeFiles(const LogSession& session, const QString& dir, QString* archive, QString* csv) const;

    QTemporaryDir m_tmp;
    QByteArray m_stream;
    QJsonObject m_inputs;
    bool m_quiet = true;
};

// Runs the peer script with args. stdout and stderr are merged so a failed check can print
// everything the script said. ZYR_PYTHON can override the interpreter. The wait is 120 s, and on
// timeout the default Run is returned.
TestLogPeer::Run TestLogPeer::python(const QStringList& args) const
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QString interpreter = qEnvironmentVariable("ZYR_PYTHON", QStringLiteral("/usr/bin/python3"));
    p.start(interpreter, QStringList{QStringLiteral(ZYR_LOGPEER_SCRIPT)} + args);
    if (!p.waitForFinished(120000))
        return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

void TestLogPeer::initTestCase()
{
    // Test mode redirects the standard locations to test directories, so saving files cannot touch
    // the user's own locations.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_tmp.isValid());
    useZoneWithSummerTimeGap();
    // The make command writes session.bin and inputs.json into the temporary directory, and both
    // are read below.
    const Run made = python({QStringLiteral("make"), m_tmp.path()});
    QVERIFY2(made.exitCode == 0, qPrintable(made.output));
    QFile bin(m_tmp.filePath(QStringLiteral("session.bin")));
    QVERIFY(bin.open(QIODevice::ReadOnly));
    m_stream = bin.readAll();
    QFile inputs(m_tmp.filePath(QStringLiteral("inputs.json")));
    QVERIFY(inputs.open(QIODevice::ReadOnly));
    m_inputs = QJsonDocument::fromJson(inputs.readAll()).object();
    QVERIFY(!m_stream.isEmpty());
    // The stream must be exactly the size the script announces, because feed hands that same
    // number to the session as fullSessionSize.
    QCOMPARE(m_inputs.value(QStringLiteral("fullSessionSize")).toInteger(), m_stream.size());
}

// Feeds m_stream in consecutive pieces of the given sizes. If the sizes sum to less than the
// stream, the rest is never fed. fullSessionSize is set first because the session uses it to cap
// how many records it keeps.
LogSession TestLogPeer::feed(const QList<int>& split) const
{
    LogSession s;
    s.fullSessionSize = static_cast<std::uint64_t>(m_inputs.value(QStringLiteral("fullSessionSize")).toInteger());
    // Misaligned splits make the session log warnings. While m_quiet is set, a no-op handler
    // swallows them, and the previous handler is put back afterwards.
    const QtMessageHandler previous =
        m_quiet ? qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {}) : nullptr;
    qsizetype at = 0;
    for (int n : split) {
        s.appendData(m_stream.mid(at, n));
        at += n;
    }
    if (m_quiet)
        qInstallMessageHandler(previous);
    // The names come from the script's inputs, so the file names and contents agree with what the
    // peer derives.
    s.sessionName = m_inputs.value(QStringLiteral("sessionName")).toString();
    s.setDeviceName(m_inputs.value(QStringLiteral("deviceName")).toString());
    return s;
}

// The archive path is whatever saveLogArchive returns, while the CSV path is rebuilt here from
// logFileBaseName. Both writers must therefore use that base name.
void TestLogPeer::writeFiles(const LogSession& session, const QString& dir, QString* archive, QString* csv) const
{
    *archive = saveLogArchive(dir, session);
    QVERIFY(exportLogCsv(dir, session));
    *csv = dir + QDir::separator() + logFileBaseName(session) + QStringLiteral(".csv");
}

void TestLogPeer::chunkingDoesNotMatter()
{
    // Every aligned split must give the same CRC, record count, integrity result and decoded text.
    // The text from the first split is the reference for the rest.
    const auto crc = static_cast<std::uint32_t>(m_inputs.value(QStringLiteral("crc32")).toInteger());
    const int records = m_inputs.value(QStringLiteral("records")).toInt();
    std::string reference;
    for (const QJsonValue split : m_inputs.value(QStringLiteral("alignedSplits")).toArray()) {
        QList<int> sizes;
        for (const QJsonValue n : split.toArray())
            sizes << n.toInt();
        const LogSession s = feed(sizes);
        QCOMPARE(s.crc32(), crc);
        QCOMPARE(s.records().size(), records);
        QCOMPARE(s.checkIntegrity(crc), LogIntegrity::Complete);
        const std::string text = logDataText(s.records());
        if (reference.empty())
            reference = text;
        QCOMPARE(text, reference);
    }
    // Splits that cut records apart lose them, but never change the CRC.
    for (const QJsonValue split : m_inputs.value(QStringLiteral("anySplits")).toArray()) {
        QList<int> sizes;
        for (const QJsonValue n : split.toArray())
            sizes << n.toInt();
        const LogSession s = feed(sizes);
        QCOMPARE(s.crc32(), crc);
        // Fewer records plus a nonzero droppedBytes show that the cut really lost whole records.
        QVERIFY(s.records().size() < records);
        QVERIFY(s.droppedBytes() > 0);
    }
}

void TestLogPeer::filesMatchThePeer()
{
    // The whole stream in one piece, the plainest input to compare with the peer.
    const LogSession s = feed({int(m_stream.size())});
    const QString dir = m_tmp.filePath(QStringLiteral("out"));
    QString archive, csv;
    writeFiles(s, dir, &archive, &csv);
    // The script rereads its own session data from the temporary directory and compares both
    // written files with it.
    const Run verified = python({QStringLiteral("verify"), m_tmp.path(), archive, csv});
    QVERIFY2(verified.exitCode == 0, qPrintable(verified.output));
}

void TestLogPeer::peerSeesATamperedSession()
{
    // One value byte of the last record changed: both files must disagree with the peer.
    QByteArray saved = m_stream;
    // XOR with 0x40 flips one bit of the byte ten from the end. m_stream is restored right after
    // feeding, so later feeds see the original stream.
    m_stream[m_stream.size() - 10] = char(m_stream.at(m_stream.size() - 10) ^ 0x40);
    const LogSession s = feed({int(m_stream.size())});
    m_stream = saved;
    const QString dir = m_tmp.filePath(QStringLiteral("tampered"));
    QString archive, csv;
    writeFiles(s, dir, &archive, &csv);
    const Run verified = python({QStringLiteral("verify"), m_tmp.path(), archive, csv});
    // Exit code 1 and a data.json mismatch show that the archive comparison caught the change.
    QCOMPARE(verified.exitCode, 1);
    QVERIFY2(verified.output.contains(QStringLiteral("MISMATCH: data.json")), qPrintable(verified.output));

    // The CSV check on its own also catches it: pair a good archive with the tampered CSV.
    const LogSession good = feed({int(m_stream.size())});
    QString goodArchive, goodCsv;
    writeFiles(good, m_tmp.filePath(QStringLiteral("good")), &goodArchive, &goodCsv);
    // The tampered CSV is copied under the good CSV's name, so verify sees a matching archive and
    // only the CSV differs.
    QVERIFY(QFile::remove(goodCsv));
    QVERIFY(QFile::copy(csv, goodCsv));
    const Run csvOnly = python({QStringLiteral("verify"), m_tmp.path(), goodArchive, goodCsv});
    QCOMPARE(csvOnly.exitCode, 1);
    QVERIFY2(csvOnly.output.contains(QStringLiteral("MISMATCH: CSV line")), qPrintable(csvOnly.output));
}

void TestLogPeer::raceInTheSummerTimeGap()
{
    // The same session raced at 01:30 on the night London skipped from 01:00 to 02:00: the peer
    // works out the gap on its own (Python and the C library's zone rules).
    const QByteArray saved = m_stream;
    // kGapDate and kGapTime overwrite the header's date and time fields, located with offsetof and
    // written in host byte order.
    const std::uint32_t date = kGapDate;
    const std::uint32_t time = kGapTime;
    m_stream.replace(offsetof(LogHeader, date), sizeof date, reinterpret_cast<const char*>(&date), sizeof date);
    m_stream.replace(offsetof(LogHeader, time), sizeof time, reinterpret_cast<const char*>(&time), sizeof time);
    const LogSession s = feed({int(m_stream.size())});
    // A copy of the patched stream is kept for logPeerMismatch before m_stream is restored.
    const QByteArray stream = m_stream;
    m_stream = saved;
    QString archive, csv;
    writeFiles(s, m_tmp.filePath(QStringLiteral("gap")), &archive, &csv);
    // The archive name carries the wall-clock time moved to the end of the gap, 02.00, not the
    // 01:30 stored in the header.
    QVERIFY(archive.contains(QStringLiteral("_31.03.2024_02.00_007.zyrlog")));
    // An empty string from logPeerMismatch means the peer found nothing to disagree with.
    QCOMPARE(logPeerMismatch(stream, s.sessionName, s.deviceName(), archive, csv), QString());
}

QTEST_GUILESS_MAIN(TestLogPeer)
#include "tst_logpeer.moc"
