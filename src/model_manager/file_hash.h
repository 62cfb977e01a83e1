#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace sonvik::model_manager {

// SHA-256 of the file's contents as 64 lower-case hexadecimal characters. The file is read
// in chunks, so a model of hundreds of megabytes never sits in memory whole.
core::Result<std::string> hash_file(const std::filesystem::path& path);

}  // namespace sonvik::model_manager
