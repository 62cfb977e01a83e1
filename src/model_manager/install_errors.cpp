/*
 * Maps an error's kind to one fixed sentence for the user; the error's own text plays no part in
 * it.
 */
#include "model_manager/install_errors.h"

namespace sonvik::model_manager {

std::string friendly_model_error_message(const core::Error& error) {
    switch (error.kind()) {
        case core::ErrorKind::Unavailable:
            return "无法获取模型配置，请稍后重试。";
        case core::ErrorKind::Interrupted:
            return "下载模型文件时中断，请检查网络后重试。";
        case core::ErrorKind::Mismatch:
            return "模型文件校验失败，请重新下载。";
        case core::ErrorKind::Unwritable:
            return "保存模型文件失败，请检查磁盘空间或目录权限。";
        case core::ErrorKind::Unusable:
            return "模型初始化失败，请重试。";
        // Kinds without a case of their own end here, so a newly added one gets this general
        // message.
        default:
            return "模型准备失败，请稍后重试。";
    }
}

}  // namespace sonvik::model_manager
