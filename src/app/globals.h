#pragma once

#include <memory>
#include <optional>

#include "asr/asr_backend.h"
#include "core/global.h"
#include "core/locked.h"
#include "hotkey/event.h"
#include "recorder/recorder.h"

namespace sonvik::app {

// The one recorder of the process.
inline core::Global<core::Locked<std::unique_ptr<recorder::Recorder>>> GlobalRecorder;
// The binding that owns the running recording; none when idle and while transcribing.
inline core::Global<core::Locked<std::optional<hotkey::HotkeyAction>>> GlobalRecordingHotkeyState;
// The speech backend; replaced when a model is activated. Dictations keep their own handle.
inline core::Global<core::Locked<std::shared_ptr<asr::AsrBackend>>> GlobalAsrBackend;

}  // namespace sonvik::app
