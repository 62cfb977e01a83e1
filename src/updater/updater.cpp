/*
 * Drives updates as a state machine: one shared UPDATE_STATE, changed under its lock, while the
 * network and install work runs on detached threads outside that lock. begin_check and
 * begin_install_update claim the work by changing the state, copy out what the thread needs and
 * start run_check or run_install, which write their outcome back as a status. Raising dirty asks
 * the main loop to refresh, and entries in ui_requests ask it for a toast or the update window. A
 * check may be silent, so its result is shown or hidden according to who asked for it.
 */
#include "updater/updater.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "build_config.h"
#include "core/channel.h"
#include "core/process_state.h"
#include "core/spawn.h"
#include "core/text.h"
#include "settings/settings.h"
#include "updater/open_flag.h"

namespace sonvik::updater {

core::Locked<UpdateState> UPDATE_STATE{UpdateState{.feed_url = SONVIK_UPDATE_FEED_URL}};

const char* const UPDATE_FEED_URL = SONVIK_UPDATE_FEED_URL;
const char* const CURRENT_VERSION = SONVIK_VERSION;

namespace {

constexpr const char* NOT_INSTALLED = "请使用发布版安装包测试更新。";

// Empty means the real update layer; current_factory makes that substitution.
core::Locked<ManagerFactory> FACTORY;

// Puts both globals back to their starting values on a process-state reset, so an installed
// factory or a queued request does not outlive it.
const bool RESETS = core::register_reset([] {
    UPDATE_STATE.with([](UpdateState& s) { s = UpdateState{.feed_url = UPDATE_FEED_URL}; });
    FACTORY.with([](ManagerFactory& f) { f = nullptr; });
});

update_framework::UpdateConfig layer_config(const std::string& feed_url) {
    return {.feed_url = feed_url,
            .pubkey = std::nullopt,
            .root = update_framework::default_root(),
            .version = CURRENT_VERSION};
}

// Returns a copy, so the factory is called after the lock is released and a later replacement does
// not affect a caller that already holds one.
ManagerFactory current_factory() {
    ManagerFactory factory = FACTORY.with([](ManagerFactory& f) { return f; });
    if (!factory)
        return new_update_manager;
    return factory;
}

// An absent user_initiated counts as the user's: only an automatic check stays quiet.
bool user_visible(const UpdateState& state) {
    // An empty optional compares unequal to false, so both nullopt and true give true here.
    return state.user_initiated != false;
}

void queue_open_request(UpdateState& state) {
    state.ui_requests.emplace_back(std::nullopt);
}

// The end of a check, and of an error: the window is asked for when the result should be
// seen and the window is not there to show it.
void end_check(UpdateState& state) {
    // Callers hold the state lock, and must read user_initiated before calling this, because it is
    // cleared here.
    state.in_flight = false;
    state.user_initiated.reset();
    if (state.show_result && !UPDATE_WINDOW_OPEN.load(std::memory_order_acquire))
        queue_open_request(state);
    // Cleared once used, so one check asks for the window at most once through this path.
    state.show_result = false;
}

// Notes made only of whitespace become nullopt, so a reader tests one condition for "no notes".
// The trimmed view points into the argument, hence the copy into a new string.
std::optional<std::string> trimmed_notes(const std::string& notes) {
    std::string_view t = text::trim(notes);
    if (t.empty())
        return std::nullopt;
    return std::string(t);
}

void clear_found(UpdateState& state) {
    state.pending_version.reset();
    state.release_notes.reset();
}

// Body of the check thread. Each outcome is written in a single locked step that decides
// visibility first and calls end_check afterwards. The user's intent is read at the end, not at
// the start, so a silent check that begin_check has meanwhile made the user's reports its result
// visibly.
void run_check(const std::string& feed_url) {
    auto manager = current_factory()(feed_url);
    if (!manager) {
        UPDATE_STATE.with([](UpdateState& s) {
            clear_found(s);
            if (user_visible(s)) {
                s.status = status::Unavailable{NOT_INSTALLED};
                s.dirty = true;
            } else {
                s.status = status::Idle{};
                s.dirty = false;
            }
            end_check(s);
        });
        return;
    }
    // Two layers: a failed result means the check itself went wrong, while a successful one
    // holding no release means there is nothing to install.
    auto found = (*manager)->check();
    if (!found) {
        UPDATE_STATE.with([](UpdateState& s) {
            if (user_visible(s)) {
                clear_found(s);
                s.status = status::Failed{"检查更新失败，请稍后重试。"};
                s.dirty = true;
            } else {
                reset_to_idle_silently(s);
            }
            end_check(s);
        });
        return;
    }
    if (!*found) {
        UPDATE_STATE.with([](UpdateState& s) {
            clear_found(s);
            if (user_visible(s)) {
                s.status = status::UpToDate{};
                s.dirty = true;
            } else {
                s.status = status::Idle{};
                s.dirty = false;
            }
            end_check(s);
        });
        return;
    }
    const std::string version = (*found)->version;
    std::optional<std::string> notes = trimmed_notes((*found)->notes_markdown);
    UPDATE_STATE.with([&](UpdateState& s) {
        s.pending_version = version;
        s.release_notes = notes;
        s.status = status::Available{version};
        // An automatic check has show_result false, so end_check would not ask for the window; a
        // found release asks for it here instead. For a user's check this is skipped and end_check
        // decides, so neither case queues two requests.
        if (s.user_initiated == false)
            queue_open_request(s);
        end_check(s);
        s.dirty = true;
    });
}

// Clamps while still signed: -1 becomes 0, whereas converting it first would give 65535. A report
// of 130 becomes 100.
std::uint16_t clamp_percent(std::int16_t value) {
    return static_cast<std::uint16_t>(std::clamp<std::int16_t>(value, 0, 100));
}

// Applies progress reports until the download drops its sender. Only a status that still
// shows this download takes them, so nothing late can undo a later step.
void read_progress(core::Receiver<std::int16_t>& progress, const std::string& version) {
    while (auto value = progress.recv()) {
        const std::uint16_t percent = clamp_percent(*value);
        UPDATE_STATE.with([&](UpdateState& s) {
            auto* downloading = std::get_if<status::Downloading>(&s.status);
            if (!downloading || downloading->version != version)
                return;
            s.status = status::Downloading{version, percent};
            s.dirty = true;
        });
    }
}

// Body of the install thread. It checks the feed again instead of relying on the earlier result,
// so the release downloaded is the one offered now, and the feed may also turn out to have
// nothing, which ends in UpToDate.
void run_install(const std::string& feed_url, const std::optional<std::string>& pending) {
    auto manager = current_factory()(feed_url);
    if (!manager) {
        set_error(NOT_INSTALLED);
        return;
    }
    auto found = (*manager)->check();
    if (!found) {
        set_error("检查更新失败，请重试。");
        return;
    }
    if (!*found) {
        UPDATE_STATE.with([](UpdateState& s) {
            clear_found(s);
            s.status = status::UpToDate{};
            s.dirty = true;
        });
        return;
    }
    const update_framework::Release release = **found;
    const std::string version = release.version;
    const std::optional<std::string> notes = trimmed_notes(release.notes_markdown);
    UPDATE_STATE.with([&](UpdateState& s) {
        s.pending_version = version;
        s.release_notes = notes;
        s.status = status::Downloading{version, 0};
        s.dirty = true;
    });

    // The sender goes to the download and the receiver to the reader thread. Closing the sender is
    // what ends read_progress, so the join below depends on the download letting go of it.
    auto [sender, receiver] = core::channel<std::int16_t>();
    auto progress = std::make_shared<core::Receiver<std::int16_t>>(std::move(receiver));
    std::thread reader =
        core::spawn("update-progress", [progress, version] { read_progress(*progress, version); });
    core::Status downloaded = (*manager)->download(release, std::move(sender));
    // The layer has dropped the sender: the reader drains what is left and ends, so no report
    // can arrive after the status moves on.
    reader.join();
    // Tested only after the join, so the reader has finished on the failure path too; destroying a
    // std::thread that is still joinable would terminate the process.
    if (!downloaded) {
        set_error("下载更新失败，请重试。");
        return;
    }
    UPDATE_STATE.with([&](UpdateState& s) {
        s.status = status::Installing{version};
        s.dirty = true;
    });
    (void)(*manager)->apply_and_restart(release);
    // Reached only when apply_and_restart returns, since a successful install ends the process.
    // That is why its result is not examined and the status becomes Failed.
    UPDATE_STATE.with([&](UpdateState& s) {
        s.pending_version = pending ? pending : std::optional<std::string>(version);
        s.release_notes = notes;
        s.status = status::Failed{"安装更新失败，请重试。"};
        s.dirty = true;
    });
}

}  // namespace

bool is_busy(const UpdateStatus& status) {
    return std::holds_alternative<status::Checking>(status) ||
           std::holds_alternative<status::Downloading>(status) ||
           std::holds_alternative<status::Installing>(status);
}

void run_startup_hooks() {
    update_framework::run_startup_hooks(layer_config(UPDATE_FEED_URL));
}

void init() {
    UPDATE_STATE.with([](UpdateState& s) {
        s.feed_url = UPDATE_FEED_URL;
        s.status = status::Idle{};
    });
}

// The test and the claim happen under one lock, so two callers cannot both start a check. The feed
// address doubles as the go-ahead: nullopt means no thread is started.
void begin_check(bool user_initiated) {
    std::optional<std::string> feed_url =
        UPDATE_STATE.with([&](UpdateState& s) -> std::optional<std::string> {
            if (s.in_flight) {
                // Joins the running check: no second thread starts, but its result will now be
                // shown. An automatic request arriving during a check changes nothing.
                if (user_initiated) {
                    s.user_initiated = true;
                    s.show_result = true;
                    s.status = status::Checking{};
                    s.dirty = true;
                }
                return std::nullopt;
            }
            if (std::holds_alternative<status::Downloading>(s.status) ||
                std::holds_alternative<status::Installing>(s.status))
                return std::nullopt;
            s.in_flight = true;
            s.user_initiated = user_initiated;
            s.show_result = user_initiated;
            // A silent check leaves the status alone, so in_flight is the only sign that it is
            // running.
            if (user_initiated) {
                s.status = status::Checking{};
                s.dirty = true;
            }
            return s.feed_url;
        });
    if (feed_url)
        core::spawn_detached("update-check", [url = *feed_url] { run_check(url); });
}

void begin_install_update() {
    struct Start {
        std::string feed_url;
        std::optional<std::string> pending;
    };
    std::optional<Start> start = UPDATE_STATE.with([](UpdateState& s) -> std::optional<Start> {
        if (is_busy(s.status))
            return std::nullopt;
        // Set under the same lock as the busy test, so a second press finds the state busy and
        // does nothing. The version may be absent here; run_install replaces this status with
        // Downloading once it knows the release.
        s.status = status::Installing{s.pending_version};
        s.dirty = true;
        return Start{s.feed_url, s.pending_version};
    });
    if (start)
        core::spawn_detached("update-install",
                             [start = *start] { run_install(start.feed_url, start.pending); });
}

// Saves before touching the shared state, so a failed save returns its error with no toast queued.
core::Status set_auto_check_enabled(bool enabled) {
    settings::AppSettings document = settings::load();
    document.updater.auto_check = enabled;
    if (auto saved = settings::save(document); !saved)
        return core::failed(saved);
    UPDATE_STATE.with([&](UpdateState& s) {
        s.dirty = true;
        s.ui_requests.emplace_back(enabled ? "已启用启动时自动检查更新。"
                                           : "已关闭启动时自动检查更新。");
    });
    return {};
}

// Status and notes are copied under one lock, so they belong to the same moment. The
// automatic-check setting is loaded afresh on each call and counts as on when it was never set.
UpdateSnapshot snapshot() {
    return UPDATE_STATE.with([](UpdateState& s) {
        return UpdateSnapshot{
            .current_version = CURRENT_VERSION,
            .feed_url = s.feed_url,
            .release_notes = s.release_notes,
            .status = s.status,
            .auto_check_enabled = settings::load().updater.auto_check.value_or(true)};
    });
}

// Takes the lock itself, unlike reset_to_idle_silently, which expects the caller to hold it. Going
// through end_check also asks for the window if a user's check was waiting to show a result.
void set_error(const std::string& message) {
    UPDATE_STATE.with([&](UpdateState& s) {
        clear_found(s);
        s.status = status::Failed{message};
        end_check(s);
        s.dirty = true;
    });
}

void reset_to_idle_silently(UpdateState& state) {
    clear_found(state);
    state.status = status::Idle{};
    state.dirty = false;
}

core::Result<std::unique_ptr<update_framework::UpdateManager>> new_update_manager(
    const std::string& feed_url) {
    return update_framework::new_update_manager(layer_config(feed_url));
}

void set_manager_factory(ManagerFactory factory) {
    FACTORY.with([&](ManagerFactory& f) { f = std::move(factory); });
}

}  // namespace sonvik::updater
