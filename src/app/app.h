#pragma once

#include <memory>

#include <QApplication>

namespace sonvik::app {

// The UI application object. argc/argv must outlive it.
std::unique_ptr<QApplication> create_application(int& argc, char** argv);

// Runs the UI event loop with the start-up closure; returns when the application quits.
int run(QApplication& application);

// Ends the event loop ("cmd-q", the application menu, the tray's quit item).
void quit();

}  // namespace sonvik::app
