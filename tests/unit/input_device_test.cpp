#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "input_device_monitor/input_device_monitor.h"
#include "input_device_state/input_device_state.h"
#include "settings/settings.h"
#include "support/fake_audio_host.h"
#include "support/test_home.h"
#include "tray/tray.h"
#include "unit/settings_test_util.h"

using namespace sonvik;
using namespace std::chrono_literals;
using input_device_monitor::InputDeviceMonitor;
using test::fake_device;
using test::FakeAudioHost;
using Names = std::vector<std::string>;

namespace {

class MonitorTest : public testing::Test {
protected:
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    core::ManualClock clock;
    InputDeviceMonitor monitor{host, clock};
};

}  // namespace

TEST_F(MonitorTest, ScansAtMostEveryThreeSeconds) {
    host->devices = {fake_device("a", "Built-in Mic")};
    auto first = monitor.scan_if_needed();
    EXPECT_EQ(test::labels(first.devices), Names{"Built-in Mic"});
    EXPECT_TRUE(first.changed);

    host->devices.push_back(fake_device("b", "USB Mic"));
    clock.advance(1s);
    auto cached = monitor.scan_if_needed();
    EXPECT_EQ(test::labels(cached.devices), Names{"Built-in Mic"});
    EXPECT_FALSE(cached.changed);
    EXPECT_EQ(host->list_calls, 1);

    clock.advance(2s);  // three seconds after the first scan
    auto rescanned = monitor.scan_if_needed();
    EXPECT_EQ(test::labels(rescanned.devices), (Names{"Built-in Mic", "USB Mic"}));
    EXPECT_TRUE(rescanned.changed);

    clock.advance(3s);
    EXPECT_FALSE(monitor.scan_if_needed().changed);  // same list
    EXPECT_EQ(host->list_calls, 3);

    // A cleared throttle scans at once and starts a new period.
    host->devices.pop_back();
    monitor.clear_last_scan();
    EXPECT_TRUE(monitor.scan_if_needed().changed);
    clock.advance(2s);
    EXPECT_EQ(test::labels(monitor.scan_if_needed().devices), Names{"Built-in Mic"});
    EXPECT_EQ(host->list_calls, 4);
    EXPECT_EQ(test::labels(monitor.snapshot().devices), Names{"Built-in Mic"});
    EXPECT_FALSE(monitor.snapshot().changed);
}

TEST_F(MonitorTest, FirstScanWithoutDevicesIsNoChange) {
    EXPECT_FALSE(monitor.scan_if_needed().changed);
}

TEST_F(MonitorTest, SortsByBytesShowsTwoOfOneDescriptionApartAndDropsUnnamedDevices) {
    host->devices = {fake_device("1", "麦克风"),    fake_device("2", "iPhone Microphone"),
                     fake_device("3", "USB Audio"), fake_device("4", std::nullopt),
                     fake_device("5", "Zoom"),      fake_device("6", "USB Audio")};
    EXPECT_EQ(test::labels(monitor.scan_if_needed().devices),
              (Names{"USB Audio (3)", "USB Audio (6)", "Zoom", "iPhone Microphone", "麦克风"}));
}

// A description comes from whoever made the device: its direction controls and control
// characters are shown as their codes and act on nothing in a menu line.
TEST_F(MonitorTest, ControlsInADescriptionAreShownInert) {
    host->devices = {fake_device("a", "\u202egnp.evil-mic"), fake_device("b", "Mic\nWARN forged"),
                     fake_device("c", "\x1b[31mred"), fake_device("d", "\u2066x\u2069 \u200fy")};
    EXPECT_EQ(test::labels(monitor.scan_if_needed().devices),
              (Names{"<U+001B>[31mred", "<U+202E>gnp.evil-mic", "<U+2066>x<U+2069> <U+200F>y",
                     "Mic<U+000A>WARN forged"}));
    // What is matched and saved stays the server's own.
    EXPECT_EQ(monitor.snapshot().devices[1].description, "\u202egnp.evil-mic");
}

// A server that is down lists nothing, which says nothing about the devices: the last list
// stands, and before any listing nothing is known.
TEST_F(MonitorTest, AFailedListingKeepsTheLastList) {
    host->listing_fails = true;
    EXPECT_FALSE(monitor.scan_if_needed().known);
    host->listing_fails = false;
    host->devices = {fake_device("a", "Mic")};
    clock.advance(3s);
    EXPECT_TRUE(monitor.scan_if_needed().changed);
    host->listing_fails = true;
    clock.advance(3s);
    auto failed = monitor.scan_if_needed();
    EXPECT_EQ(test::labels(failed.devices), Names{"Mic"});
    EXPECT_FALSE(failed.changed);
    EXPECT_TRUE(failed.known);
    EXPECT_EQ(host->list_calls, 3);
}

TEST(InputDeviceState, SelectOptionsStartWithTheSystemDefault) {
    auto none = input_device_state::build_select_options({});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(*none[0].label, "系统默认");
    EXPECT_EQ(*none[0].value, "");
    auto two = input_device_state::build_select_options({{"a", "A", "A"}, {"b", "B", "B"}});
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(*two[1].label, "A");
    EXPECT_EQ(*two[1].value, "a") << "a choice saves the server's unique name";
    EXPECT_EQ(*two[2].value, "b");
}

namespace {

// The process-wide monitor on a fake host for one test, put back afterwards.
class GlobalMonitorTest : public testing::Test {
protected:
    void SetUp() override {
        test::install_memory_key_store();
        *input_device_monitor::global_monitor().lock() = InputDeviceMonitor(host, clock);
    }
    void TearDown() override {
        *input_device_monitor::global_monitor().lock() =
            InputDeviceMonitor(platform::default_audio_host(), core::system_clock());
    }
    static void save_input_device(std::optional<std::string> name) {
        settings::AppSettings document = settings::load();
        document.audio.input_device = std::move(name);
        ASSERT_TRUE(settings::save(document).has_value());
    }

    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    core::ManualClock clock;
};

}  // namespace

TEST_F(GlobalMonitorTest, NormalizeKeepsOnlyAnExactlyListedName) {
    EXPECT_EQ(input_device_state::normalize_selected_input_device(std::nullopt), std::nullopt);
    EXPECT_EQ(host->list_calls, 0);

    input_device_monitor::scan_if_needed();  // fills the cache and starts the throttle
    host->devices = {fake_device("a", "USB Mic")};
    // Plugged in a moment ago: the forced rescan sees it despite the throttle.
    EXPECT_EQ(input_device_state::normalize_selected_input_device("USB Mic"), "USB Mic");
    EXPECT_EQ(input_device_state::normalize_selected_input_device("usb mic"), std::nullopt);
    EXPECT_EQ(input_device_state::normalize_selected_input_device("USB Mic "), std::nullopt);
    // The forced scan already took in the change, so the throttled one reports none.
    clock.advance(3s);
    EXPECT_FALSE(input_device_monitor::scan_if_needed().changed);
}

TEST_F(GlobalMonitorTest, ResetsAMissingSavedDeviceFromTheCacheOnly) {
    host->devices = {fake_device("a", "USB Mic")};
    input_device_monitor::force_refresh();
    save_input_device("USB Mic");
    EXPECT_FALSE(input_device_state::reset_to_system_default_if_selected_unavailable());

    // Unplugged, but the cache has not been rescanned: still offered.
    host->devices.clear();
    EXPECT_FALSE(input_device_state::reset_to_system_default_if_selected_unavailable());
    EXPECT_EQ(settings::get_input_device(), "USB Mic");

    input_device_monitor::force_refresh();
    EXPECT_TRUE(input_device_state::reset_to_system_default_if_selected_unavailable());
    EXPECT_EQ(settings::get_input_device(), std::nullopt);
    EXPECT_FALSE(input_device_state::reset_to_system_default_if_selected_unavailable());
}

// Start-up builds the tray and the settings window before the first scan, which opens the
// audio system and so waits for the first window: until then nothing is known to be gone.
TEST_F(GlobalMonitorTest, BeforeTheFirstScanTheTrayAsksNothingAndASavedDeviceIsKept) {
    host->devices = {};
    save_input_device("USB Mic");
    tray::TrayIconController tray;
    EXPECT_EQ(host->list_calls, 0);
    EXPECT_TRUE(tray.input_devices.empty());
    EXPECT_FALSE(input_device_monitor::snapshot().known);
    EXPECT_FALSE(input_device_state::reset_to_system_default_if_selected_unavailable());
    EXPECT_EQ(settings::get_input_device(), "USB Mic");

    // The first scan finds it gone.
    EXPECT_FALSE(input_device_monitor::scan_if_needed().changed);
    EXPECT_TRUE(input_device_monitor::snapshot().known);
    EXPECT_TRUE(input_device_state::reset_to_system_default_if_selected_unavailable());
    EXPECT_EQ(settings::get_input_device(), std::nullopt);
}
