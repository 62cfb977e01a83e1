#pragma once

#include <memory>

#include "asr/asr_backend.h"
#include "core/global.h"
#include "core/locked.h"
#include "core/process_state.h"

namespace sonvik::asr {

// The speech backend; replaced when a model is activated. Dictations keep their own handle.
inline core::Global<core::Locked<std::shared_ptr<AsrBackend>>> GlobalAsrBackend;
inline const bool GLOBAL_ASR_BACKEND_RESETS =
    core::register_reset([] { GlobalAsrBackend.set(nullptr); });

// A new handle to the shared speech backend, or none.
inline std::shared_ptr<AsrBackend> current_asr_backend() {
    auto global = GlobalAsrBackend.get();
    if (!global)
        return nullptr;
    return global->with([](std::shared_ptr<AsrBackend>& backend) { return backend; });
}

}  // namespace sonvik::asr
