/*
 * Tests GapGraph and GapTracer, a plot graph and tracer that treat NaN and infinite values as
 * breaks rather than points to join. ProbeGraph opens the graph's protected line and cluster steps
 * to the tests and draws the graph onto any device. StrokeRecorder is a paint device whose engine
 * records every polyline and every batch of lines with the current pen, so tests see what the
 * graph strokes without reading pixels. init builds a 400 by 300 plot with one graph before each
 * test, and cleanup deletes the plot, which owns the graph and any tracers the test created.
 */
#include "gapgraph.h"

#include <QTest>

#include <QPaintEngine>

#include <cmath>
#include <limits>

namespace {

// Opens the protected line pipeline of the graph to the test.
class ProbeGraph : public GapGraph
{
public:
    using GapGraph::GapGraph;
    // The pixel points the graph joins for its whole data; the tests expect one point per data
    // point, with NaN where the line breaks.
    QVector<QPointF> lines() const
    {
        QVector<QPointF> out;
        getLines(&out, QCPDataRange(0, dataCount()));
        return out;
    }
    // The graph drawn as its layer draws it on screen, onto any device.
    void drawTo(QPaintDevice* device) const
    {
        QCPPainter painter(device);
        // The same antialiasing hint the layer applies, so the recorded strokes take the path
        // drawn on screen.
        applyDefaultAntialiasingHint(&painter);
        // draw is non-const in the base class; the cast only lets this const helper call it.
        const_cast<ProbeGraph*>(this)->draw(&painter);
    }
    QVector<QCPGraphData> optimized() const
    {
        QVector<QCPGraphData> out;
        // The whole data reduced by the library's per-pixel clustering; it only shrinks when
        // points outnumber pixel columns.
        getOptimizedLineData(&out, data()->constBegin(), data()->constEnd());
        return out;
    }
};

// Pieces of a polyline separated by points with a NaN coordinate.
int pieces(const QVector<QPointF>& points)
{
    // For points (0,1) (1,2) (1,NaN) (2,3) the count is 2: a piece starts at every valid point
    // that follows the start or an invalid point.
    int count = 0;
    bool inPiece = false;
    for (const QPointF& p : points) {
        const bool valid = !qIsNaN(p.x()) && !qIsNaN(p.y());
        if (valid && !inPiece)
            ++count;
        inPiece = valid;
    }
    return count;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A paint device that keeps what is stroked: every polyline and every line with its pen.
class StrokeRecorder : public QPaintDevice
{
public:
    // polyline is true for drawPolygon in polyline mode and false for a drawLines batch; segments
    // are consecutive pairs of a polyline, or the lines as given.
    struct Stroke {
        bool polyline = false;
        QPen pen;
        QList<QLineF> segments;
    };

    // The size comes from the caller so the graph's pixel coordinates land on the device.
    StrokeRecorder(int width, int height)
        : m_width(width)
        , m_height(height)
    {
    }
    // The engine is mutable so this const override can hand it to QPainter, which writes the
    // strokes into it.
    QPaintEngine* paintEngine() const override { return &m_engine; }
    const QList<Stroke>& strokes() const { return m_engine.strokes; }

protected:
    // Reports a 96 DPI, 32-bit, ratio-1 screen so QPainter can begin on a device without a real
    // surface; other metrics go to the base.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_width;
        case PdmHeight:
            return m_height;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // With a ratio of 1 the scaled ratio is the scale factor itself.
            return int(devicePixelRatioFScale());
        default:
            return QPaintDevice::metric(metric);
        }
    }

private:
    class Engine : public QPaintEngine
    {
    public:
        // Claiming every feature lets QPainter pass pens and polylines straight to the engine
        // instead of emulating them.
        Engine()
            : QPaintEngine(QPaintEngine::AllFeatures)
        {
        }
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        // Keeps the current pen as QPainter reports state changes, so each recorded stroke carries
        // the pen it was drawn with.
        void updateState(const QPaintEngineState& changed) override
        {
            if (changed.state() & QPaintEngine::DirtyPen)
                pen = changed.pen();
        }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override
        {
            // Filled and convex polygons are skipped: only polylines are strokes.
            if (mode != PolylineMode)
                return;
            Stroke stroke{true, pen, {}};
            // n points give n-1 segments; a single point gives a stroke with no segments.
            for (int i = 1; i < count; ++i)
                stroke.segments.append(QLineF(points[i - 1], points[i]));
            strokes.append(stroke);
        }
        void drawLines(const QLineF* lines, int count) override
        {
            strokes.append(Stroke{false, pen, QList<QLineF>(lines, lines + count)});
        }
        Type type() const override { return QPaintEngine::User; }

        QPen pen;
        QList<Stroke> strokes;
    };

    int m_width;
    int m_height;
    // Lives as long as the device, so strokes() stays valid after painting ends.
    mutable Engine m_engine;
};

// The strokes of a graph drawn the way its layer draws it on the plot.
QList<StrokeRecorder::Stroke> strokesOf(const ProbeGraph* graph)
{
    // The device takes the plot's size so the graph maps to the same pixels as on screen.
    const QCustomPlot* plot = graph->parentPlot();
    StrokeRecorder device(plot->width(), plot->height());
    graph->drawTo(&device);
    return device.strokes();
}

} // namespace

class TestGapGraph : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void invalidValuesBreakTheLine_data();
    void invalidValuesBreakTheLine();
    void drawnLineHasAGapInBothPaths_data();
    void drawnLineHasAGapInBothPaths();
    void selectedLineKeepsItsCost_data();
    void selectedLineKeepsItsCost();
    void denseClustersIgnoreInvalidExtremes();
    void tracerSkipsInvalidPoints_data();
    void tracerSkipsInvalidPoints();
    void tracerAtInvalidPixelIsNeitherDrawnNorHit();

private:
    QCustomPlot* plot = nullptr;
    ProbeGraph* graph = nullptr;
};

void TestGapGraph::init()
{
    // Each test gets its own plot, so data, pens and hints never carry over.
    plot = new QCustomPlot;
    plot->resize(400, 300);
    graph = new ProbeGraph(plot->xAxis, plot->yAxis);
    // 0..3.5 s and 0..5 hold every key and finite value used below.
    plot->xAxis->setRange(0, 3.5);
    plot->yAxis->setRange(0, 5);
}

void TestGapGraph::cleanup()
{
    // The plot owns the graph and any tracers, so deleting it frees them all.
    delete plot;
    plot = nullptr;
    graph = nullptr;
}

void TestGapGraph::invalidValuesBreakTheLine_data()
{
    QTest::addColumn<QVector<double>>("keys");
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<int>("expectedPieces");
    QTest::addColumn<int>("brokenIndex");

    // keys and values give the data; expectedPieces counts runs of valid pixel points; brokenIndex
    // is the pixel point that must carry NaN, -1 for none.
    QTest::newRow("gap marker") << QVector<double>{0, 1, 1.001, 2.5, 3} << QVector<double>{1, 2, kNaN, 3, 4} << 2 << 2;
    // An infinity breaks the line at its own index, like NaN.
    QTest::newRow("positive infinity") << QVector<double>{0, 1, 2, 3} << QVector<double>{1, kInf, 3, 4} << 2 << 1;
    QTest::newRow("negative infinity") << QVector<double>{0, 1, 2, 3} << QVector<double>{1, 2, -kInf, 4} << 2 << 2;
    // A NaN key still maps to a point; since it is last, the line stays one piece.
    QTest::newRow("NaN key") << QVector<double>{0, 1, kNaN} << QVector<double>{1, 2, 3} << 1 << -1;
    QTest::newRow("all valid") << QVector<double>{0, 1, 2} << QVector<double>{1, 2, 3} << 1 << -1;
}

void TestGapGraph::invalidValuesBreakTheLine()
{
    QFETCH(QVector<double>, keys);
    QFETCH(QVector<double>, values);
    QFETCH(int, expectedPieces);
    QFETCH(int, brokenIndex);
    // true tells the graph the keys are already sorted, so their order is kept as given.
    graph->setData(keys, values, true);
    const QVector<QPointF> lines = graph->lines();
    // One pixel point per data point: invalid values become breaks in place, not dropped points.
    QCOMPARE(lines.size(), keys.size());
    QCOMPARE(pieces(lines), expectedPieces);
    if (brokenIndex >= 0)
        QVERIFY(qIsNaN(lines.at(brokenIndex).y()));
    // No infinity reaches the pixel points; it would be stroked to the plot's edge.
    for (const QPointF& p : lines)
        QVERIFY(!qIsInf(p.y()));
}

void TestGapGraph::drawnLineHasAGapInBothPaths_data()
{
    QTest::addColumn<bool>("fastPolylines");
    QTest::addColumn<int>("penWidth");
    // The library draws segment by segment under its fast-polyline hint, else whole polylines.
    QTest::newRow("line by line") << true << 1;
    // Wide pens are tried on both paths, since a gap must hold whatever the pen width.
    QTest::newRow("line by line, wide pen") << true << 3;
    QTest::newRow("polyline segments") << false << 1;
    QTest::newRow("polyline segments, wide pen") << false << 3;
}

void TestGapGraph::drawnLineHasAGapInBothPaths()
{
    QFETCH(bool, fastPolylines);
    QFETCH(int, penWidth);
    // Keys 1.0 and 2.5 are the valid neighbours of the NaN at 1.001, so nothing may be drawn
    // between them.
    graph->setData({0, 1, 1.001, 2.5, 3}, {2, 2, kNaN, 2, 2}, true);
    graph->setPen(QPen(Qt::red, penWidth));
    // This hint decides whether the library strokes line batches or polylines.
    plot->setPlottingHint(QCP::phFastPolylines, fastPolylines);
    plot->setBackground(Qt::white);
    plot->xAxis->setVisible(false);
    plot->yAxis->setVisible(false);
    plot->xAxis->grid()->setVisible(false);
    plot->yAxis->grid()->setVisible(false);
    // Without axes, grid or margins the axis rect fills the whole image, so keys map across all
    // 400 columns.
    plot->axisRect()->setAutoMargins(QCP::msNone);
    plot->axisRect()->setMargins(QMargins(0, 0, 0, 0));
    plot->replot();

    // The path taken, and no stroke of the graph across the gap.
    const double gapFrom = plot->xAxis->coordToPixel(1.0) + 0.5;
    // Half a pixel inside each valid neighbour: a segment may end at 1.0 or start at 2.5 but not
    // reach into the band.
    const double gapTo = plot->xAxis->coordToPixel(2.5) - 0.5;
    int graphStrokes = 0;
    for (const StrokeRecorder::Stroke& stroke : strokesOf(graph)) {
        ++graphStrokes;
        // Fast polylines must give line batches and the other path polylines, which shows both
        // paths were taken.
        QCOMPARE(stroke.polyline, !fastPolylines);
        for (const QLineF& segment : stroke.segments)
            QVERIFY2(std::max(segment.x1(), segment.x2()) < gapFrom || std::min(segment.x1(), segment.x2()) > gapTo,
                     qPrintable(QStringLiteral("segment %1..%2").arg(segment.x1()).arg(segment.x2())));
    }
    // At least one stroke must come from the graph, or the checks above prove nothing.
    QVERIFY(graphStrokes > 0);

    // And on the screen: line on both sides, nothing in the gap.
    const QImage image = plot->toPixmap(400, 300).toImage();
    // Red means red above 200 and green below 100 in any pixel of the column, which the white
    // background never meets.
    const auto redInColumn = [&](double key) {
        const int x = qRound(plot->xAxis->coordToPixel(key));
        for (int y = 0; y < image.height(); ++y) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 100)
                return true;
        }
        return false;
    };
    // 0.5 s and 2.75 s lie on the two drawn pieces, 1.75 s in the middle of the gap.
    QVERIFY(redInColumn(0.5));
    QVERIFY(redInColumn(2.75));
    QVERIFY(!redInColumn(1.75));
}

void TestGapGraph::selectedLineKeepsItsCost_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("dense");
    // 200000 points over 400 pixel columns is far denser than the screen; 50 points is sparse.
    QTest::newRow("dense line") << 200000 << true;
    QTest::newRow("sparse line") << 50 << false;
}

void TestGapGraph::selectedLineKeepsItsCost()
{
    QFETCH(int, count);
    QFETCH(bool, dense);
    QVector<double> keys;
    QVector<double> values;
    for (int i = 0; i < count; ++i) {
        // Keys spread over the visible 0..3.5 s, so every point falls in a pixel column on screen.
        keys.append(i * 3.5 / count);
        // Values stay within 0.5..4.5, inside the y range.
        values.append(2.5 + 2 * std::sin(i * 0.7));
    }
    graph->setData(keys, values, true);
    graph->setPen(QPen(Qt::red));
    // Selecting every point makes the whole line draw with the selection decorator's pen.
    graph->setSelection(QCPDataSelection(QCPDataRange(0, count)));
    QVERIFY(graph->selected());
    const QPen selected = graph->selectionDecorator()->pen();
    // The selection pen is wider than 1, so a dense stroke at width 1 or less can only come from
    // the graph replacing it.
    QVERIFY(selected.widthF() > 1.0);
    plot->replot();

    // A wide pen stroked along thousands of points is what made each repaint take seconds.
    int selectedStrokes = 0;
    // Each stroke is checked, so no part of the line is drawn with the wide pen when dense.
    for (const StrokeRecorder::Stroke& stroke : strokesOf(graph)) {
        ++selectedStrokes;
        if (dense)
            QVERIFY2(stroke.pen.isCosmetic() && stroke.pen.widthF() <= 1.0, qPrintable(QString::number(stroke.pen.widthF())));
        else
            QCOMPARE(stroke.pen.widthF(), selected.widthF());
    }
    QVERIFY(selectedStrokes > 0);
}

void TestGapGraph::denseClustersIgnoreInvalidExtremes()
{
    // Far more points than pixels: every pixel column holds a cluster.
    QVector<double> keys;
    // 20000 points over 400 columns put about 50 points in each column.
    QVector<double> values;
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) {
        keys.append(i * 3.5 / count);
        // Every hundredth point, at offset 50, is invalid, alternating NaN and infinity; the valid
        // values are 1 + (i % 7) * 0.5, from 1 to 4.
        if (i % 100 == 50)
            values.append(i % 200 == 50 ? kNaN : kInf);
        else
            values.append(1 + (i % 7) * 0.5);
    }
    // A run of NaN several pixels wide: clusters inside it start on NaN and stay a break.
    for (int i = 10000; i < 10300; ++i)
        values[i] = kNaN;
    // About 100 points of the NaN run fall in each pixel column, so it spans several columns.
    graph->setData(keys, values, true);
    plot->replot();

    const QVector<QCPGraphData> optimized = graph->optimized();
    // Clustering must actually shrink the data, to under 5000 points.
    QVERIFY(optimized.size() < count / 4);
    int nanPoints = 0;
    for (const QCPGraphData& p : optimized) {
        if (qIsNaN(p.value)) {
            ++nanPoints;
            continue;
        }
        // Every finite survivor lies within 1..4, so no infinity was taken as a cluster's minimum
        // or maximum.
        QVERIFY2(p.value >= 1 && p.value <= 4, qPrintable(QString::number(p.value)));
    }
    // Inside the NaN run every cluster starts on NaN, so nothing is drawn there.
    QVERIFY(nanPoints >= 2);
    // Checked from 100 points inside each end of the run, so clusters straddling its edges, which
    // may hold valid values, are left out.
    const double runStart = keys[10000 + 100];
    const double runEnd = keys[10300 - 100];
    bool runSeen = false;
    for (const QCPGraphData& p : optimized) {
        if (p.key > runStart && p.key < runEnd) {
            runSeen = true;
            QVERIFY(qIsNaN(p.value));
        }
    }
    QVERIFY(runSeen);
}

void TestGapGraph::tracerSkipsInvalidPoints_data()
{
    QTest::addColumn<QVector<double>>("keys");
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<bool>("interpolating");
    QTest::addColumn<double>("graphKey");
    QTest::addColumn<QPointF>("expected");

    // The NaN at 1.001 s splits the data between (1,2) and (2.5,3).
    const QVector<double> k{0, 1, 1.001, 2.5, 3};
    const QVector<double> v{1, 2, kNaN, 3, 4};
    // (-1, -1) is where the test puts the tracer first: the position has to stay there.
    QTest::newRow("nearer point invalid takes the other") << k << v << false << 1.2 << QPointF(2.5, 3);
    // At 1.2 s the neighbours are 1.001 and 2.5; 1.001 is nearer but NaN, so the tracer takes 2.5
    // rather than looking back to 1.
    QTest::newRow("plain nearest") << k << v << false << 2.9 << QPointF(3, 4);
    // Past the last key only the last point is a candidate; it is NaN, so the tracer doesn't fall
    // back to the first.
    QTest::newRow("last point invalid keeps position")
        << QVector<double>{0, 3} << QVector<double>{1, kNaN} << false << 5.0 << QPointF(-1, -1);
    // Before the first key only the first point is a candidate, and it is infinite.
    QTest::newRow("first point invalid keeps position")
        << QVector<double>{0, 3} << QVector<double>{kInf, 1} << false << -2.0 << QPointF(-1, -1);
    QTest::newRow("single invalid point") << QVector<double>{1} << QVector<double>{kNaN} << false << 1.0 << QPointF(-1, -1);
    // At 1.4 s the neighbours are 1 (NaN) and 2 (infinite), so there is nothing valid to take.
    QTest::newRow("both neighbours invalid")
        << QVector<double>{0, 1, 2, 3} << QVector<double>{1, kNaN, kInf, 4} << false << 1.4 << QPointF(-1, -1);
    // Interpolation at 2.0 s needs both neighbours, and 1.001 is NaN.
    QTest::newRow("interpolating next to gap stays") << k << v << true << 2.0 << QPointF(-1, -1);
    // Between (2.5,3) and (3,4), 2.75 s interpolates to 3.5.
    QTest::newRow("interpolating between valid points") << k << v << true << 2.75 << QPointF(2.75, 3.5);
}

void TestGapGraph::tracerSkipsInvalidPoints()
{
    QFETCH(QVector<double>, keys);
    QFETCH(QVector<double>, values);
    QFETCH(bool, interpolating);
    QFETCH(double, graphKey);
    QFETCH(QPointF, expected);

    graph->setData(keys, values, true);
    auto* tracer = new GapTracer(plot);
    tracer->setGraph(graph);
    // An unchanged (-1, -1) afterwards shows the tracer refused to move.
    tracer->position->setCoords(-1, -1);
    tracer->setInterpolating(interpolating);
    tracer->setGraphKey(graphKey);
    // The position is updated at once, with no replot.
    tracer->updatePosition();
    QCOMPARE(tracer->position->coords(), expected);
}

void TestGapGraph::tracerAtInvalidPixelIsNeitherDrawnNorHit()
{
    // A valid graph and key first, to show the tracer is hit where it is drawn.
    graph->setData({0, 1, 2}, {1, 2, 3}, true);
    auto* tracer = new GapTracer(plot);
    tracer->setGraph(graph);
    tracer->setStyle(QCPItemTracer::tsPlus);
    tracer->setSize(16);
    tracer->setGraphKey(1);
    tracer->updatePosition();
    plot->replot();
    // The hit point is taken while the tracer is valid and reused, so only the tracer's position
    // changes between checks.
    const QPointF at = tracer->position->pixelPosition();
    QVERIFY(tracer->selectTest(at, false) >= 0);

    // A position that maps to no pixel, as a hostile or broken caller might leave it.
    tracer->setGraph(nullptr);
    // Without a graph, updatePosition doesn't run on replot, so the hand-set NaN coordinate stays.
    tracer->position->setCoords(1, kNaN);
    QVERIFY(qIsNaN(tracer->position->pixelPosition().y()));
    // -1 is the library's result for no hit; it must hold whether or not only selectable items are
    // tested.
    QCOMPARE(tracer->selectTest(at, false), -1.0);
    QCOMPARE(tracer->selectTest(at, true), -1.0);
    plot->replot(); // draws nothing, and must not fail

    // A finite position again must be drawn and hit, so the refusal doesn't stick.
    tracer->position->setCoords(1, 2);
    plot->replot();
    QVERIFY(tracer->selectTest(at, false) >= 0);
}

QTEST_MAIN(TestGapGraph)
#include "tst_gapgraph.moc"
