#pragma once

#include <memory>

#include "core/global.h"
#include "core/locked.h"
#include "core/process_state.h"
#include "recorder/recorder.h"

namespace sonvik::recorder {

// The one recorder of the process.
inline core::Global<core::Locked<std::unique_ptr<Recorder>>> GlobalRecorder;
inline const bool GLOBAL_RECORDER_RESETS =
    core::register_reset([] { GlobalRecorder.set(nullptr); });

}  // namespace sonvik::recorder
