#pragma once

namespace sonvik::components::voice_bar {

// The voice bar: 96 x 78, of which the top 36 show while it rests at a screen edge and the
// other 42 come into view when the pointer is on it.
inline constexpr double BAR_WIDTH = 96;
inline constexpr double BAR_HEIGHT = 78;
inline constexpr double BAR_PEEK = 36;
inline constexpr double BAR_REVEAL = 42;

}  // namespace sonvik::components::voice_bar
