#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "app/main_loop.h"
#include "model_manager/model_manager.h"
#include "support/fake_audio_host.h"
#include "updater/updater.h"

using namespace sonvik;
using hotkey::HotkeyAction;
using hotkey::HotkeyEvent;

namespace {

// Runs ticks with every callee replaced by one that writes its name into `calls`.
struct Harness {
    std::vector<std::string> calls;
    core::Sender<HotkeyEvent> hotkeys;
    core::Sender<voice_bar_event::VoiceBarAction> voice_bar;
    std::unique_ptr<app::MainLoop> loop;
    input_device_monitor::InputDeviceSnapshot next_scan;
    std::optional<tray::TrayAction> next_tray_action;
    // Whether the reload a tick started is still loading; false keeps the old order of events.
    bool reload_loads = false;
    bool loading = false;
    // Runs inside the tick's step 2.
    std::function<void()> during_tick;

    Harness() {
        auto [htx, hrx] = core::channel<HotkeyEvent>();
        auto [vtx, vrx] = core::channel<voice_bar_event::VoiceBarAction>();
        hotkeys = std::move(htx);
        voice_bar = std::move(vtx);
        app::MainLoopCallees c;
        auto note = [this](std::string what) { calls.push_back(std::move(what)); };
        c.handle_hotkey_event = [=](tray::TrayIconController&, HotkeyAction a, bool released) {
            note(std::string(hotkey::action_name(a)) + (released ? " released" : " pressed"));
            return released ? std::optional<app::DictationJob>(app::DictationJob{}) : std::nullopt;
        };
        c.spawn_dictation = [=](app::DictationJob) { note("spawn dictation"); };
        c.handle_captured_mouse_button = [=, this] {
            note("captured button");
            if (auto run = std::exchange(during_tick, nullptr))
                run();
        };
        c.handle_voice_bar_action = [=](auto, auto&) { note("voice bar"); };
        c.open_update_window = [=] { note("open update window"); };
        c.show_toast = [=](const std::string& t) { note("toast " + t); };
        c.reload_asr_backend = [=, this] {
            note("reload backend");
            loading = reload_loads;
        };
        c.model_load_pending = [this] { return loading; };
        c.refresh_tray_menu = [=](auto&) { note("refresh tray menu"); };
        c.notify_main_window = [=] { note("notify main"); };
        c.notify_update_window = [=] { note("notify update"); };
        c.notify_onboarding_window = [=] { note("notify onboarding"); };
        c.poll_tray_event = [this] { return std::exchange(next_tray_action, std::nullopt); };
        c.handle_tray_action = [=](const tray::TrayAction&, auto&) { note("tray action"); };
        c.scan_devices = [this] { return std::exchange(next_scan, {}); };
        c.sync_tray_devices = [=](auto&, auto&) { note("sync devices"); };
        c.update_recording_blink = [=](auto&) { note("blink"); };
        c.refresh_voice_bar = [=] { note("voice bar refresh"); };
        c.recover_from_stream_error = [=](auto&) { note("stream recovery"); };
        loop = std::make_unique<app::MainLoop>(std::move(hrx), std::move(vrx),
                                               std::make_unique<tray::TrayIconController>(), c);
    }

    std::vector<std::string> tick() {
        calls.clear();
        loop->tick();
        return calls;
    }

    // What the ticks that hotkey events asked for did, without any timer firing.
    std::vector<std::string> posted_ticks() {
        calls.clear();
        QCoreApplication::sendPostedEvents(loop.get());
        return calls;
    }
};

const std::vector<std::string> IDLE_TAIL = {"sync devices", "blink", "voice bar refresh",
                                            "stream recovery"};

std::vector<std::string> with_tail(std::vector<std::string> head) {
    head.insert(head.end(), IDLE_TAIL.begin(), IDLE_TAIL.end());
    return head;
}

}  // namespace

TEST(MainLoop, IdleTickOnlyScansAndRefreshes) {
    Harness h;
    EXPECT_EQ(h.tick(), with_tail({"captured button"}));
}

TEST(MainLoop, PressAndReleaseQueuedTogetherAreHandledInOneTickPressFirst) {
    Harness h;
    h.hotkeys.send({HotkeyAction::Hold, false});
    h.hotkeys.send({HotkeyAction::Hold, true});
    EXPECT_EQ(h.tick(),
              with_tail({"Hold pressed", "Hold released", "spawn dictation", "captured button"}));
}

TEST(MainLoop, OneVoiceBarActionPerTick) {
    Harness h;
    h.voice_bar.send(voice_bar_event::VoiceBarAction::Confirm);
    h.voice_bar.send(voice_bar_event::VoiceBarAction::Confirm);
    EXPECT_EQ(h.tick(), with_tail({"captured button", "voice bar"}));
    EXPECT_EQ(h.tick(), with_tail({"captured button", "voice bar"}));
    EXPECT_EQ(h.tick(), with_tail({"captured button"}));
}

TEST(MainLoop, QueuesDrainInOrderBeforeTheDirtyRebuilds) {
    Harness h;
    updater::UPDATE_STATE.with([](auto& s) {
        s.ui_requests.push_back(std::string("已是最新版本"));
        s.ui_requests.push_back(std::nullopt);
        s.dirty = true;
    });
    model_manager::MODEL_STATE.with([](auto& s) {
        s.events.push_back(model_manager::ReloadMarker{});
        s.events.push_back(model_manager::Notification{"模型已就绪"});
        s.changed = true;
    });
    EXPECT_EQ(h.tick(),
              with_tail({"captured button", "toast 已是最新版本", "open update window",
                         "reload backend", "toast 模型已就绪", "refresh tray menu", "notify main",
                         "notify update", "notify main", "notify onboarding"}));
    EXPECT_EQ(h.tick(), with_tail({"captured button"})) << "flags were cleared";
}

TEST(MainLoop, TrayActionDeviceChangeAndRefreshRequest) {
    Harness h;
    h.next_tray_action = tray::TrayAction{tray::TrayAction::Kind::OpenSettings, {}};
    h.next_scan = {test::entries({"Mic"}), true};
    tray::MENU_REFRESH_REQUESTED = true;
    EXPECT_EQ(h.tick(), std::vector<std::string>({"captured button", "tray action", "sync devices",
                                                  "refresh tray menu", "notify main", "blink",
                                                  "voice bar refresh", "stream recovery"}));
    EXPECT_FALSE(tray::MENU_REFRESH_REQUESTED);
}

// A model activated after its download loads on a worker: the "ready" toast queued behind the
// reload waits, through as many ticks as the load takes, and shows on the first tick after it.
TEST(MainLoop, ToastAfterAReloadWaitsUntilTheModelIsLoaded) {
    Harness h;
    h.reload_loads = true;
    model_manager::MODEL_STATE.with([](auto& s) {
        s.events.push_back(model_manager::ReloadMarker{});
        s.events.push_back(model_manager::Notification{"语音模型已就绪：Tiny 1"});
    });
    EXPECT_EQ(h.tick(), with_tail({"captured button", "reload backend"}));
    EXPECT_EQ(h.tick(), with_tail({"captured button"}));
    h.loading = false;
    EXPECT_EQ(h.tick(), with_tail({"captured button", "toast 语音模型已就绪：Tiny 1"}));
    EXPECT_TRUE(model_manager::MODEL_STATE.with([](auto& s) { return s.events.empty(); }));
}

// A hotkey event, from whichever thread, does not wait for the 50 ms timer: it has a whole
// tick run at the next turn of the event loop, its steps in their order. Events that arrive
// before that tick runs share it.
TEST(MainLoop, HotkeyEventsBringATickAboutAtOnceSharedByThoseQueuedMeanwhile) {
    Harness h;
    h.loop->start();
    EXPECT_TRUE(h.posted_ticks().empty()) << "no event, no extra tick";

    std::thread([&] { h.hotkeys.send({HotkeyAction::Toggle, false}); }).join();
    EXPECT_EQ(h.posted_ticks(), with_tail({"Toggle pressed", "captured button"}));
    EXPECT_TRUE(h.posted_ticks().empty());

    std::thread([&] {
        h.hotkeys.send({HotkeyAction::Hold, false});
        h.hotkeys.send({HotkeyAction::Hold, true});
        h.hotkeys.send({HotkeyAction::Toggle, false});
    }).join();
    EXPECT_EQ(h.posted_ticks(), with_tail({"Hold pressed", "Hold released", "spawn dictation",
                                           "Toggle pressed", "captured button"}));
    EXPECT_TRUE(h.posted_ticks().empty()) << "three events, one extra tick";
}

// Before the start (the first paint is not done yet) an event only waits in its queue.
TEST(MainLoop, BeforeTheStartHotkeyEventsWaitForTheFirstTick) {
    Harness h;
    h.hotkeys.send({HotkeyAction::Toggle, false});
    EXPECT_TRUE(h.posted_ticks().empty());
    h.calls.clear();
    h.loop->start();
    EXPECT_EQ(h.calls, with_tail({"Toggle pressed", "captured button"}));
    h.loop.reset();
    EXPECT_FALSE(h.hotkeys.send({HotkeyAction::Toggle, true})) << "the loop is gone";
}

// A callee that turns the event loop (a dialog) while a hotkey event comes in: the tick it
// asks for is not run inside the one under way, but right after it.
TEST(MainLoop, AnEventDuringATickHasItsTickAfterItNotInsideIt) {
    Harness h;
    h.loop->start();
    h.during_tick = [&] {
        h.hotkeys.send({HotkeyAction::Toggle, false});
        QCoreApplication::sendPostedEvents(h.loop.get());
    };
    std::vector<std::string> both = with_tail({"captured button"});
    for (const std::string& call : with_tail({"Toggle pressed", "captured button"}))
        both.push_back(call);
    h.calls.clear();
    h.loop->tick();
    QCoreApplication::sendPostedEvents(h.loop.get());
    EXPECT_EQ(h.calls, both);
}
