#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/recogniser_renewal.h"
#include "core/workers.h"
#include "support/stub_backend.h"
#include "support/wait.h"

using namespace sonvik;
using namespace std::chrono;

namespace {

using test::StubBackend;

constexpr uint64_t MB = 1 << 20;

// The process's memory and its current backend as the renewal sees them, set by the test.
struct Process {
    std::mutex mutex;
    std::atomic<uint64_t> resident{500 * MB};
    std::shared_ptr<asr::AsrBackend> current = std::make_shared<StubBackend>();
    std::atomic<int> builds{0};
    std::atomic<int> give_backs{0};
    // What the process holds once the allocator has given back what it holds free: unless
    // set, all it holds is the recogniser's.
    std::atomic<uint64_t> left_after_give_back{~0ull};
    // What the process holds once a renewal has let the old recogniser go.
    std::atomic<uint64_t> left_after_renewal{500 * MB};
    // A model activated while the new recogniser is being made.
    std::atomic<bool> activated_meanwhile{false};
    // A recording running, and how often the renewal asked.
    std::atomic<bool> dictating{false};
    std::atomic<int> asked_dictating{0};

    app::RecogniserRenewal::Steps steps() {
        app::RecogniserRenewal::Steps s;
        s.resident_bytes = [this] { return resident.load(); };
        s.give_back = [this] {
            ++give_backs;
            resident = std::min(resident.load(), left_after_give_back.load());
        };
        s.build = [this] {
            ++builds;
            if (activated_meanwhile) {
                std::lock_guard lock(mutex);
                current = std::make_shared<StubBackend>();
            }
            return std::make_shared<StubBackend>();
        };
        s.current = [this] {
            std::lock_guard lock(mutex);
            return current;
        };
        s.replace = [this](const std::shared_ptr<asr::AsrBackend>& old,
                           std::shared_ptr<asr::AsrBackend> fresh) {
            std::lock_guard lock(mutex);
            if (current != old)
                return false;
            current = std::move(fresh);
            // The old recogniser's buffers go with it.
            resident = left_after_renewal.load();
            return true;
        };
        s.dictating = [this] {
            ++asked_dictating;
            return dictating.load();
        };
        return s;
    }
    std::shared_ptr<asr::AsrBackend> get() {
        std::lock_guard lock(mutex);
        return current;
    }
};

bool settles(app::RecogniserRenewal& renewal) {
    return test::wait_until([&] { return !renewal.busy() && !renewal.due(); });
}

// A renewal on its own workers with a limit of 100 MB, which gives memory back once the user
// has been quiet for `quiet`.
struct Renewal {
    explicit Renewal(milliseconds quiet = milliseconds(0)) : quiet(quiet) {}
    const milliseconds quiet;
    core::Workers workers;
    Process process;
    app::RecogniserRenewal renewal{workers, process.steps(), 100 * MB, quiet};

    ~Renewal() { EXPECT_TRUE(workers.stop_all(steady_clock::now() + seconds(1)).empty()); }
    void put_in_place(std::weak_ptr<asr::AsrBackend> previous = {}) {
        renewal.backend_replaced(std::move(previous));
        EXPECT_TRUE(settles(renewal));
    }
    // A recognition that leaves the process at `mb`, and what follows it.
    int builds_after_recognition_at(uint64_t mb) {
        process.resident = mb * MB;
        renewal.after_recognition();
        EXPECT_TRUE(settles(renewal));
        return process.builds.load();
    }
};

}  // namespace

// The level is taken once the allocator has given back what the load left free. Takes that
// stay within the limit are followed by nothing, not even a give-back, however many there are;
// one that leaves the process above it by what the allocator holds free is followed by a
// give-back and no renewal.
TEST(RecogniserRenewal, TakesWithinTheLimitCostNothingAndFreeMemoryIsGivenBackFirst) {
    Renewal r;
    r.renewal.after_recognition();
    EXPECT_EQ(r.process.give_backs, 0) << "nothing happens before a backend was put in place";

    r.process.resident = 650 * MB;
    r.process.left_after_give_back = 500 * MB;
    r.put_in_place();
    EXPECT_EQ(r.process.give_backs, 1);
    EXPECT_EQ(r.process.resident, 500 * MB);

    for (int take = 0; take < 200; ++take)
        ASSERT_EQ(r.builds_after_recognition_at(540 + take % 3 * 30), 0);
    EXPECT_EQ(r.process.give_backs, 1);

    r.process.left_after_give_back = 590 * MB;
    EXPECT_EQ(r.builds_after_recognition_at(700), 0);
    EXPECT_EQ(r.process.give_backs, 2);
    EXPECT_EQ(r.process.resident, 590 * MB);
}

// A long take whose memory the recogniser keeps gets a new recogniser swapped in, after which
// the level is taken anew, so the next long take is judged against it; a model activated
// meanwhile is kept.
TEST(RecogniserRenewal, ALongTakeGetsANewRecogniserAShortOneDoesNot) {
    Renewal r;
    r.put_in_place();
    // Compared by address: a handle kept here would keep the old recogniser alive.
    const asr::AsrBackend* first = r.process.get().get();
    EXPECT_EQ(r.builds_after_recognition_at(560), 0);
    EXPECT_EQ(r.process.get().get(), first);

    EXPECT_EQ(r.builds_after_recognition_at(930), 1);
    EXPECT_NE(r.process.get().get(), first);
    EXPECT_EQ(r.process.resident, 500 * MB);

    EXPECT_EQ(r.builds_after_recognition_at(610), 2)
        << "judged against the level after the renewal";

    r.process.activated_meanwhile = true;
    const asr::AsrBackend* before = r.process.get().get();
    EXPECT_EQ(r.builds_after_recognition_at(900), 3);
    EXPECT_NE(r.process.get().get(), before);
}

// The level belongs to the recogniser alone: while a dictation still holds the one that was
// replaced, its memory is not taken as the new level, which is taken once it has gone.
TEST(RecogniserRenewal, TheLevelWaitsForTheReplacedRecogniserToGo) {
    Renewal r;
    auto held_by_a_dictation = std::make_shared<StubBackend>();
    r.process.resident = 950 * MB;
    r.put_in_place(held_by_a_dictation);
    EXPECT_EQ(r.builds_after_recognition_at(950), 0) << "no level yet";

    held_by_a_dictation.reset();
    EXPECT_EQ(r.builds_after_recognition_at(480), 0) << "the level is taken now";
    EXPECT_EQ(r.builds_after_recognition_at(600), 1);
}

// A renewal that leaves some heap behind raises the level it takes: memory above the model's
// first level by more than the limit is renewed again, but only where a renewal has something
// to give back. A model activated later starts from its own first level.
TEST(RecogniserRenewal, WhatARenewalLeftBehindStillCountsAgainstTheFirstLevel) {
    Renewal r;
    r.put_in_place();
    r.process.left_after_renewal = 560 * MB;
    ASSERT_EQ(r.builds_after_recognition_at(930), 1);
    // 55 MB above the level taken after the renewal, 115 MB above the first one.
    EXPECT_EQ(r.builds_after_recognition_at(615), 2);
    // Above the first level, but too close to the last one for a renewal to give much back.
    EXPECT_EQ(r.builds_after_recognition_at(605), 2);

    r.process.resident = 700 * MB;
    r.put_in_place();
    EXPECT_EQ(r.builds_after_recognition_at(770), 2) << "a new model's first level is its own";
}

// A long take's memory stays while the user dictates: it is given back only once the quiet
// period has passed with no recording running, which a recording postpones however often the
// period passes.
TEST(RecogniserRenewal, MemoryIsGivenBackOnlyOnceTheUserIsQuiet) {
    Renewal r(milliseconds(20));
    r.put_in_place();
    r.process.dictating = true;
    r.process.resident = 930 * MB;
    r.renewal.after_recognition();
    EXPECT_TRUE(r.renewal.due());
    ASSERT_TRUE(test::wait_until([&] { return r.process.asked_dictating >= 5; }));
    EXPECT_EQ(r.process.builds, 0);
    EXPECT_EQ(r.process.give_backs, 1) << "only the level's";
    EXPECT_TRUE(r.renewal.due());

    r.process.dictating = false;
    ASSERT_TRUE(settles(r.renewal));
    EXPECT_EQ(r.process.builds, 1);
    EXPECT_EQ(r.process.resident, 500 * MB);
}

// What is due is dropped when a model is put in place meanwhile, whose level is taken at once,
// and a quit ends the wait at once (the fixture's end allows it a second).
TEST(RecogniserRenewal, AWaitForQuietEndsWithANewModelOrTheQuit) {
    Renewal r(hours(1));
    r.put_in_place();
    r.process.resident = 930 * MB;
    r.renewal.after_recognition();
    EXPECT_TRUE(r.renewal.due());
    r.process.resident = 700 * MB;
    r.put_in_place();
    ASSERT_TRUE(settles(r.renewal));
    EXPECT_EQ(r.process.builds, 0);
    EXPECT_EQ(r.builds_after_recognition_at(750), 0) << "judged against the new model's level";

    r.process.resident = 990 * MB;
    r.renewal.after_recognition();
    EXPECT_TRUE(r.renewal.due());
}
