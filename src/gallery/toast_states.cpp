// The toast's card with a short and with a long message, and one that names a file.
#include "gallery/registry.h"
#include "global_toast/global_toast.h"

namespace sonvik::gallery {

namespace {

// Starts from a fresh global state, so neither text nor hover carries over from a toast built
// before.
QWidget* toast(const char* text) {
    global_toast::init_global();
    // The text must be stored before the view is made: the view's constructor renders it from this
    // state.
    global_toast::GlobalToastWindowState.get()->with(
        [&](global_toast::GlobalToastState& s) { s.content = text; });
    auto* view = new global_toast::GlobalToastView();
    // The view paints only a rounded card, so as a window of its own it needs transparent corners.
    view->setAttribute(Qt::WA_TranslucentBackground);
    return view;
}

const QSize SIZE{global_toast::TOAST_WIDTH, global_toast::TOAST_HEIGHT};

const Registration reg{
    "toast", [] {
        // Each state builds its view only when called, because all of them write their text to the
        // same global state.
        return std::vector<State>{
            {"short", [] { return toast("模型已就绪，可以开始语音输入"); }, SIZE},
            {"long",
             [] {
                 return toast(
                     "模型下载失败：网络连接超时，请检查网络后重试。"
                     "Sonvik will retry in a moment.");
             },
             SIZE},
            {"database-damaged",
             [] {
                 return toast(
                     "识别记录数据库已损坏，已新建；原文件保留为 "
                     "history.sqlite3.damaged-20261217-104500");
             },
             SIZE},
            {"database-newer",
             [] { return toast("识别记录数据库来自更新版本的 Sonvik，未作改动: history.sqlite3"); },
             SIZE},
        };
    }};

}  // namespace

}  // namespace sonvik::gallery
