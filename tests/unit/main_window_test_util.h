#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>

#include "components/main_window/index.h"
#include "input_device_monitor/input_device_monitor.h"
#include "main_window/main_window.h"
#include "resource_path.h"
#include "settings/settings.h"
#include "support/fake_audio_host.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "ui/theme.h"
#include "ui/tokens.h"
#include "ui/window_root.h"
#include "unit/settings_test_util.h"

namespace sonvik::test {

// The settings window on the offscreen platform, with an in-memory keychain, a fake audio
// system behind the device monitor and the shipped themes loaded.
class MainWindowTest : public testing::Test {
protected:
    using Section = components::main_window::SettingsSection;

    void SetUp() override {
        keys = install_memory_key_store();
        *input_device_monitor::global_monitor().lock() =
            input_device_monitor::InputDeviceMonitor(audio, clock);
        ui::ThemeRegistry::global().watch_dir(std::filesystem::path(SONVIK_SOURCE_DIR) / "themes",
                                              {});
        ui::ThemeRegistry::global().reload_now();
        apply_theme("Sonvik Light");
        main_window::init_global();
    }
    void TearDown() override {
        if (QWidget* w = window())
            delete w;
        main_window::set_display_size_source({});
        ui::ThemeRegistry::global().reset();
        *input_device_monitor::global_monitor().lock() = input_device_monitor::InputDeviceMonitor(
            platform::default_audio_host(), core::system_clock());
    }

    static void apply_theme(const char* name) {
        const ui::ThemeConfig* theme = ui::ThemeRegistry::global().find(name);
        ASSERT_NE(theme, nullptr) << name;
        ui::GlobalTheme::global().apply(*theme);
    }

    static QWidget* window() {
        auto state = main_window::GlobalMainWindowState.get();
        return state ? state->with([](main_window::MainWindowState& s) { return s.window.data(); })
                     : nullptr;
    }
    static components::main_window::MainWindowView* view() {
        return components::main_window::view_of(window());
    }
    // Opens the window and runs its first render.
    components::main_window::MainWindowView* open() {
        main_window::open();
        render();
        return view();
    }
    static void render() {
        QCoreApplication::processEvents();
        if (auto* v = view())
            v->flush();
    }
    // A page shown for the first time is built then: its scrolled content takes its place
    // on the next turn of the event loop, before a user could click into it.
    static void go_to(Section section) {
        view()->select_section(section);
        render();
        QCoreApplication::processEvents();
    }
    template <typename W>
    static W* find(const char* id) {
        QWidget* w = window();
        return w ? w->findChild<W*>(id) : nullptr;
    }
    // The texts of the notifications on screen.
    static std::vector<std::string> notifications() {
        std::vector<std::string> texts;
        if (auto* root = ui::WindowRoot::of(view()))
            for (const auto& n : root->notifications())
                texts.push_back(n.text.toStdString());
        return texts;
    }

    static std::filesystem::path config_file() { return settings::config_path(); }
    static void save(const std::function<void(settings::AppSettings&)>& change) {
        settings::AppSettings s = settings::load();
        change(s);
        ASSERT_TRUE(settings::save(s).has_value());
    }
    // Saves from now on fail: a file stands where the settings folder should be.
    static void break_settings_file() {
        const std::filesystem::path dir = config_file().parent_path();
        std::filesystem::remove_all(dir);
        write_file(dir, "not a folder");
    }

    std::shared_ptr<platform::MemoryKeyStore> keys;
    std::shared_ptr<FakeAudioHost> audio = std::make_shared<FakeAudioHost>();
    core::ManualClock clock;
};

}  // namespace sonvik::test
