/*
 * Builds and drives a small fixed-size update dialog whose whole appearance follows from one
 * updater snapshot. Each render pulls a snapshot from the source, content_for turns its status
 * into texts, progress and buttons, and the widgets take those values before the spacing is
 * measured and fitted. A click on the primary button starts an install or a check according to the
 * last render. A shared state holds the handle of the open window, so a second open request raises
 * the existing dialog; closing or destroying the dialog clears that handle together with the open
 * flag.
 */
#include "update_window/update_window.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

#include "core/process_state.h"
#include "core/text.h"
#include "ui/button.h"
#include "ui/clamped_label.h"
#include "ui/tokens.h"
#include "ui/window_util.h"

namespace sonvik::update_window {

namespace {

constexpr int WIDTH = 460;
constexpr int HEIGHT = 380;
// The note line wraps within its width; a longer one than this ends in "…", whole in its
// tooltip.
constexpr int NOTE_LINES = 2;

// Initialising this constant is what registers the callback, during static initialisation. The
// callback drops both pieces of namespace state used here: the window state and the display size
// override.
const bool RESETS = core::register_reset([] {
    GlobalUpdateWindowState.set(nullptr);
    primary_display_size = nullptr;
});

// The application icon among the program's resources: a 1024 x 1024 PNG of a microphone on
// an orange tile.
const QPixmap& app_icon() {
    // Loaded on first use, not at namespace scope, because a QPixmap needs the GUI application to
    // exist first. Later calls reuse the same pixmap.
    static const QPixmap icon = [] {
        QPixmap p;
        p.load(QStringLiteral(":/update_window/app_icon.png"), "PNG");
        return p;
    }();
    return icon;
}

std::optional<QSize> screen_size() {
    // A display size function set in this namespace wins; without one the real display is asked.
    // An empty result is passed on to the caller.
    return primary_display_size ? primary_display_size() : ui::primary_display_size();
}

QLabel* label(QWidget* parent, double rem_size, QFont::Weight weight = QFont::Normal) {
    auto* l = new QLabel(parent);
    l->setFont(ui::text_font(rem_size, weight));
    l->setAlignment(Qt::AlignCenter);
    // The vertical Minimum policy makes the size hint a lower bound, so a tight layout cannot
    // squeeze a line of text. The room has to come from the gaps, which fit_gaps shrinks.
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return l;
}

// An empty text hides the label as well, because a hidden widget takes no height and no spacing in
// its layout, while an empty visible one would.
void set_text(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

}  // namespace

class UpdateWindowView::ProgressBar : public QWidget {
public:
    explicit ProgressBar(QWidget* parent) : QWidget(parent) {
        setObjectName("update-progress");
        setFixedSize(260, 6);
    }
    void set_fraction(double f) {
        // The clamp keeps the fill inside the track whatever the caller passes.
        fraction_ = std::clamp(f, 0.0, 1.0);
        update();
    }
    double fraction() const { return fraction_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ui::c("secondary"));
        p.drawRoundedRect(rect(), 3, 3);
        if (fraction_ <= 0)
            return;
        p.setBrush(ui::c("primary"));
        p.drawRoundedRect(QRectF(0, 0, width() * fraction_, height()), 3, 3);
    }

private:
    double fraction_ = 0;
};

bool operator==(const DialogContent::Primary& a, const DialogContent::Primary& b) {
    return a.id == b.id && a.label == b.label && a.install == b.install;
}

// Returns the first line that is not blank, trimmed, or an empty string when there is none. For
// "\nFixed\r\nMore" the first pass sees an empty line and moves on to index 1; the second cuts
// "Fixed\r" out, drops the carriage return and returns "Fixed".
QString first_note_line(const std::string& notes) {
    size_t start = 0;
    // The start may equal the size: empty notes, or notes ending in a newline, get one last pass
    // over an empty line. That pass sets the start to size + 1, which ends the loop.
    while (start <= notes.size()) {
        size_t end = notes.find('\n', start);
        if (end == std::string::npos)
            end = notes.size();
        std::string_view line(notes.data() + start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = text::trim(line);
        if (!line.empty())
            return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
        start = end + 1;
    }
    return {};
}

// Maps each status to what the dialog shows and touches no widget, so it can be called without a
// window. A field that a branch leaves alone keeps its default, and render hides the widget for an
// empty one. There is no final else: a status type added without a branch here still compiles and
// gives a dialog with neither headline nor buttons.
DialogContent content_for(const updater::UpdateSnapshot& snapshot) {
    namespace st = updater::status;
    // Shared by the idle and failed states. The id becomes the button's object name, and false
    // makes the click start a check, not an install.
    const DialogContent::Primary retry{"retry-check-update-from-dialog", "重新检查", false};
    DialogContent c;
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, st::Unavailable>) {
                c.detail = QString::fromStdString(s.message);
                c.close_label = "关闭";
            } else if constexpr (std::is_same_v<S, st::Idle>) {
                c.headline = "检查更新";
                c.close_label = "关闭";
                c.primary = retry;
            } else if constexpr (std::is_same_v<S, st::Checking>) {
                c.headline = "正在检查更新...";
                // No percentage is read in this state, so the bar stands still at a fixed 0.6.
                // Checking, downloading and installing set no close label and so show no close
                // button; Ctrl+W and the title bar still close the dialog.
                c.progress = 0.6;
            } else if constexpr (std::is_same_v<S, st::Available>) {
                c.headline = QString("发现新版本 %1").arg(QString::fromStdString(s.version));
                c.detail = "现在更新并自动重启";
                c.close_label = "稍后再说";
                // The true flag is what sends the click to the installation in on_primary; the
                // label alone changes nothing.
                c.primary =
                    DialogContent::Primary{"install-update-from-dialog", "更新并重启", true};
                if (snapshot.release_notes)
                    c.note = first_note_line(*snapshot.release_notes);
            } else if constexpr (std::is_same_v<S, st::Downloading>) {
                c.headline = "正在下载更新...";
                c.detail = QString("已下载 %1%").arg(s.percent);
                // Turns whole percentages into the bar's fraction, so 45 becomes 0.45.
                c.progress = std::clamp(s.percent / 100.0, 0.0, 1.0);
            } else if constexpr (std::is_same_v<S, st::UpToDate>) {
                c.headline = "已是最新版本";
                c.close_label = "关闭";
            } else if constexpr (std::is_same_v<S, st::Installing>) {
                c.headline = "正在安装更新...";
                c.detail = "完成后会自动重启";
                c.progress = 1.0;
            } else if constexpr (std::is_same_v<S, st::Failed>) {
                c.headline = "检查更新失败";
                c.detail = QString::fromStdString(s.message);
                c.close_label = "关闭";
                c.primary = retry;
            }
        },
        snapshot.status);
    return c;
}

// Builds every widget once; later state changes only alter texts, visibility and gaps. The order
// matters at the end: render uses all the labels, holders, buttons and gap items, so it can run
// only after they exist.
UpdateWindowView::UpdateWindowView(Source source, QWidget* parent)
    : ui::View(parent), source_(std::move(source)) {
    // The view holds the focus when the dialog opens, for Ctrl+W, but is no stop of the Tab
    // chain: it shows nothing of its own to be on.
    setFocusPolicy(Qt::ClickFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(ui::rem(1.5), 0, ui::rem(1.5), ui::rem(1.25));
    column->setSpacing(0);
    // The layout owns the spacer, and gaps_ keeps a plain pointer so that fit_gaps can resize it.
    // Each index below GAP_COUNT must be filled before the first render, since fit_gaps goes
    // through all of them.
    const auto gap = [this](Gap which, QBoxLayout* layout) {
        gaps_[which] =
            new QSpacerItem(0, GAP_SIZES[which], QSizePolicy::Minimum, QSizePolicy::Fixed);
        layout->addItem(gaps_[which]);
    };
    gap(TOP, column);

    // The blocks stand 1 rem apart.
    auto* upper = new QVBoxLayout();
    // With no spacing of its own, the layout leaves the distances between blocks to the spacers,
    // where fit_gaps can reach them.
    upper->setSpacing(0);
    upper->setAlignment(Qt::AlignHCenter);

    auto* tile = new QLabel(this);
    tile->setObjectName("update-icon");
    tile->setFixedSize(84, 84);
    tile->setContentsMargins(ui::rem(0.5), ui::rem(0.5), ui::rem(0.5), ui::rem(0.5));
    tile->setScaledContents(true);
    // The picture is scaled to device pixels, so at a ratio of 2 it is 136 pixels wide, and the
    // label's scaled contents fit it into the area inside the margins. The 68 is the 84 pixel tile
    // less a margin of 8 on each side, which holds while half a rem is 8 pixels.
    tile->setPixmap(app_icon().scaled(68 * devicePixelRatioF(), 68 * devicePixelRatioF(),
                                      Qt::KeepAspectRatio, Qt::SmoothTransformation));
    auto* shadow = new QGraphicsDropShadowEffect(tile);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 60));
    tile->setGraphicsEffect(shadow);
    upper->addWidget(tile, 0, Qt::AlignHCenter);
    gap(AFTER_ICON, upper);

    auto* name_block = new QVBoxLayout();
    name_block->setSpacing(ui::rem(0.25));
    name_ = label(this, 1.875, QFont::Bold);
    name_->setObjectName("update-name");
    name_->setText("Sonvik");
    version_ = label(this, 0.875);
    version_->setObjectName("update-version");
    // Labels in this list get the muted colour again on each render.
    muted_.push_back(version_);
    name_block->addWidget(name_);
    name_block->addWidget(version_);
    upper->addLayout(name_block);
    gap(AFTER_NAME, upper);

    auto* status_block = new QVBoxLayout();
    status_block->setSpacing(ui::rem(0.25));
    headline_ = label(this, 1.5, QFont::DemiBold);
    headline_->setObjectName("update-headline");
    // The fixed width decides where the text wraps, and with it the height that fit_gaps measures.
    headline_->setFixedWidth(300);
    headline_->setWordWrap(true);
    detail_ = label(this, 1);
    detail_->setObjectName("update-detail");
    detail_->setFixedWidth(300);
    detail_->setWordWrap(true);
    muted_.push_back(detail_);
    status_block->addWidget(headline_, 0, Qt::AlignHCenter);
    status_block->addWidget(detail_, 0, Qt::AlignHCenter);
    upper->addLayout(status_block);
    gap(AFTER_STATUS, upper);

    // The bar and the note come with their top margins in holders of their own, so a state
    // without them leaves no margin and no gap behind.
    progress_holder_ = new QWidget(this);
    progress_ = new ProgressBar(progress_holder_);
    auto* progress_row = new QVBoxLayout(progress_holder_);
    progress_row->setContentsMargins(0, ui::rem(0.75), 0, 0);
    progress_row->addWidget(progress_, 0, Qt::AlignHCenter);
    upper->addWidget(progress_holder_);

    note_holder_ = new QWidget(this);
    note_ = new ui::ClampedLabel({}, NOTE_LINES, note_holder_);
    note_->setObjectName("update-note");
    note_->setFont(ui::text_font(0.875));
    note_->setColorToken("muted.foreground");
    note_->setAlignment(Qt::AlignHCenter);
    note_->setFixedWidth(320);
    auto* note_row = new QVBoxLayout(note_holder_);
    note_row->setContentsMargins(0, ui::rem(0.5), 0, 0);
    note_row->addWidget(note_, 0, Qt::AlignHCenter);
    upper->addWidget(note_holder_);

    column->addLayout(upper);
    // The button row keeps the blocks' gap from the last line above it.
    gap(BEFORE_BUTTONS, column);
    // Spare height collects here, which keeps the buttons at the bottom edge when a state has few
    // lines.
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(ui::rem(0.75));
    buttons->addStretch(1);
    close_ = new ui::Button("close-update-window", "关闭", ui::Button::Style::Ghost, ui::Icon::None,
                            this);
    // Both buttons have the same width between two stretches, so a single visible button stands in
    // the centre.
    close_->setFixedWidth(140);
    // The id and label are only starting values; render replaces them whenever the state offers a
    // primary action.
    primary_ = new ui::Button("retry-check-update-from-dialog", "重新检查",
                              ui::Button::Style::Primary, ui::Icon::None, this);
    primary_->setFixedWidth(140);
    buttons->addWidget(close_);
    buttons->addWidget(primary_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    connect(close_, &QAbstractButton::clicked, this, [this] { close(); });
    connect(primary_, &QAbstractButton::clicked, this, [this] { on_primary(); });
    // Ctrl+W closes the dialog like its close button.
    ui::add_close_window_action(this);
    render();
}

// Acts on the flag stored by the last render, so the click does what the visible label says even
// if the updater's status has changed since.
void UpdateWindowView::on_primary() {
    if (primary_install_)
        updater::begin_install_update();
    else
        updater::begin_check(true);
    notify();
}

// Brings all widgets in line with one snapshot. The version and the status come from the same
// source call, so they belong together. Texts and visibility are set first because fit_gaps
// measures them.
void UpdateWindowView::render() {
    const updater::UpdateSnapshot snapshot = source_();
    const DialogContent c = content_for(snapshot);
    version_->setText(QString("v%1").arg(QString::fromStdString(snapshot.current_version)));
    set_text(headline_, c.headline);
    set_text(detail_, c.detail);
    progress_holder_->setVisible(c.progress.has_value());
    if (c.progress)
        progress_->set_fraction(*c.progress);
    note_->setText(c.note);
    note_holder_->setVisible(!c.note.isEmpty());
    // Only a shortened note gets a tooltip; the empty string removes one left from an earlier
    // state.
    note_->setToolTip(note_->isClamped() ? c.note : QString());
    close_->setVisible(!c.close_label.isEmpty());
    close_->setText(c.close_label);
    primary_->setVisible(c.primary.has_value());
    // Without a primary action the old id, label and flag stay in place, which does no harm while
    // the button is hidden.
    if (c.primary) {
        primary_->setObjectName(c.primary->id);
        primary_->setText(c.primary->label);
        primary_install_ = c.primary->install;
    }
    // The colours are looked up on each render, so a changed theme reaches the labels with the
    // next one. Only the text role of each palette is replaced.
    for (QLabel* l : muted_) {
        QPalette palette = l->palette();
        palette.setColor(QPalette::WindowText, ui::c("muted.foreground"));
        l->setPalette(palette);
    }
    for (QLabel* l : {name_, headline_}) {
        QPalette palette = l->palette();
        palette.setColor(QPalette::WindowText, ui::c("foreground"));
        l->setPalette(palette);
    }
    fit_gaps();
    update();
}

// The dialog keeps its size: where the lines need more room than it has, the space between
// the blocks gives way, each gap in proportion. The fullest state that the dialog is made for,
// an offered release with two lines of note, decides the gaps of every state, so that the name
// stands at one place whatever the state; only a state fuller still (a long failure text)
// takes its gaps below the name further.
void UpdateWindowView::fit_gaps() {
    // Sizes all gaps from their full values, never from their current ones, so repeated calls do
    // not add up. A gap of 16 at scale 0.8 becomes 13, and with 4 less below the name it becomes
    // 9. The comparison with AFTER_NAME relies on the gap indices running from top to bottom.
    const auto set_gaps = [&](double scale, int less_below_name) {
        for (int g = 0; g < GAP_COUNT; ++g) {
            int size = static_cast<int>(std::lround(GAP_SIZES[g] * scale));
            if (g >= AFTER_NAME)
                size = std::max(0, size - less_below_name);
            gaps_[g]->changeSize(0, size, QSizePolicy::Minimum, QSizePolicy::Fixed);
        }
        // New sizes and texts count once every widget and layout forgets what was measured:
        // a holder's own size is otherwise remembered until the event loop comes round.
        for (QWidget* w : findChildren<QWidget*>())
            w->updateGeometry();
        for (QLayout* l : findChildren<QLayout*>())
            l->invalidate();
        layout()->invalidate();
    };
    // Asks for the height at the dialog's width because wrapped labels grow taller as they get
    // narrower; a plain size hint would not be tied to that width.
    const auto needed = [&] { return layout()->totalHeightForWidth(WIDTH); };
    int all_gaps = 0;
    for (int size : GAP_SIZES)
        all_gaps += size;

    // The fullest state's lines, measured with the fonts in use, then the state's own again.
    const QString headline = headline_->text(), detail = detail_->text(), note = note_->text();
    // Asks for isHidden, not isVisible: the first render runs before the window is shown, when
    // isVisible is false for every child and restoring it would hide them all.
    const bool headline_shown = !headline_->isHidden(), detail_shown = !detail_->isHidden();
    const bool progress_shown = !progress_holder_->isHidden(),
               note_shown = !note_holder_->isHidden();
    const bool close_shown = !close_->isHidden(), primary_shown = !primary_->isHidden();
    set_text(headline_, "发现新版本 0.0.0");
    set_text(detail_, "现在更新并自动重启");
    // Long enough to fill both note lines, so the measured height does not depend on the real
    // note.
    note_->setText(QString("修复了若干问题").repeated(20));
    progress_holder_->setVisible(false);
    note_holder_->setVisible(true);
    close_->setVisible(true);
    primary_->setVisible(true);
    set_gaps(1.0, 0);
    const int fullest_over = needed() - HEIGHT;
    // Takes the excess out of the gaps in proportion. If the fullest state is 20 pixels too tall
    // and the gaps add up to 100, the scale is 0.8. It stops at 0 when the gaps cannot cover the
    // excess.
    const double scale =
        fullest_over > 0 ? std::max(0.0, 1.0 - double(fullest_over) / all_gaps) : 1.0;
    set_text(headline_, headline);
    set_text(detail_, detail);
    headline_->setVisible(headline_shown);
    detail_->setVisible(detail_shown);
    note_->setText(note);
    progress_holder_->setVisible(progress_shown);
    note_holder_->setVisible(note_shown);
    close_->setVisible(close_shown);
    primary_->setVisible(primary_shown);

    // The state's own texts must be back before this point, since the next measurement decides
    // whether this state needs still more room.
    set_gaps(scale, 0);
    // Shares the remaining excess among the three gaps from AFTER_NAME down, rounded up: 10 pixels
    // over takes 4 from each, 12 in all. A gap that reaches zero gives no more.
    if (const int over = needed() - HEIGHT; over > 0)
        set_gaps(scale, (over + 2) / 3);
}

void UpdateWindowView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ui::c("background"));
    // The icon's tile: the theme's background with rounded corners under the shadow.
    if (auto* tile = findChild<QLabel*>("update-icon")) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ui::c("background"));
        // The tile is a direct child of the view, so its geometry is already in the coordinates
        // painted here.
        p.drawRoundedRect(tile->geometry(), ui::rem(0.75), ui::rem(0.75));
    }
}

void UpdateWindowView::closeEvent(QCloseEvent* event) {
    // The clearing below is tied to the application, not to the view: the view is deleted on
    // close, and a call bound to it could be dropped with it. Waiting for the event loop also lets
    // the window be hidden first, which clear_handle checks.
    event->accept();
    // Whatever closed the dialog (its button, Ctrl+W, the title bar), the handle goes after
    // this event, so a later open request is not taken for a window that is already open.
    QTimer::singleShot(0, qApp, [] { clear_handle(); });
}

QSize dialog_size() {
    return {WIDTH, HEIGHT};
}

// Shows the dialog, creating it only when none is open. Without the shared window state it does
// nothing.
void open() {
    auto state = GlobalUpdateWindowState.get();
    if (!state)
        return;
    // The handle is copied out so that refreshing and raising the window happen outside the state
    // callback. The QPointer turns null if the window is deleted.
    QPointer<QWidget> existing = state->with([](UpdateWindowState& s) { return s.window; });
    if (existing) {
        notify_if_open();
        ui::present(existing);
        return;
    }
    auto* view = new UpdateWindowView();
    // The view has no parent to delete it, so closing it must free it.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                         Qt::WindowCloseButtonHint);
    view->setWindowTitle(QString());
    const QSize size = dialog_size();
    view->setFixedSize(size);
    view->move(ui::centred_origin(screen_size(), size, QPoint(220, 180)));
    // Covers a view that is destroyed without a close event, which would otherwise leave the open
    // flag set.
    QObject::connect(view, &QObject::destroyed, [] { clear_handle(); });
    // The handle and the open flag change in the same callback, here and in clear_handle, so that
    // they keep agreeing.
    state->with([&](UpdateWindowState& s) {
        s.window = view;
        updater::UPDATE_WINDOW_OPEN.store(true, std::memory_order_release);
    });
    ui::present(view);
    view->setFocus();
}

void notify_if_open() {
    ui::update_if_open(GlobalUpdateWindowState);
}

// Runs up to twice for one dialog, after its close and on its destruction. The second run finds
// nothing left to clear, or finds a newer visible dialog and leaves it alone.
void clear_handle() {
    auto state = GlobalUpdateWindowState.get();
    if (!state)
        return;
    state->with([](UpdateWindowState& s) {
        // A dialog opened since the close is still open.
        if (s.window && s.window->isVisible())
            return;
        s.window = nullptr;
        updater::UPDATE_WINDOW_OPEN.store(false, std::memory_order_release);
    });
}

}  // namespace sonvik::update_window
