#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model_manager/catalog.h"

namespace sonvik::model_manager {

// The installed model, as recorded in models/state.json.
struct LocalModelState {
    std::string catalog_version;
    std::string model_id;
    std::string display_name;
    std::string family;
    std::string version;
    // Relative to the application data directory, always inside "models".
    std::string active_dir;
    std::string model_path;   // relative to active_dir
    std::string tokens_path;  // relative to active_dir
    std::vector<RemoteModelFile> files;

    bool operator==(const LocalModelState&) const = default;
};

// The store's folders and files under the application data directory.
std::filesystem::path models_root();
std::filesystem::path active_root();
std::filesystem::path active_backup_root();
std::filesystem::path staging_root();
std::filesystem::path state_file_path();

// The state file's text: keys in declaration order, two-space indentation, no final newline.
std::string serialize_local_state(const LocalModelState& state);

// Reads a state file strictly, as the catalog is read. Where active_dir points is not judged
// here: a well-formed record naming a folder outside the store is an invalid state, which
// validation refuses.
core::Result<LocalModelState> parse_local_state(std::string_view text);

// An active_dir must be a relative path strictly inside "models": anything else would point
// the loader, and later the activation's renames, at files the store does not own.
core::Status check_active_dir(std::string_view active_dir);

// The record of an existing local file for a state whose active_dir is `active_dir`: its
// path relative to that folder, its size and its digest.
// A stop requested meanwhile ends the hashing as a failure.
core::Result<RemoteModelFile> file_spec_from_local_path(const std::filesystem::path& file,
                                                        std::string_view active_dir,
                                                        std::stop_token stop = {});

// Whether anything at all is found at the path, of whatever kind (a dangling link too).
bool exists_at(const std::filesystem::path& path);

// A file of the store read whole; none when it cannot be opened or read.
std::optional<std::string> read_store_file(const std::filesystem::path& path);

// Removes the temporary files of saves that were cut off half-way, at start-up.
void remove_stale_state_temp();

// Writes models/state.json through a temporary file renamed into place, so a failed or
// interrupted write leaves the previous state file whole.
core::Status save_local_state(const LocalModelState& state);

}  // namespace sonvik::model_manager
