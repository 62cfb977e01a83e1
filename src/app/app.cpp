#include "app/app.h"

#include <cstdio>
#include <cstdlib>

#include <QTimer>

#include "app/quit_signals.h"
#include "app/setup.h"
#include "hotkey/manager.h"
#include "logger.h"
#include "platform/linux/x11_hotkey_service.h"

namespace sonvik::app {

namespace {
const logger::Target LOG{"sonvik::app"};
}

Initialized init(int& argc, char** argv) {
    auto created = hotkey::HotkeyManager::create(platform::create_x11_hotkey_service());
    if (!created) {
        std::fprintf(stderr, "Failed to create hotkey manager: %s\n", created.error().chain().c_str());
        logger::flush();
        std::exit(EXIT_FAILURE);
    }
    auto application = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sonvik"));
    QApplication::setApplicationVersion(QStringLiteral(SONVIK_VERSION));
    // The program lives in the tray; closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    install_quit_signal_handlers();
    return {std::move(created->first), std::move(created->second), std::move(application)};
}

int run(Initialized& initialized) {
    QApplication& application = *initialized.application;
    QTimer::singleShot(0, &application, [&initialized] {
        start_up(*initialized.application, std::move(initialized.manager),
                 std::move(initialized.hotkey_events));
    });
    int status = application.exec();
    logger::flush();
    return status;
}

void quit() {
    LOG.info("Sonvik 正在退出");
    logger::flush();
    QCoreApplication::quit();
}

}  // namespace sonvik::app
