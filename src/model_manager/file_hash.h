#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace sonvik::model_manager {

// SHA-256 of the file's contents as 64 lower-case hexadecimal characters. The file is read
// in chunks, so a model of hundreds of megabytes never sits in memory whole.
// A stop requested meanwhile ends the reading as a failure.
core::Result<std::string> hash_file(const std::filesystem::path& path, std::stop_token stop = {});

}  // namespace sonvik::model_manager
