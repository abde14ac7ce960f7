#pragma once

#include "devicerecords.h"
#include "shownfields.h"

#include <QWidget>

#include <memory>

namespace Ui {
class TimingTableWidget;
}

// The timing table: timing values in degrees over voltage steps (rows) and current steps
// (columns). It works on its own copy of the motor settings record; edits stay on the page,
// as the page itself says: the device's table is never written. OK keeps the grid in the
// page's record, Cancel returns to the record as last filled or kept; the page stays open.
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
    // Shows the page's record: steps, counts, cells and the maximum timing.
    void showRecord();
    // Stores the maximum timing box in the record and lowers every cell above it.
    void applyMaximumTiming();
    void renewRowLabels();
    void renewColumnLabels();
    void fillEmptyCells();
    // Sets a cell's text, creating its item when missing.
    void setCellText(int row, int column, const QString& text);
    int usedRows() const;
    int usedColumns() const;

    std::unique_ptr<Ui::TimingTableWidget> ui;
    s_MotorSettBle m_record{};
    // The record as last filled or confirmed with OK; Cancel returns to it.
    s_MotorSettBle m_applied{};
    ShownFields m_shown;
    // Set while the page itself writes cells, so that only the user's edits are copied
    // to the selection.
    bool m_writingCells = false;
    // Set while the page shows its record, so that the step boxes' slots leave it alone.
    bool m_showing = false;
};
