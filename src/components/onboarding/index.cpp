/*
 * Runs the first-start guide as a stack of pages, one per step, with step dots above and
 * navigation buttons below. The constructor builds every page once and leaves the changing labels
 * empty; render() then probes the permissions again, updates the dots, footer and focus, and fills
 * in the current step. Button handlers change step_ or start some work and then call notify() so
 * that the view is rendered anew. The probes sit behind permission_probes(), a replaceable set of
 * functions shared by the whole process. Leaving the guide is announced by the finished() signal.
 */
#include "components/onboarding/index.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/process_state.h"
#include "core/workers.h"
#include "hotkey/global.h"
#include "hotkey/manager.h"
#include "input_device_monitor/input_device_monitor.h"
#include "model_manager/model_manager.h"
#include "permissions/permissions.h"
#include "settings/settings.h"
#include "ui/button.h"
#include "ui/tokens.h"

namespace sonvik::components::onboarding {

namespace {

constexpr int BODY_WIDTH = 360;
constexpr int MODEL_TEXT_WIDTH = 380;
// The window's width less the content's side padding.
constexpr int CONTENT_WIDTH = 520 - 2 * 32;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Works on a copy of the label's palette, so its other colour roles stay as they were.
void set_text_colour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// Layouts size a centred label by its size hint, which guesses its lines; a wrapped label of
// fixed width is given the height its lines really take.
void fit_height(QLabel* label) {
    if (!label->wordWrap())
        return;
    // heightForWidth() can answer -1 when there is no text to measure, and a minimum height must
    // not be negative. The label's width has to be fixed before this call, since the lines are
    // counted at that width.
    label->setMinimumHeight(std::max(0, label->heightForWidth(label->width())));
}

QColor tone_colour(StatusTone tone) {
    switch (tone) {
        case StatusTone::Good:
            return ui::fixed::SUCCESS;
        case StatusTone::Bad:
            return ui::fixed::FAILURE;
        case StatusTone::Foreground:
            break;
    }
    // Only the foreground tone follows the theme, so it is looked up at each call; the other two
    // are fixed colours.
    return ui::c("foreground");
}

// A step's content: a column centred in the space between the dots and the footer.
QVBoxLayout* add_centred_column(QWidget* page, int gap) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(ui::rem(2), 0, ui::rem(2), 0);
    outer->setSpacing(0);
    // This stretch and the equal one below the column share the spare height, which keeps the
    // column in the vertical middle.
    outer->addStretch(1);
    auto* column = new QVBoxLayout();
    column->setSpacing(gap);
    column->setAlignment(Qt::AlignHCenter);
    outer->addLayout(column);
    outer->addStretch(1);
    return column;
}

// The app-wide hotkey manager knows what the system took; without one nothing is said.
std::optional<std::string> hotkey_problem(hotkey::HotkeyAction action,
                                          const settings::HotkeySettings& binding) {
    auto global = hotkey::GlobalHotkeyManager.get();
    if (!global)
        return std::nullopt;
    return global->with([&](std::unique_ptr<hotkey::HotkeyManager>& manager) {
        // The holder can exist while the manager inside it is still null; both cases end as "no
        // problem known", not as an error.
        return manager ? manager->keyboard_problem(action, binding) : std::nullopt;
    });
}

}  // namespace

namespace {

// The microphone is read from the device list the main loop keeps current: a render never
// waits for the sound server, which may be starting, stopped or hung.
PermissionProbes program_probes() {
    // An empty device list counts as no microphone. The three functions are in the order of the
    // PermissionProbes fields, which this initialiser relies on.
    return {[] { return !input_device_monitor::snapshot().devices.empty(); },
            [] { return permissions::is_accessibility_trusted(); },
            [] { permissions::request_microphone_permission(); }};
}

// The variable exists so that the registration runs during static initialisation. The registered
// callback puts the program's own probes back in place of whatever was assigned through
// permission_probes().
const bool RESETS = core::register_reset([] { permission_probes() = program_probes(); });

}  // namespace

// Hands out a mutable reference, so assigning to it changes the probes for every later call. The
// static is built on first use, which makes it ready even for a call from another static
// initialiser.
PermissionProbes& permission_probes() {
    static PermissionProbes probes = program_probes();
    return probes;
}

// One of the six step dots; only the current step's is filled with the text colour.
class OnboardingView::Dot : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
    void set_current(bool current) {
        // Each render sets every dot, so an unchanged one returns early and is not repainted.
        if (current_ == current)
            return;
        current_ = current;
        update();
    }
    bool current() const { return current_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::c(current_ ? "foreground" : "border"));
        // A corner radius of 4 on the 8 by 8 widget makes the rectangle a circle.
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
    }

private:
    bool current_ = false;
};

// Builds the widgets and connects them, but fills in no step: texts, visibility and colours that
// depend on state wait for render(). The starting step passes through clamp_step() because it is
// later used as a page index.
OnboardingView::OnboardingView(std::size_t step, QWidget* parent)
    : ui::View(parent), step_(clamp_step(step)) {
    // The window holds the focus while no button can, but is no stop of the Tab chain.
    setFocusPolicy(Qt::ClickFocus);
    refresh_permissions();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, ui::rem(1.5), 0, ui::rem(0.5));
    header->setSpacing(ui::rem(0.5));
    header->addStretch(1);
    for (std::size_t i = 0; i < dots_.size(); ++i) {
        dots_[i] = new Dot(this);
        dots_[i]->setObjectName(QStringLiteral("step-dot-%1").arg(i));
        header->addWidget(dots_[i]);
    }
    header->addStretch(1);
    root->addLayout(header);

    pages_ = new QStackedWidget(this);
    // Pages are added in step order, so a page's index in the stack equals its step number;
    // render() selects the page by that number.
    for (std::size_t i = 0; i <= LAST_STEP; ++i)
        pages_->addWidget(build_page(i));
    root->addWidget(pages_, 1);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(ui::rem(2), ui::rem(0.5), ui::rem(2), ui::rem(1.5));
    // Stands in the back button's place on the welcome step, where that button is hidden, and so
    // keeps the left side of the footer occupied.
    prev_placeholder_ = new QWidget(this);
    prev_placeholder_->setFixedWidth(80);
    prev_ = new ui::Button(QStringLiteral("prev-step"), QStringLiteral("上一步"),
                           ui::Button::Style::Default, ui::Icon::None, this);
    next_ = new ui::Button(QStringLiteral("next-step"), QStringLiteral("下一步"),
                           ui::Button::Style::Primary, ui::Icon::None, this);
    finish_ = new ui::Button(QStringLiteral("finish"), QStringLiteral("开始使用"),
                             ui::Button::Style::Primary, ui::Icon::None, this);
    footer->addWidget(prev_placeholder_, 0, Qt::AlignVCenter);
    footer->addWidget(prev_, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    footer->addWidget(next_, 0, Qt::AlignVCenter);
    footer->addWidget(finish_, 0, Qt::AlignVCenter);
    root->addLayout(footer);

    connect(prev_, &QAbstractButton::clicked, this, &OnboardingView::previous_step);
    connect(next_, &QAbstractButton::clicked, this, &OnboardingView::next_step);
    connect(finish_, &QAbstractButton::clicked, this, &OnboardingView::finish);
    // This button and the two connected after it are created inside build_page(), so the pages
    // must be built before these connections are made.
    connect(grant_mic_, &QAbstractButton::clicked, this, &OnboardingView::grant_microphone);
    connect(open_accessibility_, &QAbstractButton::clicked, this,
            &OnboardingView::open_accessibility);
    connect(retry_, &QAbstractButton::clicked, this, &OnboardingView::retry_model_download);
}

// Runs both probes on the calling thread and stores the answers for render(). A probe left empty
// counts as "not available" instead of throwing when called.
void OnboardingView::refresh_permissions() {
    const PermissionProbes& probes = permission_probes();
    mic_ok_ = probes.microphone_usable && probes.microphone_usable();
    ax_ok_ = probes.accessibility_trusted && probes.accessibility_trusted();
}

// Creates one step's fixed content and stores pointers to the parts that change, such as status
// labels and retry buttons. Those members are set only by the case for their step, so each step
// has to be built once before anything is rendered.
QWidget* OnboardingView::build_page(std::size_t step) {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("step-%1").arg(step));
    QVBoxLayout* column = add_centred_column(page, ui::rem(1));

    // Makes a label without placing it. A max_width of 0 means a single unwrapped line. A colour
    // token puts the label on the list that render() recolours; a null token leaves the colour to
    // the step's own render method.
    auto text = [&](const QString& content, double size, const char* token,
                    QFont::Weight weight = QFont::Normal, int max_width = 0) {
        auto* label = new QLabel(content, page);
        label->setFont(ui::text_font(size, weight));
        label->setAlignment(Qt::AlignHCenter);
        // A wrapped label in a centred column gets no width of its own to wrap at; a fixed
        // one (the most the text may take) makes its height follow its lines.
        label->setWordWrap(max_width > 0);
        if (max_width > 0)
            label->setFixedWidth(max_width);
        // Comes after the font and the width are set, because both decide how many lines the text
        // takes and how tall they are.
        fit_height(label);
        if (token)
            themed_labels_.emplace_back(label, token);
        return label;
    };
    auto add = [&](QWidget* widget) { column->addWidget(widget, 0, Qt::AlignHCenter); };
    auto title = [&](const QString& content, double size) {
        add(text(content, size, "foreground", QFont::Bold));
    };
    auto body = [&](const QString& content, int width = BODY_WIDTH) {
        add(text(content, 1, "muted.foreground", QFont::Normal, width));
    };
    auto note = [&](const QString& content, double size) {
        add(text(content, size, "muted.foreground", QFont::Normal, CONTENT_WIDTH));
    };
    auto button = [&](const char* id, const QString& label, ui::Button::Style style) {
        auto* b = new ui::Button(QString::fromLatin1(id), label, style, ui::Icon::None, page);
        add(b);
        return b;
    };

    switch (step) {
        case WELCOME_STEP:
            title(QStringLiteral("欢迎使用 Sonvik"), 1.875);
            body(
                QStringLiteral("Sonvik 是一款 Linux "
                               "桌面上的本地语音输入工具。你可以配置一组按一下开始/结束的快捷键，"
                               "也可以额外配置一组按住录音、松开结束的快捷键。"));
            note(QStringLiteral("接下来，我们会检查录音和键盘输入模拟是否可用。"), 0.875);
            break;
        case MICROPHONE_STEP:
            title(QStringLiteral("麦克风输入"), 1.5);
            body(QStringLiteral(
                "Sonvik 需要访问麦克风来录制你的语音。这里检查声音服务器是否提供了默认输入设备。"));
            // Starts empty and with no token: the text and its success or failure colour come from
            // render_permission_step().
            mic_status_ = text({}, 1, nullptr);
            mic_status_->setObjectName(QStringLiteral("mic-status"));
            add(mic_status_);
            grant_mic_ =
                button("grant-mic", QStringLiteral("重新检测"), ui::Button::Style::Default);
            note(QStringLiteral("若显示不可用，请连接麦克风，在系统的声音设置中选择输入设备，"
                                "并确认 PulseAudio 或 PipeWire 正在运行"),
                 0.75);
            break;
        case ACCESSIBILITY_STEP:
            title(QStringLiteral("键盘输入模拟"), 1.5);
            body(
                QStringLiteral("Sonvik 通过模拟键盘输入，将转写结果自动输入到光标位置。"
                               "这里检查 X 服务器是否支持 XTest。"));
            ax_status_ = text({}, 1, nullptr);
            ax_status_->setObjectName(QStringLiteral("ax-status"));
            add(ax_status_);
            open_accessibility_ = button("open-accessibility", QStringLiteral("重新检测"),
                                         ui::Button::Style::Default);
            note(QStringLiteral("X11 无需另行授权；若显示不可用，请在 X11 会话中运行 Sonvik，"
                                "并确认 X 服务器启用了 XTest 扩展"),
                 0.75);
            break;
        case MODEL_STEP: {
            title(QStringLiteral("模型准备"), 1.5);
            body(QStringLiteral("Sonvik 会从后端获取默认模型配置，并从 R2 "
                                "下载模型文件到本地，只在本机做语音识别。"),
                 MODEL_TEXT_WIDTH);
            // The three model labels get a holder of their own, so they sit closer together (0.5
            // rem) than the column's other items (1 rem).
            auto* block = new QWidget(page);
            auto* block_column = new QVBoxLayout(block);
            block_column->setContentsMargins(0, 0, 0, 0);
            block_column->setSpacing(ui::rem(0.5));
            model_label_ = text({}, 1, "foreground", QFont::Medium);
            model_status_ = text({}, 1, nullptr);
            // The only one of the three that wraps. It is empty for now, so its height is measured
            // again when render_model_step() sets the text.
            model_description_ =
                text({}, 0.875, "muted.foreground", QFont::Normal, MODEL_TEXT_WIDTH);
            model_label_->setObjectName(QStringLiteral("model-label"));
            model_status_->setObjectName(QStringLiteral("model-status"));
            model_description_->setObjectName(QStringLiteral("model-description"));
            for (QLabel* label : {model_label_, model_status_, model_description_})
                block_column->addWidget(label, 0, Qt::AlignHCenter);
            add(block);
            retry_ = button("retry-model-download", QStringLiteral("重试下载"),
                            ui::Button::Style::Primary);
            break;
        }
        case HOW_TO_USE_STEP: {
            title(QStringLiteral("如何使用"), 1.5);
            // A column of lines that the render fills.
            auto lines = [&](const char* name, int width, int gap) {
                // The holder's width is fixed and its layout starts empty.
                // render_how_to_use_step() casts that layout back to QVBoxLayout, so it must stay
                // one.
                auto* holder = new QWidget(page);
                holder->setObjectName(QString::fromLatin1(name));
                holder->setFixedWidth(width);
                auto* rows = new QVBoxLayout(holder);
                rows->setContentsMargins(0, 0, 0, 0);
                rows->setSpacing(gap);
                add(holder);
                return holder;
            };
            how_to_use_list_ = lines("how-to-use", BODY_WIDTH, ui::rem(0.75));
            // Combinations that do not work are named under the list, with why.
            how_to_use_problems_ = lines("how-to-use-hotkey-problems", CONTENT_WIDTH, ui::rem(0.5));
            // Asked once, while the page is being built: unlike the hotkey problems, this line is
            // not refreshed by later renders.
            if (auto limit = how_to_use_session_limit()) {
                QLabel* shown =
                    text(q(*limit), 0.875, "accent.background", QFont::Normal, CONTENT_WIDTH);
                shown->setObjectName(QStringLiteral("how-to-use-session-limit"));
                add(shown);
            }
            note(QStringLiteral("快捷键可在设置中修改（托盘菜单 → 打开设置）"), 0.875);
            break;
        }
        // Takes every step number without a case of its own, which includes the closing page.
        default:
            title(QStringLiteral("准备就绪！"), 1.875);
            body(
                QStringLiteral("一切就绪，你现在可以开始使用 Sonvik "
                               "了。在任意应用中使用你配置好的录音快捷键即可开始录音转写。"));
            note(QStringLiteral("Sonvik 会在系统托盘保持运行，随时等待你的召唤。"), 0.875);
            break;
    }
    return page;
}

// Brings the whole window in line with the current state and can be repeated at will. Permissions
// are probed on each call, so a change made outside the program shows at the next render.
void OnboardingView::render() {
    refresh_permissions();
    // The model check is passed as a function, so the snapshot is read only if finish_enabled()
    // calls it.
    const bool can_finish = finish_enabled(
        mic_ok_, ax_ok_, [] { return model_manager::snapshot().local_state.has_value(); });

    // Colours are looked up by token on each render, so labels built under one theme take the
    // colours of the next.
    for (auto& [label, token] : themed_labels_)
        set_text_colour(label, ui::c(token));
    for (std::size_t i = 0; i < dots_.size(); ++i)
        dots_[i]->set_current(i == step_);
    pages_->setCurrentIndex(static_cast<int>(step_));

    // The placeholder and the back button are shown in turn, never together; the same goes for the
    // next and finish buttons below.
    prev_placeholder_->setVisible(step_ == WELCOME_STEP);
    prev_->setVisible(step_ != WELCOME_STEP);
    next_->setVisible(step_ != LAST_STEP);
    finish_->setVisible(step_ == LAST_STEP);
    finish_->setEnabled(can_finish);
    // Has to follow the footer updates above, since it tests whether buttons are visible and
    // enabled.
    place_focus();

    // Only the step on show is filled in. The other pages keep their old content until a render
    // finds them current, and steps without changing parts need nothing here.
    switch (step_) {
        case MICROPHONE_STEP:
            render_permission_step(mic_status_, grant_mic_, mic_ok_);
            break;
        case ACCESSIBILITY_STEP:
            render_permission_step(ax_status_, open_accessibility_, ax_ok_);
            break;
        case MODEL_STEP:
            render_model_step();
            break;
        case HOW_TO_USE_STEP:
            render_how_to_use_step();
            break;
        default:
            break;
    }
    update();
}

// The button that leads onward from the current step; focus placement and the Return key both go
// by it.
ui::Button* OnboardingView::forward_button() const {
    return step_ == LAST_STEP ? finish_ : next_;
}

// Each step starts on its forward button, the default one, and a button that goes away ("下一步"
// when the last step shows "开始使用" in its place, a "重新检测" that found the device) hands
// the focus on instead of losing it. A forward button that cannot be used yet leaves the focus
// on the window itself, where Tab starts.
void OnboardingView::place_focus() {
    // focusWidget() gives the child last focused in this window even while the window is inactive,
    // so a render in the background does not mistake that for lost focus.
    QWidget* focus = focusWidget();
    const bool lost = !focus || focus == this || !focus->isVisibleTo(this) || !focus->isEnabled();
    // On an unchanged step with a usable focus nothing moves, so repeated renders do not pull the
    // focus away from where the user tabbed.
    if (focused_step_ == step_ && !lost)
        return;
    focused_step_ = step_;
    ui::Button* forward = forward_button();
    if (forward->isEnabled())
        forward->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void OnboardingView::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The Enter key of the number pad carries KeypadModifier, so that flag is ignored; any other
    // modifier, as in Ctrl+Return, leaves the key to the base class.
    if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return ui::View::keyPressEvent(event);
    // Return presses the focused button, as in any dialog, and else the step's default one.
    auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
    // A focused button that is hidden on this step does not count, and the forward button is taken
    // instead.
    QAbstractButton* target = focused && focused->isVisibleTo(this) ? focused : forward_button();
    // With finish_ still disabled on the last step, Return clicks nothing. The event is accepted
    // all the same, so it does not travel on to a parent.
    if (target->isVisibleTo(this) && target->isEnabled())
        target->click();
    event->accept();
}

// Shared by the microphone and accessibility steps, which differ only in the widgets and the flag
// they pass. The button is for checking again, so it goes once the check succeeds.
void OnboardingView::render_permission_step(QLabel* status, ui::Button* button, bool granted) {
    status->setText(granted ? QStringLiteral("✓ 可用") : QStringLiteral("✗ 不可用"));
    set_text_colour(status, granted ? ui::fixed::SUCCESS : ui::fixed::FAILURE);
    button->setVisible(!granted);
}

void OnboardingView::render_model_step() {
    // One snapshot serves the whole step, so the label, status and description describe the same
    // moment.
    const model_manager::ModelManagerSnapshot snapshot = model_manager::snapshot();
    const ModelStatusPresentation shown =
        present_model_status(snapshot.status, snapshot.local_state.has_value());
    model_label_->setText(q(model_label(snapshot)));
    model_status_->setText(q(shown.status_line));
    set_text_colour(model_status_, tone_colour(shown.tone));
    model_description_->setText(q(shown.description));
    // The new text may wrap to a different number of lines than the last one, so the minimum
    // height is worked out again.
    fit_height(model_description_);
    retry_->setVisible(shown.retry);
}

// Loads the settings on each call and rebuilds all rows from them, so a shortcut changed in the
// meantime appears at the next render. Label pointers from an earlier render do not survive this.
void OnboardingView::render_how_to_use_step() {
    const settings::AppSettings document = settings::load();
    const std::vector<std::string> lines = how_to_use_lines(document);
    auto* list = static_cast<QVBoxLayout*>(how_to_use_list_->layout());
    // takeAt() passes ownership of the item to the caller, and deleting an item does not delete
    // its widget, so both are deleted here. Taking index 0 repeatedly empties the layout, and the
    // null returned at the end stops the loop.
    while (QLayoutItem* item = list->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto* problems = static_cast<QVBoxLayout*>(how_to_use_problems_->layout());
    while (QLayoutItem* item = problems->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // hotkey_problem is passed as the lookup, which keeps the wording of the lines apart from the
    // question of what the running hotkey manager reports.
    const std::vector<std::string> problem_lines =
        how_to_use_hotkey_problems(document, hotkey_problem);
    for (std::size_t i = 0; i < problem_lines.size(); ++i) {
        auto* label = new QLabel(q(problem_lines[i]), how_to_use_problems_);
        label->setObjectName(QStringLiteral("how-to-use-hotkey-problem-%1").arg(i + 1));
        label->setFont(ui::text_font(0.875));
        label->setAlignment(Qt::AlignHCenter);
        label->setWordWrap(true);
        label->setFixedWidth(CONTENT_WIDTH);
        fit_height(label);
        set_text_colour(label, ui::c("accent.background"));
        problems->addWidget(label);
    }
    // With no problems the holder is hidden, so the column leaves no gap for it.
    how_to_use_problems_->setVisible(!problem_lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Numbers count from 1, so index 0 becomes "1. " and its line. The number is substituted
        // first and the line second, so a percent sign in the line's text is not taken for a
        // placeholder.
        auto* label =
            new QLabel(QStringLiteral("%1. %2").arg(i + 1).arg(q(lines[i])), how_to_use_list_);
        label->setObjectName(QStringLiteral("how-to-use-line-%1").arg(i + 1));
        label->setFont(ui::text_font(1));
        label->setWordWrap(true);
        label->setFixedWidth(BODY_WIDTH);
        fit_height(label);
        set_text_colour(label, ui::c("foreground"));
        list->addWidget(label);
    }
}

// Fills the window with the theme's background, looked up at paint time; the update() that ends
// render() brings in a changed theme.
void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ui::c("background"));
}

bool OnboardingView::event(QEvent* event) {
    // A permission granted elsewhere shows as soon as the user comes back to the window.
    if (event->type() == QEvent::WindowActivate)
        notify();
    // The activation is only observed, not consumed: the base class still handles it like any
    // other event.
    return ui::View::event(event);
}

void OnboardingView::previous_step() {
    // The first step is a hard stop, whatever calls this, so step_ cannot fall below it and stays
    // a valid page index.
    if (step_ == WELCOME_STEP)
        return;
    --step_;
    notify();
}

void OnboardingView::next_step() {
    // Keeps step_ at or below LAST_STEP, the highest index in the page stack.
    if (step_ >= LAST_STEP)
        return;
    ++step_;
    notify();
}

void OnboardingView::grant_microphone() {
    // After the probe, a fresh look at the devices: a change re-renders the window.
    core::workers().start("microphone-probe",
                          [request = permission_probes().request_microphone](std::stop_token) {
                              if (request)
                                  request();
                              input_device_monitor::force_refresh();
                          });
    // Does not wait for the worker, so it may still read the older device list; the worker's own
    // refresh accounts for later changes.
    refresh_permissions();
    notify();
}

void OnboardingView::open_accessibility() {
    // X11 has no settings page that grants input simulation: the XTest extension is there or
    // not. The button still looks again, like after a visit to such a page.
    refresh_permissions();
    notify();
}

void OnboardingView::retry_model_download() {
    // Uses the same call that provides the default model in the first place; progress and errors
    // come back through the snapshot that render_model_step() reads.
    model_manager::ensure_default_model();
    notify();
}

void OnboardingView::finish() {
    // Emits from the event loop once the click handler has returned, so a receiver that deletes
    // this window does not destroy the button in the middle of its own signal. With this as the
    // timer's context, the call is dropped if the view is gone first.
    QTimer::singleShot(0, this, [this] { emit finished(); });
}

}  // namespace sonvik::components::onboarding
