#pragma once

#include <memory>

#include "core/global.h"
#include "core/locked.h"
#include "recorder/recorder.h"

namespace sonvik::recorder {

// The one recorder of the process.
inline core::Global<core::Locked<std::unique_ptr<Recorder>>> GlobalRecorder;

}  // namespace sonvik::recorder
