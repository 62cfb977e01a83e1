#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "asr/asr_backend.h"

namespace sonvik::core {
class Workers;
}

namespace sonvik::app {

// The recogniser keeps the working memory of the longest take it has decoded for as long as
// it lives: hundreds of megabytes after a minute of speech, which a tray program must not
// hold until it quits. Once a recognition has left the process more than a limit above the
// level it had when the model's first recogniser was put in place, and at least half the
// limit above the level after the last renewal (below that, a renewal gives back little: each
// leaves some heap behind), a recogniser is made anew on a worker and swapped in; the old one
// goes with its buffers once its last dictation is done. Dictations meanwhile use the old one
// and wait for nothing.
class RecogniserRenewal {
public:
    struct Steps {
        // The process's resident bytes, once the allocator has given back what it can.
        std::function<uint64_t()> resident_bytes;
        // A new recogniser of the installed model; none when it cannot be made.
        std::function<std::shared_ptr<asr::AsrBackend>()> build;
        // The backend dictations get now.
        std::function<std::shared_ptr<asr::AsrBackend>()> current;
        // Puts `fresh` in place of `old`; false when `old` is no longer the current one (a
        // model was activated meanwhile), which keeps what is there.
        std::function<bool(const std::shared_ptr<asr::AsrBackend>& old,
                           std::shared_ptr<asr::AsrBackend> fresh)>
            replace;

        static Steps defaults();
    };

    // Measured here, with the real model: a 2 s take adds about 30 MB, a 5 s one about 50 MB,
    // a minute about 450 MB.
    static constexpr uint64_t GROWTH_LIMIT = 40ull << 20;

    RecogniserRenewal(core::Workers& workers, Steps steps, uint64_t growth_limit = GROWTH_LIMIT)
        : workers_(workers), steps_(std::move(steps)), growth_limit_(growth_limit) {}

    // A backend has just been put in place of `previous` (none at start-up): the level is
    // taken once `previous` is gone.
    void backend_replaced(std::weak_ptr<asr::AsrBackend> previous = {});

    // A dictation has let go of its backend after recognising.
    void after_recognition();

    // Whether a new recogniser is being made.
    bool renewing();

private:
    // Takes the level when the recogniser it belongs to is the only one; the lock is held.
    void take_level_locked();
    void renew(std::shared_ptr<asr::AsrBackend> old);

    core::Workers& workers_;
    Steps steps_;
    const uint64_t growth_limit_;
    std::mutex mutex_;
    std::weak_ptr<asr::AsrBackend> previous_;
    bool armed_ = false;
    bool level_known_ = false;
    uint64_t level_ = 0;
    // The level of the first recogniser of the model in place; none until it is taken.
    std::optional<uint64_t> first_level_;
    bool renewing_ = false;
};

// The program's renewal, on the run's workers, of the backend dictations use.
RecogniserRenewal& recogniser_renewal();

}  // namespace sonvik::app
