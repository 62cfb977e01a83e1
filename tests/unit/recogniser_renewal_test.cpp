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
    // What the process holds once a renewal has let the old recogniser go.
    std::atomic<uint64_t> left_after_renewal{500 * MB};
    // A model activated while the new recogniser is being made.
    std::atomic<bool> activated_meanwhile{false};

    app::RecogniserRenewal::Steps steps() {
        app::RecogniserRenewal::Steps s;
        s.resident_bytes = [this] { return resident.load(); };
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
        return s;
    }
    std::shared_ptr<asr::AsrBackend> get() {
        std::lock_guard lock(mutex);
        return current;
    }
};

bool settles(app::RecogniserRenewal& renewal) {
    return test::wait_until([&] { return !renewal.renewing(); });
}

}  // namespace

// A short take leaves the recogniser as it is; a long one that leaves the process above the
// limit gets a new recogniser swapped in, after which the level is taken anew, so the next
// long take is judged against it; a model activated meanwhile is kept.
TEST(RecogniserRenewal, ALongTakeGetsANewRecogniserAShortOneDoesNot) {
    core::Workers workers;
    Process process;
    app::RecogniserRenewal renewal(workers, process.steps(), 40 * MB);
    renewal.after_recognition();
    EXPECT_EQ(process.builds, 0) << "nothing is renewed before a backend was put in place";

    renewal.backend_replaced();
    // Compared by address: a handle kept here would keep the old recogniser alive.
    const asr::AsrBackend* first = process.get().get();
    process.resident = 530 * MB;
    renewal.after_recognition();
    ASSERT_TRUE(settles(renewal));
    EXPECT_EQ(process.builds, 0);
    EXPECT_EQ(process.get().get(), first);

    process.resident = 930 * MB;
    renewal.after_recognition();
    ASSERT_TRUE(settles(renewal));
    EXPECT_EQ(process.builds, 1);
    EXPECT_NE(process.get().get(), first);

    process.resident = 560 * MB;
    renewal.after_recognition();
    ASSERT_TRUE(settles(renewal));
    EXPECT_EQ(process.builds, 2) << "judged against the level after the renewal";

    process.activated_meanwhile = true;
    const asr::AsrBackend* before = process.get().get();
    process.resident = 900 * MB;
    renewal.after_recognition();
    ASSERT_TRUE(settles(renewal));
    EXPECT_EQ(process.builds, 3);
    EXPECT_NE(process.get().get(), before);
    EXPECT_TRUE(workers.stop_all(steady_clock::now() + seconds(1)).empty());
}

// The level belongs to the recogniser alone: while a dictation still holds the one that was
// replaced, its memory is not taken as the new level, which is taken once it has gone.
TEST(RecogniserRenewal, TheLevelWaitsForTheReplacedRecogniserToGo) {
    core::Workers workers;
    Process process;
    app::RecogniserRenewal renewal(workers, process.steps(), 40 * MB);
    auto held_by_a_dictation = std::make_shared<StubBackend>();
    process.resident = 950 * MB;
    renewal.backend_replaced(held_by_a_dictation);
    renewal.after_recognition();
    EXPECT_EQ(process.builds, 0) << "no level yet";

    held_by_a_dictation.reset();
    process.resident = 480 * MB;
    renewal.after_recognition();
    EXPECT_EQ(process.builds, 0) << "the level is taken now";
    process.resident = 600 * MB;
    renewal.after_recognition();
    ASSERT_TRUE(settles(renewal));
    EXPECT_EQ(process.builds, 1);
    EXPECT_TRUE(workers.stop_all(steady_clock::now() + seconds(1)).empty());
}

// A renewal that leaves some heap behind raises the level it takes: memory above the model's
// first level by more than the limit is renewed again, but only where a renewal has something
// to give back. A model activated later starts from its own first level.
TEST(RecogniserRenewal, WhatARenewalLeftBehindStillCountsAgainstTheFirstLevel) {
    core::Workers workers;
    Process process;
    app::RecogniserRenewal renewal(workers, process.steps(), 40 * MB);
    // The builds made once a recognition has left the process at `mb`.
    auto builds_after_recognition_at = [&](uint64_t mb) {
        process.resident = mb * MB;
        renewal.after_recognition();
        EXPECT_TRUE(settles(renewal));
        return process.builds.load();
    };
    renewal.backend_replaced();
    process.left_after_renewal = 530 * MB;
    ASSERT_EQ(builds_after_recognition_at(930), 1);
    // 25 MB above the level taken after the renewal, 55 MB above the first one.
    EXPECT_EQ(builds_after_recognition_at(555), 2);
    // Above the first level, but too close to the last one for a renewal to give much back.
    EXPECT_EQ(builds_after_recognition_at(545), 2);

    process.resident = 600 * MB;
    renewal.backend_replaced();
    EXPECT_EQ(builds_after_recognition_at(635), 2) << "a new model's first level is its own";
    EXPECT_TRUE(workers.stop_all(steady_clock::now() + seconds(1)).empty());
}
