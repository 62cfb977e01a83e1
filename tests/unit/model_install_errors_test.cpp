#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_manager/install_errors.h"

using namespace sonvik;
using namespace sonvik::model_manager;
using core::ErrorKind;

// Which failure gives which kind is checked where the install makes them, with real servers
// and files (model_download_test, model_activation_test).
TEST(ModelInstallErrors, TheKindChoosesTheMessage) {
    struct Case {
        ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {ErrorKind::Unavailable, "无法获取模型配置，请稍后重试。"},
        {ErrorKind::Interrupted, "下载模型文件时中断，请检查网络后重试。"},
        {ErrorKind::Mismatch, "模型文件校验失败，请重新下载。"},
        {ErrorKind::Unwritable, "保存模型文件失败，请检查磁盘空间或目录权限。"},
        {ErrorKind::Unusable, "模型初始化失败，请重试。"},
        {ErrorKind::Other, "模型准备失败，请稍后重试。"},
        {ErrorKind::NotRun, "模型准备失败，请稍后重试。"},
    };
    for (const Case& c : cases) {
        // Contexts added on the way out change nothing, whatever they say.
        core::Error error("timeout");
        error.kind(c.kind).context("模型文件缺失: /d/a");
        EXPECT_EQ(friendly_model_error_message(error), c.message) << static_cast<int>(c.kind);
    }
}
