/*
 * Builds and fills the statistics strip. It is a table whose row 0 holds one checkable button per
 * column and whose rows 1 to 5 hold the Min, Avg, Δ, Max and Cursor figures. addParameter appends
 * a column, stores its figures in the columns list that runs parallel to the table, and starts the
 * column switched off. setStats and setCursorValue update the stored figures and rewrite the cells
 * through showStats. Switching a column off replaces its figures with "-" and emits toggled once,
 * whether it is done by its button or by setEnable.
 */
#include "controlpanel.h"

#include <QEvent>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace {

// Figure rows below the button row; the table always has one more row, row 0, for the buttons.
constexpr int kFigureRows = 5;
// Below this, neighbouring doubles lie less than a millisecond apart (2^42 s).
constexpr double kDecimalMillisecondsBelow = 4398046511104.0;

// Read-only items for every cell; in row 0 the item only sits under the button widget.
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
    // One row per figure plus row 0 for the buttons.
    tableWidget->setRowCount(kFigureRows + 1);
    tableWidget->setColumnCount(0);
    // Header items must exist here, because retranslateUi sets their text without creating them.
    for (int row = 0; row <= kFigureRows; ++row)
        tableWidget->setVerticalHeaderItem(row, new QTableWidgetItem);
    tableWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A zero maximum height hides the column header; the buttons in row 0 serve as the column
    // headings.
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
    // Index 0 is the button row and stays unlabelled; the rest follow the order in which showStats
    // writes: min, avg, delta, max, cursor.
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
    if (!std::isfinite(seconds))
        return QStringLiteral("-");
    const double magnitude = std::abs(seconds);
    // The shortest decimal that reads back as the time, d.ddde±x: 1.001 s is a double just below
    // 1.001, and 1e20 one with binary noise in its last digits; neither is what the file meant.
    std::array<char, 32> buffer{};
    // Without a precision, scientific to_chars gives the shortest form that reads back, e.g. 1.5
    // as "1.5e+00" and 0.0012 as "1.2e-03".
    const auto written =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::scientific);
    const std::string_view text(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
    const std::size_t e = text.find('e');
    std::string digits(text.substr(0, e));
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    int exponent = 0;
    // from_chars rejects a leading '+', so it is skipped; a '-' is kept and parsed with the
    // exponent.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    // The digits before the point, then those after it.
    const std::size_t wholeDigits = exponent >= 0 ? static_cast<std::size_t>(exponent) + 1 : 0;
    QString whole = QString::fromLatin1(digits.substr(0, wholeDigits));
    // Digits past the end become zeros: 1e20 gives digits "1", exponent 20 and 21 whole digits, so
    // 20 zeros follow the "1".
    if (whole.size() < static_cast<qsizetype>(wholeDigits))
        whole += QString(static_cast<qsizetype>(wholeDigits) - whole.size(), QLatin1Char('0'));
    // A negative exponent leaves no whole digits, so 0.0012 shows 0 seconds.
    if (whole.isEmpty())
        whole = QStringLiteral("0");
    int millis = 0;
    if (magnitude < kDecimalMillisecondsBelow) {
        // A negative exponent prepends -exponent-1 zeros: 0.0012 gives "00" + "12", and the first
        // three digits, "001", make 1 ms. Digits beyond the third are dropped, not rounded.
        const std::string fraction = exponent >= 0 ? digits.substr(std::min(wholeDigits, digits.size()))
                                                   : std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        for (std::size_t i = 0; i < 3; ++i)
            millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    } else {
        // Neighbouring doubles a millisecond or more apart: the shortest decimal may drop
        // milliseconds that the time has, so they come from its exact value. The fraction has
        // few bits here, and its product is exact.
        millis = static_cast<int>((magnitude - std::trunc(magnitude)) * 1000);
    }
    // The sign appears only when something non-zero shows, so -0.0004 gives "0s 0ms" rather than
    // "-0s 0ms".
    const bool negative = seconds < 0 && (whole != QLatin1String("0") || millis > 0);
    // The first arg fills %1 and %2, the second fills %3.
    return QStringLiteral("%1%2s %3ms").arg(negative ? QStringLiteral("-") : QString(), whole).arg(millis);
}

int ControlPanel::addParameter(const QString& name, const ParameterStats& figures, ColumnKind kind)
{
    QTableWidget* table = ui->tableWidget;
    const int column = table->columnCount();
    table->setColumnCount(column + 1);
    // columns grows in step with the table, so a column index is the same position in both, and
    // the index the lambda below captures stays valid.
    columns.append(Column{kind, std::nullopt});

    auto* button = new QPushButton(name, table);
    button->setFlat(false);
    button->setCheckable(true);
    button->setChecked(false);
    // When clicked fires, the button already holds the new state, so setEnable finds nothing to
    // change and emits nothing; this lambda emits toggled exactly once.
    connect(button, &QPushButton::clicked, this, [this, column](bool checked) {
        setEnable(column, checked);
        emit toggled(column, checked);
    });
    // The user cannot switch the time column.
    if (kind == ColumnKind::Time)
        button->setEnabled(false);

    table->setItem(0, column, fixedItem());
    table->setCellWidget(0, column, button);
    for (int row = 1; row <= kFigureRows; ++row)
        table->setItem(row, column, fixedItem());

    const QFontMetrics metrics(table->font());
    // Wide enough for the button text or for a figure such as "000.000" with a margin, whichever
    // is larger.
    table->setColumnWidth(column, std::max(button->sizeHint().width(),
                                           metrics.horizontalAdvance(QStringLiteral("00")) +
                                               metrics.horizontalAdvance(QStringLiteral("000.000XX"))));

    // setStats writes the figures, then setEnable(false) overwrites them with "-". The button is
    // already unchecked, so toggled is not emitted.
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
    // Only what the table shows counts: visible rows, plus scroll bar and header when visible,
    // plus the frame on both sides.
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
    // Enabling leaves the cells as they are; the figures show again on the next setStats or
    // setCursorValue.
    if (!isEnabled) {
        for (int row = 1; row <= kFigureRows; ++row)
            ui->tableWidget->item(row, column)->setText(QStringLiteral("-"));
    }
    auto* button = qobject_cast<QPushButton*>(ui->tableWidget->cellWidget(0, column));
    // Emits only on a real change, so repeated calls with the same state signal nothing.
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
    // Needs stored figures: setStats stores them first, and setCursorValue checks for them.
    const ParameterStats& figures = *columns.at(column).stats;
    QStringList texts;
    // The time column has no average, so its Avg row shows "-"; timeText turns non-finite values
    // into "-".
    if (columns.at(column).kind == ColumnKind::Time) {
        texts = {timeText(figures.min), QStringLiteral("-"), timeText(figures.delta), timeText(figures.max),
                 timeText(figures.cursor)};
    } else {
        // Six significant digits; NaN marks a figure that does not exist.
        for (const double value : {figures.min, figures.avg, figures.delta, figures.max, figures.cursor})
            texts.append(std::isnan(value) ? QStringLiteral("-") : QString::number(value, 'g', 6));
    }
    for (int row = 1; row <= kFigureRows; ++row)
        ui->tableWidget->item(row, column)->setText(texts.at(row - 1));
}

void ControlPanel::setCursorValue(int column, double value)
{
    // Columns without stored figures, such as after clear, are ignored until setStats gives them
    // some.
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
    // Drops only the stored figures; the cells keep their text, and setCursorValue does nothing
    // for these columns until the next setStats.
    for (Column& column : columns)
        column.stats.reset();
}

void ControlPanel::changeEvent(QEvent* event)
{
    // Relabels the figure rows in the new language.
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
    QWidget::changeEvent(event);
}
