#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sonvik::dotenv {

enum class Outcome { NotFound, Loaded, Unreadable, Malformed, Untrusted };

struct LoadReport {
    Outcome outcome = Outcome::NotFound;
    std::filesystem::path file;         // the ".env" that was read, when one was found
    std::optional<int> malformed_line;  // 1-based, for Outcome::Malformed
    std::string refusal;                // why an Untrusted file was not read
};

// The first ".env" in `start` or one of its parents, up to the root.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

// Puts the file's NAME=value entries into the environment in file order; a variable that is
// already set keeps its value. Loading stops at the first line that cannot be parsed, and
// the entries before it stay set.
//
// What the file says decides which server gets the user's texts and what the programs we
// start load, so it is read only when nobody else could have written it: it belongs to this
// user (or root), neither its group nor others may write it, and its folder is closed to
// them too (unless that folder is sticky and this user's, so that nobody else can swap the
// file). A link named ".env" must be this user's or root's, in such a folder, and so must the
// file it leads to. Anything else is Untrusted, and nothing of it is read.
LoadReport load_file(const std::filesystem::path& file);

// find() from the working directory, then load_file(). A file found but not trusted is
// remembered for log_untrusted_file(): the logger does not run yet.
LoadReport load_from_working_dir();

// Logs, once, the ".env" that load_from_working_dir() left unread, with its path and why.
void log_untrusted_file();

}  // namespace sonvik::dotenv
