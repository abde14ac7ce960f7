/*
 * Paints the label's text turned a quarter turn so it reads upward, and swaps width and height in
 * both size hints so layouts make room for the turned text.
 */
#include "verticallabel.h"

#include <QPainter>

VerticalLabel::VerticalLabel(QWidget* parent)
    : QLabel(parent)
{
}

QSize VerticalLabel::sizeHint() const
{
    return QLabel::sizeHint().transposed();
}

QSize VerticalLabel::minimumSizeHint() const
{
    return QLabel::minimumSizeHint().transposed();
}

void VerticalLabel::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    // sizeHint() here is the transposed hint, so its height is the text's unturned width; moving
    // the origin down by it before turning 270 degrees keeps the turned text inside the widget.
    painter.translate(0, sizeHint().height());
    painter.rotate(270);
    painter.drawText(QRect(QPoint(0, 0), QLabel::sizeHint()), Qt::AlignHCenter | Qt::AlignVCenter, text());
}
