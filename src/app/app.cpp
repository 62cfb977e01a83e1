#include "app/app.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QEventLoop>
#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include "app/dictation_job.h"
#include "app/globals.h"
#include "app/quit_signals.h"
#include "app/setup.h"
#include "core/write_gate.h"
#include "hotkey/manager.h"
#include "logger.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_hotkey_service.h"
#include "platform/linux/x11_mouse_listener.h"
#include "platform/linux/x11_window_hints.h"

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

std::atomic<bool> QUIT_REQUESTED{false};

// Taken before the application object exists: the display can be lost while it is made.
std::thread::id MAIN_THREAD;

bool on_main_thread() { return std::this_thread::get_id() == MAIN_THREAD; }

// Without its X server the program can do nothing more. It ends here, once, without running
// exit handlers: other threads still use what they would destroy. Writes under way finish
// first and, from the main thread, which owns the recorder, the user's speakers get their
// sound back. A thread that comes second waits for the first to end the process, unless
// the first is this thread coming back through its own ending's X calls.
void end_after_display_loss(bool main_thread) {
    static std::atomic<bool> ending{false};
    static std::atomic<std::thread::id> ender{};
    if (ending.exchange(true)) {
        if (ender.load() == std::this_thread::get_id())
            return;
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    ender.store(std::this_thread::get_id());
    core::close_write_gate();
    if (main_thread)
        stop_recording();
    LOG.warn("与 X 显示服务器的连接已断开，Sonvik 退出");
    logger::flush();
    std::_Exit(EXIT_FAILURE);
}

void end_on_main_thread() { end_after_display_loss(true); }

// How long a worker whose XOpenDisplay met the loss leaves the main thread to end the
// program before it does so itself: the main thread may be busy with start-up, away from
// its event loop.
constexpr auto MAIN_THREAD_GRACE = std::chrono::seconds(2);

void on_display_lost(platform::X11LossAftermath aftermath) {
    if (on_main_thread())
        return end_after_display_loss(true);
    auto* application = QCoreApplication::instance();
    if (application)
        QMetaObject::invokeMethod(application, &end_on_main_thread, Qt::QueuedConnection);
    if (aftermath == platform::X11LossAftermath::CallsFail)
        return;
    // Returning would let Xlib call exit() on this thread, with the other threads running.
    if (application)
        std::this_thread::sleep_for(MAIN_THREAD_GRACE);
    end_after_display_loss(false);
}

QtMessageHandler QT_MESSAGES = nullptr;
std::atomic<bool> CREATING_UI{false};

// The toolkit sets its connection up with requests whose replies it takes for granted: a
// server that goes away in the middle of it can make it read through a missing reply. Such
// a fault while the application is made, with the server seen gone, is the display lost;
// the process is ending either way, so the ending's calls that a signal handler should not
// make are worth the risk. Any other fault ends the process as it would have.
const platform::X11ServerProbe* SERVER_PROBE = nullptr;
constexpr int FAULTS[] = {SIGSEGV, SIGBUS, SIGABRT};

void on_fault_while_creating_ui(int signal) {
    std::signal(signal, SIG_DFL);
    if (SERVER_PROBE && SERVER_PROBE->gone())
        end_after_display_loss(true);
    std::raise(signal);
}

// Creates the UI application with those faults watched.
std::unique_ptr<QApplication> create_ui_application(int& argc, char** argv) {
    const platform::X11ServerProbe probe;
    SERVER_PROBE = &probe;
    for (int signal : FAULTS)
        std::signal(signal, &on_fault_while_creating_ui);
    CREATING_UI = true;
    auto ui = std::make_unique<QApplication>(argc, argv);
    CREATING_UI = false;
    for (int signal : FAULTS)
        std::signal(signal, SIG_DFL);
    SERVER_PROBE = nullptr;
    return ui;
}

// Qt's own connection has no handler to hook: Qt says this and then calls exit() from the
// event dispatcher on the main thread. A server that goes away between the check for one
// and the creation of the application makes the platform plugin fail, and Qt end the
// process with a fatal message: that, too, is the display lost, once the server is seen to
// be gone.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke")) &&
        on_main_thread())
        end_after_display_loss(true);
    if (type == QtFatalMsg && CREATING_UI.load() && on_main_thread() &&
        !platform::x11_display_reachable())
        end_after_display_loss(true);
    if (QT_MESSAGES)
        QT_MESSAGES(type, context, message);
}

}  // namespace

std::unique_ptr<QCoreApplication> create_application(int& argc, char** argv) {
    // In place before the first connection: the server can go away at any moment of it.
    MAIN_THREAD = std::this_thread::get_id();
    QT_MESSAGES = qInstallMessageHandler(&on_qt_message);
    platform::set_x11_display_lost_handler(&on_display_lost);
    std::unique_ptr<QCoreApplication> application;
    if (platform::x11_display_reachable()) {
        auto ui = create_ui_application(argc, argv);
        // The program lives in the tray; closing its last window must not end it.
        QApplication::setQuitOnLastWindowClosed(false);
        if (auto* x11 = ui->nativeInterface<QNativeInterface::QX11Application>()) {
            platform::guard_x11_display(x11->display());
            platform::prepare_window_hints(x11->display());
        }
        application = std::move(ui);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("Sonvik"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SONVIK_VERSION));
    quit_on_caught_signals();
    return application;
}

Initialized init() {
    auto created = hotkey::HotkeyManager::create(platform::create_x11_hotkey_service(),
                                                 platform::create_x11_mouse_listener);
    if (!created) {
        // The server was there for the application and is gone now: lost during start-up.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) &&
            !platform::x11_display_reachable())
            end_after_display_loss(true);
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
    // A quit asked for from an event loop of its own before this one (a keychain read waiting
    // for its answer) found no loop to end.
    int status = QUIT_REQUESTED ? EXIT_SUCCESS : application.exec();
    end_start_up_work();
    // A recording cut short by quitting gives the output mute back and closes its stream
    // while the event loop's objects still exist. The audio library needs a moment after a
    // stream stops before the process may end.
    if (stop_recording()) {
        QEventLoop grace;
        QTimer::singleShot(250, &grace, &QEventLoop::quit);
        grace.exec();
    }
    // A dictation that ended just before keeps its recording, history row and counts.
    if (!wait_for_dictation_writes(std::chrono::seconds(10)))
        LOG.warn("退出时识别记录仍未写完");
    logger::flush();
    return status;
}

void quit() {
    QUIT_REQUESTED = true;
    LOG.info("Sonvik 正在退出");
    logger::flush();
    QCoreApplication::quit();
}

}  // namespace sonvik::app
