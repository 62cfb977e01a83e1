#pragma once

#include <optional>
#include <string>

namespace sonvik::global_toast {

void init_global();

// Shows a short message at the top centre of the primary display; blank text shows nothing.
void show_content(const std::string& text, const std::optional<std::string>& detail = std::nullopt);

}  // namespace sonvik::global_toast
