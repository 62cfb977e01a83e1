#pragma once

#include <optional>

namespace sonvik::recorder {

// Muting the speakers for the length of a recording belongs to system_audio::OutputMuteGuard.
// Until that module is part of the program the recorder holds this stand-in, which never
// mutes; swapping it for `using OutputMuteGuard = system_audio::OutputMuteGuard;` is the only
// change the recorder needs.
struct OutputMuteGuard {
    static std::optional<OutputMuteGuard> activate_if_needed(bool) { return std::nullopt; }
    void restore() {}
};

}  // namespace sonvik::recorder
