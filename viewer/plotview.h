#pragma once

#include "controlpanel.h"
#include "logloader.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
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
class ProgressMessageBox;

// One logged channel of a plot; everything it points to is owned by the plot.
struct PlotSeries {
    QString name;
    QCPAxis* axis = nullptr;
    QCPGraph* graph = nullptr;
    GapTracer* cursorTracer = nullptr;
    GapTracer* startTracer = nullptr;
    GapTracer* endTracer = nullptr;
    // The channel's column in the statistics panel.
    int column = -1;
};

// The page of one plot tab: every channel of a log file against time, with cursor read-out,
// range statistics, per-axis selection, drag and zoom. The file is read off the GUI thread
// while a progress box keeps the window from starting anything else; loadFinished() tells
// when the plot is built or why it could not be.
class PlotView : public QWidget
{
    Q_OBJECT

public:
    explicit PlotView(const QString& path, QWidget* parent = nullptr);
    ~PlotView() override;

    QString title() const { return m_title; }
    LogLoader::State state() const { return m_loader.state(); }
    // Why the file could not be plotted; empty while loading and once plotted.
    QString errorString() const { return m_loader.errorString(); }

    // Figures over the points whose keys lie between the two keys, both included; NaN values
    // are skipped. Delta runs from the value nearest the start key to the one nearest the end
    // key. Without a value in the range every figure is NaN.
    static ParameterStats rangeStatistics(const QCPGraph* graph, double startKey, double endKey);

    // For tests and tools: the plot, its channels and the panel.
    QCustomPlot* plot() const;
    ControlPanel* statisticsPanel() const;
    const QList<PlotSeries>& plotSeries() const { return series; }
    double rangeStartKey() const { return m_rangeStart; }
    double rangeEndKey() const { return m_rangeEnd; }
    double cursorKey() const { return m_cursorKey; }

signals:
    void loadFinished();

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

    void onLoaded();
    void showProgress();
    void buildPlot(const LoadedLog& log);
    void connectPlot(QCustomPlot* plot);
    void updateRangeAxes(QCustomPlot* plot);
    void onSelectionChangedByUser();
    void onAxisClick(QCPAxis* axis);
    void onMousePress(QMouseEvent* event);
    void onMouseMove(QMouseEvent* event);
    void onMouseRelease(QMouseEvent* event);
    void onParameterToggled(int column, bool enabled);
    void moveRangeEnd(double key);
    void showRangeFigures(const PlotSeries& s);
    void showTimeFigures();
    bool anyChannelEnabled() const;

    std::unique_ptr<Ui> ui;
    QList<PlotSeries> series;
    QCPItemRect* rangeRect = nullptr;
    QString m_title;
    LogLoader m_loader;
    QPointer<ProgressMessageBox> m_progress;
    QTimer m_progressTimer;
    int m_timeColumn = -1;
    // The one cursor and the one range of the view: every figure shown comes from these keys.
    double m_cursorKey = 0;
    double m_rangeStart = 0;
    double m_rangeEnd = 0;
    bool rangeSelecting = false;
    // Where the right button went down: the start of the range it drags.
    double rangeAnchorKey = 0;
    // Channel axes that were entirely selected when the button went down; the plot's own
    // click handling changes the selection before the axis click arrives.
    QList<QCPAxis*> axesSelectedAtPress;
};
