// The update dialog in each of the updater's statuses.
#include "gallery/registry.h"
#include "update_window/update_window.h"

namespace sonvik::gallery {

namespace {

namespace st = updater::status;

// Makes one gallery entry whose dialog is fed a fixed snapshot instead of a running updater.
// Without `notes` the snapshot carries no release notes.
State dialog(std::string name, updater::UpdateStatus status,
             std::optional<std::string> notes = std::nullopt) {
    // Status and notes are captured by value, because the builder runs after dialog() has returned
    // and its parameters are gone.
    return {std::move(name),
            [status, notes] {
                // The view takes a function, not a snapshot, so it gets its own copies too; each
                // call yields the same values.
                auto* view = new update_window::UpdateWindowView([status, notes] {
                    return updater::UpdateSnapshot{.current_version = updater::CURRENT_VERSION,
                                                   .feed_url = updater::UPDATE_FEED_URL,
                                                   .release_notes = notes,
                                                   .status = status,
                                                   .auto_check_enabled = true};
                });
                // The same size is given to the State below, so widget and entry agree.
                view->setFixedSize(update_window::dialog_size());
                return view;
            },
            update_window::dialog_size()};
}

const Registration registration{
    "update_window", [] {
        // The first "available" notes begin with two blank lines, one ending in "\r\n", and have
        // spaces around the text; the second are one long line without breaks.
        return std::vector<State>{
            dialog("unavailable", st::Unavailable{"请使用发布版安装包测试更新。"}),
            dialog("idle", st::Idle{}),
            dialog("checking", st::Checking{}),
            dialog(
                "available", st::Available{"0.1.21"},
                "\n  \r\n  修复了长句识别后偶尔丢字的问题，并提升了中文标点的准确度  \n- 其他改进"),
            dialog("available-long-note", st::Available{"0.1.21"},
                   "修复了长句识别后偶尔丢字的问题，提升了中文标点的准确度，并改进了在多个显示器"
                   "之间移动语音条时的位置，以及托盘菜单在设备很多时的显示"),
            dialog("downloading", st::Downloading{"0.1.21", 37}),
            dialog("up-to-date", st::UpToDate{}),
            dialog("installing", st::Installing{"0.1.21"}),
            dialog("failed", st::Failed{"下载更新失败，请重试。"}),
        };
    }};

}  // namespace

}  // namespace sonvik::gallery
