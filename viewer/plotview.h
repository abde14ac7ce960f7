#pragma once

#include "controlpanel.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QString>
#include <QWidget>

#include <memory>

class QCPAxis;
class QCPGraph;
class QCPItemRect;
class QCustomPlot;
class QSplitter;
class QVBoxLayout;
class QMouseEvent;
class GapTracer;

// One logged channel of a plot; everything it points to is owned by the plot.
struct PlotSeries {
    QString name;
    QCPAxis* axis = nullptr;
    QCPGraph* graph = nullptr;
    GapTracer* cursorTracer = nullptr;
    GapTracer* startTracer = nullptr;
    GapTracer* endTracer = nullptr;
};

// The page of one plot tab: every channel of a log file against time, with cursor read-out,
// range statistics, per-axis selection, drag and zoom.
class PlotView : public QWidget
{
    Q_OBJECT

public:
    explicit PlotView(const QString& path, QWidget* parent = nullptr);
    ~PlotView() override;

    QString title() const { return m_title; }

    // Figures over the points between two keys; NaN values are skipped.
    static ParameterStats rangeStatistics(const QCPGraph* graph, double startKey, double endKey);

    // For tests and tools: the plot, its channels and the panel.
    QCustomPlot* plot() const;
    ControlPanel* statisticsPanel() const;
    const QList<PlotSeries>& plotSeries() const { return series; }
    // Why the last build stopped early; empty when the whole file was plotted.
    QString loadError() const { return m_loadError; }

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Ui {
        QVBoxLayout* verticalLayout = nullptr;
        QSplitter* splitter = nullptr;
        QCustomPlot* plot = nullptr;
        ControlPanel* statisticsPanel = nullptr;
        void setupUi(QWidget* form);
        void retranslateUi(QWidget* form);
    };

    void buildPlot(const nlohmann::json& records, const nlohmann::json& parameters);
    void connectPlot(QCustomPlot* plot);
    void updateRangeAxes(QCustomPlot* plot);
    void onSelectionChangedByUser();
    void onAxisClick(QCPAxis* axis);
    void onMousePress(QMouseEvent* event);
    void onMouseMove(QMouseEvent* event);
    void onMouseRelease(QMouseEvent* event);
    void onParameterToggled(const QString& name, bool enabled);
    void moveRangeEnd(double key);
    ParameterStats timeFigures(const PlotSeries& s, double cursor) const;

    std::unique_ptr<Ui> ui;
    QList<PlotSeries> series;
    QCPItemRect* rangeRect = nullptr;
    QString m_title;
    QString m_loadError;
    bool rangeSelecting = false;
    // Where the right button went down: the start of the range it drags.
    double rangeAnchorKey = 0;
    // Channel axes that were entirely selected when the button went down; the plot's own
    // click handling changes the selection before the axis click arrives.
    QList<QCPAxis*> axesSelectedAtPress;
};
