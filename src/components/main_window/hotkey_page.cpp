/*
 * Edits the two recording bindings and shows whether each one works. The switches and buttons go
 * through change_binding, a typed combination through record_key and save_recorded_hotkey; both
 * alter a loaded copy of the settings and hand it to apply_app_settings, which validates, saves
 * and registers, in that order. Render reads the settings afresh, so the widgets are no source of
 * truth. A keyboard recording lasts while recording_target_ is set, and grabs_released_ tells
 * whether our grabs are let go for it. A mouse capture lives in the hotkey manager instead, and
 * starting either kind ends the other.
 */
#include "components/main_window/hotkey_page.h"

#include <algorithm>
#include <cctype>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "components/main_window/page_boxes.h"
#include "core/text.h"
#include "hotkey/bindings.h"
#include "hotkey/global.h"
#include "hotkey/key_positions.h"
#include "hotkey/manager.h"
#include "logger.h"
#include "platform/desktop.h"
#include "settings/settings.h"
#include "ui/button.h"
#include "ui/switch.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

namespace {

const logger::Target LOG{"sonvik::components::main_window::hotkey"};

using hotkey::HotkeyAction;
using settings::MouseClickMode;

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: tolower is undefined for a negative char, which the bytes of UTF-8 text
    // can be.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A key alone or modifiers alone do not count, nor does a key made of blanks.
bool has_combination(const settings::HotkeySettings& b) {
    return !text::trim(b.key).empty() && !b.modifiers.empty();
}

int index_of(HotkeyAction action) {
    return action == HotkeyAction::Toggle ? 0 : 1;
}

QString id(const char* name, HotkeyAction action) {
    // The same index picks the card and ends the widget's name, so "hotkey-card" becomes
    // "hotkey-card-0" for Toggle and "hotkey-card-1" for Hold.
    return QString("%1-%2").arg(name).arg(index_of(action));
}

// The binding an action edits; the hold binding is made when the settings have none.
settings::HotkeySettings& binding_of(settings::AppSettings& s, HotkeyAction action) {
    // The reference points into `s` and must not outlive it. Edits made through it stay in that
    // copy until it is saved.
    if (action == HotkeyAction::Toggle)
        return s.hotkey;
    if (!s.hold_hotkey)
        s.hold_hotkey = empty_binding();
    return *s.hold_hotkey;
}

// Returns a copy and leaves the settings alone, so merely showing the page does not create a hold
// binding.
settings::HotkeySettings shown_binding(const settings::AppSettings& s, HotkeyAction action) {
    if (action == HotkeyAction::Toggle)
        return s.hotkey;
    return s.hold_hotkey.value_or(empty_binding());
}

// Runs `f` on the shared manager, or returns a default R when there is none, so a caller cannot
// tell a missing manager from a default answer. Callbacks with nothing to report return 0, which
// gives R a value to default to.
template <typename F>
auto with_manager(F&& f) -> std::invoke_result_t<F, hotkey::HotkeyManager&> {
    using R = std::invoke_result_t<F, hotkey::HotkeyManager&>;
    auto global = hotkey::GlobalHotkeyManager.get();
    if (!global)
        return R{};
    return global->with([&](std::unique_ptr<hotkey::HotkeyManager>& m) -> R {
        if (!m)
            return R{};
        return f(*m);
    });
}

// The manager owns the capture, so the page asks for it at each render instead of keeping a copy
// that could fall behind.
std::optional<HotkeyAction> current_capture() {
    return with_manager([](hotkey::HotkeyManager& m) { return m.current_mouse_button_capture(); });
}

void cancel_capture() {
    with_manager([](hotkey::HotkeyManager& m) {
        m.cancel_mouse_button_capture();
        return 0;
    });
}

const char* bool_text(bool b) {
    return b ? "true" : "false";
}

ThemedLabel* label(const QString& text, double rem, QFont::Weight w = QFont::Normal,
                   const char* tok = "foreground") {
    return new ThemedLabel(text, rem, w, tok);
}

Box* bordered(int gap) {
    auto* box = new Box(QMargins(ui::rem(0.75), ui::rem(0.75), ui::rem(0.75), ui::rem(0.75)), gap,
                        ui::rem(0.5));
    box->set_border(token("border"));
    return box;
}

}  // namespace

std::string keyboard_hotkey_display(const settings::HotkeySettings& binding) {
    if (!has_combination(binding))
        return "键盘快捷键(未设置)";
    std::vector<std::string> keys;
    // A modifier without a label falls back to its stored name in lower case, while the key is
    // shown in upper case: an unknown "Foo" with the key "a" reads "foo+A".
    for (const std::string& m : binding.modifiers)
        keys.push_back(hotkey::modifier_key_label(m).value_or(lower(m)));
    keys.push_back(upper(binding.key));
    return fmt::format("{}", fmt::join(keys, "+"));
}

std::string mouse_hotkey_display(const settings::HotkeySettings& binding) {
    if (!binding.mouse_button)
        return "鼠标侧键(未设置)";
    return fmt::format("鼠标侧键({}，{})", *binding.mouse_button,
                       binding.mouse_click_mode == MouseClickMode::Single ? "单击" : "双击");
}

std::string hotkey_summary(const settings::HotkeySettings& binding) {
    // A disabled binding hides its parts even when they are set. An enabled one lists the parts
    // switched on, joined by " / ", and reads as not set when both are off.
    if (!binding.enabled)
        return "未启用";
    std::vector<std::string> parts;
    if (binding.keyboard_enabled)
        parts.push_back(keyboard_hotkey_display(binding));
    if (binding.mouse_enabled)
        parts.push_back(mouse_hotkey_display(binding));
    return parts.empty() ? "未设置" : fmt::format("{}", fmt::join(parts, " / "));
}

// Sets the switches and modes itself, whatever the struct's own defaults are. The key, the
// modifiers and the mouse button stay at those defaults.
settings::HotkeySettings empty_binding() {
    settings::HotkeySettings b;
    b.enabled = false;
    b.keyboard_enabled = false;
    b.mouse_enabled = false;
    b.mouse_click_mode = MouseClickMode::Single;
    b.trigger_mode = settings::HotkeyTriggerMode::Toggle;
    b.input_kind = settings::HotkeyInputKind::Keyboard;
    return b;
}

// The retained widgets of one binding's card.
struct HotkeyPage::Card {
    // The widgets belong to the page's layouts, not to the Card. Each prompt row has a current row
    // as its counterpart, and render shows exactly one of the two.
    HotkeyAction action;
    ui::Switch* enable = nullptr;
    ThemedLabel* summary = nullptr;
    ui::Switch* keyboard = nullptr;
    QWidget* keyboard_prompt_row = nullptr;
    QWidget* keyboard_current_row = nullptr;
    ThemedLabel* keyboard_current = nullptr;
    ThemedLabel* keyboard_inactive = nullptr;
    ui::Button* edit = nullptr;
    ui::Switch* mouse = nullptr;
    ui::Button* single = nullptr;
    ui::Button* double_click = nullptr;
    QWidget* mouse_prompt_row = nullptr;
    QWidget* mouse_current_row = nullptr;
    ThemedLabel* mouse_current = nullptr;
};

namespace {

QWidget* row_of(QWidget* left, QWidget* right) {
    return spread_row(left, right, ui::rem(0.5));
}

ThemedLabel* wrapped(ThemedLabel* label) {
    label->setWordWrap(true);
    return label;
}

ThemedLabel* named(ThemedLabel* label, const QString& name) {
    label->setObjectName(name);
    return label;
}

template <typename Slot>
ui::Button* outline_button(QObject* receiver, const QString& name, const char* text, Slot clicked) {
    auto* button = new ui::Button(name, text, ui::Button::Style::Outline);
    // The receiver is the context of the connection, so once the page is destroyed the slot, which
    // captures it, can no longer run.
    QObject::connect(button, &QAbstractButton::clicked, receiver, std::move(clicked));
    return button;
}

// A part of a card: a box headed by its name and the switch that turns it on and off.
Box* part_box(const char* title, ui::Switch* toggle) {
    auto* box = bordered(ui::rem(0.5));
    box->column()->addWidget(row_of(label(title, 0.875, QFont::Medium), toggle));
    return box;
}

// What a card shows while it waits for a key or a button to be pressed.
ThemedLabel* prompt(const char* text, const QString& name) {
    return named(label(text, 1, QFont::Normal, "accent.background"), name);
}

}  // namespace

HotkeyPage::HotkeyPage(PageHost& host) : SectionPage(host) {
    auto* content = new QWidget();
    auto* column = column_layout(content, ui::rem(1));
    // Under Wayland the grabs and the typing reach X11 windows only: the user must know why a
    // binding does nothing in the window in front.
    if (platform::desktop()->session_kind() == platform::SessionKind::Wayland) {
        auto* limit = label(QString::fromUtf8(platform::WAYLAND_SESSION_LIMIT), 0.875,
                            QFont::Normal, "accent.background");
        limit->setObjectName("hotkey-wayland-limit");
        limit->setWordWrap(true);
        column->addWidget(limit);
    }
    // Render dereferences the entries of cards_ without a null check, so both cards have to be
    // made here.
    column->addWidget(
        card_box(HotkeyAction::Toggle, "按一下开始/结束", "按一次开始录音，再按一次停止并转写。"));
    column->addWidget(
        card_box(HotkeyAction::Hold, "按住录音", "按下开始录音，松开后立即停止并开始转写。"));
    column->addWidget(wrapped(label(
        "两组快捷键互相独立。若当前已有另一种模式在录音，新的热键事件会被忽略，不会抢占当前录音。",
        0.75, QFont::Normal, "muted.foreground")));
    set_body(section_heading("录音快捷键"), content);
}

HotkeyPage::~HotkeyPage() {
    // Without a recording this does nothing. With one, it brings back the grabs that were let go
    // for this page, which otherwise would stay released after the page has gone.
    closing();
}

QWidget* HotkeyPage::card_box(HotkeyAction action, const QString& title,
                              const QString& description) {
    auto& card = cards_[index_of(action)];
    // Stored before the parts are built, as keyboard_box and mouse_box write their widgets into
    // it. Everything but the action starts out null.
    card = std::make_unique<Card>(Card{action});
    auto* box = bordered(ui::rem(0.75));
    box->setObjectName(id("hotkey-card", action));

    auto* titles = new QWidget();
    auto* title_column = column_layout(titles, ui::rem(0.25));
    title_column->addWidget(label(title, 0.875, QFont::DemiBold));
    title_column->addWidget(label(description, 0.75, QFont::Normal, "muted.foreground"));
    card->enable = binding_switch(action, Control::Enable, "toggle-enable-hotkey");
    box->column()->addWidget(spread_row(titles, card->enable, ui::rem(0.75)));

    card->summary =
        named(label({}, 0.75, QFont::Normal, "muted.foreground"), id("hotkey-summary", action));
    box->column()->addWidget(card->summary);
    box->column()->addWidget(keyboard_box(*card));
    box->column()->addWidget(mouse_box(*card));
    return box;
}

ui::Switch* HotkeyPage::binding_switch(HotkeyAction action, Control control, const char* name) {
    auto* toggle = new ui::Switch(id(name, action));
    // The signal carries the state the user wants; what the switch shows is set by render from the
    // saved settings.
    connect(toggle, &ui::Switch::requested, this,
            [this, action, control](bool on) { change_binding(action, control, on); });
    return toggle;
}

QWidget* HotkeyPage::keyboard_box(Card& card) {
    const HotkeyAction action = card.action;
    card.keyboard = binding_switch(action, Control::Keyboard, "toggle-keyboard-hotkey");
    Box* box = part_box("键盘快捷键", card.keyboard);

    // Cancelling needs no action, because recording_target_ names at most one card at a time.
    card.keyboard_prompt_row =
        row_of(prompt("请按下新的键盘快捷键组合...", id("keyboard-capture-prompt", action)),
               outline_button(this, id("cancel-keyboard-capture", action), "取消",
                              [this] { cancel_keyboard_recording(); }));
    box->column()->addWidget(card.keyboard_prompt_row);
    card.keyboard_current = named(label({}, 1), id("keyboard-hotkey-display", action));
    card.edit = outline_button(this, id("edit-keyboard-hotkey", action), "设置快捷键",
                               [this, action] { start_keyboard_recording(action); });
    card.keyboard_current_row = row_of(card.keyboard_current, card.edit);
    box->column()->addWidget(card.keyboard_current_row);

    // A combination the system refused does nothing: the card must not look as if it did.
    card.keyboard_inactive = named(wrapped(label({}, 0.875, QFont::Normal, "accent.background")),
                                   id("keyboard-hotkey-inactive", action));
    box->column()->addWidget(card.keyboard_inactive);
    box->column()->addWidget(
        label("至少需要一个修饰键。", 0.75, QFont::Normal, "muted.foreground"));
    return box;
}

QWidget* HotkeyPage::mouse_box(Card& card) {
    const HotkeyAction action = card.action;
    card.mouse = binding_switch(action, Control::Mouse, "toggle-mouse-hotkey");
    Box* box = part_box("鼠标侧键", card.mouse);

    auto* modes = new QWidget();
    auto* modes_row = new QHBoxLayout(modes);
    modes_row->setContentsMargins(0, 0, 0, 0);
    modes_row->setSpacing(ui::rem(0.5));
    card.single = outline_button(this, id("mouse-click-single", action), "单击",
                                 [this, action] { change_binding(action, Control::SingleClick); });
    card.double_click =
        outline_button(this, id("mouse-click-double", action), "双击",
                       [this, action] { change_binding(action, Control::DoubleClick); });
    modes_row->addWidget(card.single);
    modes_row->addWidget(card.double_click);
    box->column()->addWidget(row_of(label("触发方式", 0.875, QFont::Medium), modes));

    // As with the keyboard prompt, cancelling names no action: the manager reports a single
    // current capture.
    card.mouse_prompt_row = row_of(prompt("按下侧键...", id("mouse-capture-prompt", action)),
                                   outline_button(this, id("cancel-mouse-capture", action), "取消",
                                                  [this] { cancel_mouse_capture(); }));
    box->column()->addWidget(card.mouse_prompt_row);
    card.mouse_current = named(label({}, 1), id("mouse-hotkey-display", action));
    card.mouse_current_row = row_of(
        card.mouse_current, outline_button(this, id("capture-mouse-hotkey", action), "设置侧键",
                                           [this, action] { start_mouse_capture(action); }));
    box->column()->addWidget(card.mouse_current_row);
    box->column()->addWidget(
        wrapped(label("已绑定的单击/双击会拦截；未绑定的另一种点击方式会回放原侧键行为。", 0.75,
                      QFont::Normal, "muted.foreground")));
    return box;
}

void HotkeyPage::render() {
    // Loaded on each render, so a change made elsewhere shows up here without any signal from the
    // settings.
    const settings::AppSettings s = settings::load();
    const std::optional<HotkeyAction> capture = current_capture();
    const auto problem = [](HotkeyAction action, const settings::HotkeySettings& b) {
        return with_manager([&](hotkey::HotkeyManager& m) -> std::optional<std::string> {
            return m.keyboard_problem(action, b);
        });
    };
    for (const auto& card : cards_) {
        const settings::HotkeySettings b = shown_binding(s, card->action);
        card->enable->setOn(b.enabled);
        card->summary->setText(QString::fromStdString("当前：" + hotkey_summary(b)));
        card->keyboard->setOn(b.keyboard_enabled);
        // An empty target equals neither action, so outside a recording both cards show their
        // current combination.
        const bool recording = recording_target_ == card->action;
        card->keyboard_prompt_row->setVisible(recording);
        card->keyboard_current_row->setVisible(!recording);
        card->keyboard_current->setText(
            QString::fromStdString("当前：" + keyboard_hotkey_display(b)));
        // While a combination is being recorded the grabs are let go on purpose.
        const std::optional<std::string> inactive =
            recording_target_ ? std::nullopt : problem(card->action, b);
        card->keyboard_inactive->setText(
            inactive ? QString::fromStdString(
                           hotkey::inactive_combination_text(keyboard_hotkey_display(b), *inactive))
                     : QString());
        card->keyboard_inactive->setVisible(inactive.has_value());
        card->edit->setText(has_combination(b) ? "修改快捷键" : "设置快捷键");
        // The two texts can differ in width, so the layout is told to ask for the size again.
        card->edit->updateGeometry();
        card->mouse->setOn(b.mouse_enabled);
        card->single->setSelected(b.mouse_click_mode == MouseClickMode::Single);
        card->double_click->setSelected(b.mouse_click_mode == MouseClickMode::Double);
        const bool capturing = capture == card->action;
        card->mouse_prompt_row->setVisible(capturing);
        card->mouse_current_row->setVisible(!capturing);
        card->mouse_current->setText(QString::fromStdString("当前：" + mouse_hotkey_display(b)));
    }
}

// Key presses typed into another page must never become a binding.
void HotkeyPage::left() {
    if (recording_target_)
        end_recording(true);
}

void HotkeyPage::closing() {
    if (recording_target_)
        end_recording(true);
}

// While a combination is being recorded our own grabs would take it away from this window, so
// they are let go; but only while the window has the keyboard focus: in every other program
// the bindings must go on working.
void HotkeyPage::sync_grabs(bool focused) {
    // Only a recording in the focused window lets the grabs go; in the other three cases they are
    // held. Leaving the window during a recording therefore brings them back, and returning
    // releases them again.
    const bool release = recording_target_.has_value() && focused;
    // Acts on a change only, so repeated activation events neither register nor unregister twice.
    if (release == grabs_released_)
        return;
    grabs_released_ = release;
    if (release)
        release_grabs();
    else
        register_from_settings();
}

bool HotkeyPage::window_focused() const {
    return window()->isActiveWindow();
}

void HotkeyPage::release_grabs() {
    with_manager([](hotkey::HotkeyManager& m) {
        m.unregister_all();
        return 0;
    });
}

void HotkeyPage::register_from_settings() {
    // Reads the settings as they are now, so anything saved while the grabs were released is
    // registered too.
    const settings::AppSettings s = settings::load();
    auto done = with_manager([&](hotkey::HotkeyManager& m) -> core::Status {
        return hotkey::register_all_from_settings(m, s);
    });
    // Only logged: a combination that could not be registered is explained on its card, which
    // render asks the manager about.
    if (!done)
        LOG.error("注册新快捷键失败: {}", done.error());
}

void HotkeyPage::start_keyboard_recording(HotkeyAction action) {
    // Ends a mouse capture first, so that the page does not wait for a key and a button at once.
    cancel_capture();
    host().notify();
    const bool was_recording = recording_target_.has_value();
    recording_target_ = action;
    // Starting again from the other card just moves the target, so whatever the first attempt
    // gathered has to be cleared.
    recorded_modifiers_ = {};
    recorded_key_.reset();
    // Installed on the application because key presses go to whichever widget has the focus. If a
    // recording was already running, the filter is in place.
    if (!was_recording)
        qApp->installEventFilter(this);
    sync_grabs(window_focused());
    host().notify();
}

void HotkeyPage::cancel_keyboard_recording() {
    end_recording(true);
    host().notify();
}

void HotkeyPage::end_recording(bool reregister) {
    // May be called with no recording running: the resets then change nothing, and the grabs are
    // registered only if they had been released. start_mouse_capture relies on this.
    recording_target_.reset();
    recorded_modifiers_ = {};
    recorded_key_.reset();
    qApp->removeEventFilter(this);
    // Without `reregister` the caller registers the bindings itself right after.
    if (std::exchange(grabs_released_, false) && reregister)
        register_from_settings();
}

void HotkeyPage::start_mouse_capture(HotkeyAction action) {
    // Ends a keyboard recording first, so the grabs are registered again before the manager starts
    // waiting for a button.
    end_recording(true);
    with_manager([action](hotkey::HotkeyManager& m) {
        m.begin_mouse_button_capture(action);
        return 0;
    });
    host().notify();
}

void HotkeyPage::cancel_mouse_capture() {
    cancel_capture();
    host().notify();
}

bool HotkeyPage::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    // The event decides the focus here, not window_focused(). It is not consumed, as the window
    // needs it for its own work.
    if (recording_target_ && watched == window() &&
        (type == QEvent::WindowActivate || type == QEvent::WindowDeactivate))
        sync_grabs(type == QEvent::WindowActivate);
    if (recording_target_ && (type == QEvent::ShortcutOverride || type == QEvent::KeyPress)) {
        // Qt offers a key event to the native window object first. That is not a QWidget, so the
        // event passes through and is caught when it reaches the focused widget.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == window()) {
            // Accepting the override keeps Ctrl+W and the other shortcuts from firing, so the
            // press itself arrives as a key press.
            event->accept();
            // An override and a press arrive for the same key. Both are consumed, but only the
            // press is recorded, or one stroke would be stored twice.
            if (type == QEvent::KeyPress)
                record_key(*static_cast<QKeyEvent*>(event));
            // Keeps the key from the focused widget: Space, for example, would otherwise press a
            // focused button in the middle of the recording.
            return true;
        }
    }
    return SectionPage::eventFilter(watched, event);
}

namespace {

// Decides only whether record_key stays silent about a key without a binding name.
bool is_modifier_key(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_Mode_switch:
        // A code of 0 identifies no key, so it is passed over in silence like a bare modifier.
        // Key_unknown is left out on purpose here: it is reported by its number.
        case 0:
            return true;
        default:
            return false;
    }
}

// What the key is called on the keyboard ("Left", "Backspace", "-", "F13"), or its key
// number when it has no name.
std::string unbindable_key_name(const QKeyEvent& event) {
    // An unknown key is given an empty name directly, so it falls through to the number below:
    // scan code 200 reads "#200".
    const QString text = event.key() == Qt::Key_unknown
                             ? QString()
                             : QKeySequence(event.key()).toString(QKeySequence::PortableText);
    return text.isEmpty() ? fmt::format("#{}", event.nativeScanCode()) : text.toStdString();
}

}  // namespace

// Returns true when a recording took the press, even if nothing was stored; false means only that
// no recording is running.
bool HotkeyPage::record_key(const QKeyEvent& event) {
    if (!recording_target_)
        return false;
    const Qt::KeyboardModifiers mods = event.modifiers();
    // Replaced at each press rather than added up, so a modifier let go in between does not count.
    // The values are positional and must follow the order of the struct's fields.
    recorded_modifiers_ = {mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::AltModifier),
                           mods.testFlag(Qt::ShiftModifier), mods.testFlag(Qt::MetaModifier),
                           false};
    // The key's place, not what the layout prints: that is what registration grabs. Bare
    // modifier keys have no name here.
    const std::optional<std::string_view> name =
        hotkey::key_name_for_x11_keycode(event.nativeScanCode());
    // For Ctrl+A the first press is Ctrl alone. It has no name here, so it ends silently and the
    // recording waits for A, whose own event carries Ctrl among its modifiers.
    if (!name || name->empty()) {
        // Nothing is stored, as the registration would refuse the key; the user is told why
        // the press did nothing.
        if (!is_modifier_key(event.key())) {
            const std::string message =
                fmt::format("注册新快捷键失败: 无法识别的按键: {}", unbindable_key_name(event));
            LOG.error("{}", message);
            host().show_notification(message);
            host().notify();
        }
        return true;
    }
    recorded_key_ = std::string(*name);
    // The recording ends inside this call if the combination is accepted. Otherwise the target
    // stays set and the next press is another try.
    save_recorded_hotkey(*recording_target_);
    host().notify();
    return true;
}

void HotkeyPage::save_recorded_hotkey(HotkeyAction action) {
    if (!recorded_key_)
        return;
    // Built in a fixed order, whatever order the keys went down in, so Ctrl+Shift+A and
    // Shift+Ctrl+A are both stored as shift, ctrl.
    std::vector<std::string> modifiers;
    if (recorded_modifiers_.shift)
        modifiers.emplace_back("shift");
    if (recorded_modifiers_.alt)
        modifiers.emplace_back("alt");
    if (recorded_modifiers_.control)
        modifiers.emplace_back("ctrl");
    if (recorded_modifiers_.platform)
        modifiers.emplace_back("cmd");
    // A plain key is only logged. recording_target_ has not been touched, so the prompt stays up
    // and waits for a better combination.
    if (modifiers.empty()) {
        LOG.warn("快捷键必须包含至少一个修饰键");
        return;
    }
    settings::AppSettings s = settings::load();
    // Only the keyboard part and the overall switch are changed below; the mouse button and its
    // click mode keep their values.
    settings::HotkeySettings& b = binding_of(s, action);
    b.enabled = true;
    b.keyboard_enabled = true;
    b.modifiers = modifiers;
    b.key = *recorded_key_;
    // Copied because end_recording clears recorded_key_ before the log line at the end uses it.
    const std::string key = *recorded_key_;
    // The recording ends when this goes through: the new grabs must then stay.
    const std::optional<HotkeyAction> target = std::exchange(recording_target_, std::nullopt);
    // With the target empty, the sync_grabs inside this call finds no recording and so leaves the
    // new grabs in place.
    const bool applied = apply_app_settings(s);
    recording_target_ = target;
    if (!applied) {
        // The recording goes on after a refusal. If registration had been reached, the grabs are
        // held again by now, and with the target restored this lets them go for the next try.
        sync_grabs(window_focused());
    } else {
        // False because the new bindings are registered already; registering them once more would
        // be wasted work.
        end_recording(false);
        std::vector<std::string> quoted;
        for (const auto& m : modifiers)
            quoted.push_back("\"" + m + "\"");
        LOG.info("快捷键已更新 ({}): [{}] + {}", hotkey::action_name(action),
                 fmt::join(quoted, ", "), key);
    }
}

bool HotkeyPage::apply_app_settings(const settings::AppSettings& s) {
    // Comes before the save, so a conflict between the bindings does not reach the stored
    // settings, and the grabs stay as they were.
    if (core::Status valid = hotkey::validate_bindings(s); !valid) {
        LOG.warn("快捷键配置无效: {}", valid.error());
        host().show_notification("快捷键冲突，请更换按键");
        return false;
    }
    // Saved before it is registered: a failed save leaves the grabs untouched, while a refused
    // registration returns false with the settings already stored.
    if (core::Status saved = settings::save(s); !saved) {
        LOG.error("保存快捷键配置失败: {}", saved.error().chain());
        return false;
    }
    core::Status registered = with_manager([&](hotkey::HotkeyManager& m) -> core::Status {
        return hotkey::register_all_from_settings(m, s);
    });
    // A recording that goes on keeps the focused window free of our grabs.
    grabs_released_ = false;
    // Registering has just brought the grabs back, so the flag had to be cleared first. With a
    // recording still on in the focused window, a stale true would match the wanted state here and
    // the grabs would stay held.
    sync_grabs(window_focused());
    if (!registered) {
        LOG.error("注册新快捷键失败: {}", registered.error());
        return false;
    }
    // Reached on success only, so a caller that needs a render after a failure has to ask for it.
    host().notify();
    return true;
}

void HotkeyPage::change_binding(HotkeyAction action, Control control, bool on) {
    settings::AppSettings s = settings::load();
    settings::HotkeySettings& b = binding_of(s, action);
    const char* what = nullptr;
    const char* value = bool_text(on);
    switch (control) {
        case Control::Enable:
            // The exchange returns the old value, so a request that changes nothing leaves before
            // any saving or registering. Only the local copy was written to, and it is dropped.
            if (std::exchange(b.enabled, on) == on)
                return;
            what = "快捷键启用状态";
            // The grabs come back now, whether or not the change goes through.
            if (!on && recording_target_ == action)
                end_recording(true);
            break;
        case Control::Keyboard:
            if (std::exchange(b.keyboard_enabled, on) == on)
                return;
            what = "键盘快捷键启用状态";
            break;
        case Control::Mouse:
            if (std::exchange(b.mouse_enabled, on) == on)
                return;
            what = "鼠标侧键启用状态";
            if (!on) {
                // Switching the part off while it waits for a button would leave the prompt
                // standing, so the capture ends now and the card is redrawn even if the change
                // below is refused.
                cancel_capture();
                host().notify();
            }
            break;
        case Control::SingleClick:
        case Control::DoubleClick: {
            const MouseClickMode mode =
                control == Control::SingleClick ? MouseClickMode::Single : MouseClickMode::Double;
            if (std::exchange(b.mouse_click_mode, mode) == mode)
                return;
            what = "鼠标侧键触发方式";
            // Replaces the true or false prepared above, so that the log names the chosen way of
            // clicking.
            value = mode == MouseClickMode::Single ? "Single" : "Double";
            // Picking a way of clicking switches the mouse part on, even if it was off before.
            b.mouse_enabled = true;
            break;
        }
    }
    // A part switched on, or a way of clicking chosen, switches the whole binding on with it.
    if (on)
        b.enabled = true;
    // A part switched off leaves the whole binding enabled. On failure nothing more is written
    // here, as apply_app_settings has already logged the cause.
    if (apply_app_settings(s))
        LOG.info("{}已更新 ({}): {}", what, hotkey::action_name(action), value);
}

}  // namespace sonvik::components::main_window
