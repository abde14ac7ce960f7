#include "gapgraph.h"
#include "plotview.h"
#include "viewertestutil.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

namespace {

QList<QCPGraphData> points(const QCPGraph* graph)
{
    QList<QCPGraphData> out;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        out.append(*it);
    return out;
}

QString panelCell(PlotView& view, int row, int column)
{
    auto* table = view.statisticsPanel()->findChild<QTableWidget*>(QStringLiteral("tableWidget"));
    return table->item(row, column)->text();
}

void clickPanelButton(PlotView& view, int column)
{
    auto* table = view.statisticsPanel()->findChild<QTableWidget*>(QStringLiteral("tableWidget"));
    QTest::mouseClick(qobject_cast<QPushButton*>(table->cellWidget(0, column)), Qt::LeftButton);
}

} // namespace

class TestPlotView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void gapsBreakEveryChannel_data();
    void gapsBreakEveryChannel();
    void onlyTheFirstChannelIsShownAfterLoading();
    void titleAndTimeTicker();
    void switchingOnCopiesTheReferenceKeys();
    void clickReadsCursorValues();
    void clickWithNoChannelShowsZeroTime();
    void axisClickSelectsAndDeselects();
    void wheelZoomFollowsTheSelection();
    void rightDragSelectsARange();
    void nullValueEndsItsRecord();
    void badFilesLeaveAnEmptyView_data();
    void badFilesLeaveAnEmptyView();
    void rangeStatistics_data();
    void rangeStatistics();

private:
    QTemporaryDir m_tmp;
    QString standardLog();
};

void TestPlotView::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_tmp.isValid());
}

QString TestPlotView::standardLog()
{
    static int counter = 0;
    const QString dir = m_tmp.path() + QStringLiteral("/std%1").arg(++counter);
    return writeTestLog(dir, {QStringLiteral("Speed"), QStringLiteral("Volt"), QStringLiteral("Amp")},
                        {{0, {1, 10, 100}}, {500, {2, 20, 200}}, {1000, {3, 30, 300}}, {2500, {4, 40, 400}}});
}

void TestPlotView::gapsBreakEveryChannel_data()
{
    QTest::addColumn<QList<std::uint32_t>>("times");
    QTest::addColumn<QList<double>>("expectedKeys");
    QTest::addColumn<int>("gapIndex");

    QTest::newRow("gap after one second") << QList<std::uint32_t>{0, 500, 1000, 2500}
                                          << QList<double>{0, 0.5, 1.0, 1.001, 2.5} << 3;
    QTest::newRow("exactly one second is no gap") << QList<std::uint32_t>{0, 1000} << QList<double>{0, 1.0} << -1;
    QTest::newRow("late first record") << QList<std::uint32_t>{3200, 3300} << QList<double>{0.001, 3.2, 3.3} << 0;
}

void TestPlotView::gapsBreakEveryChannel()
{
    QFETCH(QList<std::uint32_t>, times);
    QFETCH(QList<double>, expectedKeys);
    QFETCH(int, gapIndex);
    std::vector<TestRecord> records;
    for (const std::uint32_t t : times)
        records.push_back({t, {1.5f, 2.5f}});
    const QString path = writeTestLog(m_tmp.path() + QStringLiteral("/gaps_") + QTest::currentDataTag(),
                                      {QStringLiteral("A"), QStringLiteral("B")}, records);
    PlotView view(path);
    QVERIFY2(view.loadError().isEmpty(), qPrintable(view.loadError()));
    QCOMPARE(view.plotSeries().size(), 2);
    for (const PlotSeries& s : view.plotSeries()) {
        QVERIFY(dynamic_cast<GapGraph*>(s.graph));
        const QList<QCPGraphData> data = points(s.graph);
        QCOMPARE(data.size(), expectedKeys.size());
        for (qsizetype i = 0; i < data.size(); ++i) {
            QVERIFY(qFuzzyCompare(data[i].key + 1, expectedKeys[i] + 1));
            QCOMPARE(qIsNaN(data[i].value), i == gapIndex);
        }
    }
}

void TestPlotView::onlyTheFirstChannelIsShownAfterLoading()
{
    PlotView view(standardLog());
    const QList<PlotSeries>& series = view.plotSeries();
    QCOMPARE(series.size(), 3);
    QVERIFY(series[0].graph->visible());
    QVERIFY(series[0].axis->visible());
    QVERIFY(series[0].startTracer->visible());
    for (int i = 1; i < 3; ++i) {
        QVERIFY(!series[i].graph->visible());
        QVERIFY(!series[i].axis->visible());
        QVERIFY(!series[i].startTracer->visible());
        QVERIFY(!series[i].endTracer->visible());
    }
    QVERIFY(view.statisticsPanel()->isParameterEnabled(QStringLiteral("Speed")));
    QVERIFY(!view.statisticsPanel()->isParameterEnabled(QStringLiteral("Volt")));
    QCOMPARE(view.plot()->legend->itemCount(), 1);
    QCOMPARE(series[0].axis->label(), QStringLiteral("Speed"));
    QCOMPARE(series[0].axis->axisType(), QCPAxis::atLeft);
    QCOMPARE(view.plot()->axisRect()->axisCount(QCPAxis::atLeft), 3);
}

void TestPlotView::titleAndTimeTicker()
{
    const QString path = writeTestLog(m_tmp.path() + QStringLiteral("/title"), {QStringLiteral("A")},
                                      {{0, {1}}, {65250, {2}}}, 9, QStringLiteral("Kart 7"));
    PlotView view(path);
    QCOMPARE(view.title(), QStringLiteral("Kart 7 (GB-42): 9"));
    auto ticker = view.plot()->xAxis->ticker().dynamicCast<QCPAxisTickerTime>();
    QVERIFY(ticker);
    QCOMPARE(ticker->timeFormat(), QStringLiteral("%m:%s:%z"));
    QCOMPARE(view.plot()->xAxis->range().upper, 65.25);
}

void TestPlotView::switchingOnCopiesTheReferenceKeys()
{
    PlotView view(standardLog());
    const QList<PlotSeries>& series = view.plotSeries();
    series[0].cursorTracer->setGraphKey(0.5);
    series[0].startTracer->setGraphKey(0.4);
    series[0].endTracer->setGraphKey(1.0);
    clickPanelButton(view, 2); // "Volt"
    QCOMPARE(series[1].cursorTracer->graphKey(), 0.5);
    QCOMPARE(series[1].startTracer->graphKey(), 0.4);
    QCOMPARE(series[1].endTracer->graphKey(), 1.0);
    QVERIFY(series[1].graph->visible());
    QCOMPARE(view.plot()->legend->itemCount(), 2);
    // Range 0.4..1.0 of Volt: points 0.5 (20) and 1.0 (30), plus the gap point after 1.0 (NaN, skipped).
    QCOMPARE(panelCell(view, 1, 2), QStringLiteral("20"));
    QCOMPARE(panelCell(view, 4, 2), QStringLiteral("30"));
    QCOMPARE(panelCell(view, 2, 2), QStringLiteral("25"));
    // Time: start 0.5 s (the start tracer sits on the nearest point), end 1.0 s.
    QCOMPARE(panelCell(view, 1, 0), QStringLiteral("0s 500ms"));
    QCOMPARE(panelCell(view, 4, 0), QStringLiteral("1s 0ms"));

    clickPanelButton(view, 2);
    QVERIFY(!series[1].graph->visible());
    QCOMPARE(view.plot()->legend->itemCount(), 1);
    QCOMPARE(panelCell(view, 1, 2), QStringLiteral("-"));
    QCOMPARE(panelCell(view, 1, 0), QStringLiteral("0s 0ms"));
}

void TestPlotView::clickReadsCursorValues()
{
    PlotView view(standardLog());
    view.resize(900, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.plot()->replot();
    QCustomPlot* plot = view.plot();
    const int x = qRound(plot->xAxis->coordToPixel(0.55));
    const int y = plot->axisRect()->center().y();
    QTest::mouseClick(plot, Qt::LeftButton, {}, QPoint(x, y));
    QCOMPARE(view.plotSeries()[0].cursorTracer->position->value(), 2.0);
    QCOMPARE(panelCell(view, 5, 1), QStringLiteral("2"));
    QVERIFY(panelCell(view, 5, 0).startsWith(QStringLiteral("0s 5")));
}

void TestPlotView::clickWithNoChannelShowsZeroTime()
{
    PlotView view(standardLog());
    view.resize(900, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.statisticsPanel()->disable(QStringLiteral("Speed"));
    QCustomPlot* plot = view.plot();
    QTest::mouseClick(plot, Qt::LeftButton, {}, plot->axisRect()->center());
    for (const int row : {1, 3, 4, 5})
        QCOMPARE(panelCell(view, row, 0), QStringLiteral("0s 0ms"));
    QCOMPARE(panelCell(view, 2, 0), QStringLiteral("-"));
}

void TestPlotView::axisClickSelectsAndDeselects()
{
    PlotView view(standardLog());
    view.resize(900, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCustomPlot* plot = view.plot();
    plot->replot();
    const PlotSeries& s = view.plotSeries()[0];
    const QPoint onAxis(qRound(s.axis->axisRect()->left() - 2.0), plot->axisRect()->center().y());
    QCOMPARE(plot->axisRect()->axisCount(QCPAxis::atLeft), 3);
    QVERIFY(s.axis->selectTest(onAxis, false) >= 0);

    QTest::mouseClick(plot, Qt::LeftButton, {}, onAxis);
    QCOMPARE(s.axis->selectedParts(), QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel);
    QVERIFY(s.graph->selected());
    QTest::mouseClick(plot, Qt::LeftButton, {}, onAxis);
    QCOMPARE(s.axis->selectedParts(), QCPAxis::SelectableParts(QCPAxis::spNone));
    QVERIFY(!s.graph->selected());
}

void TestPlotView::wheelZoomFollowsTheSelection()
{
    PlotView view(standardLog());
    view.resize(900, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCustomPlot* plot = view.plot();
    const PlotSeries& s = view.plotSeries()[0];
    QCPAxisRect* rect = plot->axisRect();
    QCOMPARE(rect->rangeZoomAxes(Qt::Horizontal), QList<QCPAxis*>{plot->xAxis});
    QVERIFY(rect->rangeZoomAxes(Qt::Vertical).isEmpty());

    s.graph->setSelection(QCPDataSelection(QCPDataRange(0, 1)));
    emit plot->selectionChangedByUser();
    QCOMPARE(rect->rangeZoomAxes(Qt::Vertical), QList<QCPAxis*>{s.axis});
    QVERIFY(rect->rangeZoomAxes(Qt::Horizontal).isEmpty());
    QCOMPARE(rect->rangeDragAxes(Qt::Horizontal), QList<QCPAxis*>{plot->xAxis});
    QCOMPARE(rect->rangeDragAxes(Qt::Vertical), QList<QCPAxis*>{s.axis});
    QCOMPARE(s.axis->selectedParts(), QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel);

    s.graph->setSelection(QCPDataSelection());
    emit plot->selectionChangedByUser();
    QCOMPARE(rect->rangeZoomAxes(Qt::Horizontal), QList<QCPAxis*>{plot->xAxis});
    QVERIFY(rect->rangeZoomAxes(Qt::Vertical).isEmpty());
}

void TestPlotView::rightDragSelectsARange()
{
    PlotView view(standardLog());
    view.resize(900, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCustomPlot* plot = view.plot();
    plot->replot();
    const int y = plot->axisRect()->center().y();
    const QPoint from(qRound(plot->xAxis->coordToPixel(0.0)) + 2, y);
    const QPoint to(qRound(plot->xAxis->coordToPixel(1.0)) - 1, y);

    QTest::mousePress(plot, Qt::RightButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, to, plot->mapToGlobal(to), Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(plot, &move);
    QVERIFY(!plot->interactions().testFlag(QCP::iRangeDrag));
    const PlotSeries& s = view.plotSeries()[0];
    QCOMPARE(s.startTracer->position->key(), 0.0);
    QCOMPARE(s.endTracer->position->key(), 1.0);
    // Speed 1, 2, 3 over 0..1 s.
    QCOMPARE(panelCell(view, 1, 1), QStringLiteral("1"));
    QCOMPARE(panelCell(view, 2, 1), QStringLiteral("2"));
    QCOMPARE(panelCell(view, 4, 1), QStringLiteral("3"));
    QCOMPARE(panelCell(view, 4, 0), QStringLiteral("1s 0ms"));
    QTest::mouseRelease(plot, Qt::RightButton, {}, to);
    QVERIFY(plot->interactions().testFlag(QCP::iRangeDrag));
}

void TestPlotView::nullValueEndsItsRecord()
{
    const QString meta = QStringLiteral(R"({"deviceName":"D","userRegNum":{"country":"GB","num":1},
        "head":{"sessionNumber":2},"parametersDesc":{"parameters":[["a",1,5],["b",1,5],["c",1,5]]}})");
    const QString data = QStringLiteral(R"([{"common":{"time_ms":0},"data":[1,2,null,4]},
        {"common":{"time_ms":100},"data":[5,6,7,8,9]}])");
    const QString path = m_tmp.path() + QStringLiteral("/null.zyrlog");
    writeRawArchive(path, {{"metadata.json", meta.toStdString()}, {"data.json", data.toStdString()}});
    PlotView view(path);
    QVERIFY(view.loadError().isEmpty());
    QCOMPARE(view.title(), QStringLiteral("D (GB-1): 2"));
    QCOMPARE(points(view.plotSeries()[0].graph).size(), 2);
    QCOMPARE(points(view.plotSeries()[1].graph).size(), 2);
    QCOMPARE(points(view.plotSeries()[2].graph).size(), 1);
    QCOMPARE(points(view.plotSeries()[2].graph).first().value, 7.0);
}

void TestPlotView::badFilesLeaveAnEmptyView_data()
{
    QTest::addColumn<QByteArray>("metadata");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("titled");
    const QByteArray meta = R"({"userRegNum":{"country":"GB","num":1},"head":{"sessionNumber":2},
        "parametersDesc":{"parameters":[["a",1,5]]}})";
    QTest::newRow("empty metadata") << QByteArray() << QByteArray("[]") << false;
    QTest::newRow("metadata not JSON") << QByteArray("{nope") << QByteArray("[]") << false;
    QTest::newRow("data not JSON") << meta << QByteArray("[{") << false;
    QTest::newRow("parameter without a name")
        << QByteArray(R"({"userRegNum":{"country":"GB","num":1},"head":{"sessionNumber":2},
            "parametersDesc":{"parameters":[[1,2]]}})") << QByteArray("[]") << true;
    QTest::newRow("record without time") << meta << QByteArray(R"([{"data":[1]}])") << true;
    QTest::newRow("record data not a list") << meta << QByteArray(R"([{"common":{"time_ms":0},"data":3}])") << true;
    QTest::newRow("records not a list") << meta << QByteArray(R"({"a":1})") << true;
}

void TestPlotView::badFilesLeaveAnEmptyView()
{
    QFETCH(QByteArray, metadata);
    QFETCH(QByteArray, data);
    QFETCH(bool, titled);
    const QString path = m_tmp.path() + QStringLiteral("/bad_%1.zyrlog").arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
    writeRawArchive(path, {{"metadata.json", metadata.toStdString()}, {"data.json", data.toStdString()}});
    PlotView view(path);
    QCOMPARE(!view.title().isEmpty(), titled);
    if (!metadata.isEmpty())
        QVERIFY(!view.loadError().isEmpty());
}

void TestPlotView::rangeStatistics_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("avg");
    QTest::addColumn<double>("delta");
    const double big = std::numeric_limits<double>::max();
    // Data: (0,1) (1,2) (1.001,NaN) (2.5,3) (3,4)
    QTest::newRow("includes the first point past the end") << 0.0 << 0.5 << 1.0 << 2.0 << 1.5 << 1.0;
    QTest::newRow("skips NaN") << 0.9 << 2.0 << 2.0 << 3.0 << 2.5 << 1.0;
    QTest::newRow("reversed keys") << 2.0 << 0.9 << 2.0 << 3.0 << 2.5 << -1.0;
    QTest::newRow("past the last point") << 2.8 << 9.0 << 4.0 << 4.0 << 4.0 << 0.0;
    QTest::newRow("nothing after start") << 5.0 << 6.0 << big << -big << 0.0 << 0.0;
}

void TestPlotView::rangeStatistics()
{
    QFETCH(double, start);
    QFETCH(double, end);
    QCustomPlot plot;
    auto* graph = new GapGraph(plot.xAxis, plot.yAxis);
    graph->setData({0, 1, 1.001, 2.5, 3}, {1, 2, qQNaN(), 3, 4}, true);
    const ParameterStats stats = PlotView::rangeStatistics(graph, start, end);
    QTEST(stats.min, "min");
    QTEST(stats.max, "max");
    QTEST(stats.avg, "avg");
    QTEST(stats.delta, "delta");
    QCOMPARE(stats.cursor, 0.0);
}

QTEST_MAIN(TestPlotView)
#include "tst_plotview.moc"
