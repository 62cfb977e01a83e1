#pragma once

#include <string>

namespace sonvik::test {

// How many keycodes of the display's key map have no symbol at all; -1 when the display
// cannot be opened. A typer that leaves a temporary binding behind lowers it.
int count_unbound_keycodes(const std::string& display);

}  // namespace sonvik::test
