#pragma once

#include <string_view>

class QObject;

namespace sonvik::latency {

// Marks a step of the road from the start press to the first captured buffer, or from the
// stop press to the first typed character. Each mark is a debug line of the target
// "sonvik::latency" holding the wall-clock time in milliseconds, so a benchmark can line the
// steps up with what another program saw (the time a character reached its field, the time
// the program was started).
void mark(std::string_view step);

// Whether the marks are logged at all: what exists only to make one can be left out.
bool marking();

// Watches the thread of `owner` (the UI thread) for as long as `owner` lives: each stretch in
// which its event loop worked without waiting again for longer than `threshold_ms` is logged,
// at debug level, as it ends, as "UI thread stalled <ms> ms <wall-clock ms>". A benchmark reads
// the longest stall of a stretch from these lines. The watch is timed from the loop's own
// waits and never wakes the thread; it is only installed while the marks are on.
void watch_thread_stalls(QObject* owner, double threshold_ms = 8.0);

}  // namespace sonvik::latency
