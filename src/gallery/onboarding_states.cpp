// The onboarding window's six steps, the speech-model step in each state it can show, and the
// first start on a desktop without a tray host.
#include <QPalette>
#include <QRect>
#include <QWidget>

#include "components/main_window/index.h"
#include "components/onboarding/index.h"
#include "gallery/registry.h"
#include "main_window/main_window.h"
#include "model_manager/model_manager.h"
#include "onboarding_window/onboarding_window.h"
#include "ui/tokens.h"

namespace sonvik::gallery {

namespace {

namespace mm = model_manager;
using components::onboarding::OnboardingView;

struct Look {
    bool mic = true;
    bool ax = true;
    bool installed = true;
    mm::ModelDownloadStatus status = mm::status::Ready{};
};

mm::ModelCatalog sample_catalog() {
    mm::RemoteModelSpec model;
    model.id = "sense-voice-small";
    model.display_name = "SenseVoice Small";
    model.version = "2024.07";
    mm::ModelCatalog catalog;
    catalog.default_model_id = model.id;
    catalog.models.push_back(model);
    return catalog;
}

// The view reads the probes and the model manager when it renders, which the gallery does
// right after this returns.
QWidget* view_at(std::size_t step, Look look) {
    use_taken_hotkeys(false);
    components::onboarding::permission_probes() = {[look] { return look.mic; },
                                                   [look] { return look.ax; }, [] {}};
    mm::MODEL_STATE.with([&](mm::ModelManagerState& s) {
        s.catalog = sample_catalog();
        s.local_state.reset();
        if (look.installed) {
            s.local_state = mm::LocalModelState{};
            s.local_state->display_name = "SenseVoice Small";
            s.local_state->version = "2024.07";
        }
        s.status = look.status;
    });
    return new OnboardingView(step);
}

// Without a tray host the settings window stands in for the tray, and the first start's
// onboarding stands in front of it, centred on the same display; a line of the theme's
// border colour stands for the window's edge.
QWidget* first_start_without_tray() {
    if (!main_window::GlobalMainWindowState.get())
        main_window::init_global();
    auto* desktop = new QWidget;
    QWidget* settings = components::main_window::create_window();
    settings->setParent(desktop, Qt::Widget);
    settings->setGeometry(QRect(QPoint(0, 0), main_window::WINDOW_SIZE));
    auto* edge = new QWidget(desktop);
    edge->setAutoFillBackground(true);
    QPalette palette = edge->palette();
    palette.setColor(QPalette::Window, ui::c("border"));
    edge->setPalette(palette);
    const QSize gap = main_window::WINDOW_SIZE - onboarding_window::WINDOW_SIZE;
    const QRect frame(QPoint(gap.width() / 2, gap.height() / 2), onboarding_window::WINDOW_SIZE);
    edge->setGeometry(frame.adjusted(-1, -1, 1, 1));
    QWidget* onboarding = view_at(0, {.installed = false, .status = mm::status::Idle{}});
    onboarding->setParent(desktop, Qt::Widget);
    onboarding->setGeometry(frame);
    onboarding->raise();
    return desktop;
}

// The window as it opens in front of the others: the step's forward button has the focus,
// which Return presses.
QWidget* focused_view_at(std::size_t step, Look look) {
    QWidget* view = view_at(step, look);
    focus_on_show(view);
    return view;
}

std::vector<State> states() {
    const QSize size = onboarding_window::WINDOW_SIZE;
    const Look missing{.mic = false, .ax = false, .installed = false};
    return {
        {"step-0-welcome", [] { return view_at(0, {}); }, size},
        {"step-1-microphone-missing", [missing] { return view_at(1, missing); }, size},
        {"step-1-microphone-granted", [] { return view_at(1, {}); }, size},
        {"step-2-accessibility-missing", [missing] { return view_at(2, missing); }, size},
        {"step-2-accessibility-granted", [] { return view_at(2, {}); }, size},
        {"step-3-idle",
         [] { return view_at(3, {.installed = false, .status = mm::status::Idle{}}); }, size},
        {"step-3-fetching",
         [] { return view_at(3, {.installed = false, .status = mm::status::FetchingCatalog{}}); },
         size},
        {"step-3-downloading",
         [] {
             return view_at(3, {.installed = false,
                                .status = mm::status::Downloading{12'940'000, 231'211'008}});
         },
         size},
        {"step-3-verifying",
         [] { return view_at(3, {.installed = false, .status = mm::status::Verifying{}}); }, size},
        {"step-3-failed",
         [] {
             return view_at(3,
                            {.installed = false,
                             .status = mm::status::Failed{"无法连接模型服务，请检查网络后重试。"}});
         },
         size},
        {"step-3-ready", [] { return view_at(3, {}); }, size},
        {"step-4-how-to-use", [] { return view_at(4, {}); }, size},
        {"step-4-how-to-use-taken",
         [] {
             QWidget* view = view_at(4, {});
             use_taken_hotkeys(true);
             return view;
         },
         size},
        {"step-4-how-to-use-wayland",
         [] {
             return with_environment("WAYLAND_DISPLAY", "wayland-0", [] { return view_at(4, {}); });
         },
         size},
        {"step-5-ready", [] { return view_at(5, {}); }, size},
        {"step-0-default-button", [] { return focused_view_at(0, {}); }, size},
        {"step-5-default-button", [] { return focused_view_at(5, {}); }, size},
        {"step-5-waiting", [missing] { return view_at(5, missing); }, size},
        {"first-start-without-tray", first_start_without_tray, main_window::WINDOW_SIZE},
    };
}

const Registration registration{"onboarding", states};

}  // namespace

}  // namespace sonvik::gallery
