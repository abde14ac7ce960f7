#include "plotview.h"

#include "gapgraph.h"
#include "metadatareader.h"
#include "progressmessagebox.h"

#include "platform/zip/ziparchive.h"

#include <qcustomplot.h>

#include <QEvent>
#include <QRandomGenerator>
#include <QSplitter>
#include <QVBoxLayout>

#include <limits>

namespace {

const QString kTimeColumn = QStringLiteral("Time");
// Log data of a long race stays far below this; it bounds what a hostile file can make us inflate.
constexpr std::size_t kDataJsonCap = 512u * 1024u * 1024u;
constexpr std::size_t kMetadataJsonCap = 1u << 20;
// A silence in the recording longer than this breaks the lines.
constexpr double kGapSeconds = 1.0;

class BuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    ui->splitter->setSizes({height() - 1, 1});
    ui->splitter->setStretchFactor(0, 666);

    std::string metadataText;
    std::string dataText;
    try {
        zyr::platform::ZipArchive archive;
        archive.open(path.toLocal8Bit().toStdString());
        if (!archive.hasEntry("metadata.json") || !archive.hasEntry("data.json"))
            return;
        metadataText = archive.readEntry("metadata.json", kMetadataJsonCap);
        if (metadataText.empty())
            return;
        dataText = archive.readEntry("data.json", kDataJsonCap);
    } catch (const zyr::platform::ZipError& error) {
        m_loadError = QString::fromStdString(error.what());
        qWarning() << "Cannot open log file" << path << m_loadError;
        return;
    }

    try {
        using namespace metadata;
        const nlohmann::json meta = nlohmann::json::parse(metadataText, nullptr, false);
        std::string().swap(metadataText);
        if (meta.is_discarded())
            throw BuildError("metadata.json is not valid JSON");
        const nlohmann::json& parameters = member(member(meta, "parametersDesc"), "parameters");
        nlohmann::json records = nlohmann::json::parse(dataText, nullptr, false);
        std::string().swap(dataText);
        if (records.is_discarded())
            throw BuildError("data.json is not valid JSON");

        const QString device = meta.is_object() && meta.contains("deviceName") ? string(member(meta, "deviceName"))
                                                                               : QStringLiteral("No Name");
        const nlohmann::json& regNum = member(meta, "userRegNum");
        const QString title = QStringLiteral("%1 (%2-%3): %4")
                                  .arg(device, string(member(regNum, "country")))
                                  .arg(integer(member(regNum, "num")))
                                  .arg(integer(member(member(meta, "head"), "sessionNumber")));
        m_title = title;
        buildPlot(records, parameters);
    } catch (const std::exception& error) {
        m_loadError = QString::fromStdString(error.what());
        qWarning() << "Cannot plot log file" << path << m_loadError;
    }
}

PlotView::~PlotView() = default;

QCustomPlot* PlotView::plot() const
{
    return ui->plot;
}

ControlPanel* PlotView::statisticsPanel() const
{
    return ui->statisticsPanel;
}

void PlotView::buildPlot(const nlohmann::json& records, const nlohmann::json& parameters)
{
    using namespace metadata;
    QCustomPlot* plot = ui->plot;
    ControlPanel* panel = ui->statisticsPanel;

    auto progress = std::make_unique<ProgressMessageBox>();
    progress->setValue(5);
    panel->clear();
    plot->setOpenGl(true, 4);

    QCPAxisRect* rect = plot->axisRect();
    rect->removeAxis(rect->axis(QCPAxis::atLeft));
    QCPAxis* timeAxis = rect->axis(QCPAxis::atBottom);

    panel->addParameter(kTimeColumn, {});
    if (!parameters.is_array())
        throw BuildError("the parameter list is not a list");
    for (const nlohmann::json& parameter : parameters) {
        if (!parameter.is_array() || parameter.empty() || !parameter.front().is_string())
            throw BuildError("a parameter is not a list that starts with its name");
        PlotSeries s;
        s.name = QString::fromStdString(parameter.front().get<std::string>());
        panel->addParameter(s.name, {});

        s.axis = rect->addAxis(QCPAxis::atLeft);
        s.axis->setLabel(s.name);
        s.axis->setTickLabels(true);
        s.axis->setLabelPadding(-5);
        s.axis->setPadding(20);

        s.graph = new GapGraph(timeAxis, s.axis);
        s.graph->setName(s.name);
        s.graph->setVisible(false);
        s.axis->setVisible(false);
        s.graph->removeFromLegend();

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

    if (!records.is_array())
        throw BuildError("the record list is not a list");
    progress->setMaximum(static_cast<int>(std::min<std::size_t>(records.size(), std::numeric_limits<int>::max())));

    // Points go into plain vectors first: adding them one by one re-sorts the graph's container.
    QList<QVector<double>> keys(series.size());
    QList<QVector<double>> values(series.size());
    const auto channelCount = static_cast<std::size_t>(series.size());
    double previousKey = 0.0;
    for (const nlohmann::json& record : records) {
        const nlohmann::json& time = member(member(record, "common"), "time_ms");
        const nlohmann::json& items = member(record, "data");
        if (!time.is_number() || !items.is_array())
            throw BuildError("a record lacks its time or its values");
        const double key = time.get<double>() / 1000.0;
        const std::size_t count = std::min(items.size(), channelCount);
        if (key - previousKey > kGapSeconds) {
            for (std::size_t i = 0; i < count; ++i) {
                keys[static_cast<qsizetype>(i)].append(previousKey + 0.001);
                values[static_cast<qsizetype>(i)].append(qQNaN());
            }
        }
        previousKey = key;
        for (std::size_t i = 0; i < count; ++i) {
            const nlohmann::json& value = items[i];
            if (!value.is_number())
                break;
            keys[static_cast<qsizetype>(i)].append(key);
            values[static_cast<qsizetype>(i)].append(value.get<double>());
        }
        progress->setValue(progress->value() + 1);
    }
    for (qsizetype i = 0; i < series.size(); ++i)
        series[i].graph->addData(keys[i], values[i]);

    for (const PlotSeries& s : std::as_const(series)) {
        s.graph->rescaleValueAxis(true);
        QRandomGenerator* random = QRandomGenerator::global();
        const auto channel = [random] { return static_cast<int>(random->generate() >> 24); };
        s.graph->setPen(QPen(QColor(channel(), channel(), channel(), 255)));
    }
    if (!series.isEmpty())
        series.first().graph->rescaleKeyAxis();
    auto ticker = QSharedPointer<QCPAxisTickerTime>::create();
    ticker->setTimeFormat(QStringLiteral("%m:%s:%z"));
    timeAxis->setTicker(ticker);
    rect->setRangeDragAxes(timeAxis, nullptr);
    rect->setRangeZoomAxes(timeAxis, nullptr);

    rangeRect = new QCPItemRect(plot);
    rangeRect->setVisible(false);
    rangeRect->setBrush(QBrush(QColor(200, 200, 255, 80)));
    rangeRect->setPen(Qt::NoPen);
    rangeRect->setSelectable(false);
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
    if (!series.isEmpty())
        panel->enable(series.first().name);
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
    for (QCPAxis* axis : plot->axisRect()->axes())
        axis->setSelectedParts(QCPAxis::spNone);
    for (QCPGraph* graph : plot->selectedGraphs())
        graph->valueAxis()->setSelectedParts(QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel);
    updateRangeAxes(plot);
}

void PlotView::onAxisClick(QCPAxis* axis)
{
    if (!axis || axis->axisType() != QCPAxis::atLeft)
        return;
    const QCPAxis::SelectableParts whole = QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel;
    const QList<QCPGraph*> graphs = axis->graphs();
    QCPGraph* graph = graphs.isEmpty() ? nullptr : graphs.first();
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
    rect->setRangeZoomAxes(nullptr, valueAxis);
    rect->setRangeDragAxes(timeAxis, valueAxis);
}

ParameterStats PlotView::timeFigures(const PlotSeries& s, double cursor) const
{
    ParameterStats time;
    time.cursor = cursor;
    time.min = s.startTracer->position->key();
    time.max = s.endTracer->position->key();
    time.delta = time.max - time.min;
    return time;
}

void PlotView::onMousePress(QMouseEvent* event)
{
    QCustomPlot* plot = ui->plot;
    const double key = plot->xAxis->pixelToCoord(event->position().x());
    const QCPAxis::SelectableParts whole = QCPAxis::spAxis | QCPAxis::spTickLabels | QCPAxis::spAxisLabel;
    axesSelectedAtPress.clear();
    for (QCPAxis* axis : plot->axisRect()->axes(QCPAxis::atLeft)) {
        if (axis->selectedParts() == whole)
            axesSelectedAtPress.append(axis);
    }
    if (rangeSelecting) {
        moveRangeEnd(key);
        return;
    }
    if (event->button() == Qt::RightButton)
        rangeAnchorKey = key;
    ParameterStats time;
    bool anyEnabled = false;
    for (const PlotSeries& s : std::as_const(series)) {
        if (!ui->statisticsPanel->isParameterEnabled(s.name))
            continue;
        anyEnabled = true;
        s.cursorTracer->setGraphKey(key);
        s.cursorTracer->updatePosition();
        ui->statisticsPanel->setCursorValue(s.name, s.cursorTracer->position->value());
        time = timeFigures(s, key);
    }
    ui->statisticsPanel->setStats(kTimeColumn, time);
    if (anyEnabled)
        plot->replot(QCustomPlot::rpQueuedReplot);
}

// A drag with the right button picks a range: the press fixes its start, the pointer its end.
void PlotView::onMouseMove(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::RightButton) || !rangeRect)
        return;
    QCustomPlot* plot = ui->plot;
    const double key = plot->xAxis->pixelToCoord(event->position().x());
    if (!rangeSelecting) {
        plot->setInteraction(QCP::iRangeDrag, false);
        for (const PlotSeries& s : std::as_const(series)) {
            if (!ui->statisticsPanel->isParameterEnabled(s.name))
                continue;
            s.startTracer->setGraphKey(rangeAnchorKey);
            s.startTracer->updatePosition();
        }
        rangeRect->topLeft->setCoords(rangeAnchorKey, 0);
        rangeRect->bottomRight->setCoords(rangeAnchorKey, 1);
        rangeRect->setVisible(true);
        rangeSelecting = true;
    }
    moveRangeEnd(key);
}

void PlotView::moveRangeEnd(double key)
{
    ParameterStats time;
    for (const PlotSeries& s : std::as_const(series)) {
        if (!ui->statisticsPanel->isParameterEnabled(s.name))
            continue;
        s.endTracer->setGraphKey(key);
        s.endTracer->updatePosition();
        ParameterStats figures =
            rangeStatistics(s.graph, s.startTracer->position->key(), s.endTracer->position->key());
        figures.cursor = s.cursorTracer->position->value();
        ui->statisticsPanel->setStats(s.name, figures);
        time = timeFigures(s, key);
    }
    rangeRect->bottomRight->setCoords(key, 1);
    ui->statisticsPanel->setStats(kTimeColumn, time);
    ui->plot->replot(QCustomPlot::rpRefreshHint);
}

void PlotView::onMouseRelease(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton)
        ui->plot->setInteraction(QCP::iRangeDrag, true);
    rangeSelecting = false;
}

void PlotView::onParameterToggled(const QString& name, bool enabled)
{
    const PlotSeries* reference = nullptr;
    for (const PlotSeries& s : std::as_const(series)) {
        if (s.graph->visible()) {
            reference = &s;
            break;
        }
    }
    const auto found = std::find_if(series.cbegin(), series.cend(), [&name](const PlotSeries& s) { return s.name == name; });
    if (found == series.cend())
        return;
    const PlotSeries& s = *found;
    s.graph->setVisible(enabled);
    s.axis->setVisible(enabled);
    s.cursorTracer->setVisible(enabled);
    s.startTracer->setVisible(enabled);
    s.endTracer->setVisible(enabled);

    ParameterStats time;
    if (enabled) {
        s.graph->addToLegend();
        if (reference) {
            s.cursorTracer->setGraphKey(reference->cursorTracer->graphKey());
            s.startTracer->setGraphKey(reference->startTracer->graphKey());
            s.endTracer->setGraphKey(reference->endTracer->graphKey());
        }
        for (GapTracer* tracer : {s.cursorTracer, s.startTracer, s.endTracer})
            tracer->updatePosition();
        ui->statisticsPanel->setStats(
            s.name, rangeStatistics(s.graph, s.startTracer->graphKey(), s.endTracer->graphKey()));
        time = timeFigures(s, 0);
    } else {
        s.graph->removeFromLegend();
    }
    ui->statisticsPanel->setStats(kTimeColumn, time);
    ui->plot->replot(QCustomPlot::rpRefreshHint);
}

ParameterStats PlotView::rangeStatistics(const QCPGraph* graph, double startKey, double endKey)
{
    ParameterStats result;
    const QSharedPointer<QCPGraphDataContainer> data = graph->data();
    const auto end = data->constEnd();
    const auto first = data->findBegin(startKey, false);
    auto after = data->findEnd(endKey, false);
    if (first != end) {
        // Without a point past the end key the range runs to the last point.
        if (after == end)
            after = end - 1;
        result.delta = after->value - first->value;
    }

    const double lo = std::min(startKey, endKey);
    const double hi = std::max(startKey, endKey);
    auto it = data->findBegin(lo, false);
    auto stop = data->findEnd(hi, false);
    if (stop != end)
        ++stop;
    result.min = std::numeric_limits<double>::max();
    result.max = -std::numeric_limits<double>::max();
    double sum = 0;
    int count = 0;
    for (; it != stop; ++it) {
        if (qIsNaN(it->value))
            continue;
        result.min = std::min(result.min, it->value);
        result.max = std::max(result.max, it->value);
        sum += it->value;
        ++count;
    }
    result.avg = count > 0 ? sum / count : 0;
    result.cursor = 0;
    return result;
}

void PlotView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
