/*
 * Builds the plot tab for one log file. The constructor starts the LogLoader and a timer that
 * copies its progress into a window-modal box. When the loader finishes, onLoaded builds a hidden
 * graph, a left axis and three tracers for each channel, then wires the plot's mouse and selection
 * signals. A channel appears only while its panel column is switched on. Every panel figure comes
 * from the shared cursor key and range keys: a press sets the cursor, a right-button drag sets the
 * range, and switching a channel on recomputes its figures from those keys.
 */
#include "plotview.h"

#include "gapgraph.h"
#include "progressmessagebox.h"

#include <qcustomplot.h>

#include <QDebug>
#include <QEvent>
#include <QRandomGenerator>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Progress is shown at this rate, however fast the records come in.
constexpr int kProgressIntervalMs = 50;
constexpr int kProgressSteps = 1000;
constexpr int kAxisTitlePadding = 5;

} // namespace

void PlotView::Ui::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("PlotView"));
    form->resize(960, 501);
    verticalLayout = new QVBoxLayout(form);
    splitter = new QSplitter(Qt::Vertical, form);
    splitter->setObjectName(QStringLiteral("splitter"));
    plot = new QCustomPlot(splitter);
    plot->setObjectName(QStringLiteral("plot"));
    QSizePolicy plotPolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    plotPolicy.setVerticalStretch(1);
    plot->setSizePolicy(plotPolicy);
    splitter->addWidget(plot);
    statisticsPanel = new ControlPanel(splitter);
    statisticsPanel->setObjectName(QStringLiteral("statisticsPanel"));
    statisticsPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    splitter->addWidget(statisticsPanel);
    verticalLayout->addWidget(splitter);
    retranslateUi(form);
}

void PlotView::Ui::retranslateUi(QWidget* form)
{
    form->setWindowTitle(PlotView::tr("Form"));
}

PlotView::PlotView(const QString& path, QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui>())
{
    ui->setupUi(this);
    // Nearly all the height starts on the plot, and the large stretch factor sends later resizes
    // to the plot rather than to the panel.
    ui->splitter->setSizes({height() - 1, 1});
    ui->splitter->setStretchFactor(0, 666);

    // The box is modal to the window: the window keeps painting, but nothing in it starts
    // another load or closes this one until the plot is built.
    m_progress = new ProgressMessageBox(parent ? parent->window() : nullptr);
    m_progress->setMaximum(kProgressSteps);
    m_progress->setValue(0);
    m_progressTimer.setInterval(kProgressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &PlotView::showProgress);
    // Connected before the loader starts, so its finished signal cannot go unheard.
    connect(&m_loader, &LogLoader::finished, this, &PlotView::onLoaded);
    m_progressTimer.start();
    m_loader.start(path);
}

PlotView::~PlotView()
{
    // m_progress is a QPointer, so once onLoaded or the parent window has deleted the box, this
    // deletes nothing.
    delete m_progress;
}

QCustomPlot* PlotView::plot() const
{
    return ui->plot;
}

ControlPanel* PlotView::statisticsPanel() const
{
    return ui->statisticsPanel;
}

void PlotView::showProgress()
{
    // The box may already be gone: the QPointer clears itself when the box is deleted, for example
    // along with its parent window.
    if (m_progress)
        m_progress->setValue(static_cast<int>(m_loader.progress() * kProgressSteps));
}

void PlotView::onLoaded()
{
    // The timer stops before the box is deleted below, so showProgress does not keep firing for a
    // box that is gone.
    m_progressTimer.stop();
    if (m_loader.state() == LogLoader::State::Loaded) {
        const LoadedLog log = m_loader.takeLog();
        // The title is set only on success, so title() stays empty after a failed load.
        m_title = log.title;
        buildPlot(log);
    } else {
        qWarning() << "Cannot plot log file:" << m_loader.errorString();
    }
    // The box goes on success and on failure alike, before loadFinished, so receivers find the
    // window free of it.
    delete m_progress;
    emit loadFinished();
}

void PlotView::buildPlot(const LoadedLog& log)
{
    QCustomPlot* plot = ui->plot;
    ControlPanel* panel = ui->statisticsPanel;

    panel->clear();
    plot->setOpenGl(true, 4);

    QCPAxisRect* rect = plot->axisRect();
    // The default left axis is removed; each channel gets its own left axis below, and no value
    // axis is shared.
    rect->removeAxis(rect->axis(QCPAxis::atLeft));
    QCPAxis* timeAxis = rect->axis(QCPAxis::atBottom);

    // The time column is added first, and the channel columns follow it in the panel.
    m_timeColumn = panel->addParameter(QStringLiteral("Time"), {}, ControlPanel::ColumnKind::Time);
    for (qsizetype i = 0; i < log.channels.size(); ++i) {
        PlotSeries s;
        s.name = log.channels.at(i);
        s.column = panel->addParameter(s.name, {});

        s.axis = rect->addAxis(QCPAxis::atLeft);
        s.axis->setLabel(s.name);
        s.axis->setTickLabels(true);
        // Clear of the widest tick number, which a title drawn closer would cover.
        s.axis->setLabelPadding(kAxisTitlePadding);
        s.axis->setPadding(20);

        s.graph = new GapGraph(timeAxis, s.axis);
        s.graph->setData(log.series.at(i));
        s.graph->setName(s.name);
        // Graph, axis and tracers start hidden and out of the legend; onParameterToggled shows
        // them when the channel's column is switched on.
        s.graph->setVisible(false);
        s.axis->setVisible(false);
        s.graph->removeFromLegend();

        // The cursor tracer has no marker and only supplies the value under the cursor; the start
        // and end tracers mark the range ends with a 16-pixel plus.
        s.cursorTracer = new GapTracer(plot);
        s.cursorTracer->setGraph(s.graph);
        s.cursorTracer->setStyle(QCPItemTracer::tsNone);
        s.startTracer = new GapTracer(plot);
        s.endTracer = new GapTracer(plot);
        for (GapTracer* tracer : {s.startTracer, s.endTracer}) {
            tracer->setGraph(s.graph);
            tracer->setStyle(QCPItemTracer::tsPlus);
            tracer->setSize(16);
            tracer->setVisible(false);
        }
        series.append(s);
    }

    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom | QCP::iSelectAxes | QCP::iSelectPlottables);
    plot->setSelectionTolerance(5);
    plot->legend->setVisible(true);

    for (const PlotSeries& s : std::as_const(series)) {
        // Each channel has its own value axis, so each axis is fitted to that channel's data
        // alone.
        s.graph->rescaleValueAxis(true);
        QRandomGenerator* random = QRandomGenerator::global();
        // Shifting right by 24 keeps the top 8 bits of the 32-bit value, giving 0..255 for each
        // colour channel; 0xAB000000 gives 171.
        const auto channel = [random] { return static_cast<int>(random->generate() >> 24); };
        s.graph->setPen(QPen(QColor(channel(), channel(), channel(), 255)));
    }
    if (!series.isEmpty())
        series.first().graph->rescaleKeyAxis();
    auto ticker = QSharedPointer<QCPAxisTickerTime>::create();
    ticker->setTimeFormat(QStringLiteral("%m:%s:%z"));
    timeAxis->setTicker(ticker);
    // While nothing is selected, drag and zoom move time only; updateRangeAxes later adds a
    // selected channel's value axis.
    rect->setRangeDragAxes(timeAxis, nullptr);
    rect->setRangeZoomAxes(timeAxis, nullptr);

    rangeRect = new QCPItemRect(plot);
    rangeRect->setVisible(false);
    rangeRect->setBrush(QBrush(QColor(200, 200, 255, 80)));
    rangeRect->setPen(Qt::NoPen);
    rangeRect->setSelectable(false);
    // The corner x follows time coordinates and the corner y is a fraction of the axis rect, so
    // the band spans the full height (0 at the top, 1 at the bottom) whichever channel axes show.
    for (QCPItemPosition* corner : {rangeRect->topLeft, rangeRect->bottomRight}) {
        corner->setTypeX(QCPItemPosition::ptPlotCoords);
        corner->setTypeY(QCPItemPosition::ptAxisRectRatio);
        corner->setAxes(timeAxis, timeAxis);
        corner->setAxisRect(rect);
    }
    rangeRect->topLeft->setCoords(0, 0);
    rangeRect->bottomRight->setCoords(0, 1);

    plot->replot(QCustomPlot::rpRefreshHint);
    connectPlot(plot);
    // Called after connectPlot, so any toggled signal the panel emits for this column is already
    // connected.
    if (!series.isEmpty())
        panel->enable(series.first().column);
}

void PlotView::connectPlot(QCustomPlot* plot)
{
    connect(plot, &QCustomPlot::selectionChangedByUser, this, &PlotView::onSelectionChangedByUser);
    connect(plot, &QCustomPlot::axisClick, this,
            [this](QCPAxis* axis, QCPAxis::SelectablePart, QMouseEvent*) { onAxisClick(axis); });
    connect(plot, &QCustomPlot::mousePress, this, &PlotView::onMousePress);
    connect(plot, &QCustomPlot::mouseMove, this, &PlotView::onMouseMove);
    connect(plot, &QCustomPlot::mouseRelease, this, &PlotView::onMouseRelease);
    connect(ui->statisticsPanel, &ControlPanel::toggled, this, &PlotView::onParameterToggled);
}

void PlotView::onSelectionChangedByUser()
{
    QCustomPlot* plot = ui->plot;
    // Axis selection is rebuilt from graph selection: every axis is cleared, then each selected
    // graph's value axis is marked whole, so a curve and its axis highlight together.
    for (QCPAxis* axis : plot->axisRect()->axes())
        axis->setSelectedParts(QCPAxis::spNone);
    for (QCPGraph* graph : plot->selectedGraphs())
        graph->valueAxis()->setSelectedParts(QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel);
    updateRangeAxes(plot);
}

void PlotView::onAxisClick(QCPAxis* axis)
{
    // Only channel axes react; a click on the time axis leaves the selection as it was.
    if (!axis || axis->axisType() != QCPAxis::atLeft)
        return;
    const QCPAxis::SelectableParts whole = QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel;
    const QList<QCPGraph*> graphs = axis->graphs();
    QCPGraph* graph = graphs.isEmpty() ? nullptr : graphs.first();
    // The choice rests on the selection recorded at press, since the plot has already changed it
    // by the time the click arrives. An axis that was whole at press is deselected along with its
    // graph; otherwise the axis and the entire graph, from 0 to the largest int, are selected.
    if (axesSelectedAtPress.contains(axis)) {
        axis->setSelectedParts(QCPAxis::spNone);
        if (graph)
            graph->setSelection(QCPDataSelection());
    } else {
        axis->setSelectedParts(whole);
        if (graph)
            graph->setSelection(QCPDataSelection(QCPDataRange(0, std::numeric_limits<int>::max())));
    }
    ui->plot->replot(QCustomPlot::rpRefreshHint);
    updateRangeAxes(ui->plot);
}

void PlotView::updateRangeAxes(QCustomPlot* plot)
{
    QCPAxisRect* rect = plot->axisRect();
    QCPAxis* timeAxis = rect->axis(QCPAxis::atBottom);
    const QList<QCPGraph*> selected = plot->selectedGraphs();
    if (selected.isEmpty()) {
        rect->setRangeDragAxes(timeAxis, nullptr);
        rect->setRangeZoomAxes(timeAxis, nullptr);
        return;
    }
    QCPAxis* valueAxis = selected.first()->valueAxis();
    // Zoom acts only on the selected channel's value axis, while drag moves time and that value
    // together; with several graphs selected, the first one decides.
    rect->setRangeZoomAxes(nullptr, valueAxis);
    rect->setRangeDragAxes(timeAxis, valueAxis);
}

bool PlotView::anyChannelEnabled() const
{
    return std::any_of(series.cbegin(), series.cend(),
                       [this](const PlotSeries& s) { return ui->statisticsPanel->isParameterEnabled(s.column); });
}

// The time column shows the view's cursor and range while any channel is on.
void PlotView::showTimeFigures()
{
    ParameterStats time;
    if (anyChannelEnabled()) {
        time.cursor = m_cursorKey;
        time.min = m_rangeStart;
        time.max = m_rangeEnd;
        // A range from 2.0 to 5.5 shows a delta of 3.5; dragged leftward from 5.5 to 2.0, it shows
        // -3.5.
        time.delta = m_rangeEnd - m_rangeStart;
    }
    ui->statisticsPanel->setStats(m_timeColumn, time);
}

namespace {

double cursorValue(const GapTracer* tracer)
{
    return tracer->hasPoint() ? tracer->position->value() : qQNaN();
}

} // namespace

// A channel's figures over the view's range, its cursor figure the value at the cursor.
void PlotView::showRangeFigures(const PlotSeries& s)
{
    // The start and end tracers move first so their plus marks sit on the range ends; the figures
    // themselves come from rangeStatistics.
    s.startTracer->setGraphKey(m_rangeStart);
    s.endTracer->setGraphKey(m_rangeEnd);
    s.startTracer->updatePosition();
    s.endTracer->updatePosition();
    ParameterStats figures = rangeStatistics(s.graph, m_rangeStart, m_rangeEnd);
    figures.cursor = cursorValue(s.cursorTracer);
    ui->statisticsPanel->setStats(s.column, figures);
}

void PlotView::onMousePress(QMouseEvent* event)
{
    QCustomPlot* plot = ui->plot;
    const double key = plot->xAxis->pixelToCoord(event->position().x());
    const QCPAxis::SelectableParts whole = QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel;
    // Recorded on every press, before the plot's own click handling changes the selection, for
    // onAxisClick to read.
    axesSelectedAtPress.clear();
    for (QCPAxis* axis : plot->axisRect()->axes(QCPAxis::atLeft)) {
        if (axis->selectedParts() == whole)
            axesSelectedAtPress.append(axis);
    }
    // A press during an active range drag only moves the range end and leaves the cursor where it
    // is.
    if (rangeSelecting) {
        moveRangeEnd(key);
        return;
    }
    if (event->button() == Qt::RightButton)
        rangeAnchorKey = key;
    m_cursorKey = key;
    bool anyEnabled = false;
    for (const PlotSeries& s : std::as_const(series)) {
        if (!ui->statisticsPanel->isParameterEnabled(s.column))
            continue;
        anyEnabled = true;
        s.cursorTracer->setGraphKey(key);
        s.cursorTracer->updatePosition();
        ui->statisticsPanel->setCursorValue(s.column, cursorValue(s.cursorTracer));
    }
    showTimeFigures();
    // Repaints only when some channel's tracer moved; a queued replot merges with other pending
    // ones.
    if (anyEnabled)
        plot->replot(QCustomPlot::rpQueuedReplot);
}

// A drag with the right button picks a range: the press fixes its start, the pointer its end.
void PlotView::onMouseMove(QMouseEvent* event)
{
    // rangeRect is null until buildPlot has run, so moves during loading are ignored.
    if (!(event->buttons() & Qt::RightButton) || !rangeRect)
        return;
    QCustomPlot* plot = ui->plot;
    const double key = plot->xAxis->pixelToCoord(event->position().x());
    if (!rangeSelecting) {
        // Panning is switched off while the range is dragged, and a right release switches it back
        // on.
        plot->setInteraction(QCP::iRangeDrag, false);
        // The first move, not the press, starts a new range, so a right click without movement
        // leaves the old range in place.
        m_rangeStart = rangeAnchorKey;
        rangeRect->topLeft->setCoords(m_rangeStart, 0);
        rangeRect->setVisible(true);
        rangeSelecting = true;
    }
    moveRangeEnd(key);
}

void PlotView::moveRangeEnd(double key)
{
    m_rangeEnd = key;
    for (const PlotSeries& s : std::as_const(series)) {
        if (ui->statisticsPanel->isParameterEnabled(s.column))
            showRangeFigures(s);
    }
    rangeRect->bottomRight->setCoords(m_rangeEnd, 1);
    showTimeFigures();
    ui->plot->replot(QCustomPlot::rpRefreshHint);
}

void PlotView::onMouseRelease(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton)
        ui->plot->setInteraction(QCP::iRangeDrag, true);
    // Any release ends range selection, but only a right release restores panning.
    rangeSelecting = false;
}

void PlotView::onParameterToggled(int column, bool enabled)
{
    const auto found =
        std::find_if(series.cbegin(), series.cend(), [column](const PlotSeries& s) { return s.column == column; });
    // A toggle of the time column, or of any column without a channel, finds no series and is
    // ignored.
    if (found == series.cend())
        return;
    const PlotSeries& s = *found;
    s.graph->setVisible(enabled);
    s.axis->setVisible(enabled);
    s.cursorTracer->setVisible(enabled);
    s.startTracer->setVisible(enabled);
    s.endTracer->setVisible(enabled);

    if (enabled) {
        s.graph->addToLegend();
        // A channel switched on catches up with the current cursor and range, so its figures match
        // the others without another mouse move.
        s.cursorTracer->setGraphKey(m_cursorKey);
        s.cursorTracer->updatePosition();
        showRangeFigures(s);
    } else {
        s.graph->removeFromLegend();
    }
    showTimeFigures();
    ui->plot->replot(QCustomPlot::rpRefreshHint);
}

ParameterStats PlotView::rangeStatistics(const QCPGraph* graph, double startKey, double endKey)
{
    const double nan = qQNaN();
    // All figures start as NaN, and only non-NaN points fill them.
    ParameterStats result{nan, nan, nan, nan, 0};
    const QSharedPointer<QCPGraphDataContainer> data = graph->data();
    // The keys are ordered, so a leftward range (start 5, end 2) scans the keys from 2 to 5.
    const double lo = std::min(startKey, endKey);
    const double hi = std::max(startKey, endKey);
    // With expandedRange false, these bound exactly the points whose keys lie inside [lo, hi].
    const auto begin = data->findBegin(lo, false);
    const auto end = data->findEnd(hi, false);
    double sum = 0;
    qsizetype count = 0;
    double first = nan;
    double last = nan;
    for (auto it = begin; it != end; ++it) {
        const double value = it->value;
        if (qIsNaN(value))
            continue;
        if (count == 0) {
            first = value;
            result.min = value;
            result.max = value;
        }
        last = value;
        result.min = std::min(result.min, value);
        result.max = std::max(result.max, value);
        sum += value;
        ++count;
    }
    if (count > 0) {
        result.avg = sum / static_cast<double>(count);
        // Delta keeps the drag direction: with 10 at key 2 and 16 at key 5, a range from 2 to 5
        // gives 6, and one from 5 to 2 gives -6.
        result.delta = startKey <= endKey ? last - first : first - last;
    }
    return result;
}

void PlotView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
