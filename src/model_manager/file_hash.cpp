/*
 * Leaves the hashing to net::hash_file, supplying the message that names the unreadable model
 * file.
 */
#include "model_manager/file_hash.h"

#include "net/download.h"

namespace sonvik::model_manager {

core::Result<std::string> hash_file(const std::filesystem::path& path, std::stop_token stop) {
    return net::hash_file(path, fmt::format("读取模型文件失败: {}", path.string()), stop);
}

}  // namespace sonvik::model_manager
