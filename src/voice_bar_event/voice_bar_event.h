#pragma once

#include <atomic>
#include <cstdint>

#include "core/channel.h"
#include "core/global.h"

namespace sonvik::voice_bar_event {

enum class VoiceBarAction : uint8_t { Confirm };

// 0: idle or recording (live waveform); 1: transcribing (processing animation).
inline std::atomic<uint8_t> VOICE_BAR_MODE{0};

// The sending end of the voice bar's channel; the main loop holds the receiver.
inline core::Global<core::Sender<VoiceBarAction>> GlobalVoiceBarTx;

}  // namespace sonvik::voice_bar_event
