// The voice bar while recording, while transcribing, and slid half out of view. The bar's
// artwork is fixed; it sits on the theme's background here only so it can be seen.
#include <QHBoxLayout>

#include "components/voice_bar/index.h"
#include "core/channel.h"
#include "core/clock.h"
#include "gallery/registry.h"
#include "ui/tokens.h"
#include "voice_bar_event/voice_bar_event.h"
#include "window/window.h"

namespace sonvik::gallery {

namespace {

// An even second: the LED is lit.
const core::ManualClock CLOCK{1'700'000'000'000};

QWidget* bar(uint8_t mode, bool slid) {
    voice_bar_event::VOICE_BAR_MODE.store(mode);
    window::HAS_SCREEN_BELOW.store(slid);
    window::WINDOW_HOVERED.store(false);
    window::CLIP_ANIM_START.store(0);
    auto* page = new QWidget();
    page->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(ui::rem(1), ui::rem(1), ui::rem(1), ui::rem(1));
    auto [tx, rx] = core::channel<voice_bar_event::VoiceBarAction>();
    auto* view =
        new components::voice_bar::VoiceBar(std::move(tx), window::bar_motion(), CLOCK, page);
    view->setFixedSize(int(window::BAR_WIDTH), int(window::BAR_HEIGHT));
    row->addWidget(view, 0, Qt::AlignCenter);
    return page;
}

const Registration reg{"voice_bar", [] {
                           return std::vector<State>{
                               {"recording", [] { return bar(0, false); }, {160, 120}},
                               {"processing", [] { return bar(1, false); }, {160, 120}},
                               {"clipped", [] { return bar(0, true); }, {160, 120}},
                           };
                       }};

}  // namespace

}  // namespace sonvik::gallery
