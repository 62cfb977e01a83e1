/*
 * Registers the hotkeys at once and moves on to the defaults when the loaded settings cannot be
 * registered. A combination reported as taken ends the pass and leaves a one-shot timer, which
 * reaches the manager through with_manager and resumes the attempt. The retry count and the
 * fallback flag live in one object shared by these passes.
 */
#include "hotkey/startup.h"

#include <memory>

#include <QCoreApplication>
#include <QTimer>

#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "logger.h"
#include "settings/settings.h"

namespace sonvik::hotkey {

namespace {

bool taken(const core::Status& status) {
    return !status && status.error().kind() == core::ErrorKind::Taken;
}

// Leaves `use` uncalled when the global or the manager in it is empty.
void with_global_manager(const std::function<void(HotkeyManager&)>& use) {
    auto global = GlobalHotkeyManager.get();
    if (!global)
        return;
    global->with([&](std::unique_ptr<HotkeyManager>& manager) {
        if (manager)
            use(*manager);
    });
}

class Registration : public std::enable_shared_from_this<Registration> {
public:
    explicit Registration(StartupRetry retry) : retry_(std::move(retry)) {
        if (!retry_.with_manager)
            retry_.with_manager = with_global_manager;
    }

    void attempt(HotkeyManager& manager) {
        const logger::Target log{"sonvik"};
        waiting_ = false;
        for (;;) {
            const settings::AppSettings document =
                fallback_ ? settings::AppSettings{} : settings::load();
            core::Status registered = register_all_from_settings(manager, document);
            if (registered)
                return;
            // The settings and the fallback draw on one count: with 6 tries, a combination taken 7
            // times running leaves the defaults a single attempt.
            if (taken(registered) && tries_ < retry_.tries) {
                ++tries_;
                logger::Target{"sonvik::hotkey"}.info("快捷键暂时被占用，{} ms 后重试（第 {} 次）",
                                                      retry_.interval.count(), tries_);
                QTimer::singleShot(
                    retry_.interval, QCoreApplication::instance(), [self = shared_from_this()] {
                        self->retry_.with_manager([&](HotkeyManager& m) { self->attempt(m); });
                        // waiting_ is still true if this try put off another one or if
                        // with_manager never called back; settled is skipped in both cases.
                        if (!self->waiting_ && self->retry_.settled)
                            self->retry_.settled();
                    });
                waiting_ = true;
                return;
            }
            if (fallback_) {
                log.error("注册默认快捷键也失败: {}", registered.error());
                return;
            }
            log.error("注册快捷键失败: {}，使用默认快捷键 Shift+Alt+R", registered.error());
            // Default binding, no hold binding, not onboarded; the settings file stays as it is.
            fallback_ = true;
        }
    }

private:
    StartupRetry retry_;
    int tries_ = 0;
    bool fallback_ = false;
    // A later try is due.
    bool waiting_ = false;
};

}  // namespace

void register_at_startup(HotkeyManager& manager, StartupRetry retry) {
    // Past this call only the pending timer's callback keeps the object alive, through
    // shared_from_this, which needs it owned by a shared_ptr.
    std::make_shared<Registration>(std::move(retry))->attempt(manager);
}

}  // namespace sonvik::hotkey
