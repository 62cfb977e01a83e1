#pragma once

#include <chrono>
#include <memory>

#include "core/error.h"
#include "platform/text_typer.h"

namespace sonvik::platform {

struct XTestTyperOptions {
    // Every character without a key on the current layout is typed on a spare key bound to it
    // for the moment. Other programs re-read the whole key map after each such change, at
    // their own pace; a rebinding that runs ahead of them turns earlier key presses into later
    // characters. This is the least time between two bindings: it keeps the re-reads it
    // causes within what a busy program manages.
    std::chrono::milliseconds remap_pace{5};
    // The least time between a press of a spare key and its binding to another character: a
    // program may decode the press that much later and still find its character there.
    std::chrono::milliseconds rebind_after{250};
    // How long the last temporary bindings stay after the text, for programs that are slow to
    // decode the last key presses; unbound earlier, those would come out empty.
    std::chrono::milliseconds settle{300};
    // How long typing waits for Shift, Control, Alt and Super to be let go (the hot key's
    // modifiers are usually still down): held, they would change the text or trigger shortcuts.
    std::chrono::milliseconds modifier_wait{2000};
};

// Types through the XTest extension on a display connection of its own (the one DISPLAY
// names). Fails when the display cannot be reached or lacks XTest or XKB.
inline constexpr const char* XTEST_TYPER_NAME = "XTest";
core::Result<std::shared_ptr<TextTyper>> create_xtest_typer(XTestTyperOptions options = {});

}  // namespace sonvik::platform
