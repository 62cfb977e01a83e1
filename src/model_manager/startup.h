#pragma once

#include <optional>
#include <stop_token>

#include "core/error.h"
#include "model_manager/local_store.h"

namespace sonvik::model_manager {

// What a check of an installed state found: the state when it is valid; none otherwise, and
// none as soon as a stop is requested. When every file matched but the model check program
// could not be run, `not_run` says why: nothing is known against the model.
struct Validation {
    std::optional<LocalModelState> valid;
    std::optional<core::Error> not_run;
};

// Valid when its folder lies inside the models folder and exists, every listed file has its
// recorded size and digest, and the model loads (in a child process). Logs nothing.
Validation validate_local_state(const LocalModelState& state, std::stop_token stop = {});

// Takes over the model folder of an older version of the program, used where it lies, and
// writes the state file for it; none when there is no usable folder or a stop came first.
core::Result<std::optional<LocalModelState>> migrate_legacy_model(std::stop_token stop = {});

}  // namespace sonvik::model_manager
