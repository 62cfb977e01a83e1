#pragma once

namespace sonvik::model_manager {

// Validates the installed speech model at start-up and publishes it (or none).
void init();

}  // namespace sonvik::model_manager
