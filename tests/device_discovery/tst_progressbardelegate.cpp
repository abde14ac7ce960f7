/*
 * Checks the progress-bar delegate by painting one cell into an image and looking both at the
 * style option it draws with and at the resulting pixels. A proxy style records every progress bar
 * the delegate asks it to draw, paintCell() puts a value into a one-cell model and paints that
 * cell, and two pixel helpers tell whether an image row was touched and what share of a row
 * carries the highlight hue. Each slot installs the Fusion style first, so options and pixels come
 * from one known style.
 */
#include "progressbardelegate.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QProxyStyle>
#include <QStandardItemModel>
#include <QStyleOptionProgressBar>
#include <QTest>

namespace {

// Keeps the last progress bar the delegate asked the style for.
class RecordingStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    // Records only progress bars and counts them, then draws exactly as the proxied style would,
    // so the pixels match an unrecorded paint.
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        if (element == CE_ProgressBar) {
            if (const auto *bar = qstyleoption_cast<const QStyleOptionProgressBar *>(option))
                last = *bar;
            ++calls;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }

    // mutable because drawControl() is const; barOptions() reads both after painting.
    mutable QStyleOptionProgressBar last;
    mutable int calls = 0;
};

QImage paintCell(const ProgressBarDelegate &delegate, const QVariant &value, const QRect &rect)
{
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), value);
    // Sized right + 1 by bottom + 1 so the whole cell fits from the origin: QRect(10, 5, 120, 50)
    // has right 129 and bottom 54, giving a 130 by 55 image.
    QImage image(rect.right() + 1, rect.bottom() + 1, QImage::Format_ARGB32_Premultiplied);
    // Starting transparent means any pixel with non-zero alpha was painted by the delegate.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = rect;
    delegate.paint(&painter, option, model.index(0, 0));
    return image;
}

bool rowPainted(const QImage &image, int y)
{
    for (int x = 0; x < image.width(); ++x)
        if (qAlpha(image.pixel(x, y)) != 0)
            return true;
    return false;
}

// Columns of one row in the style's highlight colour family (the filled part of the bar).
double filledFraction(const QImage &image, int y, const QColor &highlight)
{
    // A pixel counts as filled when its hue lies within 20 of the highlight's and its saturation
    // is above 60, which leaves out grey frame and background; the result is the filled share of
    // the row's width.
    int filled = 0;
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = QColor::fromRgba(image.pixel(x, y));
        if (qAbs(c.hue() - highlight.hue()) < 20 && c.saturation() > 60)
            ++filled;
    }
    return static_cast<double>(filled) / image.width();
}

} // namespace

class TestProgressBarDelegate : public QObject
{
    Q_OBJECT

private slots:
    void barOptions_data();
    void barOptions();
    void paintsCentredBarOfFixedHeight();
    void fillFollowsTheValue();
};

void TestProgressBarDelegate::barOptions_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("progress");
    QTest::addColumn<QString>("text");

    QTest::newRow("75") << QVariant(75) << 75 << "75%";
    QTest::newRow("0") << QVariant(0) << 0 << "0%";
    QTest::newRow("text number") << QVariant(QStringLiteral("42")) << 42 << "42%";
    // Text that is not a number is drawn as 0 with "0%".
    QTest::newRow("not a number") << QVariant(QStringLiteral("n/a")) << 0 << "0%";
    // Values over 100 are not clamped: progress stays 130 against a maximum of 100.
    QTest::newRow("over 100") << QVariant(130) << 130 << "130%";
}

void TestProgressBarDelegate::barOptions()
{
    QFETCH(QVariant, value);
    QFETCH(int, progress);
    QFETCH(QString, text);

    // A new recording style for each data row; QApplication takes ownership of it.
    auto *style = new RecordingStyle(QStringLiteral("Fusion"));
    QApplication::setStyle(style);  // the application takes the style
    const ProgressBarDelegate delegate;
    paintCell(delegate, value, QRect(10, 5, 120, 50));
    QCOMPARE(style->calls, 1);
    const QStyleOptionProgressBar &bar = style->last;
    QCOMPARE(bar.minimum, 0);
    QCOMPARE(bar.maximum, 100);
    QCOMPARE(bar.progress, progress);
    QCOMPARE(bar.text, text);
    QVERIFY(bar.textVisible);
    QCOMPARE(bar.textAlignment, Qt::Alignment(Qt::AlignCenter));
    // The bar is 32 px high whatever the cell's height, and keeps the cell's width and centre,
    // here within a 50 px cell.
    QCOMPARE(bar.rect.height(), 32);
    QCOMPARE(bar.rect.width(), 120);
    QCOMPARE(bar.rect.center(), QRect(10, 5, 120, 50).center());
}

void TestProgressBarDelegate::paintsCentredBarOfFixedHeight()
{
    QApplication::setStyle(QStringLiteral("Fusion"));
    const ProgressBarDelegate delegate;
    // A 60 px cell: the 32 px bar covers rows 14 to 45 (the style's antialiased frame may
    // reach one row further) and leaves the rest of the cell alone.
    const QImage image = paintCell(delegate, 50, QRect(0, 0, 200, 60));
    // In a 60 px cell the 32 px bar starts at (60 - 32) / 2 = 14 and ends at 45; rows 13 and 46
    // are skipped as antialiasing may touch them.
    for (int y = 0; y < 60; ++y) {
        if (y == 13 || y == 46)
            continue;
        QVERIFY2(rowPainted(image, y) == (y >= 14 && y <= 45), qPrintable(QString::number(y)));
    }
}

void TestProgressBarDelegate::fillFollowsTheValue()
{
    QApplication::setStyle(QStringLiteral("Fusion"));
    const ProgressBarDelegate delegate;
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    // Sampled at center().y() - 12 = (0 + 39) / 2 - 12 = 7, while the centred 32 px bar spans rows
    // 4 to 35, so the sample lies three rows inside its top edge.
    const QRect cell(0, 0, 400, 40);
    // Sample near the bar's top edge, above the centred text.
    const int y = cell.center().y() - 12;
    // An empty bar leaves no highlight pixel on that row at all.
    QCOMPARE(filledFraction(paintCell(delegate, 0, cell), y, highlight), 0.0);
    for (int value : {25, 75, 100}) {
        const double fraction = filledFraction(paintCell(delegate, value, cell), y, highlight);
        // Within five percent of the value: at 25 a 400 px bar should fill about 100 px.
        QVERIFY2(qAbs(fraction - value / 100.0) < 0.05, qPrintable(QStringLiteral("%1: %2").arg(value).arg(fraction)));
    }
}

// QTEST_MAIN creates a QApplication, which styles and the palette need.
QTEST_MAIN(TestProgressBarDelegate)
#include "tst_progressbardelegate.moc"
