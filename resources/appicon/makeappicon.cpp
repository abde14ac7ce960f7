// Draws the application icon at the sizes given on the command line:
//   makeappicon <output directory> <size>...  writes appicon-<size>.png for each size.
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <cstdlib>

namespace {

// Everything is drawn on a 512-unit canvas and scaled, so every size shows the same picture.
QImage drawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 512.0, size / 512.0);

    QLinearGradient background(0, 0, 0, 512);
    background.setColorAt(0.0, QColor(0x1f, 0x3b, 0x73));
    background.setColorAt(1.0, QColor(0x0b, 0x16, 0x2e));
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(16, 16, 480, 480), 96, 96);

    // Gauge arc: the energy budget of a race.
    QPen track(QColor(255, 255, 255, 60), 34, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(track);
    painter.setBrush(Qt::NoBrush);
    const QRectF dial(88, 96, 336, 336);
    painter.drawArc(dial, -30 * 16, 240 * 16);
    QPen used(QColor(0xff, 0x9f, 0x1c), 34, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(used);
    painter.drawArc(dial, 90 * 16, 120 * 16);

    // Lightning bolt.
    QPainterPath bolt;
    bolt.moveTo(284, 112);
    bolt.lineTo(178, 282);
    bolt.lineTo(252, 282);
    bolt.lineTo(218, 412);
    bolt.lineTo(338, 226);
    bolt.lineTo(262, 226);
    bolt.closeSubpath();
    QRadialGradient glow(256, 260, 200);
    glow.setColorAt(0.0, QColor(0xff, 0xf4, 0xc2));
    glow.setColorAt(1.0, QColor(0xff, 0xd1, 0x4a));
    painter.setPen(QPen(QColor(0x0b, 0x16, 0x2e), 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(glow);
    painter.drawPath(bolt);
    return image;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output directory> <size>...\n", argv[0]);
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0 || size > 4096) {
            std::fprintf(stderr, "invalid size: %s\n", argv[i]);
            return 2;
        }
        const QString path = output.filePath(QStringLiteral("appicon-%1.png").arg(size));
        if (!drawIcon(size).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
