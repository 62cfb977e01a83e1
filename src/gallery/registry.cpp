/*
 * Collects the groups of states that Registration objects add as they are constructed, and hands
 * them out as a sorted copy. Around that list stand helpers that a state's make function calls to
 * set up what it shows: keyboard focus on show, an app-wide hotkey manager whose service refuses
 * registration, or an environment variable held for the length of one call.
 */
#include "gallery/registry.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "platform/hotkey_service.h"

namespace sonvik::gallery {

namespace {
// A static inside a function, so the list exists whenever the first Registration in another file
// runs; the order in which files initialise their globals is not fixed.
std::vector<Group>& all() {
    static std::vector<Group> groups;
    return groups;
}

class FocusOnShow : public QObject {
public:
    explicit FocusOnShow(QWidget* target) : QObject(target), target_(target) {
        target->window()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The window is made active first, so that setFocus takes effect at once instead of
        // waiting for an activation.
        if (event->type() == QEvent::Show) {
            QApplication::setActiveWindow(target_->window());
            target_->setFocus(Qt::TabFocusReason);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* target_;
};
class TakenHotkeys final : public platform::HotkeyService {
public:
    core::Status register_hotkey(uint32_t, uint8_t, uint32_t) override {
        return core::fail(core::Error(platform::HOTKEY_TAKEN).kind(core::ErrorKind::Taken));
    }
    core::Status unregister_hotkey(uint32_t) override { return {}; }
    std::optional<platform::HotkeyNotification> next_notification() override {
        std::unique_lock lock(mutex_);
        // The flag is tested under the lock, so a shutdown that came before the wait is not
        // missed.
        down_.wait(lock, [&] { return shut_down_; });
        return std::nullopt;
    }
    void shutdown() override {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        down_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable down_;
    bool shut_down_ = false;
};

}  // namespace

void use_taken_hotkeys(bool taken) {
    using Manager = core::Locked<std::unique_ptr<hotkey::HotkeyManager>>;
    // Built on the first call, whatever `taken` is, and kept for later switches. If creation fails
    // it stays null, which amounts to no manager.
    static const std::shared_ptr<Manager> refused = [] {
        auto created = hotkey::HotkeyManager::create(
            std::shared_ptr<platform::HotkeyService>(std::make_shared<TakenHotkeys>()), {});
        if (!created)
            return std::shared_ptr<Manager>();
        (void)hotkey::register_all_from_settings(*created->first, settings::AppSettings{});
        return std::make_shared<Manager>(std::move(created->first));
    }();
    hotkey::GlobalHotkeyManager.set(taken ? refused : nullptr);
}

void focus_on_show(QWidget* target) {
    new FocusOnShow(target);
}

Registration::Registration(std::string group, std::function<std::vector<State>()> states) {
    all().push_back({std::move(group), std::move(states)});
}

std::vector<Group> groups() {
    auto sorted = all();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Group& a, const Group& b) { return a.name < b.name; });
    return sorted;
}

QWidget* with_environment(const char* name, const char* value,
                          const std::function<QWidget*()>& make) {
    const char* held = std::getenv(name);
    // Copied, since setenv may invalidate the pointer from getenv. An unset variable stays
    // distinct from an empty one.
    const std::optional<std::string> saved = held ? std::optional<std::string>(held) : std::nullopt;
    setenv(name, value, 1);
    // The value holds only during this call, not while the widget renders later.
    QWidget* made = make();
    if (saved)
        setenv(name, saved->c_str(), 1);
    else
        unsetenv(name);
    return made;
}

}  // namespace sonvik::gallery
