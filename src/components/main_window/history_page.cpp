/*
 * Shows the stored dictations as recycled cards in a virtual list and plays or reveals the
 * recording behind a card. Entering the page loads the first batch of rows; after that the list's
 * rangeShown signal pulls in more, and a render first folds in rows stored since the count.
 * records_ and keys_ run in parallel in list order, so an insert or a clear must touch both. Cards
 * keep copies of the id and path they show and call back into the page with them. Playback is one
 * child process in playback_, with playing_id_ naming its record.
 */
#include "components/main_window/history_page.h"

#include <filesystem>
#include <system_error>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QHBoxLayout>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include "components/main_window/page_boxes.h"
#include "core/child_environment.h"
#include "logger.h"
#include "ui/button.h"
#include "ui/clamped_label.h"
#include "ui/copy_button.h"
#include "ui/rich_tooltip.h"
#include "ui/tokens.h"
#include "ui/virtual_list.h"

namespace sonvik::components::main_window {

namespace {

const logger::Target LOG{"sonvik::components::main_window::history"};

namespace fs = std::filesystem;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// One preview of a card: its label and copy button above a box with three lines of the text.
struct Preview {
    // Plain pointers, and no destructor deletes them: once `widget` sits in the card's layout,
    // Qt's parent chain owns it and the children laid out in it.
    QWidget* widget;
    ui::CopyButton* copy;
    Box* body;
    ui::ClampedLabel* text;
    ui::RichTooltip* tooltip;

    Preview(const char* label, Box::Colour background) {
        widget = new QWidget();
        widget->setFixedHeight(104);
        auto* column = column_layout(widget, 2);
        auto* header = new QHBoxLayout();
        header->setContentsMargins(0, 0, 0, 0);
        header->addWidget(new ThemedLabel(label, 0.75, QFont::Medium, "muted.foreground"));
        header->addStretch(1);
        copy = new ui::CopyButton(QString());
        header->addWidget(copy);
        column->addLayout(header);
        body = new Box(QMargins(ui::rem(0.5), ui::rem(0.5), ui::rem(0.5), ui::rem(0.5)), 0,
                       ui::rem(0.375));
        // Makes Qt repaint the box when the mouse enters or leaves. The fill below depends on
        // underMouse(), so without this the hover colour would wait for some other repaint.
        body->setAttribute(Qt::WA_Hover);
        // The colour function captures the box, not the Preview, so it does not depend on where
        // the Preview object lives.
        Box* b = body;
        body->set_fill([b, background] {
            const QColor c = background();
            return b->underMouse() ? ui::alpha(c, 0.96) : c;
        });
        body->set_border(token("border", 0.7));
        text = new ui::ClampedLabel({}, 3);
        text->setFont(ui::text_font(0.875));
        body->column()->addWidget(text, 1);
        column->addWidget(body, 1);
        tooltip = ui::RichTooltip::attach(body, {});
    }

    void show(const QString& tooltip_id, const QString& copy_id, const std::string& value) {
        body->setObjectName(tooltip_id);
        copy->setObjectName(copy_id);
        // The copy button and the tooltip get the text with its line breaks, while the box gets
        // the collapsed form, so what is copied can differ from what the card shows.
        const QString full = history_full_text(value);
        copy->setValue(full);
        text->setText(history_preview_text(value));
        // A card filled again shows another record: what its tooltip showed has gone.
        tooltip->dismiss();
        tooltip->setPlainText(full);
    }
};

// Hands the value label back through `value`, so that the card can fill in the number each time it
// shows another record.
QWidget* badge(const char* label, QLabel*& value) {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(ui::rem(0.25));
    auto* title = new ThemedLabel(label, 0.75, QFont::Medium);
    title->set_alpha(0.78);
    layout->addWidget(title);
    value = new ThemedLabel({}, 0.75, QFont::DemiBold);
    layout->addWidget(value);
    return row;
}

// A row of the list: 320 px, of which the card takes 304, with room for the scrollbar.
class HistoryCard : public QWidget {
public:
    // Builds the widgets without any record; show_record fills them. The fill and border functions
    // read playing_ when they are called, so they need no replacing when the card changes hands.
    explicit HistoryCard(HistoryPage& page, QWidget* parent) : QWidget(parent), page_(page) {
        auto* outer = new QVBoxLayout(this);
        // The 320 - 304 = 16 px that the card leaves free become the bottom margin, which is the
        // gap to the next row.
        outer->setContentsMargins(0, 0, ui::rem(1.5), HISTORY_ROW_HEIGHT - HISTORY_CARD_HEIGHT);
        card_ = new Box(QMargins(ui::rem(1), ui::rem(1), ui::rem(1), ui::rem(1)), ui::rem(0.25),
                        ui::rem(0.5));
        card_->setFixedHeight(HISTORY_CARD_HEIGHT);
        card_->set_fill([this] {
            return playing_ ? ui::alpha(ui::c("accent.background"), 0.08)
                            : ui::alpha(ui::c("secondary.background"), 0.75);
        });
        card_->set_border([this] {
            return playing_ ? ui::alpha(ui::c("accent.background"), 0.85) : ui::c("border");
        });
        outer->addWidget(card_);

        time_ = new ThemedLabel({}, 0.875, QFont::DemiBold);
        // Keeps the time clear of the two 32 px buttons, which float over this corner instead of
        // taking part in the layout.
        time_->setContentsMargins(0, 0, 84, 0);
        card_->column()->addWidget(time_);

        auto* badges = new QHBoxLayout();
        badges->setSpacing(ui::rem(1));
        badges->addWidget(badge("识别耗时", asr_));
        badges->addWidget(badge("润色耗时", polish_));
        badges->addStretch(1);
        card_->column()->addLayout(badges);

        raw_ = std::make_unique<Preview>("识别内容", token("background", 0.9));
        polished_ = std::make_unique<Preview>("润色内容", token("accent.background", 0.09));
        auto* previews = new QWidget();
        auto* pcol = column_layout(previews, ui::rem(0.5));
        pcol->addWidget(raw_->widget);
        pcol->addWidget(polished_->widget);
        card_->column()->addWidget(previews);
        card_->column()->addStretch(1);

        // A child of the card but in none of its layouts, so resizeEvent has to place it.
        buttons_ = new QWidget(card_);
        auto* brow = new QHBoxLayout(buttons_);
        brow->setContentsMargins(0, 0, 0, 0);
        brow->setSpacing(ui::rem(0.25));
        folder_ = new ui::Button({}, {}, ui::Button::Style::Ghost, ui::Icon::FolderOpen);
        play_ = new ui::Button({}, "▶", ui::Button::Style::Ghost);
        play_->setFixedSize(32, 32);
        folder_->setFixedSize(32, 32);
        brow->addWidget(folder_);
        brow->addWidget(play_);
        connect(folder_, &QAbstractButton::clicked, this,
                [this] { page_.reveal_history_audio(path_); });
        // The page's toggle changes only its own state. The notify after it brings the render that
        // redraws this card and the one that was playing before.
        connect(play_, &QAbstractButton::clicked, this, [this] {
            page_.toggle_history_audio(id_, path_);
            page_.notify_host();
        });
    }

    // A recycled card still carries its previous record, so everything that depends on the record,
    // object names included, has to be set again here.
    void show_record(const history::RecognitionRecord& r, bool playing) {
        id_ = r.id;
        path_ = r.audio_path;
        playing_ = playing;
        // Asks the file system on each fill, so a recording deleted while the page is open loses
        // its buttons the next time its card is filled.
        const bool missing = !usable_recording(r.audio_path);
        card_->setObjectName(QString("history-record-%1").arg(r.id));
        time_->setText(q(r.recognized_at));
        asr_->setText(QString("%1ms").arg(r.asr_elapsed_ms));
        polish_->setText(QString("%1ms").arg(r.polish_elapsed_ms));
        raw_->show(QString("history-raw-tooltip-%1").arg(r.id),
                   QString("history-raw-copy-%1").arg(r.id), r.raw_text);
        polished_->show(QString("history-polished-tooltip-%1").arg(r.id),
                        QString("history-polished-copy-%1").arg(r.id), r.polished_text);
        folder_->setObjectName(QString("history-folder-%1").arg(r.id));
        folder_->setToolTip(missing ? "录音文件已丢失" : "打开所在文件夹");
        folder_->setEnabled(!missing);
        play_->setObjectName(QString("history-play-%1").arg(r.id));
        play_->setText(playing ? "⏸" : "▶");
        play_->setToolTip(playing ? "暂停播放" : missing ? "录音文件已丢失" : "播放录音");
        // A record that is playing keeps its button even when the file has gone, or the user could
        // not stop it.
        play_->setEnabled(playing || !missing);
        card_->update();
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        // The size has to be settled first, as the next line measures back from the card's right
        // edge by the buttons' width.
        buttons_->adjustSize();
        buttons_->move(card_->width() - ui::rem(1) - buttons_->width(), ui::rem(1));
        buttons_->raise();
    }

private:
    HistoryPage& page_;
    // Copies rather than a pointer into the page's records: that vector grows, takes inserts in
    // the middle and is cleared while cards stay alive.
    int64_t id_ = 0;
    std::string path_;
    bool playing_ = false;
    Box* card_;
    ThemedLabel* time_;
    QLabel* asr_;
    QLabel* polish_;
    std::unique_ptr<Preview> raw_;
    std::unique_ptr<Preview> polished_;
    QWidget* buttons_;
    ui::Button* folder_;
    ui::Button* play_;
};

}  // namespace

QString history_full_text(const std::string& text) {
    const QString trimmed = q(text).trimmed();
    return trimmed.isEmpty() ? QString("无内容") : trimmed;
}

QString history_preview_text(const std::string& text) {
    // Splitting on runs of white space stops blank lines from using up the three lines of the
    // preview: " a\n\n b " becomes "a b".
    const QStringList words = q(text).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    return words.isEmpty() ? QString("无内容") : words.join(' ');
}

std::optional<std::string> usable_recording(const std::string& audio_path) {
    // Only absolute paths: a relative one would depend on where the program was started,
    // and one starting with "-" could pass for an option to the player.
    const fs::path path(audio_path);
    if (audio_path.empty() || !path.is_absolute())
        return std::nullopt;
    // With an error code the check reports trouble instead of throwing; a status that cannot be
    // read makes the recording unusable, just as a missing file does.
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec)) || ec)
        return std::nullopt;
    return audio_path;
}

std::optional<QString> find_audio_player() {
    // paplay speaks the protocol the recorder already needs, which PipeWire serves as well;
    // pw-play is often installed beside a PulseAudio server it cannot reach.
    for (const char* name : {"paplay", "pw-play", "aplay"}) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty())
            return found;
    }
    return std::nullopt;
}

// Only builds the widgets. The store is first read when the page is entered, so until then the
// list has no rows.
HistoryPage::HistoryPage(PageHost& host) : SectionPage(host) {
    auto* header = new QWidget();
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(0, 0, ui::rem(1.5), 0);
    header_row->setSpacing(ui::rem(0.75));
    header_row->addWidget(
        section_heading("识别记录", QString("按识别时间倒序展示。悬浮文本卡片可查看完整内容。")),
        1);
    count_ = new ThemedLabel({}, 0.875, QFont::Normal, "muted.foreground");
    count_->setObjectName("history-count");
    header_row->addWidget(count_, 0, Qt::AlignVCenter);

    error_box_ = new ErrorBox("history-error");
    empty_box_ =
        notice_box("history-empty", "暂无识别记录，完成一次录音识别后会自动写入本地 SQLite。");
    list_ = new ui::VirtualList("history-virtual-list");
    list_->setItemHeight(HISTORY_ROW_HEIGHT);
    list_->setRowFactory([this](int index, QWidget* recycled, QWidget* parent) {
        return fill_row(index, recycled, parent);
    });
    connect(list_, &ui::VirtualList::rangeShown, this, &HistoryPage::rows_shown);

    auto* column = column_layout(this, ui::rem(1));
    column->addWidget(header);
    column->addWidget(error_box_);
    column->addWidget(empty_box_);
    column->addWidget(list_, 1);
    column->addStretch(0);
}

HistoryPage::~HistoryPage() {
    // Ends the player while the page is still whole. The stop disconnects the finished signal
    // before it kills, so no notify comes out of a page being torn down.
    stop_history_audio();
}

void HistoryPage::notify_host() {
    host().notify();
}

QWidget* HistoryPage::fill_row(int index, QWidget* recycled, QWidget* parent) {
    if (index < 0 || static_cast<size_t>(index) >= records_.size())
        return nullptr;
    // Null both when there is nothing to recycle and when the widget is of another kind; either
    // way a new card is made.
    auto* card = dynamic_cast<HistoryCard*>(recycled);
    if (!card)
        card = new HistoryCard(*this, parent);
    const auto& r = records_[static_cast<size_t>(index)];
    card->show_record(r, playing_id_ == r.id);
    return card;
}

void HistoryPage::rows_shown(int, int last) {
    // Tested before the arithmetic because this runs on scrolling: with the last page loaded, or a
    // load under way, there is nothing to fetch.
    if (!has_more_ || loading_)
        return;
    // The range ends after its last row.
    const int64_t end = int64_t{last} + 1 + HISTORY_PREFETCH_ROWS;
    // With 100 rows loaded, a last visible row of 86 gives 86 + 1 + 12 = 99 and nothing happens;
    // row 87 gives 100 and the next page is fetched.
    if (end < static_cast<int64_t>(records_.size()))
        return;
    load_more_history_records();
    // Loading changes only the vectors; the list learns its new length from the render asked for
    // here.
    host().notify();
}

void HistoryPage::load_history_records() {
    list_->scrollToTop();
    // Emptying records_ is what makes the load below a first page: it then ignores next_ and takes
    // a fresh count. loading_ has to be cleared as well, or that load would return at once.
    records_.clear();
    keys_.clear();
    total_ = 0;
    counted_above_.reset();
    next_.reset();
    has_more_ = false;
    loading_ = false;
    error_.reset();
    load_more_history_records();
}

void HistoryPage::load_more_history_records() {
    if (loading_)
        return;
    // has_more_ is false before the first page as well as after the last one, and records_ tells
    // the two apart. An empty list may therefore be tried again, for instance after a failed first
    // page.
    if (!has_more_ && !records_.empty())
        return;
    loading_ = true;
    const bool first = records_.empty();
    auto page = history::list_recent_page(first ? std::nullopt : next_, HISTORY_PAGE_SIZE);
    if (!page) {
        LOG.error("加载识别记录失败: {}", page.error().chain());
        // Stops the paging, or scrolling near the end would repeat the failing query again and
        // again. Rows from earlier pages stay, shown below the error, and entering the page anew
        // starts over.
        has_more_ = false;
        if (first) {
            records_.clear();
            keys_.clear();
            total_ = 0;
        }
        error_ = page.error().top();
    } else {
        for (auto& r : page->records)
            records_.push_back(std::move(r));
        // Appended in the same order as the records just moved, so that index i means the same row
        // in both vectors.
        keys_.insert(keys_.end(), page->keys.begin(), page->keys.end());
        has_more_ = page->has_more;
        if (page->last)
            next_ = page->last;
        // Counted once, with the first page; the rows inserted later are added as they come.
        if (first) {
            if (auto counted = history::count_records_above()) {
                total_ = counted->rows;
                counted_above_ = counted->last_id;
            }
        }
        // Without a count the total is just what has been loaded, say 100 after one full page and
        // 200 after two, and follow_inserts stays idle.
        if (!counted_above_)
            total_ = records_.size();
        error_.reset();
    }
    loading_ = false;
}

int HistoryPage::follow_inserts() {
    if (!counted_above_)
        return 0;
    // A failed read is dropped without an error: counted_above_ has not moved, so the next render
    // asks for the same rows again.
    auto added = history::list_records_above(*counted_above_);
    if (!added || added->records.empty())
        return 0;
    // Taken once, before any insert below moves the rows.
    const int first_shown = list_->shownRange().first;
    int above_view = 0;
    for (size_t i = 0; i < added->records.size(); ++i) {
        const history::HistoryKey key = added->keys[i];
        // Moves on, together with the total, even for a row skipped below. The count covers the
        // whole store, and a row must not be counted twice.
        counted_above_ = std::max(*counted_above_, key.id);
        ++total_;
        // In list order: the later dictation first, then the later insert.
        const auto place = std::ranges::find_if(keys_, [&](const history::HistoryKey& k) {
            // The list is in descending order, so the new row goes before the first smaller key.
            // Among times 300, 200, 100 a row of 250 lands at index 1; with equal times the higher
            // id comes first.
            return std::pair(k.recognized_at_unix_ms, k.id) <
                   std::pair(key.recognized_at_unix_ms, key.id);
        });
        // Past the loaded rows: a later page brings it.
        if (place == keys_.end() && has_more_)
            continue;
        // Kept as an index, because inserting into keys_ invalidates `place` while records_ still
        // needs the same position.
        const auto at = place - keys_.begin();
        if (at < first_shown)
            ++above_view;
        keys_.insert(place, key);
        records_.insert(records_.begin() + at, std::move(added->records[i]));
    }
    return above_view;
}

void HistoryPage::render() {
    // Comes before the list is refilled, so that a player that has ended no longer marks its card.
    // The inserts follow at once, since both the count and the list below depend on them.
    sync_history_audio_state();
    const int inserted_above = follow_inserts();
    const uint64_t shown = total_ > 0 ? total_ : records_.size();
    count_->setText(QString("共 %1 条").arg(shown));
    error_box_->set_message(error_);
    // A list that could not be read is not an empty one.
    empty_box_->setVisible(records_.empty() && !error_);
    list_->setVisible(!records_.empty());
    // Away from the top the cards in view stay where they are; at the top the new ones show.
    const int offset = list_->offset();
    if (list_->count() != static_cast<int>(records_.size()))
        list_->setCount(static_cast<int>(records_.size()));
    else
        list_->refresh();
    // Two rows inserted above an offset of 1000 move it to 1000 + 2 * 320 = 1640, so the same
    // cards stay in view.
    if (inserted_above > 0 && offset > 0)
        list_->setOffset(offset + inserted_above * list_->itemHeight());
}

void HistoryPage::sync_history_audio_state() {
    if (!playback_)
        return;
    // The finished handler only asks for a render; the ended process is dropped here, together
    // with the id that marks its card.
    if (playback_->state() == QProcess::NotRunning) {
        playback_.reset();
        playing_id_.reset();
    }
}

void HistoryPage::stop_history_audio() {
    // Taken out of the member first, so the page no longer counts it as its player during the wait
    // below. The process object is destroyed on return.
    std::unique_ptr<QProcess> child = std::move(playback_);
    if (child && child->state() != QProcess::NotRunning) {
        // Without this the kill would fire the finished handler and ask for a render in the middle
        // of a stop.
        child->disconnect(this);
        child->kill();
        child->waitForFinished(2000);
    }
    playing_id_.reset();
}

void HistoryPage::toggle_history_audio(int64_t record_id, const std::string& path) {
    sync_history_audio_state();
    // A second press on the playing record ends the process. No position is kept, so the next
    // press starts the recording from its beginning.
    if (playing_id_ == record_id) {
        stop_history_audio();
        return;
    }
    // Checked again, as the file may have gone since the card was filled. In that case another
    // recording that is playing is stopped too.
    const std::optional<std::string> usable = usable_recording(path);
    if (!usable) {
        LOG.warn("播放原录音失败，文件不存在: {}", path);
        stop_history_audio();
        return;
    }
    stop_history_audio();  // one recording at a time
    const std::optional<QString> player = find_audio_player();
    if (!player) {
        LOG.error("播放原录音失败 {}: {}", path, "找不到 paplay、pw-play 或 aplay");
        playing_id_.reset();
        return;
    }
    auto child = std::make_unique<QProcess>();
    // The player's output goes straight to this program's own, so there is no pipe to drain, and
    // the null input keeps it from reading the terminal.
    child->setProcessChannelMode(QProcess::ForwardedChannels);
    child->setStandardInputFile(QProcess::nullDevice());
    child->setProcessEnvironment(core::child_process_environment());
    // The card returns to its normal look as soon as the player ends by itself.
    connect(child.get(), &QProcess::finished, this, [this] { host().notify(); });
    // The path travels as one argument with no shell between, so spaces and quotes in it need no
    // escaping.
    child->start(*player, {q(*usable)});
    // Blocks for up to five seconds. The members are set only after a successful start, so
    // playback_ and playing_id_ are filled together; on failure the local process object is
    // destroyed on return.
    if (!child->waitForStarted(5000)) {
        LOG.error("播放原录音失败 {}: {}", path, child->errorString().toStdString());
        playing_id_.reset();
        return;
    }
    playback_ = std::move(child);
    playing_id_ = record_id;
}

void HistoryPage::reveal_history_audio(const std::string& path) {
    const std::optional<std::string> usable = usable_recording(path);
    if (!usable) {
        LOG.warn("打开录音所在位置失败，文件不存在: {}", path);
        return;
    }
    const QString file = q(*usable);
    const QString folder = q(fs::path(*usable).parent_path().string());
    // The desktop's file manager selects the file; without one, the folder opens.
    auto open_folder = [path, folder] {
        QProcess opener;
        opener.setProgram(QStringLiteral("xdg-open"));
        opener.setArguments({folder});
        opener.setProcessEnvironment(core::child_process_environment());
        // Detached, so that the opener outlives the local QProcess object.
        if (!opener.startDetached())
            LOG.error("打开录音所在位置失败 {}: {}", path, "无法启动 xdg-open");
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        open_folder();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                       "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    // Asynchronous, so a slow file manager does not freeze the window. The page is the watcher's
    // parent, so a page destroyed before the reply takes the watcher with it and the handler does
    // not run.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, open_folder](QDBusPendingCallWatcher*) {
                // Deleted later rather than now, since this handler runs inside the watcher's own
                // signal.
                watcher->deleteLater();
                if (watcher->isError())
                    open_folder();
            });
}

}  // namespace sonvik::components::main_window
