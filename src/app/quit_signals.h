#pragma once

namespace sonvik::app {

// Turns SIGTERM, SIGINT and SIGHUP into a clean quit of the Qt event loop, so that the
// logger is flushed and every owner gets to clean up. Call once, after the application
// object exists.
void install_quit_signal_handlers();

}  // namespace sonvik::app
