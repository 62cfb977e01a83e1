#include "app/app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include "app/dictation_job.h"
#include "app/quit_signals.h"
#include "app/setup.h"
#include "build_config.h"
#include "core/workers.h"
#include "core/write_gate.h"
#include "hotkey/manager.h"
#include "input/input.h"
#include "logger.h"
#include "platform/audio_host.h"
#include "platform/desktop.h"
#include "platform/linux/pulse_audio_host.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_hotkey_service.h"
#include "platform/linux/x11_mouse_listener.h"
#include "platform/linux/x11_window_hints.h"
#include "recorder/global.h"
#include "ui/app_icon.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};

// Stops a recording that quitting cuts short: the stream closes and the output mute is given
// back.
void stop_recording() {
    if (auto recorder = recorder::GlobalRecorder.get())
        recorder->with([](std::unique_ptr<recorder::Recorder>& r) { r.reset(); });
}

std::atomic<bool> QUIT_REQUESTED{false};
// How long the quit gives the run's workers to stop, and the writes of a dictation that ended
// just before to be done: the quit ends within a second of being asked, whatever was under
// way.
constexpr auto WORKERS_WAIT = std::chrono::milliseconds(400);
constexpr auto WRITES_WAIT = std::chrono::milliseconds(600);
constexpr std::string_view DISPLAY_LOST = "与 X 显示服务器的连接已断开，Sonvik 退出";

// Taken before the application object exists: the display can be lost while it is made.
std::thread::id MAIN_THREAD;

bool on_main_thread() {
    return std::this_thread::get_id() == MAIN_THREAD;
}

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
    if (main_thread) {
        stop_recording();
        // The sound is given back without waiting on the way: the request is let through to
        // the server here, before the process ends.
        platform::shut_down_audio();
    }
    LOG.warn("{}", DISPLAY_LOST);
    logger::flush();
    std::_Exit(EXIT_FAILURE);
}

void end_on_main_thread() {
    end_after_display_loss(true);
}

// How long a worker whose XOpenDisplay met the loss leaves the main thread to end the
// program before it does so itself: the main thread may be busy with start-up, away from
// its event loop.
constexpr auto MAIN_THREAD_GRACE = std::chrono::seconds(2);

void on_display_lost(platform::linux_desktop::X11LossAftermath aftermath) {
    if (on_main_thread())
        return end_after_display_loss(true);
    auto* application = QCoreApplication::instance();
    if (application)
        QMetaObject::invokeMethod(application, &end_on_main_thread, Qt::QueuedConnection);
    if (aftermath == platform::linux_desktop::X11LossAftermath::CallsFail)
        return;
    // Returning would let Xlib call exit() on this thread, with the other threads running.
    if (application)
        std::this_thread::sleep_for(MAIN_THREAD_GRACE);
    end_after_display_loss(false);
}

QtMessageHandler QT_MESSAGES = nullptr;
std::atomic<bool> CREATING_UI{false};

// Watches the server from the check for one until the hot keys have their connection: the
// server going away in that time is the display lost, whatever the toolkit or the hot keys
// make of it. How long a killed server may take to close the watched connection after the
// one that failed.
std::unique_ptr<const platform::linux_desktop::X11ServerProbe> SERVER_PROBE;
constexpr int SERVER_GONE_WAIT_MS = 2000;

bool server_gone() {
    return SERVER_PROBE && SERVER_PROBE->gone(SERVER_GONE_WAIT_MS);
}

// The toolkit sets its connection up with requests whose replies it takes for granted: a
// server that goes away in the middle of it can make it read through a missing reply. Such
// a fault while the application is made, with the server gone, is the display lost: the
// warning goes straight to the log file (the logger was flushed just before, and nothing
// else logs meanwhile) and the process ends. Only async-signal-safe calls here; any other
// fault ends the process as it would have.
constexpr int FAULTS[] = {SIGSEGV, SIGBUS, SIGABRT};
int LOG_FILE = -1;

// The line the logger would write for the warning.
void write_lost_line(int fd) {
    if (fd < 0)
        return;
    for (std::string_view part :
         {std::string_view("WARN [sonvik::app] "), DISPLAY_LOST, std::string_view("\n")})
        [[maybe_unused]] ssize_t written = ::write(fd, part.data(), part.size());
}

void on_fault_while_creating_ui(int signal) {
    if (SERVER_PROBE && SERVER_PROBE->gone(SERVER_GONE_WAIT_MS)) {
        write_lost_line(LOG_FILE);
        write_lost_line(STDERR_FILENO);
        ::_exit(EXIT_FAILURE);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Creates the UI application with those faults watched.
std::unique_ptr<QApplication> create_ui_application(int& argc, char** argv) {
    logger::flush();
    LOG_FILE = ::open((logger::log_dir() / "sonvik.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct sigaction watch {
    }, previous[std::size(FAULTS)]{};
    watch.sa_handler = &on_fault_while_creating_ui;
    sigemptyset(&watch.sa_mask);
    for (size_t i = 0; i < std::size(FAULTS); ++i)
        sigaction(FAULTS[i], &watch, &previous[i]);
    CREATING_UI = true;
    auto ui = std::make_unique<QApplication>(argc, argv);
    CREATING_UI = false;
    for (size_t i = 0; i < std::size(FAULTS); ++i)
        sigaction(FAULTS[i], &previous[i], nullptr);
    if (LOG_FILE >= 0)
        ::close(std::exchange(LOG_FILE, -1));
    return ui;
}

// Qt's own connection has no handler to hook: Qt says this and then calls exit() from the
// event dispatcher on the main thread. A server that goes away while the application is
// made makes the platform plugin fail, and Qt end the process with a fatal message: that,
// too, is the display lost, once the server is seen to be gone.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke")) &&
        on_main_thread())
        end_after_display_loss(true);
    if (type == QtFatalMsg && CREATING_UI.load() && on_main_thread() && server_gone())
        end_after_display_loss(true);
    if (QT_MESSAGES)
        QT_MESSAGES(type, context, message);
}

}  // namespace

std::unique_ptr<QCoreApplication> create_application(int& argc, char** argv) {
    // In place before the first connection: the server can go away at any moment of it.
    MAIN_THREAD = std::this_thread::get_id();
    // Only named here: the sound server is reached the first time the program asks for audio.
    platform::linux_desktop::install_pulse_audio_host();
    QT_MESSAGES = qInstallMessageHandler(&on_qt_message);
    platform::linux_desktop::set_x11_display_lost_handler(&on_display_lost);
    std::unique_ptr<QCoreApplication> application;
    Display* toolkit_display = nullptr;
    if (platform::linux_desktop::x11_display_reachable()) {
        SERVER_PROBE = std::make_unique<const platform::linux_desktop::X11ServerProbe>();
        // The hot keys, the typing and the window hints speak X11: under a Wayland compositor
        // the program runs through XWayland, where Qt would pick its Wayland plugin. Only the
        // program itself: the programs it starts keep the session's choice.
        const bool through_xwayland = platform::linux_desktop::wayland_session() &&
                                      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
        if (through_xwayland)
            qputenv("QT_QPA_PLATFORM", "xcb");
        auto ui = create_ui_application(argc, argv);
        if (through_xwayland)
            qunsetenv("QT_QPA_PLATFORM");
        // The program lives in the tray; closing its last window must not end it.
        QApplication::setQuitOnLastWindowClosed(false);
        // Every window shows the icon of the installed desktop entry, which names it.
        QApplication::setWindowIcon(ui::app_icon());
        QGuiApplication::setDesktopFileName(QStringLiteral("sonvik"));
        if (auto* x11 = ui->nativeInterface<QNativeInterface::QX11Application>()) {
            platform::linux_desktop::guard_x11_display(x11->display());
            platform::linux_desktop::prepare_window_hints(x11->display());
            toolkit_display = x11->display();
        }
        application = std::move(ui);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    platform::install_desktop(
        std::make_shared<platform::linux_desktop::X11Desktop>(toolkit_display));
    QCoreApplication::setApplicationName(QStringLiteral("Sonvik"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SONVIK_VERSION));
    quit_on_caught_signals();
    return application;
}

Initialized init() {
    auto created =
        hotkey::HotkeyManager::create(platform::linux_desktop::create_x11_hotkey_service(),
                                      platform::linux_desktop::create_x11_mouse_listener);
    if (!created) {
        // The server was there for the application and is gone now: lost during start-up.
        if (server_gone())
            end_after_display_loss(true);
        LOG.error("Failed to create hotkey manager: {}", created.error().chain());
        std::fprintf(stderr, "Failed to create hotkey manager: %s\n",
                     created.error().chain().c_str());
        logger::flush();
        std::exit(EXIT_FAILURE);
    }
    // The hot keys' connection (the one watched) tells of a loss from here on.
    SERVER_PROBE.reset();
    return {std::move(created->first), std::move(created->second)};
}

int run(QApplication& application, Initialized initialized) {
    QTimer::singleShot(0, &application, [&application, init = std::move(initialized)]() mutable {
        start_up(application, std::move(init.manager), std::move(init.hotkey_events));
    });
    // A quit asked for from an event loop of its own before this one (a keychain read waiting
    // for its answer) found no loop to end.
    int status = QUIT_REQUESTED ? EXIT_SUCCESS : application.exec();
    quitting_begins();
    const auto quit_began = std::chrono::steady_clock::now();
    // The process ends without waiting for a text still being typed.
    input::typing_queue().abandon();
    // The run's workers stop: the model check's child ends, hashing and the reading ahead stop
    // between two steps, requests end. A model being loaded or a recognition cannot stop;
    // they are not waited for.
    std::vector<std::string> left =
        core::workers().stop_all(quit_began + WORKERS_WAIT, quit_cut_short);
    if (!left.empty())
        LOG.info("退出时不再等待: {}", fmt::join(left, ", "));
    // A recording cut short by quitting gives the output mute back and closes its stream
    // while the event loop's objects still exist; the audio ends before the exit handlers run.
    stop_recording();
    platform::shut_down_audio();
    // A dictation that ended just before keeps its recording, history row and counts, unless
    // the user insists on quitting now.
    const auto writes_left = std::chrono::duration_cast<std::chrono::milliseconds>(
        quit_began + WRITES_WAIT - std::chrono::steady_clock::now());
    if (!wait_for_dictation_writes(std::max(writes_left, std::chrono::milliseconds(0)),
                                   quit_cut_short))
        LOG.warn("退出时识别记录仍未写完");
    logger::flush();
    return status;
}

void end_around_running_workers(int status) {
    if (!core::workers().any_running())
        return;
    logger::flush();
    std::_Exit(status);
}

void quit() {
    quitting_begins();
    QUIT_REQUESTED = true;
    LOG.info("Sonvik 正在退出");
    logger::flush();
    QCoreApplication::quit();
}

}  // namespace sonvik::app
