// Pictures drawn with QPainter, so the program ships no image files.
#include "app/TrayImages.h"

#include <QColor>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

namespace lark {

namespace {

// A flower of five petals round a disc, in the state's colour.
QPixmap Flower(int size, const QColor& petal, const QColor& centre)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // With the origin in the middle, each rotation below turns the next petal round the flower's
    // centre.
    painter.translate(size / 2.0, size / 2.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(petal);
    for (int i = 0; i < 5; ++i) {
        // At size 100 a petal is 28 wide and reaches from 48 to 2 above the centre. Five turns of
        // 72 degrees make the full circle.
        painter.drawEllipse(QRectF(-size * 0.14, -size * 0.48, size * 0.28, size * 0.46));
        painter.rotate(72);
    }
    // Drawn after the petals, so that the disc covers their inner ends.
    painter.setBrush(centre);
    painter.drawEllipse(QRectF(-size * 0.16, -size * 0.16, size * 0.32, size * 0.32));
    return pixmap;
}

QIcon FlowerIcon(const QColor& petal, const QColor& centre)
{
    QIcon icon;
    // Each size is drawn on its own, which keeps the edges sharper than scaling one picture would.
    for (const int size : { 16, 22, 24, 32, 48, 64 })
        icon.addPixmap(Flower(size, petal, centre));
    return icon;
}

} // namespace

QIcon TrayImage(int index)
{
    switch (index) {
    case TrayImageOnline:
        return FlowerIcon(QColor(0x7b, 0x4f, 0xc9), QColor(0xf2, 0xc9, 0x4c));
    case TrayImageDownload:
        return FlowerIcon(QColor(0x2f, 0x80, 0xed), QColor(0xff, 0xff, 0xff));
    // Offline, and also any index that is not known.
    default:
        return FlowerIcon(QColor(0x9e, 0x9e, 0x9e), QColor(0x61, 0x61, 0x61));
    }
}

QIcon ProgramIcon()
{
    return TrayImage(TrayImageOnline);
}

QPixmap AboutBackground()
{
    QPixmap pixmap(500, 300);
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient band(0, 0, 240, 300);
    band.setColorAt(0, QColor(0x7b, 0x4f, 0xc9));
    band.setColorAt(1, QColor(0x4a, 0x2c, 0x8a));
    painter.fillRect(QRect(0, 0, 240, 300), band);
    // Centred in the 240 by 300 band: 160 pixels leave 40 at each side and 70 above and below.
    painter.drawPixmap(40, 70, Flower(160, QColor(0xd9, 0xc8, 0xf5), QColor(0xf2, 0xc9, 0x4c)));
    return pixmap;
}

} // namespace lark
