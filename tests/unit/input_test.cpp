#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/input.h"

using namespace sonvik;

namespace {

// Records what it was asked to type; fails on demand.
class FakeTyper final : public platform::TextTyper {
public:
    explicit FakeTyper(std::vector<std::string>& typed, bool fail) : typed_(typed), fail_(fail) {}
    core::Status type_text(std::string_view utf8) override {
        if (fail_)
            return core::fail("event source lost");
        typed_.emplace_back(utf8);
        return {};
    }

private:
    std::vector<std::string>& typed_;
    bool fail_;
};

class TypeIntoFocused : public testing::Test {
protected:
    void install() {
        input::install_text_typer_factory(
            "Fake", [this]() -> core::Result<std::shared_ptr<platform::TextTyper>> {
                ++created;
                if (refuse_creation)
                    return core::fail("not allowed to post input events");
                auto typer = std::make_shared<FakeTyper>(typed, fail_typing);
                last = typer;
                return typer;
            });
    }
    void TearDown() override { input::install_text_typer_factory("XTest", nullptr); }

    int created = 0;
    bool refuse_creation = false;
    bool fail_typing = false;
    std::vector<std::string> typed;
    std::weak_ptr<platform::TextTyper> last;
};

}  // namespace

TEST_F(TypeIntoFocused, EmptyTextSucceedsWithoutCreatingATyper) {
    install();
    EXPECT_TRUE(input::type_into_focused(""));
    EXPECT_EQ(created, 0);
}

TEST_F(TypeIntoFocused, HandsTheWholeTextOverInOneCallAndDropsTheTyper) {
    install();
    const std::string text = "第一行\n\tHello, 世界！😀";
    ASSERT_TRUE(input::type_into_focused(text));
    EXPECT_EQ(typed, std::vector<std::string>{text});
    EXPECT_TRUE(last.expired());
    ASSERT_TRUE(input::type_into_focused("again"));
    EXPECT_EQ(created, 2);
}

TEST_F(TypeIntoFocused, ACreationFailureIsTheInitialisationErrorAndIsRetriedNextTime) {
    install();
    refuse_creation = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = input::type_into_focused("你好");
        ASSERT_FALSE(result);
        EXPECT_EQ(
            result.error().top(),
            "Fake 初始化失败: not allowed to post input events（macOS .app 需授予辅助功能权限）");
    }
    EXPECT_EQ(created, 2);
    EXPECT_TRUE(typed.empty());
}

TEST_F(TypeIntoFocused, WithoutAnInstalledTyperNothingIsTyped) {
    auto result = input::type_into_focused("abc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top(),
              "XTest 初始化失败: 没有可用的键盘输入模拟（macOS .app 需授予辅助功能权限）");
}

TEST_F(TypeIntoFocused, ATypingFailureIsReportedWithTheTypersReason) {
    install();
    fail_typing = true;
    auto result = input::type_into_focused("abc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top(),
              "输入模拟失败: event source lost（请确认焦点在目标输入框且已授予辅助功能权限）");
    EXPECT_EQ(result.error().root(), "event source lost");
}
