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

// Watches the thread of `owner` (the UI thread) for as long as `owner` lives: a timer that
// should fire every few milliseconds logs, at debug level, each time it fired late by more
// than `threshold_ms`, as "UI thread stalled <ms> ms <wall-clock ms>". A benchmark reads the
// longest stall of a stretch from these lines.
void watch_thread_stalls(QObject* owner, double threshold_ms = 8.0);

}  // namespace sonvik::latency
