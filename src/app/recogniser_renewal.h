#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "asr/asr_backend.h"

namespace sonvik::core {
class Workers;
}

namespace sonvik::app {

// The recogniser's runtime keeps, for as long as the recogniser lives, an arena as large as the
// longest take it has decoded needed: some 50 MB for takes of a few seconds, which later short
// takes reuse, but 450 MB after a minute of speech, which a tray program must not hold until it
// quits. No allocator call reaches that memory (it is still allocated) and the library offers
// no option against it, so only a new recogniser gives it back.
//
// Once a recognition has left the process more than a limit above the level it had when the
// model's first recogniser was put in place, and at least half the limit above the level
// after the last renewal (below that, a renewal gives back little: each leaves some heap
// behind), that memory is given back when the user has been quiet for a while: no
// recognition for `QUIET` and no recording running. Until then the next long takes find their
// memory in place; a take that has to take it anew from the system, page by page, can spend a
// third of its time on that. Then the allocator first gives back what it holds free, and if
// the process is still above, a recogniser is made anew on a worker, run once on a take as
// long as the longer short dictations so that the next ones do not pay for its first run nor
// take its memory anew, and swapped in; the old one goes with its buffers once its last
// dictation is done. Dictations meanwhile use the old one and wait for nothing. The limit lies
// above what short and middling takes leave: they are never followed by a renewal, only takes
// longer than any since the recogniser was made.
class RecogniserRenewal {
public:
    struct Steps {
        // The process's resident bytes.
        std::function<uint64_t()> resident_bytes;
        // Has the allocator give back to the system what it holds free.
        std::function<void()> give_back;
        // A new recogniser of the installed model, run once; none when it cannot be made.
        std::function<std::shared_ptr<asr::AsrBackend>()> build;
        // The backend dictations get now.
        std::function<std::shared_ptr<asr::AsrBackend>()> current;
        // Puts `fresh` in place of `old`; false when `old` is no longer the current one (a
        // model was activated meanwhile), which keeps what is there.
        std::function<bool(const std::shared_ptr<asr::AsrBackend>& old,
                           std::shared_ptr<asr::AsrBackend> fresh)>
            replace;
        // Whether a recording is running, which a renewal waits for.
        std::function<bool()> dictating;

        static Steps defaults();
    };

    // Measured here, with a model of SenseVoice-Small's size, above the level after the load:
    // takes of 2 to 5 s leave 30 to 60 MB, 15 s about 110 MB, a minute about 420 MB.
    static constexpr uint64_t GROWTH_LIMIT = 160ull << 20;
    // How long after the last recognition, with no recording running, the memory is given back.
    static constexpr std::chrono::milliseconds QUIET = std::chrono::minutes(5);

    RecogniserRenewal(core::Workers& workers, Steps steps, uint64_t growth_limit = GROWTH_LIMIT,
                      std::chrono::milliseconds quiet = QUIET)
        : workers_(workers), steps_(std::move(steps)), growth_limit_(growth_limit), quiet_(quiet) {}

    // A backend has just been put in place of `previous` (none at start-up): the level is
    // taken on a worker, once the allocator has given back what the load left free and
    // `previous` is gone.
    void backend_replaced(std::weak_ptr<asr::AsrBackend> previous = {});

    // A dictation has let go of its backend after recognising. Reads the process's memory
    // and nothing more, unless it is over the limit; then the memory is given back once the
    // user has been quiet for `quiet`.
    void after_recognition();

    // Whether the level is being taken or a new recogniser made.
    bool busy();
    // Whether memory is due to be given back once the user is quiet.
    bool due();

private:
    bool over_limit_locked(uint64_t resident) const;
    // Starts the upkeep on a worker unless one is running; the lock is held.
    void start_upkeep_locked();
    void upkeep();
    // Waits until the user has been quiet long enough, then gives the memory back.
    void upkeep_when_quiet(std::stop_token stop, uint64_t placement);
    void renew(std::shared_ptr<asr::AsrBackend> old);

    core::Workers& workers_;
    Steps steps_;
    const uint64_t growth_limit_;
    const std::chrono::milliseconds quiet_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::weak_ptr<asr::AsrBackend> previous_;
    bool armed_ = false;
    bool level_known_ = false;
    // The level after the recogniser in place was put there, or after the last renewal.
    uint64_t level_ = 0;
    // The level of the first recogniser of the model in place; none until it is taken.
    std::optional<uint64_t> first_level_;
    bool busy_ = false;
    // A worker waits for the user to be quiet until `due_`, which each recognition moves on.
    bool waiting_ = false;
    // Counts the backends put in place, so that a waiting worker knows its own has gone.
    uint64_t placements_ = 0;
    std::chrono::steady_clock::time_point due_;
};

// The program's renewal, on the run's workers, of the backend dictations use.
RecogniserRenewal& recogniser_renewal();

}  // namespace sonvik::app
