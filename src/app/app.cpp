#include "app/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <QEventLoop>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include "app/globals.h"
#include "app/quit_signals.h"
#include "app/setup.h"
#include "core/write_gate.h"
#include "hotkey/manager.h"
#include "logger.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_hotkey_service.h"
#include "platform/linux/x11_mouse_listener.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};

// Stops a recording that quitting cuts short: the stream closes and the output mute is given
// back. Whether one was running.
bool stop_recording() {
    auto recorder = GlobalRecorder.get();
    if (!recorder)
        return false;
    return recorder->with([](std::unique_ptr<recorder::Recorder>& r) {
        bool recording = r && r->is_recording();
        r.reset();
        return recording;
    });
}

bool on_main_thread() {
    auto* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// Without its X server the program can do nothing more. It ends here, once, on the main
// thread and without running exit handlers: other threads still use what they would
// destroy. Writes under way finish first and the user's speakers get their sound back.
void end_after_display_loss() {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        return;
    core::close_write_gate();
    stop_recording();
    LOG.warn("与 X 显示服务器的连接已断开，Sonvik 退出");
    logger::flush();
    std::_Exit(EXIT_FAILURE);
}

QtMessageHandler QT_MESSAGES = nullptr;

// Qt's own connection has no handler to hook: Qt says this and then calls exit() from the
// event dispatcher on the main thread.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke")) &&
        on_main_thread())
        end_after_display_loss();
    if (QT_MESSAGES)
        QT_MESSAGES(type, context, message);
}

void handle_display_loss(QGuiApplication& application) {
    QT_MESSAGES = qInstallMessageHandler(&on_qt_message);
    if (auto* x11 = application.nativeInterface<QNativeInterface::QX11Application>())
        platform::guard_x11_display(x11->display());
    platform::set_x11_display_lost_handler([] {
        if (on_main_thread())
            return end_after_display_loss();
        QMetaObject::invokeMethod(QCoreApplication::instance(), &end_after_display_loss,
                                  Qt::QueuedConnection);
    });
}

}  // namespace

std::unique_ptr<QCoreApplication> create_application(int& argc, char** argv) {
    std::unique_ptr<QCoreApplication> application;
    if (platform::x11_display_reachable()) {
        auto ui = std::make_unique<QApplication>(argc, argv);
        // The program lives in the tray; closing its last window must not end it.
        QApplication::setQuitOnLastWindowClosed(false);
        handle_display_loss(*ui);
        application = std::move(ui);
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
    if (stop_recording()) {
        QEventLoop grace;
        QTimer::singleShot(250, &grace, &QEventLoop::quit);
        grace.exec();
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
