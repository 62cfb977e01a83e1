#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QProcessEnvironment;

// What the programs we start see of our environment. They get what they need to run on this
// desktop (display, session bus, sound server, locale, paths), never the user's API key, and
// nothing that changes how their dynamic loader or C library behaves: a .env file or whoever
// started us could otherwise have every child load a library of their choice.
namespace sonvik::core {

// Whether the variable `name` is kept from every child.
bool withheld_from_children(std::string_view name);

// Our environment as "NAME=value" entries without the withheld ones; `extra` is added, in
// place of a variable of the same name.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra = {});

// The same, for a QProcess.
QProcessEnvironment child_process_environment();

}  // namespace sonvik::core
