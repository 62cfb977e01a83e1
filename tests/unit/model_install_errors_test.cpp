#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_manager/install_errors.h"

using namespace sonvik;
using namespace sonvik::model_manager;

namespace {

const std::string A = "无法获取模型配置，请稍后重试。";
const std::string B = "下载模型文件时中断，请检查网络后重试。";
const std::string C = "模型文件校验失败，请重新下载。";
const std::string D = "保存模型文件失败，请检查磁盘空间或目录权限。";
const std::string E = "模型初始化失败，请重试。";
const std::string NONE = "模型准备失败，请稍后重试。";

}  // namespace

TEST(ModelInstallErrors, MessageForEveryTopLevelText) {
    struct Case {
        std::string top;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"读取 backend_url 失败", NONE},
        {std::string(RUNTIME_CREATION_CONTEXT), E},
        {"创建 catalog 客户端失败", NONE},
        {"请求模型 catalog 失败: http://h/api/models", A},
        {"模型 catalog 请求失败 (status=500 Internal Server Error): oops", A},
        {"读取模型 catalog 响应失败: http://h/api/models", A},
        {"解析模型 catalog JSON 失败", A},
        {"catalog 包含非法模型文件路径: ../x", NONE},
        {"catalog 包含非法模型入口路径: /m", NONE},
        {"catalog 包含非法 tokens 路径: ./t", NONE},
        {"catalog 模型入口文件未包含在 files 清单中: m", NONE},
        {"catalog tokens 文件未包含在 files 清单中: t", NONE},
        {"catalog 中未找到默认模型", A},
        {"默认模型文件总大小为 0", A},
        {"创建模型 staging 目录失败: /d/models/staging/m-1", D},
        {"创建下载客户端失败", E},
        {"解析模型 base_url 失败", E},
        {"拼接模型文件 URL 失败: a/b", E},
        {"检测到非法模型相对路径: ../a", NONE},
        {"创建模型文件目录失败: /d/a", D},
        {"模型文件落盘失败: /d/a.part -> /d/a", D},
        {"下载模型文件失败: https://h/a", B},
        {"下载模型文件返回非 2xx: https://h/a", B},
        {"打开临时模型文件失败: /d/a.part", NONE},
        {"创建临时模型文件失败: /d/a.part", D},
        {"读取模型文件分片失败: https://h/a", B},
        {"写入模型文件失败: /d/a.part", D},
        {"模型文件大小不匹配: a (expected 1, got 2)", C},
        {"模型文件缺失: /d/a", C},
        {"读取模型文件元信息失败: /d/a", NONE},
        {"模型文件大小校验失败: a (expected 1, got 2)", C},
        {"读取模型文件失败: /d/a", NONE},
        {"模型文件 hash 校验失败: a", C},
        {"清理旧模型备份失败: /d/models/active.backup", NONE},
        {"备份当前激活模型失败: /d/models/active -> /d/models/active.backup", NONE},
        {"激活模型失败: /d/s -> /d/models/active", NONE},
        {"激活后的模型无法加载", E},
        {"删除旧模型备份失败: /d/models/active.backup", NONE},
        {"创建模型状态目录失败: /d/models", NONE},
        {"序列化模型状态文件失败", NONE},
        {"写入模型状态文件失败: /d/models/state.json", D},
        {"", NONE},
        // Two lists hit: the earlier one wins.
        {"下载模型文件失败 模型文件缺失", B},
    };
    for (const Case& c : cases)
        EXPECT_EQ(friendly_model_error_message(core::Error(c.top)), c.message) << c.top;
}

TEST(ModelInstallErrors, OnlyTheTopLevelTextCounts) {
    core::Error error("模型文件缺失: /d/a");
    error.context("下载模型文件失败: https://h/a");
    EXPECT_EQ(friendly_model_error_message(error), B);
    core::Error below("解析模型 catalog JSON 失败");
    below.context("something else");
    EXPECT_EQ(friendly_model_error_message(below), NONE);
}

TEST(ModelInstallErrors, ContainsAnyFoldsAsciiCaseOnly) {
    EXPECT_TRUE(contains_any("拼接模型文件 URL 失败: x", {"拼接模型文件 url 失败"}));
    EXPECT_TRUE(contains_any("abc", {"x", "B"}));
    EXPECT_FALSE(contains_any("abc", {}));
    EXPECT_FALSE(contains_any("ÄBC", {"äbc"}));
}
