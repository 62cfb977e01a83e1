#include "components/main_window/index.h"

#include <algorithm>
#include <functional>

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "components/main_window/about_page.h"
#include "components/main_window/appearance_page.h"
#include "components/main_window/asr_test_page.h"
#include "components/main_window/dictionary_page.h"
#include "components/main_window/general_page.h"
#include "components/main_window/history_page.h"
#include "components/main_window/hotkey_page.h"
#include "components/main_window/input_device_page.h"
#include "components/main_window/polish_page.h"
#include "logger.h"
#include "settings/settings.h"
#include "ui/theme.h"
#include "ui/tokens.h"

namespace sonvik::components::main_window {

namespace {

const logger::Target LOG{"sonvik::components::main_window::index"};

constexpr std::array<SettingsSection, SECTION_COUNT> ALL_SECTIONS{
    SettingsSection::General,      SettingsSection::Appearance, SettingsSection::Hotkey,
    SettingsSection::InputDevice,  SettingsSection::LlmPolish,  SettingsSection::Dictionary,
    SettingsSection::AsrBenchmark, SettingsSection::History,    SettingsSection::About,
};

size_t index_of(SettingsSection s) {
    return static_cast<size_t>(s);
}

}  // namespace

std::string_view section_name(SettingsSection section) {
    constexpr std::array<std::string_view, SECTION_COUNT> names{
        "General",    "Appearance",   "Hotkey",  "InputDevice", "LlmPolish",
        "Dictionary", "AsrBenchmark", "History", "About"};
    return names[index_of(section)];
}

QString section_label(SettingsSection section) {
    static const std::array<QString, SECTION_COUNT> labels{
        QStringLiteral("通用"),     QStringLiteral("外观"),     QStringLiteral("录音快捷键"),
        QStringLiteral("输入设备"), QStringLiteral("LLM 润色"), QStringLiteral("个人词典"),
        QStringLiteral("ASR 测试"), QStringLiteral("识别记录"), QStringLiteral("关于")};
    return labels[index_of(section)];
}

ui::Notification plain_notification(const QString& message) {
    ui::Notification n;
    n.identity = NOTIFICATION_IDENTITY;
    n.text = message;
    n.autohide = false;  // the window closes its notifications itself
    n.max_width = 420;
    return n;
}

// One sidebar entry: at least 33 px high, the active one filled with the accent colour.
// The sidebar is one stop of the Tab chain, as a list is: only the active entry takes the
// focus, and the arrow keys go from entry to entry.
class SidebarEntry : public QAbstractButton {
public:
    SidebarEntry(SettingsSection section, QWidget* parent) : QAbstractButton(parent) {
        setObjectName(QString::fromUtf8("sidebar-") + QString::fromUtf8(section_name(section)));
        setText(section_label(section));
        setCursor(Qt::PointingHandCursor);
        setFont(ui::text_font(0.875, QFont::Medium));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::NoFocus);
    }

    void setActive(bool active) {
        if (active_ == active)
            return;
        active_ = active;
        setFocusPolicy(active ? Qt::TabFocus : Qt::NoFocus);
        setProperty("active", active);
        update();
    }

    // Up, Down, Home and End, with the number of entries they move by.
    std::function<void(int)> on_move;
    bool isActive() const { return active_; }
    bool isHovered() const { return hovered_; }

    QSize sizeHint() const override {
        QFontMetrics fm(ui::text_font(0.875, QFont::Medium));
        return {fm.horizontalAdvance(text()) + 22, std::max(33, fm.height() + 10)};
    }

protected:
    void enterEvent(QEnterEvent*) override {
        hovered_ = true;
        update();
    }
    void leaveEvent(QEvent*) override {
        hovered_ = false;
        update();
    }
    void keyPressEvent(QKeyEvent* e) override {
        const int by = e->key() == Qt::Key_Up     ? -1
                       : e->key() == Qt::Key_Down ? 1
                       : e->key() == Qt::Key_Home ? -SECTION_COUNT
                       : e->key() == Qt::Key_End  ? SECTION_COUNT
                                                  : 0;
        if (by != 0 && e->modifiers() == Qt::NoModifier && on_move) {
            on_move(by);
            return;
        }
        QAbstractButton::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = Qt::transparent, text = ui::alpha(ui::c("sidebar.foreground"), 0.68);
        if (active_) {
            fill = ui::c("sidebar.accent.background");
            text = ui::c("sidebar.accent.foreground");
        } else if (hovered_) {
            fill = ui::alpha(ui::c("sidebar.accent.background"), 0.7);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 7, 7);
        // The kit's focus ring, inside the entry's edge.
        if (hasFocus()) {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(ui::c("ring"), 2));
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        }
        p.setFont(ui::text_font(0.875, QFont::Medium));
        p.setPen(text);
        p.drawText(rect().adjusted(11, 5, -11, -5), Qt::AlignVCenter | Qt::AlignLeft, this->text());
    }

private:
    bool active_ = false;
    bool hovered_ = false;
};

constexpr int MAIN_AREA_TOP = 18;
// The smallest page area: room for the widest page's controls side by side.
const QSize PAGE_MINIMUM{ui::rem(20), ui::rem(12.5)};

class Sidebar : public QWidget {
public:
    explicit Sidebar(MainWindowView* view) : QWidget(view) {
        setObjectName("sidebar");
        setFixedWidth(208);
        auto* outer = new QVBoxLayout(this);
        // The window has a title bar of its own here, so nothing is drawn over the content:
        // the first entry's text lines up with the page heading (the main area's top margin
        // less the entry's own padding) instead of keeping clear of window buttons.
        outer->setContentsMargins(10, MAIN_AREA_TOP - 5, 10, 16);
        outer->setSpacing(3);
        for (SettingsSection s : ALL_SECTIONS) {
            auto* entry = new SidebarEntry(s, this);
            // A click leaves the focus on the entry, so that Tab goes on into its page.
            connect(entry, &QAbstractButton::clicked, view, [this, view, entry, s] {
                view->select_section(s);
                setActive(s);
                entry->setFocus(Qt::MouseFocusReason);
            });
            entry->on_move = [this, view, s](int by) {
                const int to = std::clamp(int(index_of(s)) + by, 0, SECTION_COUNT - 1);
                view->select_section(ALL_SECTIONS[size_t(to)]);
                setActive(ALL_SECTIONS[size_t(to)]);
                entries_[size_t(to)]->setFocus(Qt::TabFocusReason);
            };
            entries_[index_of(s)] = entry;
            outer->addWidget(entry);
        }
        outer->addStretch(1);
    }

    void setActive(SettingsSection active) {
        SidebarEntry* now = entries_[index_of(active)];
        // A click on another entry brings the focus along, so that it never sits on an entry
        // the Tab chain no longer holds.
        const bool focused = std::any_of(entries_.begin(), entries_.end(),
                                         [](SidebarEntry* e) { return e->hasFocus(); });
        now->setActive(true);
        if (focused && !now->hasFocus())
            now->setFocus(Qt::OtherFocusReason);
        for (SettingsSection s : ALL_SECTIONS)
            if (s != active)
                entries_[index_of(s)]->setActive(false);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), ui::c("sidebar.background"));
        p.fillRect(QRect(width() - 1, 0, 1, height()), ui::c("sidebar.border"));
    }

private:
    std::array<SidebarEntry*, SECTION_COUNT> entries_{};
};

MainWindowView::MainWindowView(QWidget* parent) : ui::View(parent) {
    setObjectName("main-window-view");
    // The view holds the focus when the window opens, for Ctrl+W, but is no stop of the Tab
    // chain: it shows nothing of its own to be on.
    setFocusPolicy(Qt::ClickFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new Sidebar(this);
    row->addWidget(sidebar_);

    auto* main = new QWidget(this);
    main->setObjectName("main-area");
    main->setMinimumWidth(0);
    auto* main_layout = new QVBoxLayout(main);
    main_layout->setContentsMargins(22, MAIN_AREA_TOP, 18, 18);
    stack_ = new QStackedWidget(main);
    // Pages are built when first shown: left to them, the window's minimum would grow as
    // they come, and a window shrunk that far would widen by itself. The limit is the one
    // every page fits in, known from the start.
    stack_->setMinimumSize(PAGE_MINIMUM);
    main_layout->addWidget(stack_);
    row->addWidget(main, 1);

    // From anywhere in the window, the next and the previous section, as in a settings
    // window's tabs.
    auto* next = new QAction(this);
    next->setObjectName("next-section");
    next->setShortcuts(
        {QKeySequence(Qt::CTRL | Qt::Key_PageDown), QKeySequence(Qt::CTRL | Qt::Key_Tab)});
    next->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(next, &QAction::triggered, this, [this] { select_next_section(1); });
    addAction(next);
    auto* previous = new QAction(this);
    previous->setObjectName("previous-section");
    previous->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_PageUp),
                            QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab)});
    previous->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(previous, &QAction::triggered, this, [this] { select_next_section(-1); });
    addAction(previous);

    // Only the shown page is built with the window, so that it paints soon after the start;
    // the others are built when first asked for. The saved device is checked by the render
    // itself, whichever page is shown.
    page(active_section_);
}

SectionPage* MainWindowView::create_page(SettingsSection section) {
    switch (section) {
        case SettingsSection::General:
            return new GeneralPage(*this);
        case SettingsSection::Appearance:
            return new AppearancePage(*this);
        case SettingsSection::Hotkey:
            return new HotkeyPage(*this);
        case SettingsSection::InputDevice:
            return new InputDevicePage(*this, devices_);
        case SettingsSection::LlmPolish:
            return new PolishPage(*this);
        case SettingsSection::Dictionary:
            return new DictionaryPage(*this);
        case SettingsSection::AsrBenchmark:
            return new AsrTestPage(*this);
        case SettingsSection::History:
            return new HistoryPage(*this);
        case SettingsSection::About:
            return new AboutPage(*this);
    }
    return nullptr;
}

void MainWindowView::install(SettingsSection section, SectionPage* page) {
    page->setObjectName(QString::fromUtf8("page-") + QString::fromUtf8(section_name(section)));
    pages_[index_of(section)] = page;
    stack_->addWidget(page);
}

MainWindowView::~MainWindowView() {
    closing();
}

SectionPage* MainWindowView::page(SettingsSection section) {
    if (!pages_[index_of(section)])
        install(section, create_page(section));
    return pages_[index_of(section)];
}

void MainWindowView::select_section(SettingsSection section) {
    if (section != active_section_)
        page(active_section_)->left();
    active_section_ = section;
    page(section)->entered();
    notify();
}

void MainWindowView::select_next_section(int by) {
    const int to = (int(index_of(active_section_)) + by + SECTION_COUNT) % SECTION_COUNT;
    select_section(ALL_SECTIONS[size_t(to)]);
    sidebar_->setActive(active_section_);
}

// The shown page is always built.
bool MainWindowView::capturing_keys() const {
    return pages_[index_of(active_section_)]->capturing_keys();
}

void MainWindowView::close_window() {
    if (capturing_keys())
        return;
    closing();
    if (QWidget* w = window())
        w->close();
}

void MainWindowView::closing() {
    if (closed_)
        return;
    closed_ = true;
    for (SectionPage* p : pages_)
        if (p)
            p->closing();
}

void MainWindowView::show_notification(std::string message) {
    pending_notification_ = std::move(message);
    notify();
}

void MainWindowView::render() {
    if (sync_input_devices(devices_)) {
        LOG.info("输入设备设置中的已选设备不可用，已重置为系统默认");
        LOG.info("准备展示通知: fallback -> system default");
        show_notification("当前输入设备不可用，已切换为系统默认");
    }
    notification_step();
    sidebar_->setActive(active_section_);
    SectionPage* shown = page(active_section_);
    stack_->setCurrentWidget(shown);
    shown->render();
}

void MainWindowView::notification_step() {
    if (!pending_notification_)
        pending_notification_ = notifications_ ? notifications_() : std::nullopt;
    if (!pending_notification_)
        return;
    const QString text = QString::fromStdString(*pending_notification_);
    pending_notification_.reset();
    QPointer<ui::WindowRoot> root = ui::WindowRoot::of(this);
    if (!root)
        return;
    LOG.info("render 阶段推送通知到窗口");
    root->push(plain_notification(text));
    // Closing goes by identity, so this also closes a newer notification shown by then.
    QTimer::singleShot(ui::TIMING.notification_close, root, [root] {
        if (root)
            root->close(NOTIFICATION_IDENTITY);
    });
    LOG.info("窗口通知推送完成");
}

void MainWindowView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ui::c("background"));
}

// The device list may have changed while the window was in the background.
void MainWindowView::changeEvent(QEvent* e) {
    if (e->type() == QEvent::ActivationChange && isActiveWindow())
        notify();
    ui::View::changeEvent(e);
}

namespace {

// Closing by the window's own button reaches the view here.
class MainWindowRoot : public ui::WindowRoot {
public:
    MainWindowRoot() {
        setObjectName("main-window");
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(QString());
        // The title bar stays empty; X11 tools find the window by its role.
        setWindowRole("main-window");
    }

protected:
    void closeEvent(QCloseEvent* e) override {
        if (auto* view = qobject_cast<MainWindowView*>(content()))
            view->closing();
        ui::WindowRoot::closeEvent(e);
    }
};

}  // namespace

QWidget* create_window(NotificationSource notifications) {
    auto* root = new MainWindowRoot();
    auto* view = new MainWindowView(root);
    view->set_notification_source(std::move(notifications));
    root->setContent(view);
    auto* close = new QAction(root);
    close->setObjectName("close-window");
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QObject::connect(close, &QAction::triggered, view, &MainWindowView::close_window);
    root->addAction(close);
    return root;
}

MainWindowView* view_of(QWidget* window) {
    if (!window)
        return nullptr;
    if (auto* view = qobject_cast<MainWindowView*>(window))
        return view;
    return window->findChild<MainWindowView*>();
}

void focus_view(QWidget* window) {
    if (MainWindowView* view = view_of(window))
        view->setFocus(Qt::ActiveWindowFocusReason);
}

void notify(QWidget* window) {
    if (MainWindowView* view = view_of(window))
        view->notify();
}

}  // namespace sonvik::components::main_window
