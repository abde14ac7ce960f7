/*
 * Tests PlotView end to end. Each test writes a log archive to a temporary directory through the
 * shared helpers, opens it in a PlotView and waits for the background load. It then checks graphs,
 * axes, tracers and the statistics panel table, often after driving the plot with real mouse
 * events. While loading, the view shows a modal progress box, and tests call waitForLoad before
 * touching series; damaged or malformed archives must end in the Failed state with a reason.
 * LogSeriesReader is also checked directly on text cut into pieces, against a tree reading of the
 * same text, and rangeStatistics is checked on a bare GapGraph.
 */
#include "gapgraph.h"
#include "logseries.h"
#include "logseriestree.h"
#include "plotview.h"
#include "plotviewtestutil.h"
#include "progressmessagebox.h"
#include "viewertestutil.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>

#include <limits>
#include <optional>
#include <string_view>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The points in the container's key order.
QList<QCPGraphData> points(const QCPGraph* graph)
{
    QList<QCPGraphData> out;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        out.append(*it);
    return out;
}

// A channel's points as text: keys in seconds, a '!' after the key of a NaN point.
QString pointsText(const QCPGraph* graph)
{
    QStringList parts;
    // Keys 0, 1 and 1.001 with NaN at 1.001 read "0 1 1.001!".
    for (const QCPGraphData& p : points(graph))
        parts << QString::number(p.key) + (qIsNaN(p.value) ? QStringLiteral("!") : QString());
    return parts.join(QLatin1Char(' '));
}

QTableWidget* panelTable(PlotView& view)
{
    // The panel's table is found by its object name.
    return view.statisticsPanel()->findChild<QTableWidget*>(QStringLiteral("tableWidget"));
}

QString panelCell(PlotView& view, int row, int column)
{
    // Row 0 holds the switch buttons; rows 1 to 5 hold min, average, delta, max and cursor, and
    // column 0 holds times.
    return panelTable(view)->item(row, column)->text();
}

// Min, Avg, delta, Max and Cursor of a column, as shown.
QStringList columnTexts(PlotView& view, int column)
{
    QStringList texts;
    for (int row = 1; row <= 5; ++row)
        texts << panelCell(view, row, column);
    return texts;
}

QPushButton* panelButton(PlotView& view, int column)
{
    // Each channel column's row 0 holds its on/off button; any other widget gives null.
    return qobject_cast<QPushButton*>(panelTable(view)->cellWidget(0, column));
}

void clickPanelButton(PlotView& view, int column)
{
    QTest::mouseClick(panelButton(view, column), Qt::LeftButton);
}

bool showView(PlotView& view)
{
    // A shown, exposed window is needed for pixel-to-key mapping and mouse events; the replot lays
    // out the axis rect before coordinates are read.
    view.resize(900, 600);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return false;
    view.plot()->replot();
    return true;
}

QPoint plotPoint(PlotView& view, double key)
{
    QCustomPlot* plot = view.plot();
    // The vertical middle of the axis rect, so the point lies inside the plotting area for any key
    // in range.
    return {qRound(plot->xAxis->coordToPixel(key)), plot->axisRect()->center().y()};
}

// A range picked as the user does: right button down at one key, dragged to the other.
void dragRange(PlotView& view, double fromKey, double toKey)
{
    QCustomPlot* plot = view.plot();
    const QPoint from = plotPoint(view, fromKey);
    const QPoint to = plotPoint(view, toKey);
    QTest::mousePress(plot, Qt::RightButton, {}, from);
    // The move is built by hand with the right button reported as held, which a drag needs.
    QMouseEvent move(QEvent::MouseMove, to, plot->mapToGlobal(to), Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(plot, &move);
    QTest::mouseRelease(plot, Qt::RightButton, {}, to);
}

ProgressMessageBox* progressBox()
{
    // Looks only at top-level widgets; null means no progress box is open.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = dynamic_cast<ProgressMessageBox*>(widget))
            return box;
    }
    return nullptr;
}

} // namespace

// Slots run in declaration order; each *_data slot gives the rows of the slot of the same name,
// and every test builds its own views.
class TestPlotView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void seriesOfRecords_data();
    void seriesOfRecords();
    void equalTimesKeepFileOrder();
    void onlyTheFirstChannelIsShownAfterLoading();
    void titleAndTimeTicker();
    void switchingOnShowsTheViewsRange();
    void clickReadsCursorValues();
    void cursorWhereTheChannelHasNoValue();
    void clickWithNoChannelShowsZeroTime();
    void timesFarFromZeroShowNoNoise_data();
    void timesFarFromZeroShowNoNoise();
    void axisClickSelectsAndDeselects();
    void wheelZoomFollowsTheSelection();
    void rightDragSelectsARange();
    void figuresAtLoad_data();
    void figuresAtLoad();
    void rangeFigures_data();
    void rangeFigures();
    void oneRangeOneSetOfFigures();
    void channelsAreToldApartByPosition();
    void loadShowsProgressAtOnceAndAtABoundedRate();
    void badFilesAreRefused_data();
    void badFilesAreRefused();
    void rangeStatistics_data();
    void rangeStatistics();
    void tooManyValuesAreRefused();
    void streamedReadingEqualsTheTree_data();
    void streamedReadingEqualsTheTree();
    void deletingAViewDuringItsLoad();
    void aDamagedDataEntryIsRefused_data();
    void aDamagedDataEntryIsRefused();
    void axisTitlesLeaveTheTickNumbersFree();

private:
    // One directory for the whole test case; the helpers number their files so no two tests share
    // a log.
    QTemporaryDir m_tmp;
    QString standardLog();
    QString rawLog(const QStringList& channels, const std::string& data);
};

void TestPlotView::initTestCase()
{
    // Keeps the views' standard paths out of the user's real settings.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_tmp.isValid());
}

QString TestPlotView::standardLog()
{
    static int counter = 0;
    // Each call gets its own directory.
    const QString dir = m_tmp.path() + QStringLiteral("/std%1").arg(++counter);
    // Speed, Volt and Amp at 0, 0.5, 1 and 2.5 s; Volt is ten and Amp a hundred times Speed, and
    // the 1.5 s silence after 1 s gives each channel a NaN break.
    return writeTestLog(dir, {QStringLiteral("Speed"), QStringLiteral("Volt"), QStringLiteral("Amp")},
                        {{0, {1, 10, 100}}, {500, {2, 20, 200}}, {1000, {3, 30, 300}}, {2500, {4, 40, 400}}});
}

QString TestPlotView::rawLog(const QStringList& channels, const std::string& data)
{
    static int counter = 0;
    // Each call gets its own file name.
    return writeJsonLog(m_tmp.path() + QStringLiteral("/raw%1.zyrlog").arg(++counter), channels, data);
}

void TestPlotView::seriesOfRecords_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");

    const auto record = [](int ms, const char* values) {
        return QByteArray(R"({"common":{"time_ms":)") + QByteArray::number(ms) + R"(},"data":[)" + values + "]}";
    };
    const auto records = [](const QList<QByteArray>& list) { return "[" + list.join(',') + "]"; };

    // first and second are the expected pointsText of A and B; the 1.5 s step from 1 to 2.5 s puts
    // a NaN point 1 ms after 1 s.
    QTest::newRow("gap after one second")
        << records({record(0, "1,2"), record(500, "1,2"), record(1000, "1,2"), record(2500, "1,2")})
        << "0 0.5 1 1.001! 2.5" << "0 0.5 1 1.001! 2.5";
    // Exactly 1000 ms between records is not over the limit.
    QTest::newRow("exactly one second is no gap") << records({record(0, "1,2"), record(1000, "1,2")}) << "0 1"
                                                  << "0 1";
    // The first record is over a second after 0, so a break at 0.001 s comes before it.
    QTest::newRow("late first record") << records({record(3200, "1,2"), record(3300, "1,2")}) << "0.001! 3.2 3.3"
                                       << "0.001! 3.2 3.3";
    // Values past the last channel are ignored.
    QTest::newRow("more values than channels") << records({record(0, "1,2,3,4")}) << "0" << "0";
    // null gives its channel a NaN point at that time; the other channel keeps its value.
    QTest::newRow("null breaks only its own channel")
        << records({record(0, "1,2"), record(100, "null,3"), record(200, "4,5")}) << "0 0.1! 0.2" << "0 0.1 0.2";
    // A text or a list is handled like null, for its own channel only.
    QTest::newRow("a text or a list breaks only its own channel")
        << records({record(0, "1,2"), record(100, R"(5,"x")"), record(200, "[1],6"), record(300, "7,8")})
        << "0 0.1 0.2! 0.3" << "0 0.1! 0.2 0.3";
    // A record too short for B gives B no point at all, so B's gap runs from 1 s to 5.2 s with one
    // break.
    QTest::newRow("short record after a gap")
        << records({record(0, "1,2"), record(1000, "1,2"), record(5100, "3"), record(5200, "4,5")})
        << "0 1 1.001! 5.1 5.2" << "0 1 1.001! 5.2";
    // Gaps are measured between each channel's own points: A breaks after 0, 2 and 4 s, B only
    // after 0 s.
    QTest::newRow("several gaps without the channel give one break")
        << records({record(0, "1,2"), record(2000, "1"), record(4000, "1"), record(6000, "1,2")})
        << "0 0.001! 2 2.001! 4 4.001! 6" << "0 0.001! 6";
    // Records are sorted by time before gaps are found.
    QTest::newRow("time going backwards")
        << records({record(6000, "1,2"), record(2500, "1,2"), record(1000, "1,2")}) << "1 1.001! 2.5 2.501! 6"
        << "1 1.001! 2.5 2.501! 6";
    // Members other than common and data are skipped however deep, and member order doesn't
    // matter.
    QTest::newRow("members in any order")
        << QByteArray(R"([{"data":[1,2],"common":{"time_ms":0,"sessionNumber":1},"extra":{"a":[1,{}]}}])") << "0"
        << "0";
    // With repeated members the last one counts: time 0 and two values, not 9000 and one.
    QTest::newRow("a repeated member replaces the earlier one")
        << QByteArray(R"([{"common":{"time_ms":9000},"data":[1],"common":{"time_ms":0},"data":[1,2]}])") << "0"
        << "0";
}

void TestPlotView::seriesOfRecords()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, first);
    QFETCH(QString, second);
    PlotView view(rawLog({QStringLiteral("A"), QStringLiteral("B")}, data.toStdString()));
    // On failure the view's error text is shown.
    QVERIFY2(waitForLoad(view), qPrintable(view.errorString()));
    QCOMPARE(view.plotSeries().size(), 2);
    // Every channel is drawn by a GapGraph, which breaks its line at NaN.
    for (const PlotSeries& s : view.plotSeries())
        QVERIFY(dynamic_cast<GapGraph*>(s.graph));
    QCOMPARE(pointsText(view.plotSeries()[0].graph), first);
    QCOMPARE(pointsText(view.plotSeries()[1].graph), second);
}

void TestPlotView::equalTimesKeepFileOrder()
{
    // One record out of order forces a sort; records of equal time keep their file order.
    std::vector<std::pair<double, std::vector<double>>> records{{2000, {-1}}};
    for (int i = 0; i < 200; ++i)
        records.push_back({1000, {double(i)}});
    PlotView view(rawLog({QStringLiteral("A")}, dataJson(records)));
    QVERIFY2(waitForLoad(view), qPrintable(view.errorString()));
    const QList<QCPGraphData> data = points(view.plotSeries()[0].graph);
    // 200 points at 1 s and one at 2 s, with no break: 1 s to 2 s is exactly one second.
    QCOMPARE(data.size(), 201);
    for (int i = 0; i < 200; ++i) {
        // Values 0..199 in file order mean the sort kept records of equal time in place.
        QCOMPARE(data[i].key, 1.0);
        QCOMPARE(data[i].value, double(i));
    }
    QCOMPARE(data[200].key, 2.0);
}

void TestPlotView::onlyTheFirstChannelIsShownAfterLoading()
{
    PlotView view(standardLog());
    QVERIFY(waitForLoad(view));
    const QList<PlotSeries>& series = view.plotSeries();
    QCOMPARE(series.size(), 3);
    // Only the first channel starts on: graph, axis and start tracer show, and the rest stay
    // hidden.
    QVERIFY(series[0].graph->visible());
    QVERIFY(series[0].axis->visible());
    QVERIFY(series[0].startTracer->visible());
    for (int i = 1; i < 3; ++i) {
        QVERIFY(!series[i].graph->visible());
        QVERIFY(!series[i].axis->visible());
        QVERIFY(!series[i].startTracer->visible());
        QVERIFY(!series[i].endTracer->visible());
    }
    // The panel's enabled columns match the shown graphs.
    QVERIFY(view.statisticsPanel()->isParameterEnabled(series[0].column));
    QVERIFY(!view.statisticsPanel()->isParameterEnabled(series[1].column));
    // The legend lists only shown graphs.
    QCOMPARE(view.plot()->legend->itemCount(), 1);
    QCOMPARE(series[0].axis->label(), QStringLiteral("Speed"));
    QCOMPARE(series[0].axis->axisType(), QCPAxis::atLeft);
    // Every channel has its own left axis, hidden or not, so three exist while one shows.
    QCOMPARE(view.plot()->axisRect()->axisCount(QCPAxis::atLeft), 3);
    // The empty range at 0 s holds the first record: its figures, not placeholders.
    QCOMPARE(columnTexts(view, 1), (QStringList{"1", "1", "0", "1", "1"}));
}

void TestPlotView::titleAndTimeTicker()
{
    const QString path = writeTestLog(m_tmp.path() + QStringLiteral("/title"), {QStringLiteral("A")},
                                      {{0, {1}}, {65250, {2}}}, 9, QStringLiteral("Kart 7"));
    PlotView view(path);
    // The title stays empty until the load has read the header.
    QVERIFY(view.title().isEmpty());
    QVERIFY(waitForLoad(view));
    QCOMPARE(view.title(), QStringLiteral("Kart 7 (GB-42): 9"));
    // The x axis shows time with a minutes, seconds and milliseconds ticker.
    auto ticker = view.plot()->xAxis->ticker().dynamicCast<QCPAxisTickerTime>();
    QVERIFY(ticker);
    QCOMPARE(ticker->timeFormat(), QStringLiteral("%m:%s:%z"));
    // 65250 ms gives an x range ending at 65.25 s: keys are seconds.
    QCOMPARE(view.plot()->xAxis->range().upper, 65.25);
}

void TestPlotView::switchingOnShowsTheViewsRange()
{
    PlotView view(standardLog());
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    const QList<PlotSeries>& series = view.plotSeries();
    // The range and the cursor are set first, then a second channel is switched on.
    dragRange(view, 0.4, 1.01);
    QTest::mouseClick(view.plot(), Qt::LeftButton, {}, plotPoint(view, 0.5));
    clickPanelButton(view, series[1].column); // "Volt"
    // The new channel's tracers take the view's current cursor and range rather than starting at
    // 0.
    QCOMPARE(series[1].cursorTracer->graphKey(), view.cursorKey());
    QCOMPARE(series[1].startTracer->graphKey(), view.rangeStartKey());
    QCOMPARE(series[1].endTracer->graphKey(), view.rangeEndKey());
    QVERIFY(series[1].graph->visible());
    // Switching on also adds the channel to the legend.
    QCOMPARE(view.plot()->legend->itemCount(), 2);
    // Volt over about 0.4..1.01 s: 20 at 0.5 s and 30 at 1.0 s; its cursor value at 0.5 s.
    QCOMPARE(columnTexts(view, series[1].column), (QStringList{"20", "25", "10", "30", "20"}));
    // The time column shows the range start in row 1, its end in row 4 and the cursor in row 5.
    QCOMPARE(panelCell(view, 1, 0), ControlPanel::timeText(view.rangeStartKey()));
    QCOMPARE(panelCell(view, 4, 0), ControlPanel::timeText(view.rangeEndKey()));
    QCOMPARE(panelCell(view, 5, 0), ControlPanel::timeText(view.cursorKey()));

    clickPanelButton(view, series[1].column);
    QVERIFY(!series[1].graph->visible());
    QCOMPARE(view.plot()->legend->itemCount(), 1);
    // A switched-off channel's figures read "-".
    QCOMPARE(panelCell(view, 1, series[1].column), QStringLiteral("-"));
    // Speed is still on: the time column keeps the range.
    QCOMPARE(panelCell(view, 1, 0), ControlPanel::timeText(view.rangeStartKey()));
}

void TestPlotView::clickReadsCursorValues()
{
    PlotView view(standardLog());
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    QCustomPlot* plot = view.plot();
    QTest::mouseClick(plot, Qt::LeftButton, {}, plotPoint(view, 0.55));
    // At 0.55 s the nearest Speed point is 0.5 s, whose value 2 the tracer takes.
    QCOMPARE(view.plotSeries()[0].cursorTracer->position->value(), 2.0);
    QCOMPARE(panelCell(view, 5, 1), QStringLiteral("2"));
    // The time cell is the cursor key itself, about 0.55 s, so it starts with "0s 5".
    QVERIFY(panelCell(view, 5, 0).startsWith(QStringLiteral("0s 5")));
}

void TestPlotView::timesFarFromZeroShowNoNoise_data()
{
    QTest::addColumn<double>("timeMs");
    // Beyond what the plot's axes take: they keep their first range.
    QTest::newRow("time_ms 1e300") << 1e300;
    QTest::newRow("time_ms 1e200") << 1e200;
    QTest::newRow("time_ms 1e16") << 1e16;
}

void TestPlotView::timesFarFromZeroShowNoNoise()
{
    QFETCH(double, timeMs);
    // The two times differ by a ten-millionth of their size, so the keys are huge doubles a tiny
    // step apart.
    PlotView view(rawLog({QStringLiteral("A")}, dataJson({{timeMs, {1}}, {timeMs * 1.0000001, {2}}})));
    QVERIFY2(waitForLoad(view), qPrintable(view.errorString()));
    QVERIFY(showView(view));
    const QCPRange range = view.plot()->xAxis->range();
    // The range and the click come from whatever range the axis holds, so the test works whether
    // or not it moved.
    dragRange(view, range.lower + range.size() * 0.2, range.lower + range.size() * 0.7);
    QTest::mouseClick(view.plot(), Qt::LeftButton, {}, plotPoint(view, range.center()));
    // Whole seconds in at most 17 significant digits, as the time reads back, then zeros;
    // milliseconds in 1 to 3 digits.
    static const QRegularExpression time(QStringLiteral("^-?(0|[1-9]\\d{0,16}0*)s \\d{1,3}ms$"));
    // Rows 1, 3, 4 and 5 of the time column hold times; row 2 is its "-".
    for (const int row : {1, 3, 4, 5}) {
        const QString text = panelCell(view, row, 0);
        QVERIFY2(time.match(text).hasMatch(), qPrintable(QStringLiteral("row %1: %2").arg(row).arg(text)));
    }
    // The cursor cell must be exactly the formatted cursor key.
    QCOMPARE(panelCell(view, 5, 0), ControlPanel::timeText(view.cursorKey()));
}

void TestPlotView::cursorWhereTheChannelHasNoValue()
{
    // Two nulls in a row: between them neither neighbour of the cursor has a value.
    PlotView view(rawLog({QStringLiteral("A")},
                         dataJson({{0, {1}}, {500, {2}}, {1000, {kNaN}}, {1500, {kNaN}}, {2000, {5}}, {2500, {6}}})));
    // Points: (0,1) (0.5,2) (1,NaN) (1.5,NaN) (2,5) (2.5,6).
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    QCustomPlot* plot = view.plot();
    QTest::mouseClick(plot, Qt::LeftButton, {}, plotPoint(view, 0.5));
    QCOMPARE(panelCell(view, 5, 1), QStringLiteral("2"));
    // No figure from the earlier click stands for the value at this cursor.
    QTest::mouseClick(plot, Qt::LeftButton, {}, plotPoint(view, 1.25));
    // At 1.25 s both neighbours, 1 s and 1.5 s, are NaN, so the cell reads "-" instead of keeping
    // the 2.
    QCOMPARE(panelCell(view, 5, 1), QStringLiteral("-"));
    QTest::mouseClick(plot, Qt::LeftButton, {}, plotPoint(view, 0.5));
    dragRange(view, 1.2, 1.4);
    // After the range drag over 1.2..1.4 s, where the channel has only NaN, the cursor cell again
    // reads "-" instead of the 2 from the click.
    QCOMPARE(panelCell(view, 5, 1), QStringLiteral("-"));
    QTest::mouseClick(plot, Qt::LeftButton, {}, plotPoint(view, 2.0));
    // At 2 s a valid point is hit again: 5.
    QCOMPARE(panelCell(view, 5, 1), QStringLiteral("5"));
}

void TestPlotView::clickWithNoChannelShowsZeroTime()
{
    PlotView view(standardLog());
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    // Disabling the only shown channel leaves no channel to read a key from.
    view.statisticsPanel()->disable(view.plotSeries()[0].column);
    QCustomPlot* plot = view.plot();
    QTest::mouseClick(plot, Qt::LeftButton, {}, plot->axisRect()->center());
    // Every time row reads 0s 0ms and the average row "-".
    for (const int row : {1, 3, 4, 5})
        QCOMPARE(panelCell(view, row, 0), QStringLiteral("0s 0ms"));
    QCOMPARE(panelCell(view, 2, 0), QStringLiteral("-"));
}

void TestPlotView::axisClickSelectsAndDeselects()
{
    PlotView view(standardLog());
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    QCustomPlot* plot = view.plot();
    const PlotSeries& s = view.plotSeries()[0];
    // Two pixels left of the axis rect's edge lies on the first left axis, Speed's.
    const QPoint onAxis(qRound(s.axis->axisRect()->left() - 2.0), plot->axisRect()->center().y());
    QCOMPARE(plot->axisRect()->axisCount(QCPAxis::atLeft), 3);
    // The point must be inside the axis's select zone before the click means anything.
    QVERIFY(s.axis->selectTest(onAxis, false) >= 0);

    QTest::mouseClick(plot, Qt::LeftButton, {}, onAxis);
    // An axis click selects its line, tick labels and label together and also selects its graph.
    QCOMPARE(s.axis->selectedParts(), QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel);
    QVERIFY(s.graph->selected());
    // A second click on the same axis clears both.
    QTest::mouseClick(plot, Qt::LeftButton, {}, onAxis);
    QCOMPARE(s.axis->selectedParts(), QCPAxis::SelectableParts(QCPAxis::spNone));
    QVERIFY(!s.graph->selected());
}

void TestPlotView::wheelZoomFollowsTheSelection()
{
    PlotView view(standardLog());
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    QCustomPlot* plot = view.plot();
    const PlotSeries& s = view.plotSeries()[0];
    QCPAxisRect* rect = plot->axisRect();
    // With nothing selected the wheel zooms time only.
    QCOMPARE(rect->rangeZoomAxes(Qt::Horizontal), QList<QCPAxis*>{plot->xAxis});
    QVERIFY(rect->rangeZoomAxes(Qt::Vertical).isEmpty());

    // A click on the line selects the graph.
    const QPoint onLine(qRound(plot->xAxis->coordToPixel(0.25)), qRound(s.axis->coordToPixel(1.5)));
    // (0.25 s, 1.5) lies on Speed's segment from (0,1) to (0.5,2).
    QTest::mouseClick(plot, Qt::LeftButton, {}, onLine);
    QVERIFY(s.graph->selected());
    // With the graph selected the wheel zooms only its value axis, while dragging moves both time
    // and that axis.
    QCOMPARE(rect->rangeZoomAxes(Qt::Vertical), QList<QCPAxis*>{s.axis});
    QVERIFY(rect->rangeZoomAxes(Qt::Horizontal).isEmpty());
    QCOMPARE(rect->rangeDragAxes(Qt::Horizontal), QList<QCPAxis*>{plot->xAxis});
    QCOMPARE(rect->rangeDragAxes(Qt::Vertical), QList<QCPAxis*>{s.axis});
    // Selecting the graph also selects its axis.
    QCOMPARE(s.axis->selectedParts(), QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel);

    // A click on empty space deselects it.
    const QPoint empty(qRound(plot->xAxis->coordToPixel(2.0)), qRound(s.axis->coordToPixel(0.2)));
    // At 2 s Speed is in its gap after 1 s, and 0.2 is below every value, so nothing is hit.
    QTest::mouseClick(plot, Qt::LeftButton, {}, empty);
    QVERIFY(!s.graph->selected());
    QCOMPARE(rect->rangeZoomAxes(Qt::Horizontal), QList<QCPAxis*>{plot->xAxis});
    QVERIFY(rect->rangeZoomAxes(Qt::Vertical).isEmpty());
}

void TestPlotView::rightDragSelectsARange()
{
    PlotView view(standardLog());
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    QCustomPlot* plot = view.plot();
    // Two pixels right of 0 s, so the range starts just after the first point.
    const QPoint from = plotPoint(view, 0.0) + QPoint(2, 0);
    const QPoint to = plotPoint(view, 0.9);

    QTest::mousePress(plot, Qt::RightButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, to, plot->mapToGlobal(to), Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(plot, &move);
    // During a right drag the plot's own range dragging is off, so the drag picks a range instead
    // of panning.
    QVERIFY(!plot->interactions().testFlag(QCP::iRangeDrag));
    const PlotSeries& s = view.plotSeries()[0];
    // The tracers mark the points nearest the ends; the band and the figures keep the ends.
    QCOMPARE(s.startTracer->position->key(), 0.0);
    QCOMPARE(s.endTracer->position->key(), 1.0);
    // The range ends are the exact keys under the mouse, not point keys.
    QCOMPARE(view.rangeStartKey(), plot->xAxis->pixelToCoord(from.x()));
    QCOMPARE(view.rangeEndKey(), plot->xAxis->pixelToCoord(to.x()));
    // Only Speed's 2 at 0.5 s lies in the band: 0 s is before its start, 1 s after its end.
    QCOMPARE(columnTexts(view, 1).mid(0, 4), (QStringList{"2", "2", "0", "2"}));
    QCOMPARE(panelCell(view, 4, 0), ControlPanel::timeText(view.rangeEndKey()));
    QTest::mouseRelease(plot, Qt::RightButton, {}, to);
    // Releasing the button turns range dragging back on.
    QVERIFY(plot->interactions().testFlag(QCP::iRangeDrag));
}

void TestPlotView::figuresAtLoad_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("figures"); // min, avg, delta, max, cursor
    // A log starting at 0 s shows figures at once: its first value, with delta 0.
    QTest::newRow("first record at 0 s")
        << QByteArray::fromStdString(dataJson({{0, {7}}, {100, {8}}})) << QStringList{"7", "7", "0", "7", "7"};
    // The range and the cursor sit at 0 s, where this log has no value.
    QTest::newRow("first record after a second")
        << QByteArray::fromStdString(dataJson({{3200, {7}}, {3300, {8}}})) << QStringList{"-", "-", "-", "-", "-"};
}

void TestPlotView::figuresAtLoad()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, figures);
    PlotView view(rawLog({QStringLiteral("A")}, data.toStdString()));
    QVERIFY(waitForLoad(view));
    QCOMPARE(columnTexts(view, 1), figures);
    // At load the range start, width, end and cursor are all 0 s, and the average row reads "-".
    QCOMPARE(columnTexts(view, 0), (QStringList{"0s 0ms", "-", "0s 0ms", "0s 0ms", "0s 0ms"}));
}

void TestPlotView::rangeFigures_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<QStringList>("figures"); // min, avg, delta, max

    // Value = time in seconds, every 0.1 s from 0 to 20 s.
    std::vector<std::pair<double, std::vector<double>>> ramp;
    // Point i is at i/10 s with value i/10.
    for (int i = 0; i <= 200; ++i)
        ramp.push_back({i * 100.0, {i / 10.0}});
    const QByteArray rampJson = QByteArray::fromStdString(dataJson(ramp));
    // 13.25..15.85 holds 13.3 to 15.8: min 13.3, max 15.8, average 14.55, delta 15.8 - 13.3 = 2.5;
    // 15.9 lies past the end key.
    QTest::newRow("the range ends at its end key") << rampJson << 13.25 << 15.85
                                                   << QStringList{"13.3", "14.55", "2.5", "15.8"};
    // Dragged right to left, delta is the value nearest the end key minus the one nearest the
    // start: 13.3 - 15.8 = -2.5.
    QTest::newRow("reversed drag") << rampJson << 15.85 << 13.25 << QStringList{"13.3", "14.55", "-2.5", "15.8"};

    // Every 0.1 s up to 5 s, then silence until 8 s.
    std::vector<std::pair<double, std::vector<double>>> gap;
    // The 3 s silence after 5 s puts a NaN break at 5.001 s.
    for (int i = 0; i <= 50; ++i)
        gap.push_back({i * 100.0, {i / 10.0}});
    gap.push_back({8000, {8}});
    // 3.05..5.05 holds 3.1..5.0, twenty values averaging 4.05; the break at 5.001 s counts for
    // nothing, so delta is 5 - 3.1 = 1.9.
    QTest::newRow("a range ending just before a gap") << QByteArray::fromStdString(dataJson(gap)) << 3.05 << 5.05
                                                      << QStringList{"3.1", "4.05", "1.9", "5"};
    // 5.5..7.5 lies between the break at 5.001 s and the point at 8 s, so it holds no point.
    QTest::newRow("a range inside a gap has no figures") << QByteArray::fromStdString(dataJson(gap)) << 5.5 << 7.5
                                                         << QStringList{"-", "-", "-", "-"};
}

void TestPlotView::rangeFigures()
{
    QFETCH(QByteArray, data);
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(QStringList, figures);
    PlotView view(rawLog({QStringLiteral("A")}, data.toStdString()));
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    dragRange(view, from, to);
    QCOMPARE(columnTexts(view, 1).mid(0, 4), figures);
    QCOMPARE(panelCell(view, 1, 0), ControlPanel::timeText(view.rangeStartKey()));
    // Row 3 of the time column is the range width, end minus start.
    QCOMPARE(panelCell(view, 3, 0), ControlPanel::timeText(view.rangeEndKey() - view.rangeStartKey()));
    QCOMPARE(panelCell(view, 4, 0), ControlPanel::timeText(view.rangeEndKey()));
}

void TestPlotView::oneRangeOneSetOfFigures()
{
    // A on every second, B every half second, with a null: the points nearest the range ends
    // differ from the ends themselves and between the channels.
    std::vector<std::pair<double, std::vector<double>>> records;
    // Point i sits at i/2 s; A has i at even i and NaN at odd i, B has 10 * i except NaN at i = 9
    // (4.5 s).
    for (int i = 0; i <= 20; ++i)
        records.push_back({i * 500.0, {i % 2 == 0 ? double(i) : kNaN, i * 10.0 + (i == 9 ? kNaN : 0)}});
    const std::string data = dataJson(records);
    const QStringList channels{QStringLiteral("A"), QStringLiteral("B")};

    // B switched on before the drag.
    PlotView before(rawLog(channels, data));
    QVERIFY(waitForLoad(before));
    QVERIFY(showView(before));
    before.statisticsPanel()->enable(before.plotSeries()[1].column);
    // Over 2.4..5.6 s, A has 6, 8 and 10: min 6, avg 8, delta 4, max 10. B has 50..110 without 90:
    // six values, avg 470/6 = 78.3333, delta 60.
    dragRange(before, 2.4, 5.6);
    const QStringList a = columnTexts(before, 1);
    const QStringList b = columnTexts(before, 2);
    // The cursor figures 4 and 50 are the values next to 2.4 s: for A the nearer point, 2.5 s, is
    // NaN, so 2 s gives 4.
    QCOMPARE(a, (QStringList{"6", "8", "4", "10", "4"}));
    QCOMPARE(b, (QStringList{"50", "78.3333", "60", "110", "50"}));
    QCOMPARE(columnTexts(before, 0).at(0), ControlPanel::timeText(before.rangeStartKey()));

    // B switched on after the drag, each channel then switched off and on again: the same
    // figures (the two views differ by a pixel's worth of time, no point lies in between).
    PlotView after(rawLog(channels, data));
    QVERIFY(waitForLoad(after));
    QVERIFY(showView(after));
    dragRange(after, 2.4, 5.6);
    // B, switched on after the drag, must take the same range as if it had been on during it.
    clickPanelButton(after, after.plotSeries()[1].column);
    QCOMPARE(columnTexts(after, 2), b);
    for (const PlotSeries& s : after.plotSeries()) {
        // Off and on again must bring back the same figures, not reset them.
        clickPanelButton(after, s.column);
        clickPanelButton(after, s.column);
    }
    QCOMPARE(columnTexts(after, 1), a);
    QCOMPARE(columnTexts(after, 2), b);
    QCOMPARE(columnTexts(after, 0).at(0), ControlPanel::timeText(after.rangeStartKey()));
    // The range end time survives the switching too.
    QCOMPARE(columnTexts(after, 0).at(3), ControlPanel::timeText(after.rangeEndKey()));
}

void TestPlotView::channelsAreToldApartByPosition()
{
    const std::string data = dataJson({{0, {5, 1, 2}}, {500, {6, 3, 4}}, {1000, {7, 5, 6}}});
    // Two channels share the name A and one is named Time, so only a channel's position can tell
    // it apart.
    PlotView view(rawLog({QStringLiteral("Time"), QStringLiteral("A"), QStringLiteral("A")}, data));
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    const QList<PlotSeries>& series = view.plotSeries();
    QCOMPARE(series.size(), 3);

    // The channel named "Time" is a channel: its switch works and its figures are numbers.
    QVERIFY(panelButton(view, series[0].column)->isEnabled());
    // Column 0 is the time column, whose switch stays disabled.
    QVERIFY(!panelButton(view, 0)->isEnabled());
    // The channel named Time shows its first value, 5, as a number rather than a time.
    QCOMPARE(panelCell(view, 1, series[0].column), QStringLiteral("5"));

    // The second "A" draws its own graph and reads its own cursor value.
    clickPanelButton(view, series[2].column);
    QVERIFY(series[2].graph->visible());
    QVERIFY(!series[1].graph->visible());
    clickPanelButton(view, series[1].column);
    QTest::mouseClick(view.plot(), Qt::LeftButton, {}, plotPoint(view, 0.5));
    // At 0.5 s the second record gives 6, 3 and 4 to the three channels in order.
    QCOMPARE(panelCell(view, 5, series[1].column), QStringLiteral("3"));
    QCOMPARE(panelCell(view, 5, series[2].column), QStringLiteral("4"));
    QCOMPARE(panelCell(view, 5, series[0].column), QStringLiteral("6"));
}

void TestPlotView::loadShowsProgressAtOnceAndAtABoundedRate()
{
    std::string data = "[";
    // 150000 records 20 ms apart, so the load lasts long enough for several progress updates.
    for (int i = 0; i < 150000; ++i)
        data += (i ? ",\n" : "") + std::string(R"({"common":{"sessionNumber":1,"time_ms":)") + std::to_string(i * 20)
              + R"(},"data":[)" + std::to_string(i % 97) + ".25," + std::to_string(i % 13) + "]}";
    data += "]";
    const QString path = rawLog({QStringLiteral("A"), QStringLiteral("B")}, data);

    QElapsedTimer clock;
    clock.start();
    PlotView view(path);
    // The box must exist as soon as the constructor returns, before any event loop has run.
    ProgressMessageBox* box = progressBox();
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QVERIFY(box->isModal());
    // The constructor only starts the load; the data comes later.
    QCOMPARE(view.state(), LogLoader::State::Loading);
    auto* bar = box->findChild<QProgressBar*>();
    QVERIFY(bar);
    // Counts every value the bar takes during the load.
    QSignalSpy values(bar, &QProgressBar::valueChanged);
    QVERIFY(waitForLoad(view));
    // Elapsed time covers the whole load, so elapsed / 50 + 2 is the allowed number of updates.
    const qint64 elapsed = clock.elapsed();
    // The box is gone once the load ends.
    QVERIFY(!progressBox());
    // At most one update per progress interval, however many records there are.
    QVERIFY2(values.count() <= elapsed / 50 + 2,
             qPrintable(QStringLiteral("%1 updates in %2 ms").arg(values.count()).arg(elapsed)));
    QCOMPARE(view.plotSeries()[0].graph->data()->size(), 150000);
}

void TestPlotView::badFilesAreRefused_data()
{
    QTest::addColumn<QByteArray>("metadata");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("reason");
    const QByteArray meta = R"({"userRegNum":{"country":"GB","num":1},"head":{"sessionNumber":2},
        "parametersDesc":{"parameters":[["a",1,5]]}})";
    // reason is a piece of text the view's error message must contain.
    QTest::newRow("empty metadata") << QByteArray() << QByteArray("[]") << "metadata.json is empty";
    QTest::newRow("metadata not JSON") << QByteArray("{nope") << QByteArray("[]") << "metadata.json is not valid JSON";
    QTest::newRow("header without registration")
        << QByteArray(R"({"head":{"sessionNumber":2},"parametersDesc":{"parameters":[["a",1,5]]}})")
        << QByteArray("[]") << "header lacks the user's registration.";
    // A number beyond any integer is refused, with the value in the message.
    QTest::newRow("registration number beyond any integer")
        << QByteArray(R"({"userRegNum":{"country":"GB","num":1e300},"head":{"sessionNumber":2},
            "parametersDesc":{"parameters":[["a",1,5]]}})")
        << QByteArray("[]") << "the number of the user's registration is out of range: 1e+300";
    QTest::newRow("session number a text")
        << QByteArray(R"({"userRegNum":{"country":"GB","num":1},"head":{"sessionNumber":"2"},
            "parametersDesc":{"parameters":[["a",1,5]]}})")
        << QByteArray("[]") << "the session number is not a number";
    QTest::newRow("data not JSON") << meta << QByteArray("[{") << "data.json is not valid JSON";
    // Text after the top-level list makes the whole data invalid.
    QTest::newRow("data followed by more text") << meta << QByteArray("[] []") << "data.json is not valid JSON";
    QTest::newRow("parameter without a name")
        << QByteArray(R"({"userRegNum":{"country":"GB","num":1},"head":{"sessionNumber":2},
            "parametersDesc":{"parameters":[[1,2]]}})") << QByteArray("[]") << "Channel 1";
    QTest::newRow("parameters not a list")
        << QByteArray(R"({"userRegNum":{"country":"GB","num":1},"head":{"sessionNumber":2},
            "parametersDesc":{"parameters":{"a":1}}})") << QByteArray("[]") << "channel list is not a list";
    QByteArray many = R"({"userRegNum":{"country":"GB","num":1},"head":{"sessionNumber":2},
        "parametersDesc":{"parameters":[)";
    // 20000 channels are built into one header, more than a log may hold.
    for (int i = 0; i < 20000; ++i)
        many += (i ? ",[\"c" : "[\"c") + QByteArray::number(i) + "\",1,5]";
    many += "]}}";
    QTest::newRow("more channels than a log holds") << many << QByteArray("[]") << "20000 channels";
    // Records are counted from 1, and a missing or non-number time names the record.
    QTest::newRow("record without time") << meta << QByteArray(R"([{"data":[1]}])") << "Record 1 lacks";
    QTest::newRow("record with a text for a time")
        << meta << QByteArray(R"([{"common":{"time_ms":0},"data":[1]},{"common":{"time_ms":"1"},"data":[1]}])")
        << "Record 2 lacks";
    QTest::newRow("record data not a list") << meta << QByteArray(R"([{"common":{"time_ms":0},"data":3}])")
                                            << "Record 1 lacks";
    QTest::newRow("record not an object") << meta << QByteArray(R"([7])") << "Record 1 lacks";
    QTest::newRow("records not a list") << meta << QByteArray(R"({"a":1})") << "not hold a list of records";
    // 1e999 overflows a double; the reader refuses it as invalid JSON rather than as a bad time.
    QTest::newRow("time beyond any number") << meta << QByteArray(R"([{"common":{"time_ms":1e999},"data":[1]}])")
                                            << "data.json is not valid JSON";
}

void TestPlotView::badFilesAreRefused()
{
    QFETCH(QByteArray, metadata);
    QFETCH(QByteArray, data);
    QFETCH(QString, reason);
    // The archive is named after the row tag with spaces replaced, so each row writes its own
    // file.
    const QString path = m_tmp.path() + QStringLiteral("/bad_%1.zyrlog").arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
    // Both entries are written as given, so the damage lies only in their text.
    writeRawArchive(path, {{"metadata.json", metadata.toStdString()}, {"data.json", data.toStdString()}});
    PlotView view(path);
    // A refused log leaves the view with no title and no series.
    QVERIFY(!waitForLoad(view));
    QCOMPARE(view.state(), LogLoader::State::Failed);
    QVERIFY(view.title().isEmpty());
    QVERIFY(view.plotSeries().isEmpty());
    QVERIFY2(view.errorString().contains(reason), qPrintable(view.errorString()));
}

void TestPlotView::rangeStatistics_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("avg");
    QTest::addColumn<double>("delta");
    // Data: (0,1) (1,2) (1.001,NaN) (2.5,3) (3,4)
    QTest::newRow("stops at the end key") << 0.0 << 0.5 << 1.0 << 1.0 << 1.0 << 0.0;
    // Data: (0,1) (1,2) (1.001,NaN) (2.5,3) (3,4); 0..0.5 holds only (0,1), so every figure is 1
    // and delta 0.
    QTest::newRow("both ends included") << 1.0 << 2.5 << 2.0 << 3.0 << 2.5 << 1.0;
    // Reversed, the value nearest the end key, 2 at 1, minus the one nearest the start, 3 at 2.5,
    // gives -1.
    QTest::newRow("reversed keys") << 2.6 << 0.9 << 2.0 << 3.0 << 2.5 << -1.0;
    // 1.0005 stops before the break at 1.001, so 1 and 2 count: average 1.5, delta 1.
    QTest::newRow("ends just before the gap marker") << 0.0 << 1.0005 << 1.0 << 2.0 << 1.5 << 1.0;
    // Only (3,4) lies past 2.8.
    QTest::newRow("past the last point") << 2.8 << 9.0 << 4.0 << 4.0 << 4.0 << 0.0;
    // A range holding only the NaN break has no figures: every one is NaN.
    QTest::newRow("only the gap marker") << 1.0005 << 1.002 << kNaN << kNaN << kNaN << kNaN;
    QTest::newRow("nothing after start") << 5.0 << 6.0 << kNaN << kNaN << kNaN << kNaN;
}

void TestPlotView::rangeStatistics()
{
    QFETCH(double, start);
    QFETCH(double, end);
    QCustomPlot plot;
    // The plot owns the graph; no view is needed, since rangeStatistics is static.
    auto* graph = new GapGraph(plot.xAxis, plot.yAxis);
    graph->setData({0, 1, 1.001, 2.5, 3}, {1, 2, qQNaN(), 3, 4}, true);
    const ParameterStats stats = PlotView::rangeStatistics(graph, start, end);
    // NaN never equals itself, so NaN figures are matched by both being NaN.
    const auto same = [](double a, double b) { return (qIsNaN(a) && qIsNaN(b)) || a == b; };
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, avg);
    QFETCH(double, delta);
    QVERIFY2(same(stats.min, min), qPrintable(QString::number(stats.min)));
    QVERIFY2(same(stats.max, max), qPrintable(QString::number(stats.max)));
    QVERIFY2(same(stats.avg, avg), qPrintable(QString::number(stats.avg)));
    QVERIFY2(same(stats.delta, delta), qPrintable(QString::number(stats.delta)));
    // rangeStatistics leaves the cursor figure at 0.
    QCOMPARE(stats.cursor, 0.0);
}

void TestPlotView::tooManyValuesAreRefused()
{
    // The text comes in small pieces, as it does from an archive.
    const std::string data = dataJson({{0, {1, 2}}, {10, {3, 4}}, {20, {5, 6}}});
    // The text is fed in 7-byte pieces, so numbers and tokens are cut across pieces.
    TextPieces fits(data, 7);
    // A cap of nine fits this data exactly, giving two channels of three points.
    const auto series = LogSeriesReader::read(fits, 2, nullptr, 9);
    QCOMPARE(series.size(), 2);
    QCOMPARE(series[1]->size(), 3);
    TextPieces tooMany(data, 7);
    try {
        // One less than the data needs must throw LoadError instead of returning.
        LogSeriesReader::read(tooMany, 2, nullptr, 8);
        QFAIL("nine values were read under a cap of eight");
    } catch (const LoadError& error) {
        QVERIFY2(error.text().contains(QStringLiteral("too large to plot")), qPrintable(error.text()));
    }
}

void TestPlotView::streamedReadingEqualsTheTree_data()
{
    // Each row is judged only by agreement with the tree reading: same acceptance, same points.
    QTest::addColumn<QByteArray>("data");
    const auto record = [](const char* time, const char* values) {
        return QByteArray(R"({"common":{"time_ms":)") + time + R"(},"data":[)" + values + "]}";
    };
    const auto list = [](const QByteArray& records) { return "[" + records + "]"; };
    QTest::newRow("written by the configurator")
        << QByteArray::fromStdString(dataJson({{0, {1.5, kNaN}}, {20, {-2, 3e-7}}, {5000, {4, 123.4000015258789}}}));
    QTest::newRow("escaped member names") << QByteArray(R"([{"co\u006dmon":{"time_ms":5},"d\u0061ta":[1,2]}])");
    QTest::newRow("byte order mark") << "\xEF\xBB\xBF" + list(record("0", "1,2"));
    QTest::newRow("broken byte order mark") << "\xEF\xBB" + list(record("0", "1,2"));
    // The zero byte sits after a complete list.
    QTest::newRow("zero byte ends the text") << list(record("0", "1,2")) + QByteArray("\0[x", 3);
    QTest::newRow("zero byte where a value belongs") << QByteArray("[\0]", 3);
    // Integers past 64 bits must still read as the tree reads them.
    QTest::newRow("integers past 64 bits")
        << list(record("18446744073709551616", "-9223372036854775809,18446744073709551615"));
    // Negative zero and numbers that underflow to zero or to the smallest double.
    QTest::newRow("zeros and underflow") << list(record("-0", "-0.0,1e-400") + "," + record("1", "-1e-400,4.9e-324"));
    QTest::newRow("number beyond a double") << list(record("0", "1e400,2"));
    QTest::newRow("point without digits") << list(record("0", "1.,2"));
    QTest::newRow("sign alone") << list(record("0", "-,2"));
    QTest::newRow("exponent without digits") << list(record("0", "1e+,2"));
    QTest::newRow("leading zero") << list(record("01", "1,2"));
    QTest::newRow("number run into a sign") << list(record("0", "1-2"));
    QTest::newRow("texts of every kind") << list(record("0", R"("\ud83d\ude00 \u00e9 \u0000 \"\\\/\b\f\n\r\t",2)"));
    QTest::newRow("lone low surrogate") << list(record("0", R"("\udc00",2)"));
    QTest::newRow("high surrogate alone") << list(record("0", R"("\ud800x",2)"));
    QTest::newRow("overlong UTF-8") << list(record("0", "\"\xC0\x80\",2"));
    QTest::newRow("UTF-16 surrogate in UTF-8") << list(record("0", "\"\xED\xA0\x80\",2"));
    QTest::newRow("UTF-8 past U+10FFFF") << list(record("0", "\"\xF4\x90\x80\x80\",2"));
    QTest::newRow("raw tab in a text") << list(record("0", "\"a\tb\",2"));
    QTest::newRow("literals") << list(record("0", "true,false") + "," + record("1", "null,2"));
    QTest::newRow("literal cut short") << list(record("0", "nul,2"));
    QTest::newRow("text after the records") << list(record("0", "1,2")) + " x";
    QTest::newRow("missing comma") << list(record("0", "1 2"));
    QTest::newRow("trailing comma") << list(record("0", "1,2,"));
    QTest::newRow("key without colon") << QByteArray(R"([{"common" {"time_ms":0},"data":[1]}])");
    // 100000 levels of nesting inside a value, to exercise depth handling in both readers.
    QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    QTest::newRow("values nested deeply") << list(record("0", deep.constData()));
    // Empty text must be refused or accepted alike.
    QTest::newRow("nothing") << QByteArray();
}

void TestPlotView::streamedReadingEqualsTheTree()
{
    QFETCH(QByteArray, data);
    const std::string text = data.toStdString();
    // nullopt means the tree reading refuses the text.
    const std::optional<TreeSeries> tree = treeSeries(text, 2, LogSeriesReader::kMaxValues);
    // However the text is cut into pieces, the reading is the tree's.
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size() + 1}) {
        TextPieces source(text, size);
        std::optional<QList<QSharedPointer<QCPGraphDataContainer>>> series;
        QString refusal;
        try {
            series = LogSeriesReader::read(source, 2);
        } catch (const LoadError& error) {
            refusal = error.text();
        }
        // Acceptance must match the tree's; a refusal's text goes into the failure message.
        QVERIFY2(series.has_value() == tree.has_value(),
                 qPrintable(QStringLiteral("pieces of %1: %2").arg(size).arg(series ? QStringLiteral("read") : refusal)));
        if (!series)
            continue;
        for (int channel = 0; channel < 2; ++channel) {
            const QCPGraphDataContainer& got = *series->at(channel);
            const auto& want = tree->at(static_cast<std::size_t>(channel));
            // Same number of points per channel, then each key and value in order.
            QCOMPARE(static_cast<std::size_t>(got.size()), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                const QCPGraphData& point = *(got.constBegin() + static_cast<int>(i));
                QCOMPARE(point.key, want[i].first);
                // NaN points are matched by both being NaN.
                if (std::isnan(want[i].second))
                    QVERIFY(std::isnan(point.value));
                else
                    QCOMPARE(point.value, want[i].second);
            }
        }
    }
}

void TestPlotView::aDamagedDataEntryIsRefused_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<double>("factor");
    // The inflater runs ahead of the reading of what it gave; its failure, early or late, still
    // ends the load with its own reason.
    QTest::newRow("deflated bytes cut to a tenth") << QByteArray("deflated") << 0.1;
    // Factors under 1 cut the stated deflated size; the last row makes the stated unpacked size
    // slightly too large.
    QTest::newRow("deflated bytes cut short near the end") << QByteArray("deflated") << 0.95;
    QTest::newRow("declared size too large") << QByteArray("size") << 1.001;
}

void TestPlotView::aDamagedDataEntryIsRefused()
{
    QFETCH(QByteArray, field);
    QFETCH(double, factor);
    std::vector<std::pair<double, std::vector<double>>> records;
    // A fixed seed gives the same archive each run; random values keep the deflated entry large.
    QRandomGenerator random(7);
    for (int i = 0; i < 20000; ++i)
        records.push_back({i * 20.0, {random.bounded(1000.0), double(i % 13)}});
    const QString path = rawLog({QStringLiteral("A"), QStringLiteral("B")}, dataJson(records));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // The whole archive is read, changed in memory and written back in place.
    QByteArray bytes = file.readAll();
    // The local header of data.json, the second entry: deflated size at 18, size at 22.
    const qsizetype header = bytes.indexOf(QByteArray("PK\x03\x04", 4), 4);
    // The search above starts at byte 4, past the first entry's header, so a hit is the second
    // entry's.
    QVERIFY(header > 0);
    // Reads a little-endian 32-bit value at the given offset.
    const auto le = [&](qsizetype at) {
        quint32 value = 0;
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<quint8>(bytes[at + i]);
        return value;
    };
    // Writes a value as 4 little-endian bytes.
    const auto leBytes = [](quint32 value) {
        QByteArray out;
        for (int i = 0; i < 4; ++i, value >>= 8)
            out += static_cast<char>(value & 0xFF);
        return out;
    };
    const quint32 told = le(header + (field == "size" ? 22 : 18));
    // A large field keeps the scaled value distinct from the true one.
    QVERIFY(told > 100000);
    // The local header and the central directory say the same.
    const QByteArray was = leBytes(told);
    const QByteArray lie = leBytes(static_cast<quint32>(told * factor));
    int replaced = 0;
    // Every copy of the four bytes is replaced; exactly two must be found, the local header's and
    // the central directory's.
    for (qsizetype at = bytes.indexOf(was); at >= 0; at = bytes.indexOf(was, at + 4), ++replaced)
        bytes.replace(at, 4, lie);
    QCOMPARE(replaced, 2);
    QVERIFY(file.seek(0));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();

    PlotView view(path);
    // The reason must be the archive's, not a JSON error from cut-off text.
    QVERIFY(!waitForLoad(view));
    QCOMPARE(view.state(), LogLoader::State::Failed);
    QVERIFY(view.plotSeries().isEmpty());
    QVERIFY2(view.errorString().contains(QStringLiteral("not a readable log archive")),
             qPrintable(view.errorString()));
}

void TestPlotView::deletingAViewDuringItsLoad()
{
    std::vector<std::pair<double, std::vector<double>>> records;
    // 100000 records, so the load is still running when the view is deleted right after
    // construction.
    for (int i = 0; i < 100000; ++i)
        records.push_back({i * 20.0, {double(i % 50)}});
    const QString path = rawLog({QStringLiteral("A")}, dataJson(records));
    auto* view = new PlotView(path);
    QCOMPARE(view->state(), LogLoader::State::Loading);
    delete view;
    // The progress box goes with the view.
    QVERIFY(!progressBox());
    // The worker gives up at its next piece and leaves nothing behind.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
    // Processes whatever events the load left queued, so any late delivery happens inside this
    // test.
    QCoreApplication::processEvents();
}

namespace {

// The x columns where an image holds anything but white.
QSet<int> inkColumns(const QImage& image)
{
    QSet<int> columns;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Anything not pure white counts as ink, antialiased edges included.
            if (image.pixel(x, y) != qRgb(255, 255, 255))
                columns.insert(x);
        }
    }
    return columns;
}

} // namespace

void TestPlotView::axisTitlesLeaveTheTickNumbersFree()
{
    // Five channels as the simulated limiter logs them, every one switched on: five axes side
    // by side, each with a title next to its tick numbers.
    std::vector<std::pair<double, std::vector<double>>> records;
    // 40 records 31 ms apart, with five channels spanning very different value ranges and tick
    // label widths.
    for (int i = 0; i < 40; ++i)
        records.push_back({i * 31.0, {7.4 - i * 0.01, 20.0 + i, 30000.0 + i * 10, 4.0 + (i % 20) * 0.1, double(i)}});
    PlotView view(rawLog({QStringLiteral("Voltage"), QStringLiteral("Current"), QStringLiteral("RPM"),
                          QStringLiteral("Temperature"), QStringLiteral("Flags")},
                         dataJson(records)));
    QVERIFY(waitForLoad(view));
    QVERIFY(showView(view));
    const QList<PlotSeries>& series = view.plotSeries();
    // Channels after the first are switched on through their panel buttons, as a user would.
    for (int i = 1; i < series.size(); ++i)
        clickPanelButton(view, series[i].column);
    QCustomPlot* plot = view.plot();
    // The replot settles the five-axis layout before any colours change.
    plot->replot();

    // Each axis drawn alone, once with only its tick numbers and once with only its title; the
    // layout stays as it is, only the colours change.
    const QColor none(0, 0, 0, 0);
    // Only axis text may leave ink: legend, tracers and other items are hidden and graphs drawn
    // transparent.
    plot->legend->setVisible(false);
    for (int i = 0; i < plot->itemCount(); ++i)
        plot->item(i)->setVisible(false);
    for (const PlotSeries& s : series)
        s.graph->setPen(QPen(none));
    const QList<QCPAxis*> axes = plot->axisRect()->axes();
    for (QCPAxis* axis : axes) {
        // Axis lines, ticks and grids are made transparent too, so only the text chosen below
        // shows.
        axis->setBasePen(QPen(none));
        axis->setTickPen(QPen(none));
        axis->setSubTickPen(QPen(none));
        axis->grid()->setPen(QPen(none));
        axis->grid()->setSubGridPen(QPen(none));
        axis->grid()->setZeroLinePen(QPen(none));
    }
    // Draws the whole plot with only one axis's tick numbers, or only its title, in black, and
    // returns the columns holding ink.
    const auto draw = [&](QCPAxis* shown, bool numbers) {
        for (QCPAxis* axis : axes) {
            axis->setTickLabelColor(axis == shown && numbers ? Qt::black : none);
            axis->setLabelColor(axis == shown && !numbers ? Qt::black : none);
        }
        return inkColumns(plot->toPixmap().toImage());
    };
    QStringList overprinted;
    for (const PlotSeries& s : series) {
        QVERIFY(s.axis->visible());
        const QSet<int> numbers = draw(s.axis, true);
        const QSet<int> title = draw(s.axis, false);
        QVERIFY(!numbers.isEmpty());
        QVERIFY(!title.isEmpty());
        // Any shared column means that axis's title and its tick numbers overprint each other.
        const qsizetype shared = QSet<int>(numbers).intersect(title).size();
        if (shared > 0)
            overprinted << QStringLiteral("%1 (%2 px)").arg(s.name).arg(shared);
    }
    QVERIFY2(overprinted.isEmpty(), qPrintable(QStringLiteral("titles over tick numbers: ") + overprinted.join(", ")));
}

QTEST_MAIN(TestPlotView)
#include "tst_plotview.moc"
