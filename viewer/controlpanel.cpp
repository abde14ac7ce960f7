#include "controlpanel.h"

#include <QEvent>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr int kFigureRows = 5;

QTableWidgetItem* fixedItem()
{
    auto* item = new QTableWidgetItem;
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

void ControlPanel::Ui::setupUi(QWidget* form)
{
    form->setObjectName(QStringLiteral("ControlPanel"));
    form->resize(775, 315);
    form->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    verticalLayout = new QVBoxLayout(form);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    tableWidget = new QTableWidget(form);
    tableWidget->setObjectName(QStringLiteral("tableWidget"));
    tableWidget->setRowCount(kFigureRows + 1);
    tableWidget->setColumnCount(0);
    for (int row = 0; row <= kFigureRows; ++row)
        tableWidget->setVerticalHeaderItem(row, new QTableWidgetItem);
    tableWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableWidget->horizontalHeader()->setMaximumHeight(0);
    tableWidget->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    tableWidget->setStyleSheet(QStringLiteral(
        "QTableWidget { border: none; }"
        "QTableWidget::item { padding: 0px; border: none; border-bottom: 1px solid palette(mid); }"
        "QHeaderView::section { padding: 5px 10px; border: none; border-bottom: 1px solid palette(mid);"
        " font-weight: bold; }"));
    verticalLayout->addWidget(tableWidget);
    retranslateUi(form);
}

void ControlPanel::Ui::retranslateUi(QWidget* form)
{
    form->setWindowTitle(ControlPanel::tr("Form"));
    const QString rows[] = {QString(), ControlPanel::tr("Min"), ControlPanel::tr("Avg"), ControlPanel::tr("Δ"),
                            ControlPanel::tr("Max"), ControlPanel::tr("Cursor")};
    for (int row = 0; row <= kFigureRows; ++row)
        tableWidget->verticalHeaderItem(row)->setText(rows[row]);
}

ControlPanel::ControlPanel(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui>())
{
    ui->setupUi(this);
}

ControlPanel::~ControlPanel() = default;

QString ControlPanel::timeText(double seconds)
{
    if (std::isnan(seconds))
        return QStringLiteral("-");
    // Whole seconds and milliseconds of the magnitude, in doubles: no integer type holds every
    // time a file can carry.
    const double magnitude = std::abs(seconds);
    const double whole = std::trunc(magnitude);
    // Past a thousandth of the largest double the time is a whole number of seconds.
    const double scaled = magnitude * 1000;
    const double millis = std::isfinite(scaled) ? std::fmod(std::trunc(scaled), 1000.0) : 0.0;
    const bool negative = seconds < 0 && (whole > 0 || millis > 0);
    return QStringLiteral("%1%2s %3ms")
        .arg(negative ? QStringLiteral("-") : QString(), QString::number(whole, 'f', 0), QString::number(millis, 'f', 0));
}

int ControlPanel::addParameter(const QString& name, const ParameterStats& figures, ColumnKind kind)
{
    QTableWidget* table = ui->tableWidget;
    const int column = table->columnCount();
    table->setColumnCount(column + 1);
    columns.append(Column{kind, std::nullopt});

    auto* button = new QPushButton(name, table);
    button->setFlat(false);
    button->setCheckable(true);
    button->setChecked(false);
    connect(button, &QPushButton::clicked, this, [this, column](bool checked) {
        setEnable(column, checked);
        emit toggled(column, checked);
    });
    if (kind == ColumnKind::Time)
        button->setEnabled(false);

    table->setItem(0, column, fixedItem());
    table->setCellWidget(0, column, button);
    for (int row = 1; row <= kFigureRows; ++row)
        table->setItem(row, column, fixedItem());

    const QFontMetrics metrics(table->font());
    table->setColumnWidth(column, std::max(button->sizeHint().width(),
                                           metrics.horizontalAdvance(QStringLiteral("00")) +
                                               metrics.horizontalAdvance(QStringLiteral("000.000XX"))));

    setStats(column, figures);
    setEnable(column, false);
    updateMinimumHeight();
    return column;
}

int ControlPanel::columnCount() const
{
    return static_cast<int>(columns.size());
}

void ControlPanel::updateMinimumHeight()
{
    QTableWidget* table = ui->tableWidget;
    int height = 0;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (!table->isRowHidden(row))
            height += table->rowHeight(row);
    }
    if (table->horizontalScrollBar()->isVisible())
        height += table->horizontalScrollBar()->height();
    if (table->horizontalHeader()->isVisible())
        height += table->horizontalHeader()->height();
    table->setMinimumHeight(height + 2 * table->frameWidth());
    // A table's own size hint is a fixed guess; the strip should take only what its rows need.
    table->setMaximumHeight(table->minimumHeight());
}

void ControlPanel::setEnable(int column, bool isEnabled)
{
    if (column < 0 || column >= columnCount())
        return;
    if (!isEnabled) {
        for (int row = 1; row <= kFigureRows; ++row)
            ui->tableWidget->item(row, column)->setText(QStringLiteral("-"));
    }
    auto* button = qobject_cast<QPushButton*>(ui->tableWidget->cellWidget(0, column));
    if (button->isChecked() != isEnabled) {
        button->setChecked(isEnabled);
        emit toggled(column, isEnabled);
    }
}

void ControlPanel::setStats(int column, const ParameterStats& figures)
{
    if (column < 0 || column >= columnCount())
        return;
    columns[column].stats = figures;
    showStats(column);
}

void ControlPanel::showStats(int column)
{
    const ParameterStats& figures = *columns.at(column).stats;
    QStringList texts;
    if (columns.at(column).kind == ColumnKind::Time) {
        texts = {timeText(figures.min), QStringLiteral("-"), timeText(figures.delta), timeText(figures.max),
                 timeText(figures.cursor)};
    } else {
        for (const double value : {figures.min, figures.avg, figures.delta, figures.max, figures.cursor})
            texts.append(std::isnan(value) ? QStringLiteral("-") : QString::number(value, 'g', 6));
    }
    for (int row = 1; row <= kFigureRows; ++row)
        ui->tableWidget->item(row, column)->setText(texts.at(row - 1));
}

void ControlPanel::setCursorValue(int column, double value)
{
    if (column < 0 || column >= columnCount() || !columns.at(column).stats)
        return;
    columns[column].stats->cursor = value;
    showStats(column);
}

bool ControlPanel::isParameterEnabled(int column) const
{
    if (column < 0 || column >= columnCount())
        return false;
    return qobject_cast<QPushButton*>(ui->tableWidget->cellWidget(0, column))->isChecked();
}

void ControlPanel::clear()
{
    for (Column& column : columns)
        column.stats.reset();
}

void ControlPanel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
