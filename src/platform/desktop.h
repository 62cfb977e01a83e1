#pragma once

#include <memory>
#include <optional>

namespace sonvik::platform {

// The window system's own id of a window, as QWidget::winId() gives it.
using WindowId = unsigned long;

// A window's place on the screen, in root coordinates.
struct WindowFrame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

enum class SessionKind {
    X11,
    // The program runs through XWayland: its key and button grabs see input only while an X11
    // window has the focus, and its typing reaches X11 windows only.
    Wayland,
};

// What the user is told about a Wayland session, in the log, the Hotkeys page and the
// onboarding.
inline constexpr const char* WAYLAND_SESSION_LIMIT =
    "当前是 Wayland 会话：快捷键、鼠标侧键和自动输入只在 X11 窗口获得焦点时有效，"
    "在 Wayland 原生窗口中不起作用。";

// What the windows ask of the desktop beyond what the UI toolkit does for them: the kind of
// session, the window the user works in, and hints to the window manager and the server
// about our own windows. Called on the UI thread.
class Desktop {
public:
    virtual ~Desktop() = default;

    virtual SessionKind session_kind() const = 0;
    // Where the window that the window manager calls active lies. None when the desktop cannot
    // tell, when no window is active, or when the active one is not an ordinary window on
    // screen (a desktop or a panel).
    virtual std::optional<WindowFrame> active_window_frame() = 0;
    // Leaves a mapped top-level window of ours out of the task bar, or puts it back.
    virtual void set_skip_taskbar(WindowId window, bool skip) = 0;
    // Gives a window of ours a background of the colour 0xRRGGBB, which the server shows
    // wherever the window is on screen before the program has drawn it.
    virtual void set_window_background(WindowId window, unsigned rgb) = 0;
};

// The program's desktop. Until one is installed, a desktop that tells nothing (an X11 session
// without an active window) and ignores every hint.
std::shared_ptr<Desktop> desktop();
// An empty pointer puts that one back.
void install_desktop(std::shared_ptr<Desktop> desktop);

}  // namespace sonvik::platform
