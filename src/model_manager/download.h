#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "model_manager/catalog.h"
#include "model_manager/local_store.h"

namespace sonvik::net {
class Client;
}

namespace sonvik::model_manager {

// Attempts per file, and the pause after failed attempt n: n times the unit.
inline constexpr int DOWNLOAD_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds RETRY_DELAY_UNIT{1500};

struct InstallOptions {
    std::chrono::milliseconds retry_delay_unit = RETRY_DELAY_UNIT;
};

// Fetches the catalog, downloads the default model's files into its staging folder (resuming
// and retrying), verifies them and activates the model. Blocks; reports progress through the
// status. Runs on the install thread.
core::Result<std::pair<ModelCatalog, LocalModelState>> install_default_model(
    const InstallOptions& options = {});

// "{id}-{version}" with every character other than an ASCII letter, digit, "-", "." or "_"
// replaced by one "-".
std::string staging_dir_name(std::string_view id, std::string_view version);

// The file beside `destination` that holds its bytes while they arrive: "<name>.part".
std::filesystem::path partial_download_path(const std::filesystem::path& destination);

// The file is in the model folder with the catalog's size and digest.
core::Status verify_downloaded_file(const std::filesystem::path& model_dir,
                                    const RemoteModelFile& file);

// One file, one attempt: skipped when already complete, continued from a partial file when
// the server honours a range, otherwise fetched whole. `downloaded` is the install's running
// count; the status shows it capped at `total`.
core::Status download_one_file(const net::Client& client, std::string_view base_url,
                               const std::filesystem::path& model_dir, const RemoteModelFile& file,
                               uint64_t total, uint64_t& downloaded);

// Up to DOWNLOAD_ATTEMPTS attempts with growing pauses; the last attempt's error unchanged.
core::Status download_one_file_with_retries(
    const net::Client& client, std::string_view base_url, const std::filesystem::path& model_dir,
    const RemoteModelFile& file, uint64_t total, uint64_t& downloaded,
    std::chrono::milliseconds retry_delay_unit = RETRY_DELAY_UNIT);

}  // namespace sonvik::model_manager
