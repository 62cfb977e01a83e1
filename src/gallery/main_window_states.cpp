// The settings window: its frame, the sections without data of their own, and the states of
// the pages that change their look.
#include <cstdlib>
#include <filesystem>

#include <QDir>

#include "components/main_window/index.h"
#include "components/main_window/polish_page.h"
#include "gallery/registry.h"
#include "main_window/main_window.h"
#include "settings/settings.h"
#include "ui/input.h"
#include "updater/updater.h"

namespace sonvik::gallery {

namespace {

using components::main_window::SettingsSection;

// The pictures must not depend on whoever runs the gallery: the window reads its settings
// from a folder of its own.
void use_private_settings(const std::function<void(settings::AppSettings&)>& change = {}) {
    static const std::string dir = [] {
        std::string pattern = (QDir::tempPath() + "/sonvik-gallery-XXXXXX").toStdString();
        if (!mkdtemp(pattern.data()))
            return std::string(".");
        return pattern;
    }();
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    settings::AppSettings s;
    if (change)
        change(s);
    (void)settings::save(s);
}

QWidget* window_at(SettingsSection section,
                   const std::function<void(settings::AppSettings&)>& change = {},
                   const std::function<void(components::main_window::MainWindowView*)>& then = {}) {
    use_private_settings(change);
    if (!main_window::GlobalMainWindowState.get())
        main_window::init_global();
    QWidget* window = components::main_window::create_window();
    auto* view = components::main_window::view_of(window);
    view->select_section(section);
    if (then)
        then(view);
    return window;
}

State section_state(const char* name, SettingsSection section,
                    std::function<void(settings::AppSettings&)> change = {},
                    std::function<void(components::main_window::MainWindowView*)> then = {}) {
    return {name, [=] { return window_at(section, change, then); }, main_window::WINDOW_SIZE};
}

// The frame and its settings sections; the sections with data of their own (hot keys,
// dictionary, ASR test, history) are shown on sample data by the settings_sections gallery.
const Registration reg{
    "main_window", [] {
        using S = SettingsSection;
        return std::vector<State>{
            section_state("general", S::General),
            section_state("appearance", S::Appearance),
            section_state("input-device", S::InputDevice),
            section_state("polish-backend", S::LlmPolish),
            section_state("polish-gemini", S::LlmPolish,
                          [](auto& s) { s.llm.polish_mode = "custom"; }),
            section_state("polish-off", S::LlmPolish, [](auto& s) { s.llm.enable_polish = false; }),
            // The gallery has no keychain: a key typed in cannot be kept.
            section_state(
                "polish-key-not-kept", S::LlmPolish, [](auto& s) { s.llm.polish_mode = "custom"; },
                [](auto* view) {
                    auto* page =
                        static_cast<components::main_window::PolishPage*>(view->page(S::LlmPolish));
                    if (auto* key = page->template findChild<ui::Input*>("api-key-input"))
                        key->setText("AIza-example-key");
                    page->save_api_key();
                }),
            section_state("about", S::About),
            // Tab on the sidebar, then Down twice: the entry the keyboard is on.
            section_state("sidebar-focused", S::Hotkey, {},
                          [](auto* view) {
                              if (auto* entry =
                                      view->template findChild<QWidget*>("sidebar-Hotkey"))
                                  focus_on_show(entry);
                          }),
            section_state(
                "about-checking", S::About, {},
                [](auto*) { updater::UPDATE_STATE.lock()->status = updater::status::Checking{}; }),
            section_state(
                "notification", S::General,
                [](auto& s) {
                    s.autostart.enabled = false;
                    updater::UPDATE_STATE.lock()->status = updater::status::Idle{};
                },
                [](auto* view) {
                    view->show_notification("修改开机自启动失败：启用开机自启动失败: 权限不够");
                }),
        };
    }};

}  // namespace

}  // namespace sonvik::gallery
