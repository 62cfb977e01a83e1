#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "components/main_window/input_device_page.h"
#include "components/main_window/page.h"
#include "ui/view.h"
#include "ui/window_root.h"

class QStackedWidget;

// The settings window's one view: a sidebar of nine sections, the page of the active one, and
// the window's notifications.
namespace sonvik::components::main_window {

enum class SettingsSection : uint8_t {
    General,
    Appearance,
    Hotkey,
    InputDevice,
    LlmPolish,
    Dictionary,
    AsrBenchmark,
    History,
    About,
};
inline constexpr int SECTION_COUNT = 9;

// "General", ... as in the sidebar's element ids ("sidebar-General").
std::string_view section_name(SettingsSection section);
QString section_label(SettingsSection section);

// Every notification of this window shares one identity, so a new one replaces the one shown.
inline const QString NOTIFICATION_IDENTITY = QStringLiteral("main-window");
ui::Notification plain_notification(const QString& message);

class Sidebar;

// Where the view takes the texts queued for its window from, oldest first: one at each render.
using NotificationSource = std::function<std::optional<std::string>()>;

class MainWindowView : public ui::View, public PageHost {
    Q_OBJECT
public:
    explicit MainWindowView(QWidget* parent = nullptr);
    ~MainWindowView() override;

    SettingsSection active_section() const { return active_section_; }
    // A click on a sidebar entry.
    void select_section(SettingsSection section);
    // The section `by` entries further down the sidebar, round from the last to the first.
    void select_next_section(int by);
    // Builds the page if it has not been shown yet.
    SectionPage* page(SettingsSection section);

    // Ctrl+W: ignored while a page records keys.
    void close_window();
    // The window is going away, whichever way it was closed.
    void closing();
    bool capturing_keys() const;

    void notify() override { ui::View::notify(); }
    void show_notification(std::string message) override;
    void set_notification_source(NotificationSource source) { notifications_ = std::move(source); }

protected:
    void render() override;
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* e) override;

private:
    void notification_step();
    SectionPage* create_page(SettingsSection section);
    void install(SettingsSection section, SectionPage* page);

    SettingsSection active_section_ = SettingsSection::General;
    std::optional<std::string> pending_notification_;
    NotificationSource notifications_;
    std::array<SectionPage*, SECTION_COUNT> pages_{};
    InputDeviceSync devices_;
    Sidebar* sidebar_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    bool closed_ = false;
};

// The window: the view inside a window root, deleted when closed; for main_window::open.
QWidget* create_window(NotificationSource notifications = {});
// Gives the keyboard focus to the window's view.
void focus_view(QWidget* window);
// Asks the window's view for a render.
void notify(QWidget* window);
MainWindowView* view_of(QWidget* window);

}  // namespace sonvik::components::main_window
