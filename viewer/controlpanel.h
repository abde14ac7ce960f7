#pragma once

#include <QMap>
#include <QString>
#include <QWidget>

#include <memory>

class QTableWidget;
class QVBoxLayout;

// Figures of one column of the statistics strip; for "Time" min and max are the range ends,
// delta their difference and cursor the cursor time.
struct ParameterStats {
    double min = 0;
    double max = 0;
    double avg = 0;
    double delta = 0;
    double cursor = 0;
};

// The statistics strip below a plot: one column per channel plus "Time", each headed by a
// checkable button that switches the channel on and off.
class ControlPanel : public QWidget
{
    Q_OBJECT

public:
    explicit ControlPanel(QWidget* parent = nullptr);
    ~ControlPanel() override;

    void addParameter(const QString& name, const ParameterStats& figures);
    void setStats(const QString& name, const ParameterStats& figures);
    void setCursorValue(const QString& name, double value);
    bool isParameterEnabled(const QString& name) const;

    static QString timeText(double seconds);

signals:
    void toggled(const QString& name, bool isEnabled);

public slots:
    void enable(const QString& name) { setEnable(name, true); }
    void disable(const QString& name) { setEnable(name, false); }
    void setEnable(const QString& name, bool isEnabled);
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

    QList<int> columnsNamed(const QString& name) const;
    void updateMinimumHeight();

    std::unique_ptr<Ui> ui;
    QMap<QString, ParameterStats> stats;
};
