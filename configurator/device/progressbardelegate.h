#pragma once

#include <QStyledItemDelegate>

class QStyle;

// Draws an integer cell (the battery state) as a centred progress bar from 0 to 100.
class ProgressBarDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    static constexpr int barHeight = 32;

    explicit ProgressBarDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    QStyle *m_style;
};
