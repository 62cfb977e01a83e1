#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "components/onboarding/steps.h"
#include "ui/view.h"

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace sonvik::ui {
class Button;
}

namespace sonvik::components::onboarding {

// How the view learns about the two permissions and asks for the microphone. The program
// uses the system's probes; tests put in their own.
struct PermissionProbes {
    std::function<bool()> microphone_usable;
    std::function<bool()> accessibility_trusted;
    // Blocking; the view runs it on a thread of its own.
    std::function<void()> request_microphone;
};

// The probes every new view uses.
PermissionProbes& permission_probes();

// The onboarding window's root view: six steps, one shown at a time, between step dots on top
// and the navigation buttons below. The buttons' element ids name their actions.
class OnboardingView : public ui::View {
    Q_OBJECT
public:
    explicit OnboardingView(std::size_t step, QWidget* parent = nullptr);

    std::size_t step() const { return step_; }
    bool mic_ok() const { return mic_ok_; }
    bool ax_ok() const { return ax_ok_; }

    // Reads both permission flags again; does not render.
    void refresh_permissions();

signals:
    // The last step's button was clicked: the onboarding is over. Sent from the event loop,
    // after the click has been handled.
    void finished();

protected:
    void render() override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    class Dot;

    QWidget* build_page(std::size_t step);
    void render_permission_step(QLabel* status, ui::Button* button, bool granted);
    void render_model_step();
    void render_how_to_use_step();
    // "下一步", or "开始使用" on the last step: the button Return presses.
    ui::Button* forward_button() const;
    void place_focus();

    void previous_step();
    void next_step();
    void grant_microphone();
    void open_accessibility();
    void retry_model_download();
    void finish();

    std::size_t step_;
    // The step the focus was last placed for.
    std::optional<std::size_t> focused_step_;
    bool mic_ok_ = false;
    bool ax_ok_ = false;

    std::array<Dot*, LAST_STEP + 1> dots_{};
    QStackedWidget* pages_ = nullptr;
    // Texts coloured at render time, with the colour token each uses.
    std::vector<std::pair<QLabel*, const char*>> themed_labels_;
    QWidget* prev_placeholder_ = nullptr;
    ui::Button* prev_ = nullptr;
    ui::Button* next_ = nullptr;
    ui::Button* finish_ = nullptr;
    QLabel* mic_status_ = nullptr;
    ui::Button* grant_mic_ = nullptr;
    QLabel* ax_status_ = nullptr;
    ui::Button* open_accessibility_ = nullptr;
    QLabel* model_label_ = nullptr;
    QLabel* model_status_ = nullptr;
    QLabel* model_description_ = nullptr;
    ui::Button* retry_ = nullptr;
    QWidget* how_to_use_list_ = nullptr;
    QWidget* how_to_use_problems_ = nullptr;
};

}  // namespace sonvik::components::onboarding
