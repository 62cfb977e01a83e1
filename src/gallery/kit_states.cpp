// The kit's own widgets, each in the states a window can put it in.
#include <QApplication>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "gallery/registry.h"
#include "ui/kit.h"

namespace sonvik::gallery {

namespace {

using ui::Button;

// A plain page on the theme's background, with a column of rows.
struct Page {
    // Declared before column because the layout is built from it. Page does not delete it: the
    // builders return root, so the widgets outlive the Page on the stack.
    QWidget* root = new QWidget();
    QVBoxLayout* column = new QVBoxLayout(root);

    Page() {
        root->setAutoFillBackground(true);
        column->setContentsMargins(ui::rem(1), ui::rem(1), ui::rem(1), ui::rem(1));
        column->setSpacing(ui::rem(0.75));
    }
    QHBoxLayout* row() {
        auto* r = new QHBoxLayout();
        r->setSpacing(ui::rem(0.5));
        // Once the row belongs to the column, widgets added to it become children of root, even
        // those made without a parent.
        column->addLayout(r);
        return r;
    }
};

// Five rows, one for each variant, show the five styles side by side; a last row adds buttons with
// icons and the copy button. The variants do not mix: a row switches on one thing at most, and
// normal matches none of the tests.
QWidget* buttons() {
    Page page;
    const std::pair<Button::Style, const char*> styles[] = {{Button::Style::Default, "默认"},
                                                            {Button::Style::Primary, "主要操作"},
                                                            {Button::Style::Outline, "描边"},
                                                            {Button::Style::Ghost, "幽灵"},
                                                            {Button::Style::Danger, "删除"}};
    for (const char* variant : {"normal", "hover", "small", "disabled", "selected"}) {
        auto* row = page.row();
        for (const auto& [style, label] : styles) {
            auto* b = new Button(QString("button-%1").arg(label), label, style, ui::Icon::None,
                                 page.root);
            // variant is a const char*, and == between two of those would compare addresses; the
            // string_view makes it compare the text.
            if (variant == std::string_view("small"))
                b->setSmall(true);
            if (variant == std::string_view("disabled"))
                b->setEnabled(false);
            if (variant == std::string_view("selected"))
                b->setSelected(true);
            if (variant == std::string_view("hover")) {
                // The hover look is brought on by an enter event made by hand, with no real
                // pointer needed. sendEvent() delivers it before returning, which is why the event
                // can live on the stack.
                QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
                QCoreApplication::sendEvent(b, &enter);
            }
            row->addWidget(b);
        }
        row->addStretch(1);
    }
    auto* row = page.row();
    row->addWidget(new Button("button-back", "返回", Button::Style::Ghost, ui::Icon::ArrowLeft));
    row->addWidget(
        new Button("button-open", "打开文件夹", Button::Style::Outline, ui::Icon::FolderOpen));
    row->addWidget(new Button("button-info", "", Button::Style::Ghost, ui::Icon::Info));
    auto* copy = new ui::CopyButton("copy");
    copy->setValue("Sonvik");
    row->addWidget(copy);
    row->addStretch(1);
    return page.root;
}

// The focused button of each filled style beside one without the focus: keyboard users must
// see which one Tab is on.
QWidget* focused_buttons() {
    Page page;
    auto* row = page.row();
    // One widget at a time can have the focus, so only this button gets it. The next has the same
    // text and style for comparison; the danger and outline buttons show their look without focus.
    auto* focused =
        new Button("button-focused", "新增词条", Button::Style::Primary, ui::Icon::None, page.root);
    row->addWidget(focused);
    row->addWidget(new Button("button-unfocused", "新增词条", Button::Style::Primary,
                              ui::Icon::None, page.root));
    row->addWidget(
        new Button("button-danger", "删除", Button::Style::Danger, ui::Icon::None, page.root));
    row->addWidget(
        new Button("button-outline", "清空", Button::Style::Outline, ui::Icon::None, page.root));
    row->addStretch(1);
    focus_on_show(focused);
    return page.root;
}

// The outer loop gives an enabled and a disabled row, the inner one off and then on, so the
// labelled switch and box each appear in all four combinations.
QWidget* toggles() {
    Page page;
    for (bool enabled : {true, false}) {
        auto* row = page.row();
        for (bool on : {false, true}) {
            auto* s = new ui::Switch(QString("switch-%1").arg(on));
            s->setOn(on);
            s->setLabel(on ? "开机自动启动" : "隐藏程序坞图标");
            s->setEnabled(enabled);
            row->addWidget(s);
            auto* box = new ui::Checkbox(QString("checkbox-%1").arg(on));
            box->setOn(on);
            box->setLabel(on ? "已选中" : "未选中");
            box->setEnabled(enabled);
            row->addWidget(box);
        }
        auto* bare = new ui::Switch("switch-bare");
        bare->setOn(enabled);
        bare->setEnabled(enabled);
        row->addWidget(bare);
        row->addStretch(1);
    }
    return page.root;
}

// A switch or a box with the keyboard focus beside one without it, both on or both off: only
// one widget of a window has the focus, so each state has a picture of its own.
QWidget* focused_toggle(bool checkbox, bool on) {
    Page page;
    auto* row = page.row();
    ui::Toggle* focused = nullptr;
    for (bool focus : {true, false}) {
        // The casts give both branches of the conditional one type; a Checkbox* and a Switch*
        // would not convert to each other.
        ui::Toggle* t = checkbox ? static_cast<ui::Toggle*>(new ui::Checkbox("box", page.root))
                                 : static_cast<ui::Toggle*>(new ui::Switch("switch", page.root));
        t->setOn(on);
        t->setLabel(focus ? "有焦点" : "无焦点");
        row->addWidget(t);
        if (focus)
            focused = t;
    }
    row->addStretch(1);
    focus_on_show(focused);
    return page.root;
}

QWidget* fields() {
    Page page;
    auto* select = new ui::Select("select-device");
    select->setItems(
        {{"系统默认", ""}, {"内置麦克风", "builtin"}, {"USB 麦克风 (Blue Yeti)", "usb"}});
    select->setSelected(1);
    // No setSelected() here, unlike its two neighbours, so that the placeholder can be seen.
    auto* none = new ui::Select("select-none");
    none->setPlaceholder("请选择主题");
    none->setItems({{"Sonvik Light", "a"}, {"Sonvik Dark", "b"}});
    auto* frameless = new ui::Select("select-frameless");
    frameless->setFrameless(true);
    frameless->setItems({{"简体中文", "zh"}});
    frameless->setSelected(0);
    auto* row = page.row();
    row->addWidget(select);
    row->addWidget(none);
    row->addWidget(frameless);
    row->addStretch(1);

    auto* input = new ui::Input("input-plain");
    input->setPlaceholderText("输入接口地址，例如 https://example.invalid");
    input->setMinimumWidth(320);
    auto* filled = new ui::Input("input-filled");
    filled->setValue("语音输入 Sonvik");
    filled->setClearButtonEnabled(true);
    auto* masked = new ui::Input("input-masked");
    masked->setMasked(true);
    masked->setValue("secret-key-1234");
    auto* disabled = new ui::Input("input-disabled");
    disabled->setValue("不可编辑");
    disabled->setEnabled(false);
    page.column->addWidget(input);
    auto* row2 = page.row();
    row2->addWidget(filled);
    row2->addWidget(masked);
    row2->addWidget(disabled);
    return page.root;
}

QWidget* texts() {
    Page page;
    auto* title = new QLabel("标题 Heading 1.5 rem");
    title->setFont(ui::text_font(1.5, QFont::Bold));
    page.column->addWidget(title);
    auto* muted = new QLabel("次要说明文字，使用 muted.foreground。");
    muted->setFont(ui::text_font(0.875));
    // A copy, since palette() gives a const reference; the new colour reaches the label only
    // through setPalette().
    QPalette pal = muted->palette();
    pal.setColor(QPalette::WindowText, ui::c("muted.foreground"));
    muted->setPalette(pal);
    page.column->addWidget(muted);
    auto* accent = new QLabel("请开始说话…（accent.background 作文字颜色）");
    accent->setFont(ui::text_font(1, QFont::DemiBold));
    pal.setColor(QPalette::WindowText, ui::c("accent.background"));
    accent->setPalette(pal);
    page.column->addWidget(accent);
    auto* clamp = new ui::ClampedLabel(
        "这是一段很长的识别结果，用来检查三行截断是否正确：今天下午三点在会议室讨论新版本的发布计划"
        "，"
        "请大家提前准备好各自负责模块的进度说明，并且把遇到的问题整理成清单，会后统一跟进。"
        "The quick brown fox jumps over the lazy dog.",
        3);
    // The width decides how many lines the text needs; a label wide enough to hold it in three
    // would show no clamping.
    clamp->setFixedWidth(420);
    page.column->addWidget(clamp);
    auto* error_box = new QLabel("无法读取 WAV 文件: 权限不足");
    error_box->setFont(ui::text_font(0.875));
    // name() gives #rrggbb without alpha, so only opaque colours come through unchanged. These two
    // are taken from ui::fixed and not looked up with ui::c().
    error_box->setStyleSheet(
        QString("background:%1;color:%2;border-radius:6px;padding:8px 12px;")
            .arg(ui::fixed::ERROR_BOX_BACKGROUND.name(), ui::fixed::ERROR_BOX_TEXT.name()));
    page.column->addWidget(error_box);
    struct IconRow : QWidget {
        using QWidget::QWidget;
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            int x = 0;
            for (auto icon : {ui::Icon::Info, ui::Icon::ArrowLeft, ui::Icon::ChevronDown,
                              ui::Icon::ChevronRight, ui::Icon::FolderOpen, ui::Icon::Clear,
                              ui::Icon::Copy, ui::Icon::Check}) {
                ui::paint_icon(p, icon, QRectF(x, 2, 20, 20), ui::c("foreground"));
                // 20 for the icon and 8 for the gap: the icons start at 0, 28 and so on up to 196.
                x += 28;
            }
        }
    };
    auto* icon_row = new IconRow();
    // The 8 is the number of icons in the loop above and has to grow with it, or added ones would
    // fall outside the widget. The height is the icon's 20 with 2 above and below.
    icon_row->setFixedSize(8 * 28, 24);
    page.column->addWidget(icon_row);
    return page.root;
}

QWidget* notifications() {
    auto* root = new ui::WindowRoot();
    auto* content = new QWidget();
    content->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(content);
    column->addStretch(1);
    column->addWidget(new QLabel("窗口内容"), 0, Qt::AlignCenter);
    column->addStretch(1);
    root->setContent(content);
    root->push({"main", "当前输入设备不可用，已切换为系统默认", "", false});
    root->push({"other", "模型下载完成，可以开始语音输入了。", "提示", false});
    return root;
}

QWidget* lists() {
    Page page;
    auto* list = new ui::VirtualList("virtual-list");
    list->setItemHeight(36);
    list->setRowFactory([](int index, QWidget* recycled, QWidget* parent) -> QWidget* {
        // A null recycled, or one that is no QLabel, comes out of the cast as null and leads to a
        // new label. A reused one still has the text of its former row, so the text is set every
        // time.
        auto* label = qobject_cast<QLabel*>(recycled);
        if (!label)
            label = new QLabel(parent);
        // Rows count from 0 and the text from 1: index 999 reads 1000.
        label->setText(QString("  第 %1 条识别记录").arg(index + 1));
        return label;
    });
    list->setCount(1000);
    // 1000 rows of 36 make 36000 against a view 200 high, which has room for about five and a
    // half.
    list->setFixedSize(360, 200);
    page.column->addWidget(list);
    auto* scroll = new ui::ScrollArea("scroll-area");
    auto* inner = new QLabel(QString("可滚动的内容\n").repeated(20));
    scroll->setWidget(inner);
    scroll->setFixedSize(360, 120);
    page.column->addWidget(scroll);
    return page.root;
}

QWidget* tooltip() {
    auto* tip = new ui::RichTooltip();
    // Replaces whatever window type the class chose, so that the tooltip is shown as an ordinary
    // widget and not as a popup.
    tip->setWindowFlags(Qt::Widget);
    tip->setText(
        "<b>热键说明</b><br>按一次开始录音，再按一次结束并识别。<br>"
        "按住模式：按住时录音，松开后识别。<br><br>" +
        QString("支持组合键与鼠标侧键。<br>").repeated(12));
    tip->resize(ui::RichTooltip::MAX_SIZE);
    return tip;
}

// A transcript with an address and a very long word, as the History cards' tooltip shows it:
// both broken over lines, nothing cut off.
QWidget* tooltip_long_words() {
    auto* tip = new ui::RichTooltip();
    tip->setWindowFlags(Qt::Widget);
    // Plain text and not setText(), so the & in the address is not read as markup. The 300 letters
    // hold no blank or other place to break.
    tip->setPlainText(
        "打开 https://docs.example.com/guides/very-long-path-without-breaks/and-more/"
        "index.html?from=sonvik&section=history 查看\n" +
        QString("w").repeated(300));
    tip->resize(ui::RichTooltip::MAX_SIZE);
    return tip;
}

// Built during static initialization, before main() has made a QApplication, without which no
// widget may be created. The table therefore only names the builders, and the widgets come into
// being when one is called.
const Registration reg{
    "kit", [] {
        // The second field is called without arguments, so the focused_toggle() states go through
        // lambdas: first checkbox or switch, then on or off. The third is a size, left at its
        // default by {}.
        return std::vector<State>{
            {"buttons", buttons, {}},
            {"buttons-focused", focused_buttons, {}},
            {"toggles", toggles, {}},
            {"switch-focused", [] { return focused_toggle(false, true); }, {}},
            {"switch-off-focused", [] { return focused_toggle(false, false); }, {}},
            {"checkbox-focused", [] { return focused_toggle(true, true); }, {}},
            {"checkbox-off-focused", [] { return focused_toggle(true, false); }, {}},
            {"fields", fields, {}},
            {"texts", texts, {}},
            {"notifications", notifications, {560, 260}},
            {"lists", lists, {}},
            {"tooltip", tooltip, ui::RichTooltip::MAX_SIZE},
            {"tooltip-long-words", tooltip_long_words, ui::RichTooltip::MAX_SIZE},
        };
    }};

}  // namespace

}  // namespace sonvik::gallery
