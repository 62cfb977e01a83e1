#pragma once

#include <string_view>

namespace sonvik::latency {

// Marks a step of the road from the start press to the first captured buffer, or from the
// stop press to the first typed character. Each mark is a debug line of the target
// "sonvik::latency" holding the wall-clock time in milliseconds, so a benchmark can line the
// steps up with what another program saw (the time a character reached its field, the time
// the program was started).
void mark(std::string_view step);

// Whether the marks are logged at all: what exists only to make one can be left out.
bool marking();

}  // namespace sonvik::latency
