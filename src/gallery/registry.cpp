#include "gallery/registry.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace sonvik::gallery {

namespace {
std::vector<Group>& all() {
    static std::vector<Group> groups;
    return groups;
}
}  // namespace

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
    const std::optional<std::string> saved = held ? std::optional<std::string>(held) : std::nullopt;
    setenv(name, value, 1);
    QWidget* made = make();
    if (saved)
        setenv(name, saved->c_str(), 1);
    else
        unsetenv(name);
    return made;
}

}  // namespace sonvik::gallery
