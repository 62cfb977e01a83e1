#include "app/app.h"

#include <cstdio>
#include <cstdlib>

#include <QEventLoop>
#include <QTimer>

#include "app/globals.h"
#include "app/quit_signals.h"
#include "app/setup.h"
#include "hotkey/manager.h"
#include "logger.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_hotkey_service.h"
#include "platform/linux/x11_mouse_listener.h"

namespace sonvik::app {

namespace {
const logger::Target LOG{"sonvik::app"};
}

std::unique_ptr<QCoreApplication> create_application(int& argc, char** argv) {
    std::unique_ptr<QCoreApplication> application;
    if (platform::x11_display_reachable()) {
        application = std::make_unique<QApplication>(argc, argv);
        // The program lives in the tray; closing its last window must not end it.
        QApplication::setQuitOnLastWindowClosed(false);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("Sonvik"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SONVIK_VERSION));
    install_quit_signal_handlers();
    return application;
}

Initialized init() {
    auto created = hotkey::HotkeyManager::create(platform::create_x11_hotkey_service(),
                                                 platform::create_x11_mouse_listener);
    if (!created) {
        std::fprintf(stderr, "Failed to create hotkey manager: %s\n",
                     created.error().chain().c_str());
        logger::flush();
        std::exit(EXIT_FAILURE);
    }
    return {std::move(created->first), std::move(created->second)};
}

int run(QApplication& application, Initialized initialized) {
    QTimer::singleShot(0, &application, [&application, init = std::move(initialized)]() mutable {
        start_up(application, std::move(init.manager), std::move(init.hotkey_events));
    });
    int status = application.exec();
    // A recording cut short by quitting gives the output mute back and closes its stream
    // while the event loop's objects still exist. The audio library needs a moment after a
    // stream stops before the process may end.
    if (auto recorder = GlobalRecorder.get()) {
        bool was_recording = recorder->with([](std::unique_ptr<recorder::Recorder>& r) {
            bool recording = r && r->is_recording();
            r.reset();
            return recording;
        });
        if (was_recording) {
            QEventLoop grace;
            QTimer::singleShot(250, &grace, &QEventLoop::quit);
            grace.exec();
        }
    }
    logger::flush();
    return status;
}

void quit() {
    LOG.info("Sonvik 正在退出");
    logger::flush();
    QCoreApplication::quit();
}

}  // namespace sonvik::app
