#include "ui/app_icon.h"

#include <png.h>

#include <optional>

#include <QImage>
#include <QPixmap>
#include <QResource>
#include <QString>

namespace sonvik::ui {

namespace {

// Up to 128 px: a window manager's task switcher shows no larger one, and every size is copied
// into a property of each window.
constexpr int SIZES[] = {16, 24, 32, 48, 64, 128};

// libpng directly: Qt's image reader would first look through every image-format plugin
// installed, milliseconds on the way to the first window for a few small built-in pictures.
std::optional<QImage> decode(const QString& resource) {
    const QByteArray bytes = QResource(resource).uncompressedData();
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (bytes.isEmpty() || !png_image_begin_read_from_memory(&png, bytes.constData(),
                                                             static_cast<size_t>(bytes.size())))
        return std::nullopt;
    png.format = PNG_FORMAT_RGBA;
    QImage image(static_cast<int>(png.width), static_cast<int>(png.height),
                 QImage::Format_RGBA8888);
    if (image.isNull()) {
        png_image_free(&png);
        return std::nullopt;
    }
    // The stride counts 8-bit components, which are the bytes here.
    if (!png_image_finish_read(&png, nullptr, image.bits(),
                               static_cast<png_int_32>(image.bytesPerLine()), nullptr))
        return std::nullopt;
    return image;
}

}  // namespace

QIcon app_icon() {
    QIcon icon;
    for (int size : SIZES) {
        if (auto image = decode(QStringLiteral(":/icons/sonvik-%1.png").arg(size)))
            icon.addPixmap(QPixmap::fromImage(*image));
    }
    return icon;
}

}  // namespace sonvik::ui
