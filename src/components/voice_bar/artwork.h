#pragma once

#include <QImage>

namespace sonvik::components::voice_bar {

// The bar's pictures, painted at double resolution and drawn at half their pixel size.
enum class Artwork {
    BODY_IMAGE,            // 192 x 132
    SCREEN_IMAGE,          // 171 x 51
    LED_ON_IMAGE,          // 13 x 5
    LED_OFF_IMAGE,         // 13 x 5
    BUTTON_IMAGE,          // 43 x 43
    BUTTON_PRESSED_IMAGE,  // 43 x 43
};

// The picture, painted on first use and kept for the life of the process. UI thread only.
const QImage& artwork(Artwork which);

}  // namespace sonvik::components::voice_bar
