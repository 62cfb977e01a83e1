// The kit's controlled widgets, driven as a user would, offscreen.
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QRawFont>
#include <set>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "support/override.h"
#include "support/wait.h"
#include "ui/kit.h"

namespace sonvik {
namespace {

using namespace std::chrono_literals;

class KitTest : public testing::Test {
protected:
    void SetUp() override { ui::GlobalTheme::global().apply(ui::base_light()); }
};

TEST_F(KitTest, TogglesAskForTheOtherStateAndShowOnlyWhatTheyAreTold) {
    ui::Switch sw("switch");
    ui::Checkbox box("box");
    for (ui::Toggle* toggle : {static_cast<ui::Toggle*>(&sw), static_cast<ui::Toggle*>(&box)}) {
        toggle->setLabel("开机自动启动");
        toggle->resize(toggle->sizeHint());
        QSignalSpy requested(toggle, &ui::Toggle::requested);
        QTest::mouseClick(toggle, Qt::LeftButton);
        ASSERT_EQ(requested.count(), 1);
        EXPECT_TRUE(requested[0][0].toBool());
        EXPECT_FALSE(toggle->isOn());  // unchanged until the owner renders it
        toggle->setOn(true);
        QTest::keyClick(toggle, Qt::Key_Space);
        EXPECT_FALSE(requested[1][0].toBool());
        toggle->setEnabled(false);
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_EQ(requested.count(), 2);
    }
    // The 36 x 20 track, with room around it for the focus ring.
    EXPECT_EQ(ui::Switch("s").sizeHint(), QSize(42, 26));
}

TEST_F(KitTest, SelectConfirmsTheChosenValueOnceAndRendersWithoutSignals) {
    ui::Select select("device");
    QSignalSpy confirmed(&select, &ui::Select::confirmed);
    select.setPlaceholder("系统默认");
    select.setItems({{"内置麦克风", "builtin"}, {"USB 麦克风", "usb"}});
    EXPECT_EQ(select.selected(), std::nullopt);
    select.setSelected(1);
    EXPECT_EQ(select.currentText(), "USB 麦克风");
    select.setSelected(7);  // out of range reads as none
    EXPECT_EQ(select.selected(), std::nullopt);
    EXPECT_EQ(confirmed.count(), 0);

    emit select.activated(0);  // what the popup emits when the user picks an entry
    ASSERT_EQ(confirmed.count(), 1);
    EXPECT_EQ(confirmed[0][0].toString(), "builtin");
    select.setItems({{"A", "a"}, {"B", "b"}});  // new entries keep the place when they can
    EXPECT_EQ(select.selected(), std::nullopt);
    EXPECT_EQ(confirmed.count(), 1);
}

// The wheel event is left unaccepted, so Qt hands it on to the scroll area that holds the select.
TEST_F(KitTest, AWheelOverAClosedSelectIsLeftToWhatHoldsIt) {
    ui::Select select("device");
    select.setItems({{"内置麦克风", "builtin"}, {"USB 麦克风", "usb"}, {"耳机", "headset"}});
    select.setSelected(1);
    select.resize(200, 32);
    select.show();
    QSignalSpy confirmed(&select, &ui::Select::confirmed);
    for (int delta : {-120, 120, 120}) {
        const QPointF at(100, 16);
        QWheelEvent wheel(at, select.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&select, &wheel);
        EXPECT_FALSE(wheel.isAccepted());
    }
    EXPECT_EQ(confirmed.count(), 0);
    EXPECT_EQ(select.selected(), 1);
}

TEST_F(KitTest, TextAreaKeepsOneValueALineReportsEditsAndClears) {
    ui::TextArea area("aliases");
    QSignalSpy changed(&area, &ui::TextArea::changed);
    area.setValue("chat gpt\n查特鸡皮提");
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(area.document()->blockCount(), 2);
    area.resize(300, area.sizeHint().height());
    area.show();
    auto* clear = area.findChild<QAbstractButton*>("aliases-clear");
    ASSERT_NE(clear, nullptr);
    EXPECT_TRUE(clear->isVisible());
    area.setFocus();
    area.moveCursor(QTextCursor::End);
    QTest::keyClicks(&area, "x");
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toString(), "chat gpt\n查特鸡皮提x");
    clear->click();
    EXPECT_EQ(area.text(), "");
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(clear->isVisible());
}

TEST_F(KitTest, InputReportsEditsButNotTheRendersValue) {
    ui::Input input("key");
    QSignalSpy changed(&input, &ui::Input::changed);
    input.setValue("已保存");
    EXPECT_EQ(changed.count(), 0);
    input.setFocus();
    input.end(false);
    QTest::keyClicks(&input, "ab");
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed[1][0].toString(), "已保存ab");
    input.setMasked(true);
    EXPECT_EQ(input.echoMode(), QLineEdit::Password);
    EXPECT_NE(input.displayText(), input.text());
}

TEST_F(KitTest, WindowRootKeepsOneNotificationPerIdentityAndClosesByIdentity) {
    ui::WindowRoot root;
    root.resize(800, 500);
    root.setContent(new QWidget());
    root.show();
    EXPECT_FALSE(root.notificationLayer()->isVisible());

    root.push({"main", "第一条", "", false});
    root.push({"main", "第二条", "", false});
    root.push({"other", "另一条", "", false});
    ASSERT_EQ(root.notifications().size(), 2u);
    EXPECT_EQ(root.notifications()[0].text, "第二条");
    QWidget* layer = root.notificationLayer();
    EXPECT_TRUE(layer->isVisible());
    EXPECT_EQ(layer->y(), 16);
    EXPECT_EQ(layer->x() + layer->width() / 2, 400);
    QApplication::processEvents();
    for (auto* card : layer->findChildren<QWidget*>("notification")) {
        if (card->isVisible()) {
            EXPECT_LE(card->width(), 420);
        }
    }

    root.close("main");
    ASSERT_EQ(root.notifications().size(), 1u);
    EXPECT_EQ(root.notifications()[0].identity, "other");
    root.close("other");
    EXPECT_FALSE(layer->isVisible());
}

TEST_F(KitTest, NotificationsHideThemselvesOnlyWhenAskedTo) {
    test::Override autohide(ui::TIMING.notification_autohide, 30ms);
    ui::WindowRoot root;
    root.resize(600, 400);
    root.show();
    root.push({"stays", "不自动隐藏", "", false});
    root.push({"goes", "自动隐藏", "", true});
    EXPECT_TRUE(test::wait_until([&] { return root.notifications().size() == 1; }));
    EXPECT_EQ(root.notifications()[0].identity, "stays");
}

TEST_F(KitTest, VirtualListMakesWidgetsOnlyForTheRowsInViewAndReusesThem) {
    ui::VirtualList list("history");
    int made = 0, refilled = 0;
    list.setRowFactory([&](int index, QWidget* recycled, QWidget* parent) -> QWidget* {
        auto* label = qobject_cast<QLabel*>(recycled);
        if (label) {
            ++refilled;
        } else {
            label = new QLabel(parent);
            ++made;
        }
        label->setText(QString::number(index));
        return label;
    });
    list.setItemHeight(20);
    list.resize(300, 200);
    list.show();
    QSignalSpy shown(&list, &ui::VirtualList::rangeShown);
    list.setCount(100000);
    EXPECT_EQ(list.shownRange(), std::make_pair(0, 9));
    EXPECT_LE(made, 11);

    list.scrollToIndex(5000);
    EXPECT_EQ(list.shownRange().first, 5000);
    EXPECT_EQ(qobject_cast<QLabel*>(list.rowWidget(5000))->text(), "5000");
    EXPECT_LE(made, 11);
    EXPECT_GT(refilled, 0);
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.last()[0].toInt(), 5000);
    EXPECT_LE(list.viewport()->findChildren<QLabel*>().size(), 12);

    list.scrollToTop();
    EXPECT_EQ(list.shownRange(), std::make_pair(0, 9));
    list.setCount(3);
    EXPECT_EQ(list.shownRange(), std::make_pair(0, 2));
    list.setCount(0);
    EXPECT_EQ(list.shownRange().second, -1);
}

// Scrolling a few pixels at a time makes the number of rows in view go up and down: a row
// that leaves is kept out of sight for the next one that enters, never rebuilt, and nothing
// but the rows in range is left visible while the event loop has not run.
TEST_F(KitTest, VirtualListScrolledInSmallStepsBuildsNoRowTwice) {
    ui::VirtualList list("rows");
    int made = 0;
    list.setRowFactory([&](int index, QWidget* recycled, QWidget* parent) -> QWidget* {
        auto* label = qobject_cast<QLabel*>(recycled);
        if (!label) {
            label = new QLabel(parent);
            ++made;
        }
        label->setText(QString::number(index));
        return label;
    });
    list.setItemHeight(30);
    list.resize(300, 100);  // three or four rows in view, by the offset
    list.show();
    list.setCount(1000);
    const int first_fill = made;
    for (int offset = 0; offset <= 3000; offset += 7) {
        list.verticalScrollBar()->setValue(offset);
        const auto [first, last] = list.shownRange();
        QStringList shown;
        for (QLabel* label : list.viewport()->findChildren<QLabel*>())
            if (label->isVisibleTo(&list))
                shown << label->text();
        shown.sort();
        QStringList expected;
        for (int i = first; i <= last; ++i)
            expected << QString::number(i);
        expected.sort();
        ASSERT_EQ(shown.join(' ').toStdString(), expected.join(' ').toStdString())
            << "at offset " << offset;
        ASSERT_EQ(qobject_cast<QLabel*>(list.rowWidget(first))->y(), first * 30 - offset);
    }
    EXPECT_LE(made, first_fill + 1);
    EXPECT_LE(list.viewport()->findChildren<QLabel*>().size(), 5);
}

// A count that shrinks under the offset moves the offset into range: the rows are laid out
// once for it, each row in view filled once.
TEST_F(KitTest, VirtualListShrinkingUnderTheOffsetFillsEachRowOnce) {
    ui::VirtualList list("rows");
    int filled = 0;
    list.setRowFactory([&](int index, QWidget* recycled, QWidget* parent) -> QWidget* {
        auto* label = qobject_cast<QLabel*>(recycled);
        if (!label)
            label = new QLabel(parent);
        label->setText(QString::number(index));
        ++filled;
        return label;
    });
    list.setItemHeight(20);
    list.resize(300, 200);
    list.show();
    list.setCount(100);
    list.scrollToIndex(99);
    ASSERT_EQ(list.shownRange(), std::make_pair(90, 99));
    filled = 0;
    list.setCount(50);
    EXPECT_EQ(list.shownRange(), std::make_pair(40, 49));
    EXPECT_EQ(filled, 10);
    EXPECT_EQ(qobject_cast<QLabel*>(list.rowWidget(40))->y(), 0);
}

// Measured rows: each as tall as its widget wants at the list's width, placed one below the
// other; the rows not built yet count with the item height, and rows that come into view above
// the first one as the list scrolls up do not move the rows that were in view.
TEST_F(KitTest, VirtualListMeasuredRowsTakeTheHeightTheirWidgetsWant) {
    ui::VirtualList list("rows");
    // Row i is 20 px, every fifth 60 px.
    auto wanted = [](int index) { return index % 5 == 0 ? 60 : 20; };
    list.setRowFactory([&](int index, QWidget* recycled, QWidget* parent) -> QWidget* {
        auto* label = qobject_cast<QLabel*>(recycled);
        if (!label)
            label = new QLabel(parent);
        label->setText(QString::number(index));
        label->setFixedHeight(wanted(index));
        return label;
    });
    list.setItemHeight(20);
    list.setMeasuresRows(true);
    list.resize(300, 200);
    list.show();
    list.setCount(1000);
    int y = 0;
    for (int i = list.shownRange().first; i <= list.shownRange().second; ++i) {
        ASSERT_NE(list.rowWidget(i), nullptr);
        EXPECT_EQ(list.rowWidget(i)->y(), y) << i;
        EXPECT_EQ(list.rowWidget(i)->height(), wanted(i)) << i;
        y += wanted(i);
    }
    EXPECT_GE(y, 200) << "the view is filled";
    EXPECT_EQ(list.contentTop(5), 4 * 20 + 60);

    // Far down, where nothing was measured, then up a notch at a time.
    list.setOffset(10000);
    for (int step = 0; step < 20; ++step) {
        const int first = list.shownRange().first;
        const int kept_y = list.rowWidget(first)->y();
        list.setOffset(list.offset() - 20);
        EXPECT_EQ(list.rowWidget(first)->y(), kept_y + 20) << "step " << step;
    }
}

TEST_F(KitTest, ClampedLabelCutsAfterItsLinesWithAnEllipsis) {
    const QString long_text = QString("今天下午三点开会讨论新版本的发布计划。").repeated(10);
    ui::ClampedLabel label(long_text, 3);
    const int line = QFontMetrics(label.font()).lineSpacing();
    EXPECT_EQ(label.heightForWidth(200), 3 * line);
    label.resize(200, 3 * line);
    EXPECT_TRUE(label.isClamped());
    ui::ClampedLabel short_label("短句", 3);
    short_label.resize(200, line);
    EXPECT_FALSE(short_label.isClamped());
    EXPECT_EQ(short_label.heightForWidth(200), line);
}

TEST_F(KitTest, ButtonsPaintTheirStyleFromTheThemeAndFollowAChange) {
    struct Case {
        ui::Button::Style style;
        const char* token;
    };
    for (const Case& c : {Case{ui::Button::Style::Primary, "primary.background"},
                          Case{ui::Button::Style::Default, "secondary.background"},
                          Case{ui::Button::Style::Danger, "danger.background"}}) {
        for (const auto* theme : {&ui::base_light(), &ui::base_dark()}) {
            ui::GlobalTheme::global().apply(*theme);
            ui::Button button("b", "确定", c.style);
            button.resize(button.sizeHint());
            const QImage image = button.grab().toImage();
            EXPECT_EQ(image.pixelColor(button.width() / 2, 3).rgb(), ui::c(c.token).rgb())
                << c.token << " in " << theme->name;
        }
    }
    ui::Button button("b", "确定", ui::Button::Style::Primary);
    QSignalSpy clicked(&button, &QAbstractButton::clicked);
    button.resize(button.sizeHint());
    QTest::mouseClick(&button, Qt::LeftButton);
    button.setEnabled(false);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    ui::Button small("s", "确定");
    small.setSmall(true);
    EXPECT_LT(small.sizeHint().height(), button.sizeHint().height());
}

TEST_F(KitTest, RichTooltipStaysOpenWhileThePointerIsOnItSoItCanScroll) {
    QCursor::setPos(1000, 700);  // the pointer is moved by hand below
    QWidget anchor;
    anchor.setGeometry(100, 100, 40, 20);
    anchor.show();
    ui::RichTooltip* tip = ui::RichTooltip::attach(
        &anchor, (QString("很长的说明").repeated(30) + "<br>").repeated(20));
    auto send = [](QWidget* w, QEvent::Type type) {
        if (type == QEvent::Enter) {
            QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
            QApplication::sendEvent(w, &enter);
        } else {
            QEvent leave(type);
            QApplication::sendEvent(w, &leave);
        }
    };
    send(&anchor, QEvent::Enter);
    ASSERT_TRUE(test::wait_until([&] { return tip->isVisible(); }));
    EXPECT_EQ(tip->size(), ui::RichTooltip::MAX_SIZE);  // long content is cut to the maximum...
    auto* scroll = tip->findChild<QAbstractScrollArea*>();
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);  // ...and scrolls
    send(&anchor, QEvent::Leave);
    send(tip, QEvent::Enter);  // on the way from the anchor to the tooltip
    QTest::qWait(300);
    EXPECT_TRUE(tip->isVisible());
    send(tip, QEvent::Leave);
    EXPECT_TRUE(test::wait_until([&] { return !tip->isVisible(); }));
}

// 560 px is the most a tooltip takes: a short text gets one as wide as itself.
TEST_F(KitTest, RichTooltipIsAsWideAsItsTextUpToTheLimit) {
    QWidget anchor;
    anchor.setGeometry(100, 100, 40, 20);
    anchor.show();
    ui::RichTooltip* tip = ui::RichTooltip::attach(&anchor, "短句");
    tip->showFor(&anchor);
    EXPECT_LT(tip->width(), 200);
    EXPECT_GT(tip->width(), QFontMetrics(tip->font()).horizontalAdvance("短句"));
    tip->setText(QString("一句很长的话").repeated(40));
    tip->showFor(&anchor);
    EXPECT_EQ(tip->width(), ui::RichTooltip::MAX_SIZE.width());
}

namespace {
// The contrast ratio of two colours, 1 to 21.
double contrast(QColor x, QColor y) {
    const auto luminance = [](QColor c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double a = luminance(x), b = luminance(y);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The rows and the columns of the pixels that differ between two pictures by `least` or more.
std::pair<std::set<int>, std::set<int>> changed_lines(const QImage& a, const QImage& b,
                                                      double least) {
    std::set<int> rows, columns;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (contrast(a.pixelColor(x, y), b.pixelColor(x, y)) >= least) {
                rows.insert(y);
                columns.insert(x);
            }
    return {rows, columns};
}
}  // namespace

// A selected outline button (the chosen polishing mode) is told apart from the other by its
// outline, not only by a fill barely off the page's white.
TEST_F(KitTest, ASelectedOutlineButtonStandsOutInBothThemes) {
    for (const auto* theme : {&ui::base_light(), &ui::base_dark()}) {
        ui::GlobalTheme::global().apply(*theme);
        ui::Button chosen("a", "后端服务", ui::Button::Style::Outline);
        ui::Button other("b", "直连 Gemini", ui::Button::Style::Outline);
        chosen.setSelected(true);
        chosen.setFocusPolicy(Qt::NoFocus);
        for (ui::Button* b : {&chosen, &other})
            b->resize(b->sizeHint());
        const auto edge = [](ui::Button& b) {
            QImage image(b.size(), QImage::Format_ARGB32);
            image.fill(ui::c("background"));
            b.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
            return image.pixelColor(b.width() / 2, 0);
        };
        EXPECT_GE(contrast(edge(chosen), ui::c("background")), 3.0) << theme->name;
        EXPECT_GE(contrast(edge(chosen), edge(other)), 2.0) << theme->name;
    }
}

// Keyboard users see which filled button has the focus: a ring of its text colour inside its
// edge, standing out from the fill (3:1) around the whole button, in either theme.
TEST_F(KitTest, AFocusedFilledButtonShowsItsFocusInBothThemes) {
    for (const auto* theme : {&ui::base_light(), &ui::base_dark()}) {
        ui::GlobalTheme::global().apply(*theme);
        for (auto style : {ui::Button::Style::Primary, ui::Button::Style::Danger}) {
            QWidget host;
            auto* focused = new ui::Button("focused", "新增词条", style, ui::Icon::None, &host);
            auto* other = new ui::Button("other", "新增词条", style, ui::Icon::None, &host);
            for (ui::Button* b : {focused, other})
                b->resize(b->sizeHint());
            other->move(0, 40);
            host.show();
            host.activateWindow();
            focused->setFocus();
            ASSERT_TRUE(test::wait_until([&] { return focused->hasFocus(); }));
            const auto image = [](ui::Button* b) {
                QImage out(b->size(), QImage::Format_ARGB32);
                out.fill(ui::c("background"));
                b->render(&out, QPoint(), QRegion(), QWidget::RenderFlags());
                return out;
            };
            const QImage with = image(focused), without = image(other);
            // The rows and columns that meet a clearly changed pixel: the ring goes all round.
            const auto [rows, columns] = changed_lines(with, without, 3.0);
            EXPECT_GE(int(rows.size()), with.height() / 2) << theme->name << int(style);
            EXPECT_GE(int(columns.size()), with.width() * 3 / 4) << theme->name << int(style);
        }
    }
}

// An unticked box stands out from the card it sits on in either theme (3:1, the contrast a
// control's outline needs).
TEST_F(KitTest, AnUntickedCheckboxIsVisibleInBothThemes) {
    for (const auto* theme : {&ui::base_light(), &ui::base_dark()}) {
        ui::GlobalTheme::global().apply(*theme);
        ui::Checkbox box("tick");
        box.resize(box.sizeHint());
        QImage image(box.size(), QImage::Format_ARGB32);
        image.fill(ui::c("secondary.background"));
        box.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        // The box's edge, inside the room left for the focus ring.
        const QColor edge = image.pixelColor(3, box.height() / 2);
        EXPECT_GE(contrast(edge, ui::c("secondary.background")), 3.0) << theme->name;
    }
}

// Switches and boxes take the focus and toggle on Space, so a keyboard user must see which one
// has it: the kit's ring goes round the whole indicator, in either theme and either state.
TEST_F(KitTest, AFocusedToggleShowsTheRingAllRoundInBothThemes) {
    for (const auto* theme : {&ui::base_light(), &ui::base_dark()}) {
        ui::GlobalTheme::global().apply(*theme);
        for (bool on : {false, true}) {
            QWidget host;
            auto* sw = new ui::Switch("switch-focused", &host);
            auto* box = new ui::Checkbox("box-focused", &host);
            box->move(0, 40);
            host.show();
            host.activateWindow();
            for (ui::Toggle* toggle :
                 {static_cast<ui::Toggle*>(sw), static_cast<ui::Toggle*>(box)}) {
                toggle->setOn(on);
                toggle->resize(toggle->sizeHint());
                const auto image = [&] {
                    QImage out(toggle->size(), QImage::Format_ARGB32);
                    out.fill(ui::c("background"));
                    toggle->render(&out, QPoint(), QRegion(), QWidget::RenderFlags());
                    return out;
                };
                toggle->clearFocus();
                const QImage without = image();
                toggle->setFocus();
                ASSERT_TRUE(test::wait_until([&] { return toggle->hasFocus(); }));
                const QImage with = image();
                const auto [rows, columns] = changed_lines(with, without, 2.0);
                const std::string what =
                    theme->name + (on ? " on " : " off ") + toggle->objectName().toStdString();
                // The ring's top and bottom edges and its left and right ones.
                EXPECT_TRUE(rows.contains(1) && rows.contains(with.height() - 2)) << what;
                EXPECT_TRUE(columns.contains(1) && columns.contains(with.width() - 2)) << what;
            }
        }
    }
}

TEST_F(KitTest, CopyButtonPutsItsValueOnTheClipboard) {
    ui::CopyButton copy("copy");
    copy.setValue("识别结果");
    copy.resize(copy.sizeHint());
    QTest::mouseClick(&copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "识别结果");
    EXPECT_EQ(copy.iconKind(), ui::Icon::Check);
}

TEST_F(KitTest, ViewRendersOnceForManyNotifies) {
    struct Counting : ui::View {
        int renders = 0;
        void render() override { ++renders; }
    } view;
    view.flush();
    const int start = view.renders;
    view.notify();
    view.notify();
    view.notify();
    QApplication::processEvents();
    EXPECT_EQ(view.renders, start + 1);
    ui::GlobalTheme::global().apply(ui::base_dark());  // a theme change renders too
    QApplication::processEvents();
    EXPECT_EQ(view.renders, start + 2);
}

TEST_F(KitTest, TokensAndHelpers) {
    EXPECT_EQ(ui::rem(0.875), 14);
    EXPECT_EQ(ui::rem(1.875), 30);
    EXPECT_EQ(ui::rem(0.375), 6);
    EXPECT_EQ(ui::c("primary"), ui::c("primary.background"));
    EXPECT_EQ(ui::c("secondary"), ui::c("secondary.background"));
    EXPECT_EQ(ui::alpha(QColor(10, 20, 30, 200), 0.5).alpha(), 100);
    EXPECT_EQ(ui::over(QColor(255, 255, 255), QColor(0, 0, 0, 0)), QColor(255, 255, 255));
    EXPECT_EQ(ui::over(QColor(255, 255, 255), QColor(0, 0, 0, 255)), QColor(0, 0, 0));
    EXPECT_EQ(ui::over(QColor(200, 100, 0), ui::alpha(QColor(0, 100, 200), 0.5)),
              QColor(100, 100, 100));
}

// Chinese must be drawn with glyphs, not empty boxes: the theme's font has to cover it.
TEST_F(KitTest, TheThemeFontHasChineseGlyphs) {
    const QFont font = ui::text_font(1);
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    for (char32_t ch : {U'中', U'语', U'音', U'设', U'置'})
        EXPECT_TRUE(raw.supportsCharacter(ch)) << QFontInfo(font).family().toStdString();
}

}  // namespace
}  // namespace sonvik
