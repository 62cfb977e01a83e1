#include "app/recogniser_renewal.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include "app/globals.h"
#include "app/tray_actions.h"
#include "core/workers.h"
#include "logger.h"
#include "model_manager/model_manager.h"

namespace sonvik::app {

namespace {

const logger::Target LOG{"sonvik::app"};

uint64_t resident_bytes_now() {
    // The recogniser's buffers are freed to the allocator, which keeps much of them in its
    // arenas unless asked to give them back.
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

constexpr double MB = 1024.0 * 1024.0;

}  // namespace

RecogniserRenewal::Steps RecogniserRenewal::Steps::defaults() {
    Steps steps;
    steps.resident_bytes = resident_bytes_now;
    steps.build = [] {
        auto built = model_manager::build_active_backend();
        if (!built) {
            LOG.warn("重建识别器失败: {}", built.error());
            return std::shared_ptr<asr::AsrBackend>();
        }
        return *built;
    };
    steps.current = current_asr_backend;
    steps.replace = [](const std::shared_ptr<asr::AsrBackend>& old,
                       std::shared_ptr<asr::AsrBackend> fresh) {
        auto global = GlobalAsrBackend.get();
        if (!global)
            return false;
        return global->with([&](std::shared_ptr<asr::AsrBackend>& current) {
            if (current != old)
                return false;
            current = std::move(fresh);
            return true;
        });
    };
    return steps;
}

void RecogniserRenewal::take_level_locked() {
    if (!previous_.expired())
        return;
    level_ = steps_.resident_bytes();
    level_known_ = true;
    if (!first_level_)
        first_level_ = level_;
}

void RecogniserRenewal::backend_replaced(std::weak_ptr<asr::AsrBackend> previous) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    level_known_ = false;
    first_level_.reset();
    previous_ = std::move(previous);
    take_level_locked();
}

bool RecogniserRenewal::renewing() {
    std::lock_guard lock(mutex_);
    return renewing_;
}

void RecogniserRenewal::after_recognition() {
    std::shared_ptr<asr::AsrBackend> old;
    uint64_t now = 0;
    {
        std::lock_guard lock(mutex_);
        if (!armed_ || renewing_)
            return;
        if (!level_known_) {
            take_level_locked();
            return;
        }
        now = steps_.resident_bytes();
        if (now <= *first_level_ + growth_limit_ || now <= level_ + growth_limit_ / 2)
            return;
        old = steps_.current();
        if (!old)
            return;
        // Moved, not copied: a handle left here would keep the old recogniser alive past
        // the renewal, and its memory in the level taken after it.
        renewing_ = workers_.start(
            "recogniser-renewal",
            [this, old = std::move(old)](std::stop_token) mutable { renew(std::move(old)); });
        if (!renewing_)
            return;
    }
    LOG.info("识别后常驻内存 {:.0f} MB，高于识别器就位时 {:.0f} MB，后台重建识别器", now / MB,
             level_ / MB);
}

void RecogniserRenewal::renew(std::shared_ptr<asr::AsrBackend> old) {
    std::shared_ptr<asr::AsrBackend> fresh = steps_.build();
    const bool replaced = fresh && steps_.replace(old, std::move(fresh));
    std::weak_ptr<asr::AsrBackend> previous = old;
    // Ours was the last handle unless a dictation still recognises with it.
    old.reset();
    std::lock_guard lock(mutex_);
    renewing_ = false;
    if (!replaced)
        return;
    level_known_ = false;
    previous_ = std::move(previous);
    take_level_locked();
    if (level_known_)
        LOG.info("识别器已重建，常驻内存 {:.0f} MB", level_ / MB);
}

RecogniserRenewal& recogniser_renewal() {
    static RecogniserRenewal renewal(core::workers(), RecogniserRenewal::Steps::defaults());
    return renewal;
}

}  // namespace sonvik::app
