#pragma once

#include <chrono>
#include <memory>

#include "core/error.h"
#include "platform/text_typer.h"

namespace sonvik::platform::linux_desktop {

struct XTestTyperOptions {
    // Every character without a key on the current layout is typed on a spare key bound to it
    // for the moment. Other programs re-read the whole key map after each such change, at
    // their own pace: this is the least time between two bindings.
    std::chrono::milliseconds remap_pace{5};
    // A spare key is bound to another character only once the focused program has decoded
    // the last press on it. A program that lists the window manager's ping tells when; for
    // one that does not, the press must be this old: it may be decoded that much later and
    // still find its character there.
    std::chrono::milliseconds rebind_after{250};
    // How long the focused program may take to answer a ping; past that, typing stops rather
    // than risk wrong characters.
    std::chrono::milliseconds answer_wait{10000};
    // How long typing waits for some window to have the keyboard focus: key presses with the
    // focus on none would be lost. Just after a window closed, the window manager may still
    // be handing the focus on.
    std::chrono::milliseconds focus_wait{1500};
    // For a program that does not answer: how long the last temporary bindings stay after the
    // text, for it to decode the last key presses; unbound earlier, those would come out empty.
    std::chrono::milliseconds settle{300};
    // How long typing waits for Shift, Control, Alt and Super to be let go (the hot key's
    // modifiers are usually still down): held, they would change the text or trigger shortcuts.
    std::chrono::milliseconds modifier_wait{2000};
};

// Types through the XTest extension on a display connection of its own (the one DISPLAY
// names). Fails when the display cannot be reached or lacks XTest or XKB.
inline constexpr const char* XTEST_TYPER_NAME = "XTest";
core::Result<std::shared_ptr<TextTyper>> create_xtest_typer(XTestTyperOptions options = {});

}  // namespace sonvik::platform::linux_desktop
