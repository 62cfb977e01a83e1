#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sonvik::dotenv {

enum class Outcome { NotFound, Loaded, Unreadable, Malformed };

struct LoadReport {
    Outcome outcome = Outcome::NotFound;
    std::filesystem::path file;         // the ".env" that was read, when one was found
    std::optional<int> malformed_line;  // 1-based, for Outcome::Malformed
};

// The first ".env" in `start` or one of its parents, up to the root.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

// Puts the file's NAME=value entries into the environment in file order; a variable that is
// already set keeps its value. Loading stops at the first line that cannot be parsed, and
// the entries before it stay set.
LoadReport load_file(const std::filesystem::path& file);

// find() from the working directory, then load_file().
LoadReport load_from_working_dir();

}  // namespace sonvik::dotenv
