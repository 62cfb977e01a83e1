#pragma once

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
};

}  // namespace sonvik::platform
