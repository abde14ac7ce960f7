/*
 * Edits a copy of the motor settings record as a grid of timing cells with row and column step
 * values. It reports the copy through updateSettOnTheParentClass after each fill, OK, Cancel and
 * maximum-timing change. Two flags keep the page's own writes from being taken for user edits:
 * m_showing stops the step boxes' slots while the record is shown, and m_writingCells stops cell
 * changes from being copied over the selection. OK reads the grid into the record; Cancel returns
 * to m_applied.
 */
#include "timingtablewidget.h"
#include "ui_timingtablewidget.h"

#include "intstringdelegate.h"

#include <QScopedValueRollback>

#include <algorithm>
#include <cmath>

namespace {

// A cell's number; a text that is not a number counts as 0.
unsigned cellNumber(const QTableWidgetItem* item)
{
    bool ok = false;
    const unsigned value = item->text().toUInt(&ok);
    // A negative text such as -3 also fails toUInt and becomes 0.
    return ok ? value : 0U;
}

// Label i is (i + 1) times the step, with up to 6 significant digits; with step 0.5 and three rows
// the labels are 0.5, 1 and 1.5.
QStringList stepLabels(int count, float step)
{
    QStringList labels;
    for (int i = 0; i < count; ++i)
        labels << QString::number(static_cast<double>(i + 1) * static_cast<double>(step), 'g', 6);
    return labels;
}

} // namespace

TimingTableWidget::TimingTableWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TimingTableWidget>())
{
    ui->setupUi(this);
    ui->twTimingTable->setItemDelegate(new IntStringDelegate(ui->twTimingTable));
}

TimingTableWidget::~TimingTableWidget() = default;

void TimingTableWidget::setTimingTables(const s_MotorSettHeadBle& head, const s_TimingTable& table)
{
    m_record.head = head;
    m_record.timingTable = table;
    // A received count above the table's size becomes that size, so showRecord and the cell loops
    // stay inside the table.
    m_record.head.voltageSteps = static_cast<std::uint16_t>(std::min<int>(head.voltageSteps, kTimingTableRows));
    m_record.head.currentSteps = static_cast<std::uint16_t>(std::min<int>(head.currentSteps, kTimingTableColumns));
    showRecord();
    // This runs after showRecord because it reads the box showRecord set. It rewrites
    // maxTimingValue as that whole number, so 30.7 becomes 30, and it lowers cells in the grid
    // only; the record's cells follow on OK.
    applyMaximumTiming();
    m_applied = m_record;
    emit updateSettOnTheParentClass(&m_record);
}

void TimingTableWidget::on_pbApplySettings_accepted()
{
    auto* grid = ui->twTimingTable;
    // The counts come from the grid, bounded by the table's size, so counts the user changed take
    // effect here.
    const int rows = std::min(grid->rowCount(), kTimingTableRows);
    const int columns = std::min(grid->columnCount(), kTimingTableColumns);
    m_record.head.voltageSteps = static_cast<std::uint16_t>(rows);
    m_record.head.currentSteps = static_cast<std::uint16_t>(columns);
    {
        // Held so that the zeros written into missing cells are not copied over the selection.
        const QScopedValueRollback<bool> writing(m_writingCells, true);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                if (const QTableWidgetItem* item = grid->item(r, c))
                    m_record.timingTable.setCell(r, c, static_cast<std::uint16_t>(std::min(cellNumber(item), 0xFFFFU)));
                else
                    setCellText(r, c, QStringLiteral("0"));
            }
    }
    // The page stays open: the table can be edited again, and the note beside the buttons says
    // that the device's table is not written.
    m_applied = m_record;
    emit updateSettOnTheParentClass(&m_record);
}

void TimingTableWidget::on_pbApplySettings_rejected()
{
    // Back to the table as last filled or confirmed with OK.
    m_record = m_applied;
    showRecord();
    emit updateSettOnTheParentClass(&m_record);
}

void TimingTableWidget::on_dsbVoltStep_valueChanged(double value)
{
    // Without this, showing the record would write each box's value straight back into it.
    if (m_showing)
        return;
    m_record.head.voltageStep = static_cast<float>(value);
    renewRowLabels();
}

void TimingTableWidget::on_dsbCurrStep_valueChanged(double value)
{
    if (m_showing)
        return;
    m_record.head.currentStep = static_cast<float>(value);
    renewColumnLabels();
}

void TimingTableWidget::on_sbCurrSteps_valueChanged(int count)
{
    if (m_showing)
        return;
    ui->twTimingTable->setColumnCount(count);
    m_record.head.currentSteps = static_cast<std::uint16_t>(ui->twTimingTable->columnCount());
    fillEmptyCells();
    // The step is read from the box as it now reads, so the new labels match what the box shows.
    m_record.head.currentStep = static_cast<float>(ui->dsbCurrStep->value());
    renewColumnLabels();
}

void TimingTableWidget::on_sbVoltSteps_valueChanged(int count)
{
    if (m_showing)
        return;
    ui->twTimingTable->setRowCount(count);
    m_record.head.voltageSteps = static_cast<std::uint16_t>(ui->twTimingTable->rowCount());
    fillEmptyCells();
    m_record.head.voltageStep = static_cast<float>(ui->dsbVoltStep->value());
    renewRowLabels();
}

void TimingTableWidget::on_twTimingTable_cellChanged(int row, int column)
{
    if (m_writingCells)
        return;
    auto* grid = ui->twTimingTable;
    QTableWidgetItem* changed = grid->item(row, column);
    if (changed == nullptr)
        return;
    // Held for the rest of the slot, so the clamp and the copies to the selection do not re-enter
    // it.
    const QScopedValueRollback<bool> writing(m_writingCells, true);
    bool ok = false;
    const int value = changed->text().toInt(&ok);
    // Only numbers above the limit are lowered, so 75 becomes 50; text that is not a number stays
    // as typed and counts as 0 on OK.
    if (ok && value > kMaxCellValue)
        changed->setText(QString::number(kMaxCellValue));

    // Typing into one cell of a selection fills the whole selection.
    const QString text = changed->text();
    // setCellText leaves a cell whose text already matches, such as the edited cell itself.
    for (const QModelIndex& index : grid->selectionModel()->selectedIndexes())
        setCellText(index.row(), index.column(), text);
}

void TimingTableWidget::on_sbAbsMaxTiming_editingFinished()
{
    applyMaximumTiming();
    emit updateSettOnTheParentClass(&m_record);
}

void TimingTableWidget::applyMaximumTiming()
{
    const int maximum = ui->sbAbsMaxTiming->value();
    m_record.head.maxTimingValue = static_cast<float>(maximum);
    const QScopedValueRollback<bool> writing(m_writingCells, true);
    const QString maxText = QString::number(maximum);
    for (int r = 0; r < usedRows(); ++r)
        for (int c = 0; c < usedColumns(); ++c) {
            const QTableWidgetItem* item = ui->twTimingTable->item(r, c);
            // Cells are compared as numbers and missing ones get the maximum. With maximum 30, a
            // cell of 45 becomes 30, while a text that is not a number counts as 0 and stays.
            if (item == nullptr || cellNumber(item) > static_cast<unsigned>(maximum))
                setCellText(r, c, maxText);
        }
}

void TimingTableWidget::showRecord()
{
    const s_MotorSettHeadBle& head = m_record.head;
    const int rows = head.voltageSteps;
    const int columns = head.currentSteps;
    {
        // The step boxes show the record as it is, widened where it holds a value outside their
        // range; their slots leave the record and the grid alone meanwhile.
        const QScopedValueRollback<bool> showing(m_showing, true);
        m_shown.showFloat(ui->dsbVoltStep, head.voltageStep);
        m_shown.showFloat(ui->dsbCurrStep, head.currentStep);
        m_shown.showNumber(ui->sbVoltSteps, rows);
        m_shown.showNumber(ui->sbCurrSteps, columns);
    }

    ui->twTimingTable->setRowCount(rows);
    ui->twTimingTable->setColumnCount(columns);
    {
        const QScopedValueRollback<bool> writing(m_writingCells, true);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const unsigned entry = m_record.timingTable.cell(r, c);
                // An entry above kMaxCellValue is shown as kMaxCellValue, so 60 shows as 50; the
                // record keeps 60 until OK reads the grid.
                setCellText(r, c, QString::number(std::min(entry, static_cast<unsigned>(kMaxCellValue))));
            }
    }

    // Clamped first, so that a value that is no number or out of range converts safely.
    const double maxTiming = static_cast<double>(head.maxTimingValue);
    // With the limit of 50, a value of 72.9 shows 50, -4 shows 0 and 12.8 shows 12.
    ui->sbAbsMaxTiming->setValue(
        std::isnan(maxTiming) ? 0 : static_cast<int>(std::trunc(std::clamp(maxTiming, 0.0, double{kMaxCellValue}))));

    renewRowLabels();
    renewColumnLabels();
}

void TimingTableWidget::renewRowLabels()
{
    ui->twTimingTable->setVerticalHeaderLabels(stepLabels(ui->twTimingTable->rowCount(), m_record.head.voltageStep));
}

void TimingTableWidget::renewColumnLabels()
{
    ui->twTimingTable->setHorizontalHeaderLabels(
        stepLabels(ui->twTimingTable->columnCount(), m_record.head.currentStep));
}

void TimingTableWidget::fillEmptyCells()
{
    const QScopedValueRollback<bool> writing(m_writingCells, true);
    for (int r = 0; r < usedRows(); ++r)
        for (int c = 0; c < usedColumns(); ++c)
            if (ui->twTimingTable->item(r, c) == nullptr)
                setCellText(r, c, QStringLiteral("0"));
}

void TimingTableWidget::setCellText(int row, int column, const QString& text)
{
    if (QTableWidgetItem* item = ui->twTimingTable->item(row, column)) {
        if (item->text() != text)
            item->setText(text);
        return;
    }
    // The grid takes ownership of the new item.
    ui->twTimingTable->setItem(row, column, new QTableWidgetItem(text));
}

// The record's counts, within the grid, so that no cell outside the grid is touched.
int TimingTableWidget::usedRows() const
{
    return std::min({static_cast<int>(m_record.head.voltageSteps), ui->twTimingTable->rowCount(), kTimingTableRows});
}

int TimingTableWidget::usedColumns() const
{
    return std::min(
        {static_cast<int>(m_record.head.currentSteps), ui->twTimingTable->columnCount(), kTimingTableColumns});
}
