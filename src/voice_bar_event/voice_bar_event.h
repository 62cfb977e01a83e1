#pragma once

#include <atomic>
#include <cstdint>

#include "core/channel.h"
#include "core/global.h"
#include "core/process_state.h"

namespace sonvik::voice_bar_event {

enum class VoiceBarAction : uint8_t { Confirm };

// 0: idle or recording (live waveform); 1: transcribing (processing animation).
inline std::atomic<uint8_t> VOICE_BAR_MODE{0};

// The sending end of the voice bar's channel; the main loop holds the receiver.
inline core::Global<core::Sender<VoiceBarAction>> GlobalVoiceBarTx;

inline const bool VOICE_BAR_EVENT_RESETS = core::register_reset([] {
    VOICE_BAR_MODE = 0;
    GlobalVoiceBarTx.set(nullptr);
});

}  // namespace sonvik::voice_bar_event
