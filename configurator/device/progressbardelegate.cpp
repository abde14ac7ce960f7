/*
 * Paints a cell's integer display value as a style-drawn progress bar from 0 to 100, barHeight
 * pixels high and centred in the cell, with the value and a percent sign as its text.
 */
#include "progressbardelegate.h"

#include <QApplication>
#include <QStyle>
#include <QStyleOptionProgressBar>

ProgressBarDelegate::ProgressBarDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
    , m_style(QApplication::style())
{
}

void ProgressBarDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const
{
    const int value = index.data(Qt::DisplayRole).toInt();
    QStyleOptionProgressBar bar;
    bar.rect = option.rect;
    // setHeight keeps the top edge, so the bar is centred again on the cell; a 50-pixel row at y
    // 100 gets a bar from y 109 to 140.
    bar.rect.setHeight(barHeight);
    bar.rect.moveCenter(option.rect.center());
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = value;
    bar.text = QString::number(value) + QLatin1Char('%');
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    m_style->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}
