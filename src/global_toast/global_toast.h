#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QPointer>
#include <QSize>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"
#include "ui/view.h"

class QLabel;

namespace sonvik::global_toast {

struct GlobalToastState {
    QPointer<QWidget> handle;
    std::string content;
    // Every change that must cancel a pending close adds 1, so only the newest close fires.
    uint64_t generation = 0;
    bool hovered = false;
};

inline core::Global<core::Locked<GlobalToastState>> GlobalToastWindowState;

inline constexpr int TOAST_WIDTH = 360;
inline constexpr int TOAST_HEIGHT = 76;
inline constexpr int TOAST_TOP = 24;
// Where the toast goes when there is no primary display.
inline constexpr int FALLBACK_X = 200;

void init_global();

// Shows a short message at the top centre of the primary display; blank text shows nothing.
// A toast already open takes the new text. UI thread only.
void show_content(const std::string& text, const std::optional<std::string>& detail = std::nullopt);
// Closes the toast after ui::TIMING.toast_close unless something changes before then.
void schedule_close();
// Closes the toast now and forgets it.
void close();
void on_mouse_enter();
void on_mouse_exit();

// The toast window open now, if any.
QWidget* window();
// The toast's place for a primary display of `display` (none: no display).
QPoint origin_for(std::optional<QSize> display);

// Seams for tests: the size of the primary display, and how a close is delayed.
using DisplaySize = std::function<std::optional<QSize>()>;
using Delay = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
void set_display_size(DisplaySize size);
void set_delay(Delay delay);

// The toast's content: the card with the message, drawn from the theme.
class GlobalToastView : public ui::View {
    Q_OBJECT
public:
    explicit GlobalToastView(QWidget* parent = nullptr);
    QString text() const;

protected:
    void render() override;
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QLabel* label_;
};

}  // namespace sonvik::global_toast
