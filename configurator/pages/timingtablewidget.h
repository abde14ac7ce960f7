#pragma once

#include "devicerecords.h"

#include <QWidget>

#include <memory>

namespace Ui {
class TimingTableWidget;
}

// The timing table: timing values in degrees over voltage steps (rows) and current steps
// (columns). It works on its own copy of the motor settings record; edits stay on the page.
class TimingTableWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kMaxCellValue = 50;

    explicit TimingTableWidget(QWidget* parent = nullptr);
    ~TimingTableWidget() override;

    void setTimingTables(const s_MotorSettHeadBle& head, const s_TimingTable& table);

signals:
    // The page's own record; the pointer stays valid as long as the page lives.
    void updateSettOnTheParentClass(s_MotorSettBle* mot);

private slots:
    void on_pbApplySettings_accepted();
    void on_pbApplySettings_rejected();
    void on_dsbVoltStep_valueChanged(double value);
    void on_dsbCurrStep_valueChanged(double value);
    void on_sbCurrSteps_valueChanged(int count);
    void on_sbVoltSteps_valueChanged(int count);
    void on_twTimingTable_cellChanged(int row, int column);
    void on_sbAbsMaxTiming_editingFinished();

private:
    void renewRowLabels();
    void renewColumnLabels();
    void fillEmptyCells();
    // Sets a cell's text, creating its item when missing.
    void setCellText(int row, int column, const QString& text);
    int usedRows() const;
    int usedColumns() const;

    std::unique_ptr<Ui::TimingTableWidget> ui;
    s_MotorSettBle m_record{};
    // Set while the page itself writes cells, so that only the user's edits are copied
    // to the selection.
    bool m_writingCells = false;
};
