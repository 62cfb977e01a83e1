#include "updater/updater.h"

#include "logger.h"
#include "settings/settings.h"

namespace sonvik::updater {

namespace {
const logger::Target LOG{"sonvik::updater"};
}

core::Locked<UpdateState> UPDATE_STATE;

// The updater has no start-up task of its own yet.
void run_startup_hooks() {}

void init() {
    auto state = UPDATE_STATE.lock();
    state->ui_requests.clear();
    state->dirty = false;
}

UpdateSnapshot snapshot() {
    auto state = UPDATE_STATE.lock();
    return {SONVIK_VERSION, state->feed_url, state->release_notes, state->status,
            settings::load().updater.auto_check.value_or(true)};
}

std::optional<std::string> set_auto_check_enabled(bool enabled) {
    settings::AppSettings s = settings::load();
    s.updater.auto_check = enabled;
    if (auto saved = settings::save(s); !saved) return saved.error().top();
    auto state = UPDATE_STATE.lock();
    state->dirty = true;
    state->ui_requests.push_back(enabled ? "已启用启动时自动检查更新。" : "已关闭启动时自动检查更新。");
    return std::nullopt;
}

// There is no release feed to ask yet; a check is recorded and nothing else happens.
void begin_check(bool user_initiated) { LOG.debug("update check requested (user: {})", user_initiated); }

}  // namespace sonvik::updater
