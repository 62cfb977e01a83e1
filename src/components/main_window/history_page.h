#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>

#include "components/main_window/page.h"
#include "history/history.h"

namespace sonvik::ui {
class VirtualList;
}

namespace sonvik::components::main_window {

class ErrorBox;

// Rows per page of the store, and how close to the end of the loaded rows the list may come
// before the next page is fetched.
inline constexpr uint64_t HISTORY_PAGE_SIZE = 100;
inline constexpr int HISTORY_PREFETCH_ROWS = 12;
inline constexpr int HISTORY_ROW_HEIGHT = 320;
inline constexpr int HISTORY_CARD_HEIGHT = 304;

// "无内容" for blank text, else the words joined by single spaces (the card's preview).
QString history_preview_text(const std::string& text);
// The trimmed text, or "无内容" (the tooltip and the copy button).
QString history_full_text(const std::string& text);

// The path of a record's recording when it can be used: absolute, with readable metadata.
std::optional<std::string> usable_recording(const std::string& audio_path);

// The desktop's command-line player, the first of paplay, pw-play and aplay found in PATH.
std::optional<QString> find_audio_player();

// Every dictation, newest first, in a list that fetches the store a page at a time while it
// scrolls; each card plays or reveals its recording.
class HistoryPage : public SectionPage {
public:
    explicit HistoryPage(PageHost& host);
    ~HistoryPage() override;

    void render() override;
    void entered() override { load_history_records(); }
    void left() override { stop_history_audio(); }
    void closing() override { stop_history_audio(); }

    void load_history_records();
    void load_more_history_records();
    void sync_history_audio_state();
    void stop_history_audio();
    void toggle_history_audio(int64_t record_id, const std::string& path);
    void reveal_history_audio(const std::string& path);
    // Asks the window for a render (a card's button was clicked).
    void notify_host();

    const std::vector<history::RecognitionRecord>& records() const { return records_; }
    uint64_t total() const { return total_; }
    bool has_more() const { return has_more_; }
    const std::optional<std::string>& error() const { return error_; }
    std::optional<int64_t> playing_id() const { return playing_id_; }
    const QProcess* playback() const { return playback_.get(); }
    ui::VirtualList* list() const { return list_; }

private:
    QWidget* fill_row(int index, QWidget* recycled, QWidget* parent);
    void rows_shown(int first, int last);
    // Adds the rows stored since the count to it, and to the list those that fall among the
    // loaded ones; how many of them went above the first row in view.
    int follow_inserts();

    std::vector<history::RecognitionRecord> records_;
    std::vector<history::HistoryKey> keys_;  // one for each record
    uint64_t total_ = 0;
    // The highest id when the rows were counted; none while there is no count to follow.
    std::optional<int64_t> counted_above_;
    // Where the next page starts.
    std::optional<history::HistoryKey> next_;
    bool has_more_ = false;
    bool loading_ = false;
    std::optional<std::string> error_;
    std::unique_ptr<QProcess> playback_;
    std::optional<int64_t> playing_id_;

    QLabel* count_;
    ErrorBox* error_box_;
    QWidget* empty_box_;
    ui::VirtualList* list_;
};

}  // namespace sonvik::components::main_window
