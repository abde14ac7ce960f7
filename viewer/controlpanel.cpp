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
const QString kTimeColumn = QStringLiteral("Time");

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
    const auto whole = static_cast<long long>(seconds);
    const auto millis = static_cast<long long>(seconds * 1000) % 1000;
    return QStringLiteral("%1s %2ms").arg(whole).arg(millis);
}

QList<int> ControlPanel::columnsNamed(const QString& name) const
{
    QList<int> columns;
    for (int column = 0; column < ui->tableWidget->columnCount(); ++column) {
        const auto* button = qobject_cast<QPushButton*>(ui->tableWidget->cellWidget(0, column));
        if (button && button->text() == name)
            columns.append(column);
    }
    return columns;
}

void ControlPanel::addParameter(const QString& name, const ParameterStats& figures)
{
    QTableWidget* table = ui->tableWidget;
    const int column = table->columnCount();
    table->setColumnCount(column + 1);

    auto* button = new QPushButton(name, table);
    button->setFlat(false);
    button->setCheckable(true);
    button->setChecked(false);
    connect(button, &QPushButton::clicked, this, [this, name](bool checked) {
        setEnable(name, checked);
        emit toggled(name, checked);
    });
    if (name == kTimeColumn)
        button->setEnabled(false);

    table->setItem(0, column, fixedItem());
    table->setCellWidget(0, column, button);
    for (int row = 1; row <= kFigureRows; ++row)
        table->setItem(row, column, fixedItem());

    const QFontMetrics metrics(table->font());
    table->setColumnWidth(column, std::max(button->sizeHint().width(),
                                           metrics.horizontalAdvance(QStringLiteral("00")) +
                                               metrics.horizontalAdvance(QStringLiteral("000.000XX"))));

    setStats(name, figures);
    setEnable(name, false);
    updateMinimumHeight();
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

void ControlPanel::setEnable(const QString& name, bool isEnabled)
{
    for (const int column : columnsNamed(name)) {
        if (!isEnabled) {
            for (int row = 1; row <= kFigureRows; ++row)
                ui->tableWidget->item(row, column)->setText(QStringLiteral("-"));
        }
        auto* button = qobject_cast<QPushButton*>(ui->tableWidget->cellWidget(0, column));
        if (button->isChecked() != isEnabled) {
            button->setChecked(isEnabled);
            emit toggled(name, isEnabled);
        }
    }
}

void ControlPanel::setStats(const QString& name, const ParameterStats& figures)
{
    stats.insert(name, figures);
    for (const int column : columnsNamed(name)) {
        QStringList texts;
        if (name == kTimeColumn) {
            texts = {timeText(figures.min), QStringLiteral("-"), timeText(figures.delta), timeText(figures.max),
                     timeText(figures.cursor)};
        } else {
            for (const double value : {figures.min, figures.avg, figures.delta, figures.max, figures.cursor})
                texts.append(QString::number(value, 'g', 6));
        }
        for (int row = 1; row <= kFigureRows; ++row)
            ui->tableWidget->item(row, column)->setText(texts.at(row - 1));
    }
}

void ControlPanel::setCursorValue(const QString& name, double value)
{
    const auto it = stats.find(name);
    if (it == stats.end())
        return;
    ParameterStats figures = *it;
    figures.cursor = value;
    setStats(name, figures);
}

bool ControlPanel::isParameterEnabled(const QString& name) const
{
    const QList<int> columns = columnsNamed(name);
    if (columns.isEmpty())
        return false;
    return qobject_cast<QPushButton*>(ui->tableWidget->cellWidget(0, columns.first()))->isChecked();
}

void ControlPanel::clear()
{
    stats.clear();
}

void ControlPanel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
