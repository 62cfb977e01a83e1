/*
 * Checks the functions that turn settings, model state and permissions into what the onboarding
 * steps show and allow, without opening a window. Most tests are tables of inputs and exact
 * expected texts, and a SCOPED_TRACE names the row that fails. Two helpers build the hotkey
 * bindings: one replaces the keys of the default binding, the other adds a mouse trigger to any
 * binding, and they can be nested.
 */
#include <gtest/gtest.h>

#include "components/onboarding/steps.h"

using namespace sonvik;
using namespace sonvik::components::onboarding;
using settings::HotkeySettings;
using settings::MouseClickMode;
namespace st = model_manager::status;

namespace {

HotkeySettings keys(std::vector<std::string> modifiers, std::string key) {
    // Starting from the default binding keeps its other fields, such as the enabled flags, so a
    // case differs from the default only in its keys.
    HotkeySettings binding = HotkeySettings::default_binding();
    binding.modifiers = std::move(modifiers);
    binding.key = std::move(key);
    return binding;
}

HotkeySettings with_mouse(HotkeySettings binding, std::optional<uint8_t> button,
                          MouseClickMode mode = MouseClickMode::Single) {
    // The keyboard part is left as it was passed in. To get a binding with only a mouse trigger,
    // the tests pass keys({}, ""), which has no usable keyboard combination.
    binding.mouse_enabled = true;
    binding.mouse_button = button;
    binding.mouse_click_mode = mode;
    return binding;
}

// The steps run from 0 to 5. Larger values, up to the largest size_t, end on 5 and do not wrap or
// fail.
TEST(OnboardingSteps, StepsAboveTheLastClampToIt) {
    EXPECT_EQ(clamp_step(0), 0u);
    EXPECT_EQ(clamp_step(5), 5u);
    EXPECT_EQ(clamp_step(9), 5u);
    EXPECT_EQ(clamp_step(SIZE_MAX), 5u);
}

TEST(OnboardingSteps, KeyboardDisplay) {
    struct Case {
        HotkeySettings binding;
        // Empty means that the binding has no usable keyboard trigger: no modifier, a blank key,
        // or the keyboard part switched off.
        std::optional<std::string> shown;
    };
    // The combination itself is valid, so this case fails to show only because of the flag.
    HotkeySettings keyboard_off = keys({"shift"}, "r");
    keyboard_off.keyboard_enabled = false;
    const Case cases[] = {
        {HotkeySettings::default_binding(), "Shift+Alt+R"},
        {keys({"shift", "alt"}, "r"), "Shift+Alt+R"},
        // In the binding's order, as a PC keyboard names the keys; Command is Super.
        {keys({"option", "command", "control"}, "k"), "Alt+Super+Ctrl+K"},
        {keys({"meta", "SUPER", "cmd"}, "1"), "Super+Super+Super+1"},
        // Modifiers are compared without case; the stored key keeps its leading space.
        {keys({"Command", "Shift"}, " r"), "Super+Shift+ R"},
        // Names the table does not know are shown as stored.
        {keys({"fn", "ctrl"}, "x"), "fn+Ctrl+X"},
        {keys({"Hyper"}, "f1"), "Hyper+F1"},
        {keys({}, " r"), std::nullopt},
        {keys({"shift"}, "  "), std::nullopt},
        {keys({"shift"}, ""), std::nullopt},
        {keyboard_off, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binding.key);
        EXPECT_EQ(keyboard_hotkey_display(c.binding), c.shown);
    }
}

TEST(OnboardingSteps, TriggerDisplaysPutTheKeyboardFirstAndNeedAButtonForTheMouse) {
    EXPECT_EQ(active_trigger_displays(with_mouse(keys({"shift", "alt"}, "r"), 4)),
              (std::vector<std::string>{"Shift+Alt+R", "鼠标侧键(4，单击)"}));
    EXPECT_EQ(active_trigger_displays(with_mouse(keys({}, ""), 4, MouseClickMode::Double)),
              (std::vector<std::string>{"鼠标侧键(4，双击)"}));
    EXPECT_EQ(active_trigger_displays(with_mouse(keys({}, ""), 5)),
              (std::vector<std::string>{"鼠标侧键(5，单击)"}));
    // The mouse part is switched on, but without a button there is nothing to press, so it adds no
    // entry.
    EXPECT_TRUE(active_trigger_displays(with_mouse(keys({}, ""), std::nullopt)).empty());
    // A switched-off binding is the caller's business.
    HotkeySettings off = HotkeySettings::default_binding();
    off.enabled = false;
    EXPECT_EQ(active_trigger_displays(off), (std::vector<std::string>{"Shift+Alt+R"}));
}

TEST(OnboardingSteps, HowToUseLines) {
    const std::string speak = "对着麦克风说话";
    const std::string typed = "转写结果自动输入到光标位置";
    struct Case {
        const char* name;
        settings::AppSettings settings;
        std::string first_lines;  // the binding lines, joined by "|"
    };
    std::vector<Case> cases;
    // Default settings have the toggle binding on Shift+Alt+R and no hold binding, so there is one
    // binding line.
    cases.push_back({"default", {}, "按一下 Shift+Alt+R 开始录音，再按一下结束"});
    {
        settings::AppSettings s;
        s.hotkey.enabled = false;
        // push_back() copies `s`, so the changes made to it afterwards shape the next case and
        // leave this one alone.
        cases.push_back({"toggle off, keys kept", s, "使用 Shift+Alt+R 开始录音"});
        s.hotkey.keyboard_enabled = false;
        // With no combination left to name, the line falls back to a general phrase, so the user
        // still gets a first instruction.
        cases.push_back({"toggle off, no keys", s, "使用 设置中的录音快捷键 开始录音"});
    }
    {
        settings::AppSettings s;
        s.hotkey = with_mouse(s.hotkey, 4);
        cases.push_back({"keyboard and mouse", s,
                         "按一下 Shift+Alt+R 或 鼠标侧键(4，单击) 开始录音，再按一下结束"});
    }
    {
        settings::AppSettings s;
        s.hold_hotkey = with_mouse(keys({"ctrl"}, "space"), 9, MouseClickMode::Double);
        cases.push_back({"toggle and hold", s,
                         "按一下 Shift+Alt+R 开始录音，再按一下结束|"
                         "按住 Ctrl+SPACE 或 鼠标侧键(9，双击) 开始录音，松开后结束"});
        s.hold_hotkey->enabled = false;
        cases.push_back({"hold switched off", s, "按一下 Shift+Alt+R 开始录音，再按一下结束"});
    }
    {
        // An enabled toggle binding that cannot be triggered gives no line; the hold one does.
        settings::AppSettings s;
        // A keyboard combination needs at least one modifier, so clearing them is enough to make
        // the toggle binding unusable while it stays enabled.
        s.hotkey.modifiers.clear();
        s.hold_hotkey = keys({"alt"}, "h");
        cases.push_back({"only hold usable", s, "按住 Alt+H 开始录音，松开后结束"});
        s.hold_hotkey->keyboard_enabled = false;
        cases.push_back({"nothing usable", s, "使用 设置中的录音快捷键 开始录音"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = how_to_use_lines(c.settings);
        // This must stop the test before the lines are indexed from the end: with fewer than two
        // lines, size() - 2 would wrap around.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2], speak);
        EXPECT_EQ(lines.back(), typed);
        std::string first;
        // The last two lines are the fixed ones checked above, so the loop joins only the binding
        // lines. Two bindings give "first|second".
        for (size_t i = 0; i + 2 < lines.size(); ++i)
            first += (i ? "|" : "") + lines[i];
        EXPECT_EQ(first, c.first_lines);
    }
}

TEST(OnboardingSteps, DownloadPercent) {
    struct Case {
        uint64_t downloaded, total;
        int percent;
    };
    // A total of 0 gives 0 percent and no division by zero. Other results are rounded and kept at
    // or below 100: 1989 of 2000 is 99.45 and shows 99. In the last row, multiplying the bytes by
    // 100 in 64-bit integers would overflow, yet the result must be 50.
    const Case cases[] = {
        {0, 0, 0},
        {5, 0, 0},
        {0, 100, 0},
        {42, 100, 42},
        {1, 200, 1},  // 0.5 rounds away from zero
        {1, 201, 0},
        {199, 200, 100},  // 99.5 rounds up
        {1989, 2000, 99},
        {100, 100, 100},
        {150, 100, 100},  // beyond the total
        {UINT64_MAX, 1, 100},
        {UINT64_MAX / 2, UINT64_MAX, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.downloaded << "/" << c.total);
        EXPECT_EQ(download_percent(c.downloaded, c.total), c.percent);
    }
}

TEST(OnboardingSteps, DownloadSizesInMebibytesWithOneDecimal) {
    const uint64_t MiB = 1024 * 1024;
    EXPECT_EQ(download_sizes(0, 0), "已下载 0.0 / 0.0 MB");
    // The casts cut the products down to whole bytes, which is far below the one decimal shown:
    // 12.34 becomes "12.3".
    EXPECT_EQ(
        download_sizes(static_cast<uint64_t>(12.34 * MiB), static_cast<uint64_t>(220.5 * MiB)),
        "已下载 12.3 / 220.5 MB");
    // Mebibytes, not millions of bytes.
    EXPECT_EQ(download_sizes(1000000, 3 * MiB), "已下载 1.0 / 3.0 MB");
    // One byte short of a mebibyte is rounded up to 1.0. Large sizes stay in the same unit: 10 *
    // 1024 MiB shows as 10240.0.
    EXPECT_EQ(download_sizes(MiB - 1, 10 * 1024 * MiB), "已下载 1.0 / 10240.0 MB");
}

TEST(OnboardingSteps, ModelStatusTable) {
    struct Case {
        model_manager::ModelDownloadStatus status;
        bool installed;
        ModelStatusPresentation shown;
    };
    const std::string idle = "首次使用需要先准备本地语音模型。";
    // `installed` changes the text for FetchingCatalog and Ready, while the Idle and Failed rows
    // are the same with and without it. An installed model stays usable while the catalog is
    // fetched, so that state is then shown as good. The last value in a row is true for Idle and
    // Failed and false for the other states.
    const Case cases[] = {
        {st::Idle{}, false, {"等待下载默认模型", StatusTone::Foreground, idle, true}},
        {st::Idle{}, true, {"等待下载默认模型", StatusTone::Foreground, idle, true}},
        {st::FetchingCatalog{},
         false,
         {"正在获取模型配置…", StatusTone::Foreground, "正在向后端请求默认模型和文件清单。",
          false}},
        {st::FetchingCatalog{},
         true,
         {"✓ 本地模型已可用", StatusTone::Good, "本地模型已可用，正在后台同步最新的默认模型配置。",
          false}},
        {st::Ready{}, false, {"✓ 模型已就绪", StatusTone::Good, "默认模型已准备完成。", false}},
        {st::Ready{},
         true,
         {"✓ 模型已就绪", StatusTone::Good, "已通过本地校验，可立即用于语音转写。", false}},
        {st::Downloading{42, 100},
         false,
         {"正在下载模型… 42%", StatusTone::Foreground, "已下载 0.0 / 0.0 MB", false}},
        {st::Downloading{0, 0},
         true,
         {"正在下载模型… 0%", StatusTone::Foreground, "已下载 0.0 / 0.0 MB", false}},
        {st::Verifying{},
         false,
         {"正在校验模型文件…", StatusTone::Foreground,
          "正在校验文件尺寸和 SHA-256，避免损坏文件被激活。", false}},
        {st::Activating{},
         true,
         {"正在激活默认模型…", StatusTone::Foreground, "正在把已校验的模型切换到运行目录。",
          false}},
        {st::Failed{"无法连接模型服务"},
         false,
         {"✗ 模型准备失败", StatusTone::Bad, "无法连接模型服务", true}},
        {st::Failed{"无法连接模型服务"},
         true,
         {"✗ 模型准备失败", StatusTone::Bad, "无法连接模型服务", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "status " << c.status.index() << " installed " << c.installed);
        EXPECT_EQ(present_model_status(c.status, c.installed), c.shown);
    }
}

TEST(OnboardingSteps, ModelLabelPrefersTheCatalogsDefault) {
    model_manager::ModelManagerSnapshot snapshot;
    EXPECT_EQ(model_label(snapshot), "默认语音模型");
    // The label is looked up in order: the default model of the catalog, then the installed one,
    // then a general name. The versions differ here, so the result shows which source was used.
    snapshot.local_state = model_manager::LocalModelState{};
    snapshot.local_state->display_name = "SenseVoice Small";
    snapshot.local_state->version = "2024.07";
    EXPECT_EQ(model_label(snapshot), "SenseVoice Small 2024.07");
    snapshot.default_model = model_manager::RemoteModelSpec{};
    snapshot.default_model->display_name = "SenseVoice Small";
    snapshot.default_model->version = "2025.01";
    EXPECT_EQ(model_label(snapshot), "SenseVoice Small 2025.01");
}

TEST(OnboardingSteps, FinishNeedsBothPermissionsAndAnInstalledModel) {
    // The three bits of the counter run through every combination. For example, 5 is binary 101:
    // microphone and model but no accessibility, so finishing is refused and the model is not
    // asked about.
    for (int bits = 0; bits < 8; ++bits) {
        const bool mic = bits & 1, ax = bits & 2, model = bits & 4;
        int asked = 0;
        const bool enabled = finish_enabled(mic, ax, [&] {
            ++asked;
            return model;
        });
        SCOPED_TRACE(testing::Message() << "mic " << mic << " ax " << ax << " model " << model);
        EXPECT_EQ(enabled, mic && ax && model);
        // The model manager is only asked once both permissions are there.
        EXPECT_EQ(asked, mic && ax ? 1 : 0);
    }
}

}  // namespace
