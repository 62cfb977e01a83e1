#include "model_manager/install_errors.h"

#include "core/text.h"

namespace sonvik::model_manager {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> keywords) {
    const std::string haystack = text::ascii_lower(text);
    for (std::string_view keyword : keywords) {
        if (haystack.find(text::ascii_lower(keyword)) != std::string::npos)
            return true;
    }
    return false;
}

std::string friendly_model_error_message(const core::Error& error) {
    const std::string& top = error.top();
    if (contains_any(top, {"模型 catalog 请求失败", "请求模型 catalog 失败",
                           "读取模型 catalog 响应失败", "解析模型 catalog json 失败",
                           "catalog 中未找到默认模型", "默认模型文件总大小为 0"}))
        return "无法获取模型配置，请稍后重试。";
    if (contains_any(top, {"下载模型文件失败", "下载模型文件返回非 2xx", "读取模型文件分片失败"}))
        return "下载模型文件时中断，请检查网络后重试。";
    if (contains_any(top, {"模型文件大小不匹配", "模型文件 hash 不匹配", "模型文件 hash 校验失败",
                           "模型文件大小校验失败", "模型文件缺失"}))
        return "模型文件校验失败，请重新下载。";
    if (contains_any(top, {"创建模型根目录失败", "创建模型 staging 目录失败",
                           "删除旧的模型 staging 目录失败", "创建模型文件目录失败",
                           "创建临时模型文件失败", "写入模型文件失败", "刷新模型文件失败",
                           "模型文件落盘失败", "激活模型目录失败", "写入模型状态文件失败"}))
        return "保存模型文件失败，请检查磁盘空间或目录权限。";
    if (contains_any(top,
                     {"解析模型 base_url 失败", "拼接模型文件 url 失败", RUNTIME_CREATION_CONTEXT,
                      "创建下载客户端失败", "激活后的模型无法加载", "加载已激活模型失败"}))
        return "模型初始化失败，请重试。";
    return "模型准备失败，请稍后重试。";
}

}  // namespace sonvik::model_manager
