// The side-button logic on its own: events go in by hand, time moves by hand, and the click
// timers fire when the test says so.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/mouse.h"
#include "platform/linux/x11_mouse_buttons.h"
#include "support/log_capture.h"

using namespace sonvik;
using hotkey::HotkeyAction;
using std::chrono::milliseconds;

namespace {

// Drives the logic for one button and writes down everything that happens, in order:
// "P[...]" and "R[...]" for a press and a release (s: swallowed, p: passed), "T[...]" when
// the pending timers fire; inside, what was sent ("Toggle+", "Hold-") and what was given
// back ("replay(v^)": a press, then a release).
class Machine {
public:
    // Wires the logic to this object: the context points at the clock and its callbacks hold this,
    // so a Machine must stay where it was built and not be copied or moved.
    explicit Machine(bool replays_come_back = false) {
        auto [tx, rx] = core::channel<hotkey::HotkeyEvent>();
        events_ = std::move(rx);
        context_.state = state;
        context_.sender = tx;
        context_.clock = &clock;
        context_.replays_come_back = replays_come_back;
        // Only writes the timer down. Nothing fires until the script reaches a T, which lets a
        // test make a timer late.
        context_.schedule = [this](uint8_t code, core::Clock::Instant at) {
            timers_.push_back({code, at});
        };
        context_.replay = [this](uint8_t, std::vector<hotkey::BufferedMouseEvent> events) {
            std::string form = "replay(";
            for (const auto& event : events)
                form += event.is_up ? "^" : "v";
            note_ += " " + form + ")";
        };
    }

    // Sets both slots at once, so an empty argument clears whatever that slot held.
    void bind(uint8_t code, std::optional<HotkeyAction> single, std::optional<HotkeyAction> dbl) {
        state->with([&](hotkey::MouseBindingState& s) { s.bindings[code] = {single, dbl}; });
    }

    // Runs a script of steps: P (press), R (release), wN (N ms pass), T (timers fire).
    std::string run(const std::string& script, uint8_t code = 3) {
        std::istringstream steps(script);
        std::string step, trace;
        while (steps >> step) {
            // A wait moves the clock and leaves nothing in the trace, so a timer that is due does
            // not fire by itself.
            if (step[0] == 'w') {
                clock.advance(milliseconds(std::stoi(step.substr(1))));
                continue;
            }
            note_.clear();
            if (step == "T") {
                // The list is emptied before the timers run, so one scheduled while they run waits
                // for the next T. Each is called with the instant it was set for, whatever the
                // clock says, and the logic has to ignore those whose click is already settled;
                // that gives T[].
                auto due = std::exchange(timers_, {});
                for (auto [c, at] : due)
                    hotkey::finish_pending_click(context_, c, at);
            } else {
                bool up = step == "R";
                bool swallowed = hotkey::handle_mouse_event(context_, code, up,
                                                            hotkey::BufferedMouseEvent{10, 20, up});
                note_ = (swallowed ? "s" : "p") + note_;
            }
            // Sent events are collected once the call has returned, while replays are noted during
            // it, so within one step a replay is shown ahead of the events.
            while (auto event = events_.try_recv())
                note_ += std::string(" ") + std::string(hotkey::action_name(event->action)) +
                         (event->released ? "-" : "+");
            // A T step has no s or p in front, so its note starts with the separating space, which
            // is removed here.
            if (!note_.empty() && note_[0] == ' ')
                note_.erase(0, 1);
            trace += (trace.empty() ? "" : " ") + step + "[" + note_ + "]";
        }
        return trace;
    }

    // Shared with the context, so a test can change the bindings or start a capture between two
    // runs.
    std::shared_ptr<core::Locked<hotkey::MouseBindingState>> state =
        std::make_shared<core::Locked<hotkey::MouseBindingState>>();
    core::ManualClock clock;

private:
    hotkey::MouseContext context_;
    core::Receiver<hotkey::HotkeyEvent> events_;
    std::vector<std::pair<uint8_t, core::Clock::Instant>> timers_;
    std::string note_;
};

constexpr auto Toggle = HotkeyAction::Toggle;
constexpr auto Hold = HotkeyAction::Hold;

}  // namespace

TEST(MouseClicks, EachBindingShapeAndClickGivesItsEventsAndGivesBackTheRest) {
    struct Case {
        const char* name;
        std::optional<HotkeyAction> single, dbl;
        const char* script;
        const char* trace;
    };
    // The window is 300 ms and counts from the first press. In "P w100 R w200 P" the second press
    // comes at 100 + 200 = 300 ms and makes a double click; with w201 it comes at 301 ms and
    // starts a new click. The logic must settle the old click at that press even though its timer
    // has not fired.
    const Case cases[] = {
        {"single only, quick click: press and release together at the end of the window",
         Toggle,
         {},
         "P w100 R w200 T",
         "P[s] R[s] T[Toggle+ Toggle-]"},
        {"single only, held past the window: press then, release at the release",
         Hold,
         {},
         "P w300 T w500 R",
         "P[s] T[Hold+] R[s Hold-]"},
        {"single only, double click: nobody's, all four events back at the last release",
         Toggle,
         {},
         "P w50 R w100 P w50 R w100 T",
         "P[s] R[s] P[s] R[s replay(v^v^)] T[]"},
        {"double only, one click: given back at the end of the window",
         {},
         Hold,
         "P w100 R w200 T",
         "P[s] R[s] T[replay(v^)]"},
        {"double only, held: press given back, the release is let through",
         {},
         Hold,
         "P w300 T w200 R",
         "P[s] T[replay(v)] R[p]"},
        {"double only, double click",
         {},
         Hold,
         "P w80 R w80 P w80 R w60 T",
         "P[s] R[s] P[s Hold+] R[s Hold-] T[]"},
        {"single and double, one click acts as single", Toggle, Hold, "P w100 R w200 T",
         "P[s] R[s] T[Toggle+ Toggle-]"},
        {"single and double, double click acts as double", Toggle, Hold, "P w80 R w80 P R T",
         "P[s] R[s] P[s Hold+] R[s Hold-] T[]"},
        {"the window includes its end: a second press at 300 ms is a double click",
         {},
         Hold,
         "P w100 R w200 P R T",
         "P[s] R[s] P[s Hold+] R[s Hold-] T[]"},
        {"a second press at 301 ms, timer late: the first click back, the second pending",
         {},
         Hold,
         "P w100 R w201 P R w300 T",
         "P[s] R[s] P[s replay(v^)] R[s] T[replay(v^)]"},
        {"a single-only click at 301 ms, timer late: the first fires, the second is new",
         Toggle,
         {},
         "P w100 R w201 P R w300 T",
         "P[s] R[s] P[s Toggle+ Toggle-] R[s] T[Toggle+ Toggle-]"},
    };
    for (const Case& c : cases) {
        // A new machine for each case, so no pending click or clock time carries over.
        Machine machine;
        machine.bind(3, c.single, c.dbl);
        EXPECT_EQ(machine.run(c.script), c.trace) << c.name;
    }
}

TEST(MouseClicks, UnboundButtonsAreNeverTouched) {
    Machine machine;
    machine.bind(4, Toggle, Hold);
    // Button 4 is the bound one and the events are for button 3: they pass at once, and no timer
    // or replay comes from them.
    EXPECT_EQ(machine.run("P R P R w400 T", 3), "P[p] R[p] P[p] R[p] T[]");
}

TEST(MouseClicks, ForgettingTheBindingsMidClickLetsTheLaterReleasePass) {
    Machine machine;
    machine.bind(3, Hold, {});
    EXPECT_EQ(machine.run("P w300 T"), "P[s] T[Hold+]");
    // Hold has already been sent its press. Once the tables are cleared, the release is passed on
    // and the logic sends no Hold- for it.
    machine.state->with([](hotkey::MouseBindingState& s) { s.clear_tables(); });
    EXPECT_EQ(machine.run("R"), "R[p]");
}

TEST(MouseClicks, WhereReplaysComeBackTheyPassOnceAndRealClicksCountAgain) {
    // With this setting the replayed events arrive at the handler again. They have to be
    // recognised and let through, or they would be held and replayed over and over.
    Machine machine(/*replays_come_back=*/true);
    machine.bind(3, {}, Hold);
    EXPECT_EQ(machine.run("P R w300 T"), "P[s] R[s] T[replay(v^)]");
    // The two replayed events, then a real press.
    EXPECT_EQ(machine.run("P R P"), "P[p] R[p] P[s]");
}

TEST(MouseClicks, ACaptureTakesTheFirstPressOfAnyButtonAndItsRelease) {
    test::LogLines log("sonvik::hotkey");
    Machine machine;
    machine.bind(4, Toggle, {});
    // Button 4 is bound to Toggle while the capture is for Hold, so the trace shows that the
    // capture comes before the binding.
    machine.state->with([](hotkey::MouseBindingState& s) { s.capture_target = Hold; });

    // Releases during a capture are swallowed; the first press, even of a bound button, is
    // the answer and fires nothing; so are its release and a press before that release.
    EXPECT_EQ(machine.run("R", 5), "R[s]");
    EXPECT_EQ(machine.run("P P R w400 T", 4), "P[s] P[s] R[s] T[]");
    auto result = machine.state->with([](hotkey::MouseBindingState& s) {
        return std::pair{s.capture_result, s.capture_target};
    });
    // The result pairs the action the capture was for with the code pressed, and the target is
    // empty again, so the next press is an ordinary one.
    EXPECT_EQ(result.first, (std::pair{Hold, uint8_t{4}}));
    EXPECT_FALSE(result.second);
    EXPECT_TRUE(log.contains("INFO 捕获到鼠标侧键编码: 4 (Hold)"));

    // Afterwards the button is bound as before.
    EXPECT_EQ(machine.run("P R w300 T", 4), "P[s] R[s] T[Toggle+ Toggle-]");
}

TEST(MouseButtonTable, MiddleAndSideButtonsHaveCodesLeftRightAndWheelNone) {
    using platform::linux_desktop::code_for_x_button;
    using platform::linux_desktop::x_button_for_code;
    // Buttons 1 and 3 are left and right, and 4 to 7 are the wheel directions; 0 and 256 lie
    // outside the range that is mapped.
    for (unsigned x : {1u, 3u, 4u, 5u, 6u, 7u, 0u, 256u})
        EXPECT_FALSE(code_for_x_button(x)) << "X button " << x;
    // The middle button keeps its number, and from X button 8 upwards the code is 5 less: 8 gives
    // 3 and 255 gives 250. Both directions are checked, since a code that is read from a press is
    // later turned back into a button to grab.
    const std::pair<unsigned, uint8_t> mapped[] = {{2, 2}, {8, 3}, {9, 4}, {10, 5}, {255, 250}};
    for (auto [x, code] : mapped) {
        EXPECT_EQ(code_for_x_button(x), code) << "X button " << x;
        EXPECT_EQ(x_button_for_code(code), x) << "code " << int(code);
    }
    // Code 1 has no button because left and right have no codes, and 251 would be X button 256,
    // one past the last.
    for (uint8_t code : {uint8_t{0}, uint8_t{1}, uint8_t{251}, uint8_t{255}})
        EXPECT_FALSE(x_button_for_code(code)) << "code " << int(code);

    // The list goes from 2 straight to 8, so a capture does not grab the left and right buttons or
    // the wheel.
    std::vector<unsigned> captured = platform::linux_desktop::x_buttons_for_capture();
    EXPECT_EQ(captured.front(), 2u);
    EXPECT_EQ(captured[1], 8u);
    EXPECT_EQ(captured.back(), platform::linux_desktop::X_LAST_CAPTURED_BUTTON);
}
