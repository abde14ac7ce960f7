/*
 * Line graph and tracer for QCustomPlot on which non-finite values act as gaps. GapGraph rebuilds
 * the library's adaptive sampling so that invalid values never become a cluster's minimum or
 * maximum, then gives every undrawable point a NaN value, which breaks the line. It also draws
 * dense lines with a thin pen. GapTracer replaces the position update so it never lands on an
 * invalid value, records in m_hasPoint whether this update found a point, and refuses to draw or
 * be hit at a non-finite pixel. Its draw runs that update itself and hides the graph from the base
 * draw.
 */
#include "gapgraph.h"

#include <algorithm>
#include <limits>

GapGraph::GapGraph(QCPAxis* keyAxis, QCPAxis* valueAxis)
    : QCPGraph(keyAxis, valueAxis)
{
}

void GapGraph::getOptimizedLineData(QVector<QCPGraphData>* lineData, const QCPGraphDataContainer::const_iterator& begin,
                                    const QCPGraphDataContainer::const_iterator& end) const
{
    if (!lineData)
        return;
    QCPAxis* keyAxis = mKeyAxis.data();
    QCPAxis* valueAxis = mValueAxis.data();
    if (!keyAxis || !valueAxis) {
        qDebug() << Q_FUNC_INFO << "invalid key or value axis";
        return;
    }
    if (begin == end)
        return;

    const auto dataCount = end - begin;
    // Starts at int's maximum, so without adaptive sampling every point is copied unchanged.
    qint64 maxCount = std::numeric_limits<int>::max();
    if (mAdaptiveSampling) {
        const double keyPixelSpan = qAbs(keyAxis->coordToPixel(begin->key) - keyAxis->coordToPixel((end - 1)->key));
        // Two points per key pixel plus two: a 500 px span gives 1002, and 1002 or more points are
        // thinned.
        if (2 * keyPixelSpan + 2 < static_cast<double>(std::numeric_limits<int>::max()))
            maxCount = static_cast<qint64>(2 * keyPixelSpan + 2);
    }

    if (mAdaptiveSampling && dataCount >= maxCount) {
        auto it = begin;
        double minValue = it->value;
        double maxValue = it->value;
        auto intervalFirst = it;
        const int reversedFactor = keyAxis->pixelOrientation();
        // On a reversed axis one pixel is added before truncating, so the start key still falls on
        // the cluster's pixel edge.
        const int reversedRound = reversedFactor == -1 ? 1 : 0;
        double intervalStartKey =
            keyAxis->pixelToCoord(static_cast<int>(keyAxis->coordToPixel(begin->key) + reversedRound));
        double lastIntervalEndKey = intervalStartKey;
        // The key width of one pixel at the cluster start. This width bounds a cluster.
        double keyEpsilon =
            qAbs(intervalStartKey - keyAxis->pixelToCoord(keyAxis->coordToPixel(intervalStartKey) + 1.0 * reversedFactor));
        // On a logarithmic axis the width of a pixel in keys changes along the axis, so it is
        // recomputed for each cluster.
        const bool keyEpsilonVariable = keyAxis->scaleType() == QCPAxis::stLogarithmic;
        int intervalCount = 1;
        ++it;
        const auto flushCluster = [&](bool moreFollow) {
            if (intervalCount >= 2) {
                // A cluster of two or more points gives up to four points. An entry point at 0.2
                // of a pixel is added only after a gap wider than a pixel, then the minimum at
                // 0.25 and the maximum at 0.75.
                if (lastIntervalEndKey < intervalStartKey - keyEpsilon)
                    lineData->append(QCPGraphData(intervalStartKey + keyEpsilon * 0.2, intervalFirst->value));
                lineData->append(QCPGraphData(intervalStartKey + keyEpsilon * 0.25, minValue));
                lineData->append(QCPGraphData(intervalStartKey + keyEpsilon * 0.75, maxValue));
                // The exit point at 0.8 is added only when the next point lies more than two
                // pixels on. moreFollow keeps end from being dereferenced.
                if (moreFollow && it->key > intervalStartKey + keyEpsilon * 2)
                    lineData->append(QCPGraphData(intervalStartKey + keyEpsilon * 0.8, (it - 1)->value));
            } else {
                lineData->append(QCPGraphData(intervalFirst->key, intervalFirst->value));
            }
        };
        while (it != end) {
            if (it->key < intervalStartKey + keyEpsilon) {
                // An invalid value still belongs to the cluster but never becomes its extreme.
                if (!isInvalidValue(it->value)) {
                    if (it->value < minValue)
                        minValue = it->value;
                    else if (it->value > maxValue)
                        maxValue = it->value;
                }
                ++intervalCount;
            } else {
                flushCluster(true);
                // Key of the previous cluster's last point, used for the entry-point test of the
                // next cluster.
                lastIntervalEndKey = (it - 1)->key;
                minValue = it->value;
                maxValue = it->value;
                intervalFirst = it;
                intervalStartKey = keyAxis->pixelToCoord(static_cast<int>(keyAxis->coordToPixel(it->key) + reversedRound));
                if (keyEpsilonVariable)
                    keyEpsilon = qAbs(intervalStartKey -
                                      keyAxis->pixelToCoord(keyAxis->coordToPixel(intervalStartKey) + 1.0 * reversedFactor));
                intervalCount = 1;
            }
            ++it;
        }
        // The final cluster is flushed without an exit point.
        flushCluster(false);
    } else {
        lineData->resize(static_cast<qsizetype>(dataCount));
        std::copy(begin, end, lineData->begin());
    }

    // The library maps points to pixels without a hook of its own; a NaN value maps to a NaN
    // pixel coordinate on either axis orientation, so that is how an invalid point breaks the line.
    for (QCPGraphData& point : *lineData) {
        // A NaN key also makes the point a break, since the point cannot be placed.
        if (qIsNaN(point.value) || qIsNaN(point.key) || qIsInf(point.value))
            point.value = qQNaN();
    }
}

void GapGraph::drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const
{
    QCPAxis* keyAxis = mKeyAxis.data();
    // Only raster painting with a pen wider than one pixel is narrowed; vector output keeps its
    // pen.
    if (keyAxis && !painter->modes().testFlag(QCPPainter::pmVectorized) && painter->pen().widthF() > 1.0) {
        const QRect area = keyAxis->axisRect()->rect();
        const int keyPixels = keyAxis->orientation() == Qt::Horizontal ? area.width() : area.height();
        // For example, an 800 px axis with 3000 line points and a 2.5 px selected pen is drawn at
        // width 0, Qt's one-pixel cosmetic pen.
        if (lines.size() > keyPixels) {
            QPen pen = painter->pen();
            pen.setWidth(0);
            painter->setPen(pen);
        }
    }
    QCPGraph::drawLinePlot(painter, lines);
}

GapTracer::GapTracer(QCustomPlot* parentPlot)
    : QCPItemTracer(parentPlot)
{
}

bool GapTracer::take(const QCPGraphData& point)
{
    if (GapGraph::isInvalidValue(point.value))
        return false;
    position->setCoords(point.key, point.value);
    m_hasPoint = true;
    return true;
}

void GapTracer::updatePosition()
{
    // Cleared first, so every early return reports no point for the key.
    m_hasPoint = false;
    if (!mGraph)
        return;
    if (!mParentPlot->hasPlottable(mGraph)) {
        qDebug() << Q_FUNC_INFO << "graph not contained in QCustomPlot instance (anymore)";
        return;
    }
    const QSharedPointer<QCPGraphDataContainer> data = mGraph->data();
    if (data->isEmpty()) {
        qDebug() << Q_FUNC_INFO << "graph has no data";
        return;
    }
    const auto first = data->constBegin();
    const auto last = data->constEnd() - 1;
    // Keys outside the data clamp to the first or last point. An invalid end point leaves the
    // position where it was.
    if (data->size() == 1) {
        take(*first);
        return;
    }
    if (mGraphKey <= first->key) {
        take(*first);
        return;
    }
    if (mGraphKey >= last->key) {
        take(*last);
        return;
    }
    const auto prev = data->findBegin(mGraphKey);
    const auto next = prev + 1;
    // Interpolation gives nothing when either neighbour is invalid. Equal keys give slope 0, so
    // prev's value is used; prev (1,10), next (3,20) and key 2 give 15.
    if (mInterpolating) {
        if (GapGraph::isInvalidValue(prev->value) || GapGraph::isInvalidValue(next->value))
            return;
        double slope = 0;
        if (!qFuzzyCompare(prev->key, next->key))
            slope = (next->value - prev->value) / (next->key - prev->key);
        position->setCoords(mGraphKey, (mGraphKey - prev->key) * slope + prev->value);
        m_hasPoint = true;
        return;
    }
    // A key exactly on the midpoint goes to next. When the nearer point is invalid the other
    // neighbour is tried, and if both are invalid no point is found.
    const bool prevNearer = mGraphKey < (prev->key + next->key) * 0.5;
    const auto nearer = prevNearer ? prev : next;
    const auto other = prevNearer ? next : prev;
    if (!take(*nearer))
        take(*other);
}

bool GapTracer::hasDrawablePosition() const
{
    const QPointF pixel = position->pixelPosition();
    return qIsFinite(pixel.x()) && qIsFinite(pixel.y());
}

void GapTracer::draw(QCPPainter* painter)
{
    updatePosition();
    if (!hasDrawablePosition())
        return;
    // The library's drawing would run its own position update first, which may land on an
    // invalid point; without a graph that update does nothing.
    const QPointer<QCPGraph> graph = mGraph;
    mGraph = nullptr;
    QCPItemTracer::draw(painter);
    // Restored so later updates and hasPoint follow the graph again.
    mGraph = graph;
}

double GapTracer::selectTest(const QPointF& pos, bool onlySelectable, QVariant* details) const
{
    if (onlySelectable && !mSelectable)
        return -1;
    // A tracer without a finite pixel position can never be hit.
    if (!hasDrawablePosition())
        return -1;
    return QCPItemTracer::selectTest(pos, onlySelectable, details);
}
