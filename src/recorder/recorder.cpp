#include "recorder/recorder.h"

namespace sonvik::recorder {

// Capture is not built yet: the recorder stays idle.
std::unique_ptr<Recorder> Recorder::create() { return std::make_unique<Recorder>(); }

}  // namespace sonvik::recorder
