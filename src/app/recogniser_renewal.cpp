#include "app/recogniser_renewal.h"

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

#include "app/recording_control.h"
#include "asr/global.h"
#include "core/workers.h"
#include "logger.h"
#include "model_manager/model_manager.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};

uint64_t resident_bytes_now() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The take a new recogniser is run on before it is put in place: a tone, which the silence
// gates let through, as long as the longer of the short dictations. The runtime keeps what a
// run needed, so takes up to this length find their memory in place, as they do with a
// recogniser that has been in use: after a run on 2 s, a 5 s take still took some 5,000 pages
// anew from the system, a quarter of its time. A longer run would hold on to part of what the
// renewal is there to give back.
constexpr size_t FIRST_RUN_SECONDS = 6;

std::vector<float> first_run_take() {
    std::vector<float> samples(FIRST_RUN_SECONDS * 16000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 16000));
    return samples;
}

constexpr double MB = 1024.0 * 1024.0;

}  // namespace

RecogniserRenewal::Steps RecogniserRenewal::Steps::defaults() {
    Steps steps;
    steps.resident_bytes = resident_bytes_now;
    // Freed memory is kept in the allocator's arenas, that of the thread that loaded the
    // model among them, unless it is asked to give it back.
    steps.give_back = [] { malloc_trim(0); };
    steps.build = [] {
        auto built = model_manager::build_active_backend();
        if (!built) {
            LOG.warn("重建识别器失败: {}", built.error());
            return std::shared_ptr<asr::AsrBackend>();
        }
        // A recogniser's first run costs more than the next ones: not the next dictation's.
        if (auto ran = (*built)->transcribe_samples(first_run_take()); !ran)
            LOG.warn("新识别器试运行失败: {}", ran.error());
        return *built;
    };
    steps.current = asr::current_asr_backend;
    steps.replace = [](const std::shared_ptr<asr::AsrBackend>& old,
                       std::shared_ptr<asr::AsrBackend> fresh) {
        auto global = asr::GlobalAsrBackend.get();
        if (!global)
            return false;
        return global->with([&](std::shared_ptr<asr::AsrBackend>& current) {
            if (current != old)
                return false;
            current = std::move(fresh);
            return true;
        });
    };
    steps.dictating = [] { return active_hotkey_action().has_value(); };
    return steps;
}

bool RecogniserRenewal::over_limit_locked(uint64_t resident) const {
    return resident > *first_level_ + growth_limit_ && resident > level_ + growth_limit_ / 2;
}

void RecogniserRenewal::start_upkeep_locked() {
    if (busy_)
        return;
    busy_ = workers_.start("recogniser-upkeep", [this](std::stop_token) { upkeep(); });
}

void RecogniserRenewal::backend_replaced(std::weak_ptr<asr::AsrBackend> previous) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    level_known_ = false;
    first_level_.reset();
    previous_ = std::move(previous);
    // What a waiting worker was to give back belonged to the recogniser that went.
    ++placements_;
    waiting_ = false;
    changed_.notify_all();
    start_upkeep_locked();
}

bool RecogniserRenewal::busy() {
    std::lock_guard lock(mutex_);
    return busy_;
}

bool RecogniserRenewal::due() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void RecogniserRenewal::after_recognition() {
    std::lock_guard lock(mutex_);
    if (!armed_ || busy_)
        return;
    if (!level_known_) {
        start_upkeep_locked();
        return;
    }
    // Giving back is a worker's, off the dictation's way, and only once over the limit and the
    // user is quiet: what it gives back, the next recognition would take anew from the system,
    // page by page. Each recognition meanwhile puts it off.
    if (!over_limit_locked(steps_.resident_bytes()))
        return;
    due_ = std::chrono::steady_clock::now() + quiet_;
    if (waiting_)
        return;
    waiting_ =
        workers_.start("recogniser-upkeep", [this, placement = placements_](std::stop_token stop) {
            upkeep_when_quiet(stop, placement);
        });
}

void RecogniserRenewal::upkeep_when_quiet(std::stop_token stop, uint64_t placement) {
    std::unique_lock lock(mutex_);
    const auto replaced = [&] { return placements_ != placement; };
    for (;;) {
        // A recogniser put in place meanwhile has its level taken anew, which judges the next
        // recognitions afresh; what is due then is no longer this worker's.
        if (replaced())
            return;
        if (stop.stop_requested()) {
            waiting_ = false;
            return;
        }
        if (std::chrono::steady_clock::now() >= due_) {
            if (!steps_.dictating())
                break;
            due_ = std::chrono::steady_clock::now() + quiet_;
        }
        changed_.wait_until(lock, stop, due_, replaced);
    }
    waiting_ = false;
    busy_ = true;
    lock.unlock();
    upkeep();
}

void RecogniserRenewal::upkeep() {
    steps_.give_back();
    const uint64_t now = steps_.resident_bytes();
    std::shared_ptr<asr::AsrBackend> old;
    {
        std::lock_guard lock(mutex_);
        // The level belongs to the recogniser alone: not while a replaced one is still held.
        if (!level_known_) {
            if (previous_.expired()) {
                level_ = now;
                level_known_ = true;
                if (!first_level_)
                    first_level_ = now;
            }
            busy_ = false;
            return;
        }
        if (!over_limit_locked(now) || !(old = steps_.current())) {
            busy_ = false;
            return;
        }
    }
    LOG.info("识别后常驻内存 {:.0f} MB，高于识别器就位时 {:.0f} MB，后台重建识别器", now / MB,
             level_ / MB);
    renew(std::move(old));
}

void RecogniserRenewal::renew(std::shared_ptr<asr::AsrBackend> old) {
    std::shared_ptr<asr::AsrBackend> fresh = steps_.build();
    const bool replaced = fresh && steps_.replace(old, std::move(fresh));
    std::weak_ptr<asr::AsrBackend> previous = old;
    // Ours was the last handle unless a dictation still recognises with it.
    old.reset();
    {
        std::lock_guard lock(mutex_);
        if (!replaced) {
            busy_ = false;
            return;
        }
        level_known_ = false;
        previous_ = std::move(previous);
    }
    // The level after the renewal, once the old recogniser's memory is back.
    upkeep();
    std::lock_guard lock(mutex_);
    if (level_known_)
        LOG.info("识别器已重建，常驻内存 {:.0f} MB", level_ / MB);
}

RecogniserRenewal& recogniser_renewal() {
    static RecogniserRenewal renewal(core::workers(), RecogniserRenewal::Steps::defaults());
    return renewal;
}

}  // namespace sonvik::app
