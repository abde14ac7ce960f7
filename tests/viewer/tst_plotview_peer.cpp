/*
 * Checks that PlotView can read a log archive written by a separate Python script that uses only
 * zipfile and json. Each data row makes the script write one of three archives into a temporary
 * directory: a plain one, one whose metadata text is cut in half, or one whose zip tail is cut
 * off. The test then opens the file in a PlotView, waits for the load, and compares the title, the
 * series and the error text against the row.
 */
#include "plotview.h"
#include "plotviewtestutil.h"

#include <qcustomplot.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// Log files written by Python's zipfile and json, independently of our writer.
class TestPlotViewPeer : public QObject
{
    Q_OBJECT

private slots:
    void plotsAFileOfAnotherWriter_data();
    void plotsAFileOfAnotherWriter();

private:
    // Runs the embedded script with the interpreter named by ZYR_PYTHON, or /usr/bin/python3 when
    // that variable is unset or empty. The target path and the variant are passed as argv[1] and
    // argv[2]. It returns true only when the process finishes within 60 s, exits normally and
    // returns code 0, so a failing script stops the test at the QVERIFY rather than at a later
    // comparison.
    static bool writeWithPython(const QString& path, const QString& variant)
    {
        // The records at 0, 100 and 1600 ms carry Rpm = t / 10.0 and a constant Temp of 20.5. The
        // truncated metadata variant keeps only the first half of the metadata.json text, and the
        // cut archive variant drops the last 30 bytes of the finished zip file.
        static const char* script = R"PY(
import json, sys, zipfile
path, variant = sys.argv[1], sys.argv[2]
meta = {"deviceName": "Peer", "userName": "P", "userRegNum": {"country": "DE", "num": 7},
        "head": {"sessionNumber": 4, "dotsCount": 3},
        "parametersDesc": {"parameters": [["Rpm", 1, 5], ["Temp", 1, 5]]}}
data = [{"common": {"sessionNumber": 4, "time_ms": t}, "data": [t / 10.0, 20.5]} for t in (0, 100, 1600)]
meta_text = json.dumps(meta)
if variant == "truncated metadata":
    meta_text = meta_text[: len(meta_text) // 2]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("metadata.json", meta_text)
    z.writestr("data.json", json.dumps(data, indent=4))
if variant == "cut archive":
    raw = open(path, "rb").read()
    open(path, "wb").write(raw[: len(raw) - 30])
)PY";
        QString python = qEnvironmentVariable("ZYR_PYTHON");
        if (python.isEmpty())
            python = QStringLiteral("/usr/bin/python3");
        QProcess process;
        process.start(python, {QStringLiteral("-c"), QString::fromLatin1(script), path, variant});
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
};

void TestPlotViewPeer::plotsAFileOfAnotherWriter_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("points");
    QTest::addColumn<QString>("reason");
    // A readable file gives four points in each series. For the two broken variants the title must
    // stay empty, no series may exist, and errorString must contain the row's reason.
    QTest::newRow("plain") << "plain" << "Peer (DE-7): 4" << 4 << QString();
    QTest::newRow("truncated metadata") << "truncated metadata" << QString() << 0 << "metadata.json is not valid JSON";
    QTest::newRow("cut archive") << "cut archive" << QString() << 0 << "not a readable log archive";
}

void TestPlotViewPeer::plotsAFileOfAnotherWriter()
{
    QFETCH(QString, variant);
    QFETCH(QString, title);
    QFETCH(int, points);
    QFETCH(QString, reason);
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/peer.zyrlog");
    QVERIFY(writeWithPython(path, variant));

    PlotView view(path);
    // waitForLoad must succeed exactly when points are expected: true for the plain file and false
    // for both broken ones.
    QCOMPARE(waitForLoad(view), points > 0);
    QCOMPARE(view.title(), title);
    if (points == 0) {
        QVERIFY(view.plotSeries().isEmpty());
        QVERIFY2(view.errorString().contains(reason), qPrintable(view.errorString()));
        return;
    }
    QCOMPARE(view.plotSeries().size(), 2);
    const auto data = view.plotSeries()[0].graph->data();
    QCOMPARE(data->size(), points); // three records and the gap marker before 1.6 s
    // The second point is the record at 100 ms, whose Rpm the script wrote as 100 / 10.0 = 10.0.
    QCOMPARE(data->at(1)->value, 10.0);
    QVERIFY(qIsNaN(data->at(2)->value));
    // Key 1.6 for the record written at 1600 ms shows that keys are time_ms converted to seconds.
    QCOMPARE(data->at(3)->key, 1.6);
    // The Temp series gets the same four points, so its last value is the script's constant 20.5.
    QCOMPARE(view.plotSeries()[1].graph->data()->at(3)->value, 20.5);
}

QTEST_MAIN(TestPlotViewPeer)
#include "tst_plotview_peer.moc"
