#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sonvik::settings::json {
struct Value;
}

namespace sonvik::model_manager {

struct RemoteModelFile {
    std::string path;
    uint64_t size_bytes = 0;
    std::string sha256;

    bool operator==(const RemoteModelFile&) const = default;
};

struct RemoteModelDownload {
    std::string base_url;
    std::vector<RemoteModelFile> files;

    bool operator==(const RemoteModelDownload&) const = default;
};

struct RemoteModelEntrypoint {
    std::string model_path;
    std::string tokens_path;

    bool operator==(const RemoteModelEntrypoint&) const = default;
};

struct RemoteModelSpec {
    std::string id;
    std::string display_name;
    std::string family;
    std::string version;
    RemoteModelDownload download;
    RemoteModelEntrypoint entrypoint;

    bool operator==(const RemoteModelSpec&) const = default;
};

struct ModelCatalog {
    std::string catalog_version;
    std::string default_model_id;
    std::vector<RemoteModelSpec> models;

    bool operator==(const ModelCatalog&) const = default;
};

// Reads a catalog strictly: every key required, none twice, the right JSON kind for each,
// nothing but white space after the object. Unknown keys are ignored. Types only: paths
// are judged by validate_catalog_paths.
core::Result<ModelCatalog> parse_catalog(std::string_view text);

// The strict reading of one file record, shared with the state file's reader. `text` is the
// whole document, for the positions in error descriptions.
core::Result<RemoteModelFile> read_model_file(const settings::json::Value& value,
                                              std::string_view text);

// Every file and entry path of every model obeys the path rules, and both entry paths are
// listed among the model's files.
core::Status validate_catalog_paths(const ModelCatalog& catalog);

// A path relative to a model folder that cannot climb out of it.
core::Status validate_relative_model_path(std::string_view path);

// The directory joined with a relative path that passed validate_relative_model_path.
core::Result<std::filesystem::path> resolve_model_relative_path(const std::filesystem::path& dir,
                                                                std::string_view relative);

}  // namespace sonvik::model_manager
