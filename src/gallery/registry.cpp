#include "gallery/registry.h"

#include <algorithm>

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

}  // namespace sonvik::gallery
