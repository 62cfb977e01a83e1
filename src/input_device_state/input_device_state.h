#pragma once

#include <optional>
#include <string>

namespace sonvik::input_device_state {

// The requested device when it is present now; none (the system default) otherwise.
std::optional<std::string> normalize_selected_input_device(const std::optional<std::string>& requested);

}  // namespace sonvik::input_device_state
