#pragma once

#include <string_view>

namespace sonvik::latency {

// Marks a step of the road from the stop press to the first typed character. Each mark is a
// debug line of the target "sonvik::latency" holding the wall-clock time in milliseconds, so
// a benchmark can line the steps up with what another program saw (the time a character
// reached its field).
void mark(std::string_view step);

}  // namespace sonvik::latency
