#pragma once

#include <string>

#include "core/error.h"

namespace sonvik::test {

// How many keycodes of the display's key map have no symbol at all; -1 when the display
// cannot be opened. A typer that leaves a temporary binding behind lowers it.
int count_unbound_keycodes(const std::string& display);

// Loads a keyboard layout (an XKB layout name and variant, "fr" or "us" + "dvorak") into the
// display's key map, as a user switching layouts would.
core::Status load_keyboard_layout(const std::string& display, const std::string& layout,
                                  const std::string& variant = {});

}  // namespace sonvik::test
