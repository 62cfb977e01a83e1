#pragma once

#include <memory>

namespace sonvik::recorder {

// The microphone recorder of the process (held by the app-wide GlobalRecorder).
class Recorder {
public:
    static std::unique_ptr<Recorder> create();
};

}  // namespace sonvik::recorder
