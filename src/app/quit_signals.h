#pragma once

namespace sonvik::app {

// Catches SIGTERM, SIGINT and SIGHUP from the start of the process: they are held until the
// application's event loop can turn them into a clean quit, so that a log-out at any moment
// of start-up ends with a flushed log and status 0. Call first thing in main.
void catch_quit_signals();

// Once the application object exists: a signal caught before or after quits the event loop
// (app::quit) as soon as it runs.
void quit_on_caught_signals();

}  // namespace sonvik::app
