#pragma once

namespace sonvik::app {

// Catches SIGTERM, SIGINT and SIGHUP from the start of the process: they are held until the
// application's event loop can turn them into a clean quit, so that a log-out at any moment
// of start-up ends with a flushed log and status 0. SIGPIPE is ignored: a write to a gone X
// server or a closed socket fails with EPIPE and its owner's error path runs, instead of the
// process dying of the signal. Call first thing in main.
void catch_quit_signals();

// Once the application object exists: a signal caught before or after quits the event loop
// (app::quit) as soon as it runs.
void quit_on_caught_signals();

// The quit has begun (the event loop is ending): a further quit signal from now on cuts short
// what the quit still waits for.
void quitting_begins();

// Whether a quit signal came after quitting_begins(). Safe from any thread.
bool quit_cut_short();

}  // namespace sonvik::app
