#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QSize>

class QWidget;

namespace sonvik::gallery {

// One picture of the gallery: `make` builds the widget or window in the state to show, under
// the theme that is active when it is called. The gallery calls it once per theme.
struct State {
    std::string name;  // file-name friendly: "checking", "step-3-downloading"
    std::function<QWidget*()> make;
    QSize size;  // empty: the widget's own size hint
};

// The pictures of one window or group, registered from a file of its own:
//   static const gallery::Registration reg{"update_window", [] { return std::vector<State>{...};
//   }};
struct Registration {
    Registration(std::string group, std::function<std::vector<State>()> states);
};

// `make`, run with the environment variable `name` set to `value`; what it held before is put
// back afterwards. For a state that the environment decides (a Wayland session).
QWidget* with_environment(const char* name, const char* value,
                          const std::function<QWidget*()>& make);

// Gives `target` the keyboard focus once its window shows, as Tab would give it: the window is
// made the active one, which the platform never does for one that is not on the screen.
void focus_on_show(QWidget* target);

// With `taken`, an app-wide hotkey manager on a desktop where another program holds every
// combination, the default binding registered (and refused); without, no manager at all.
void use_taken_hotkeys(bool taken);

struct Group {
    std::string name;
    std::function<std::vector<State>()> states;
};
// In the order registered, sorted by name.
std::vector<Group> groups();

}  // namespace sonvik::gallery
