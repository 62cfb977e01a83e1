#pragma once

#include <string>

#include "core/error.h"

namespace sonvik::model_manager {

// The short message the user sees for a failed install, chosen by the error's kind, which the
// install gives its failures where it makes them; the whole chain goes to the log instead.
std::string friendly_model_error_message(const core::Error& error);

}  // namespace sonvik::model_manager
