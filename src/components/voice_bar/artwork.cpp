/*
 * Paints the voice bar's pictures in code and caches them, so no image files are needed. A request
 * goes through artwork, which looks in its table and on a miss calls paint to choose a drawing
 * function and its colours. Each drawing function starts from a transparent canvas and lays shapes
 * over one another from back to front. The table has no lock, so two threads must not ask at once.
 */
#include "components/voice_bar/artwork.h"

#include <array>
#include <optional>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace sonvik::components::voice_bar {

namespace {

// A new QImage holds undefined pixels. The fill makes everything outside the drawn shapes
// transparent.
QImage canvas(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QImage body() {
    QImage image = canvas(192, 132);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The one-pixel margin leaves room for the outline: the 1.5-pixel pen is centred on the edge
    // and reaches 0.75 pixels beyond it.
    QRectF outer(1, 1, 190, 130);
    QLinearGradient rim(outer.topLeft(), outer.bottomLeft());
    rim.setColorAt(0, QColor(0xFA, 0xFA, 0xFA));
    rim.setColorAt(1, QColor(0xC8, 0xC8, 0xC8));
    p.setPen(QPen(QColor(0xA8, 0xA8, 0xA8), 1.5));
    p.setBrush(rim);
    p.drawRoundedRect(outer, 26, 26);
    // The face sits 3 pixels inside the rim, and its corner radius is smaller by the same 3 (26 to
    // 23), which keeps the visible rim equally wide around the corners.
    QRectF inner = outer.adjusted(3, 3, -3, -3);
    QLinearGradient face(inner.topLeft(), inner.bottomLeft());
    face.setColorAt(0, QColor(0xE6, 0xE6, 0xE6));
    face.setColorAt(1, QColor(0xD2, 0xD2, 0xD2));
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawRoundedRect(inner, 23, 23);
    return image;
}

QImage screen() {
    QImage image = canvas(171, 51);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF panel(0.5, 0.5, 170, 50);
    QLinearGradient edge(panel.topLeft(), panel.bottomLeft());
    edge.setColorAt(0, QColor(0x3A, 0x3A, 0x3A));
    // The light edge fades within the first 8 percent of the height, 4 of the panel's 50 pixels.
    edge.setColorAt(0.08, QColor(0x12, 0x12, 0x12));
    edge.setColorAt(1, QColor(0x05, 0x05, 0x05));
    p.setPen(Qt::NoPen);
    p.setBrush(edge);
    p.drawRoundedRect(panel, 12, 12);
    return image;
}

QImage led(QColor core, QColor glow) {
    QImage image = canvas(13, 5);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The translucent glow goes down first and the core covers its middle, leaving a one-pixel
    // border. Both radii are half their shape's height, so the ends are fully round.
    p.setBrush(glow);
    p.drawRoundedRect(QRectF(0, 0, 13, 5), 2.5, 2.5);
    p.setBrush(core);
    p.drawRoundedRect(QRectF(1, 1, 11, 3), 1.5, 1.5);
    return image;
}

QImage button(bool pressed) {
    QImage image = canvas(43, 43);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF ring(1, 1, 41, 41);
    // Light from the top left; pressed, the shading turns over as if the cap sank in.
    QLinearGradient shade(ring.topLeft(), ring.bottomRight());
    QColor lit(0xF8, 0xF8, 0xF8), shadow(0xB4, 0xB4, 0xB4);
    shade.setColorAt(0, pressed ? shadow : lit);
    shade.setColorAt(1, pressed ? lit : shadow);
    p.setPen(QPen(QColor(0x9C, 0x9C, 0x9C), 1));
    p.setBrush(shade);
    p.drawEllipse(ring);
    // Both caps share the centre (21.5, 21.5), so the pressed one shrinks by a pixel on each side
    // without moving.
    QRectF cap = pressed ? QRectF(11, 11, 21, 21) : QRectF(10, 10, 23, 23);
    // The highlight lies 3 pixels up and left of the cap's centre. The radius follows the cap's
    // width, 16.1 pixels for 23, so the colours run across nearly the whole cap.
    QRadialGradient orange(cap.center() - QPointF(3, 3), cap.width() * 0.7);
    orange.setColorAt(0, pressed ? QColor(0xE0, 0x6A, 0x20) : QColor(0xFF, 0x8A, 0x3D));
    orange.setColorAt(1, pressed ? QColor(0xB8, 0x45, 0x00) : QColor(0xED, 0x5C, 0x00));
    p.setPen(Qt::NoPen);
    p.setBrush(orange);
    p.drawEllipse(cap);
    return image;
}

QImage paint(Artwork which) {
    switch (which) {
        case Artwork::BODY_IMAGE:
            return body();
        case Artwork::SCREEN_IMAGE:
            return screen();
        case Artwork::LED_ON_IMAGE:
            return led(QColor(0xED, 0x5C, 0x00), QColor(0xFF, 0xA0, 0x60, 0xB0));
        case Artwork::LED_OFF_IMAGE:
            return led(QColor(0xD6, 0xD6, 0xD6), QColor(0xB8, 0xB8, 0xB8, 0xB0));
        case Artwork::BUTTON_IMAGE:
            return button(false);
        case Artwork::BUTTON_PRESSED_IMAGE:
            return button(true);
    }
    // Reached only by a value outside the enumeration, which gets a null image.
    return {};
}

}  // namespace

const QImage& artwork(Artwork which) {
    // The size must match the number of Artwork values, because the enum value is the index. A new
    // picture needs a larger array as well as a case in paint. The static array never moves, so
    // returned references stay valid.
    static std::array<std::optional<QImage>, 6> painted;
    auto& slot = painted[static_cast<size_t>(which)];
    if (!slot)
        slot = paint(which);
    return *slot;
}

}  // namespace sonvik::components::voice_bar
