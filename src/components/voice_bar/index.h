#pragma once

#include <functional>

#include <QRectF>
#include <QWidget>

#include "core/channel.h"
#include "core/clock.h"
#include "voice_bar_event/voice_bar_event.h"

namespace sonvik::components::voice_bar {

// Whether the LED is lit at Unix time `unix_ms`: on in even seconds, off in odd ones and
// whenever the clock reads before the epoch.
bool led_lit(int64_t unix_ms);

// Where the confirm button lies while the content is drawn `offset` pixels lower.
QRectF confirm_button_rect(double offset);

// What the bar's window does as the pointer moves over the bar and leaves it, and how far it
// has slid the bar's content down by now. The bar asks at each paint and pointer event; a
// missing step does nothing, or slides nothing.
struct BarMotion {
    std::function<double(const core::Clock&)> clip_offset;
    std::function<void(double y, const core::Clock&)> pointer_moved;
    std::function<void(const core::Clock&)> pointer_left;
};

// The voice bar's view: a little device with a dot-matrix screen (live level while recording,
// a processing pattern while transcribing), a blinking LED and the confirm button.
class VoiceBar : public QWidget {
public:
    VoiceBar(core::Sender<voice_bar_event::VoiceBarAction> tx, BarMotion motion,
             const core::Clock& clock = core::system_clock(), QWidget* parent = nullptr);

    // The confirm button is drawn pressed.
    bool pressed() const { return pressed_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void update_mask(double offset);
    double clip_offset() const;

    core::Sender<voice_bar_event::VoiceBarAction> tx_;
    BarMotion motion_;
    const core::Clock& clock_;
    bool pressed_ = false;
    // A left press began on the button: a release on it completes a click.
    bool press_on_button_ = false;
    double mask_offset_ = -1;
};

}  // namespace sonvik::components::voice_bar
