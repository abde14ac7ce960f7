#pragma once

#include <qcustomplot.h>

// A line graph on which NaN and infinite values break the line and never shape the thinned
// line of a dense graph. The viewer marks recording gaps with quiet NaN points.
class GapGraph : public QCPGraph
{
public:
    GapGraph(QCPAxis* keyAxis, QCPAxis* valueAxis);

    static bool isInvalidValue(double value) { return !qIsFinite(value); }

protected:
    // Adaptive sampling as the library does it, with invalid values kept out of a cluster's
    // minimum and maximum; every point that cannot be drawn leaves with a NaN value, which
    // both line-drawing paths of the library take as a break.
    void getOptimizedLineData(QVector<QCPGraphData>* lineData, const QCPGraphDataContainer::const_iterator& begin,
                              const QCPGraphDataContainer::const_iterator& end) const override;

    // A pen wider than a pixel (the selected look) stroked along a dense line costs seconds per
    // repaint for what a 1 px line shows the same; a dense line is drawn 1 px wide.
    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const override;
};

// A tracer that never sits on an invalid value and is neither drawn nor hit where its pixel
// position is not a real point.
class GapTracer : public QCPItemTracer
{
public:
    explicit GapTracer(QCustomPlot* parentPlot);

    // Hides the library's non-virtual update: a point with an invalid value is never taken,
    // the position stays where it was instead.
    void updatePosition();

    double selectTest(const QPointF& pos, bool onlySelectable, QVariant* details = nullptr) const override;

    // Whether the last update found a point of the graph for the graph key. A position that
    // stayed where it was belongs to another key and is no value at this one.
    bool hasPoint() const { return m_hasPoint; }

protected:
    void draw(QCPPainter* painter) override;

private:
    bool hasDrawablePosition() const;
    bool take(const QCPGraphData& point);

    bool m_hasPoint = false;
};
