#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/text_typer.h"

namespace sonvik::input {

// Makes a fresh typer for one typing job; fails with the reason it cannot type.
using TextTyperFactory = std::function<core::Result<std::shared_ptr<platform::TextTyper>>()>;

// The process-wide way to make typers, under the name that heads its creation errors. Until
// one is installed every typing job fails at creation: nothing is ever typed by other means.
void install_text_typer_factory(std::string name, TextTyperFactory factory);

// Enters the UTF-8 text into whichever window has the keyboard focus, as keyboard input.
// An empty text succeeds without creating a typer. Every call makes and drops its own typer,
// so a typer that could not start last time is tried again. Blocks while typing.
core::Status type_into_focused(std::string_view text);

}  // namespace sonvik::input
