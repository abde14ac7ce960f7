// A file takes its target's place only when every byte reached the disk: writes cut by a
// file-size limit and by a full file system leave the target as it was and say why.
#include "wholefilewriter.h"

#include "filesizelimit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// Put in place before the writer runs in rows with an old target, so a refused write can be shown
// to leave these exact bytes.
const QByteArray kOldContent = "the whole file that was there before\n";

// Returns an empty array when the file can't be opened, so a missing target and an empty one
// compare alike; the tests check existence apart with QFile::exists.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE inside a void helper only return from the helper, so the calling test goes
// on after a failed write here.
void writePlain(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Each piece is filled with one letter chosen by its index and cycling after 26: piece 0 is all
// 'a', piece 1 all 'b', piece 26 'a' again. A write that lost or swapped pieces would change the
// compared content.
QByteArray piece(int size, int index)
{
    return QByteArray(size, static_cast<char>('a' + index % 26));
}

} // namespace

class TestWholeFileWriter : public QObject
{
    Q_OBJECT

private slots:
    void cutByAFileSizeLimit_data();
    void cutByAFileSizeLimit();
    void cutByAFullDisk();
};

void TestWholeFileWriter::cutByAFileSizeLimit_data()
{
    QTest::addColumn<int>("limit"); // 0: none
    QTest::addColumn<QList<int>>("pieces");
    QTest::addColumn<bool>("oldTarget");
    QTest::addColumn<int>("firstRefused"); // -1: every piece is taken

    QTest::newRow("whole, over an old file") << 0 << QList<int>{10, 70000, 5} << true << -1;
    QTest::newRow("whole, up to the limit") << 4096 << QList<int>{4000, 96} << false << -1;
    QTest::newRow("cut inside a piece, new name") << 1000 << QList<int>{3000} << false << 0;
    QTest::newRow("cut inside a piece, over an old file") << 1000 << QList<int>{3000} << true << 0;
    // The 2000-byte limit is filled exactly by the first two 1000-byte pieces, so writes 0 and 1
    // must succeed and write 2 of 10 bytes is the first to fail.
    QTest::newRow("cut at a piece boundary") << 2000 << QList<int>{1000, 1000, 10} << true << 2;
    QTest::newRow("cut in a piece beyond Qt's buffer") << 20000 << QList<int>{100, 70000} << true << 1;
    QTest::newRow("pieces after the cut refused") << 1000 << QList<int>{3000, 1, 1} << true << 0;
}

void TestWholeFileWriter::cutByAFileSizeLimit()
{
    QFETCH(int, limit);
    QFETCH(QList<int>, pieces);
    QFETCH(bool, oldTarget);
    QFETCH(int, firstRefused);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("target.txt"));
    if (oldTarget)
        writePlain(target, kOldContent);

    QByteArray whole;
    bool committed = false;
    QString reason;
    {
        // The writer is declared after the limit, so it is destroyed first, and the limit holds
        // for its open, writes, commit and destruction. It is lifted before the target is read
        // back.
        std::unique_ptr<FileSizeLimit> cut = limit > 0 ? std::make_unique<FileSizeLimit>(limit) : nullptr;
        zyr::platform::WholeFileWriter writer(target);
        QVERIFY(writer.open());
        for (int i = 0; i < pieces.size(); ++i) {
            const QByteArray bytes = piece(pieces[i], i);
            whole += bytes;
            // Every piece from firstRefused on must be refused, those after the cut too; with
            // pieces {3000, 1, 1} and firstRefused 0, all three writes must return false.
            const bool refused = firstRefused >= 0 && i >= firstRefused;
            QVERIFY2(writer.write(bytes) != refused, qPrintable(QStringLiteral("piece %1").arg(i)));
        }
        // commit is called even after refused writes, and its result must agree with failed().
        committed = writer.commit();
        reason = writer.errorString();
        QCOMPARE(writer.failed(), !committed);
    }

    QCOMPARE(committed, firstRefused < 0);
    if (committed) {
        QVERIFY(reason.isEmpty());
        QCOMPARE(readAll(target), whole);
    } else {
        // The reason is the system's text for a write past the file-size limit, and not a generic
        // failure.
        QCOMPARE(reason, QStringLiteral("File too large"));
        QCOMPARE(QFile::exists(target), oldTarget);
        if (oldTarget)
            QCOMPARE(readAll(target), kOldContent);
    }
    // Nothing of the cut write stays beside the target either.
    const QStringList expected = committed || oldTarget ? QStringList{QStringLiteral("target.txt")} : QStringList{};
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), expected);
}

void TestWholeFileWriter::cutByAFullDisk()
{
    // Mounting needs root, so the test is skipped otherwise instead of failing.
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=64k"), QStringLiteral("tmpfs"), dir.path()});
    // A failed or timed-out mount also skips rather than fails, and passes along mount's error
    // output.
    if (!mount.waitForFinished(30000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1").arg(QString::fromLocal8Bit(mount.readAllStandardError()))));
    // The scope guard unmounts on every exit path, failed checks included; -l detaches the file
    // system even while it is busy.
    const auto unmount = qScopeGuard([&dir] {
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), dir.path()});
    });

    const QString target = dir.filePath(QStringLiteral("target.txt"));
    writePlain(target, kOldContent);
    zyr::platform::WholeFileWriter writer(target);
    QVERIFY(writer.open());
    // 256 KiB cannot fit in the 64k tmpfs, so the write must be refused.
    QVERIFY(!writer.write(piece(256 * 1024, 0)));
    QVERIFY(!writer.commit());
    QCOMPARE(writer.errorString(), QStringLiteral("No space left on device"));
    QCOMPARE(readAll(target), kOldContent);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("target.txt")});
}

QTEST_GUILESS_MAIN(TestWholeFileWriter)
#include "tst_wholefilewriter.moc"
