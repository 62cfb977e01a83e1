#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace sonvik::platform {

// Synthetic keyboard input: enters a text into whichever window has the keyboard focus, as if
// the user had typed it. One typer serves one typing job on one thread; it releases what it
// holds when dropped.
class TextTyper {
public:
    virtual ~TextTyper() = default;

    // Types the whole UTF-8 text in its order. Fails with a reason; characters already typed
    // stay typed.
    virtual core::Status type_text(std::string_view utf8) = 0;

    // How much of the last text, in bytes from its start, is known to have reached the
    // focused window: all of it after a success; after a failure, what came before the point
    // where typing went wrong (the rest may or may not have arrived).
    virtual size_t delivered() const { return 0; }
};

}  // namespace sonvik::platform
