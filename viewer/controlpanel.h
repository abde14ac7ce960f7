#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QTableWidget;
class QVBoxLayout;

// Figures of one column of the statistics strip; for the time column min and max are the range
// ends, delta their difference and cursor the cursor time. A NaN figure does not exist (an empty
// range has no minimum) and shows as "-".
struct ParameterStats {
    double min = 0;
    double max = 0;
    double avg = 0;
    double delta = 0;
    double cursor = 0;
};

// The statistics strip below a plot: one column per channel plus the time column, each headed by
// a checkable button that switches the channel on and off. Columns are told apart by their
// position, never by their names: two channels may share a name, and one may be named "Time".
class ControlPanel : public QWidget
{
    Q_OBJECT

public:
    enum class ColumnKind { Channel, Time };

    explicit ControlPanel(QWidget* parent = nullptr);
    ~ControlPanel() override;

    // Appends a column, switched off, and returns its position.
    int addParameter(const QString& name, const ParameterStats& figures, ColumnKind kind = ColumnKind::Channel);
    void setStats(int column, const ParameterStats& figures);
    void setCursorValue(int column, double value);
    bool isParameterEnabled(int column) const;
    int columnCount() const;

    // "%1s %2ms" for any finite time, negative ones with one leading sign; the digits are those
    // of the shortest decimal that reads back as the time.
    static QString timeText(double seconds);

signals:
    void toggled(int column, bool isEnabled);

public slots:
    void enable(int column) { setEnable(column, true); }
    void disable(int column) { setEnable(column, false); }
    void setEnable(int column, bool isEnabled);
    void clear();

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Ui {
        QVBoxLayout* verticalLayout = nullptr;
        QTableWidget* tableWidget = nullptr;
        void setupUi(QWidget* form);
        void retranslateUi(QWidget* form);
    };

    struct Column {
        ColumnKind kind = ColumnKind::Channel;
        std::optional<ParameterStats> stats;
    };

    void showStats(int column);
    void updateMinimumHeight();

    std::unique_ptr<Ui> ui;
    QList<Column> columns;
};
