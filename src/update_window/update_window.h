#pragma once

#include <array>
#include <functional>
#include <optional>
#include <utility>

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include "core/global.h"
#include "core/locked.h"
#include "ui/view.h"
#include "updater/open_flag.h"
#include "updater/updater.h"

class QLabel;
class QSpacerItem;

namespace sonvik::ui {
class Button;
class ClampedLabel;
}  // namespace sonvik::ui

namespace sonvik::update_window {

struct UpdateWindowState {
    QPointer<QWidget> window;  // the open dialog, or none
};

inline core::Global<core::Locked<UpdateWindowState>> GlobalUpdateWindowState;

// Opens the update dialog, or re-renders the open one and brings it to the front.
void open();
// Re-renders the dialog when it is open.
void notify_if_open();
// Forgets the dialog: called after every close of it, whatever closed it.
void clear_handle();

// The primary display's size; none without one. Tests replace it.
inline std::function<std::optional<QSize>()> primary_display_size;

// What the dialog shows for a snapshot.
struct DialogContent {
    QString headline;                // empty: none
    QString detail;                  // empty: none
    std::optional<double> progress;  // 0 to 1
    QString close_label;             // empty: no close button (busy)
    struct Primary {
        QString id;
        QString label;
        bool install = false;
    };
    std::optional<Primary> primary;
    QString note;  // the first non-blank release-note line; empty: none

    bool operator==(const DialogContent&) const = default;
};
DialogContent content_for(const updater::UpdateSnapshot& snapshot);
bool operator==(const DialogContent::Primary& a, const DialogContent::Primary& b);

// The first line of the notes that is not blank once trimmed; empty when there is none.
QString first_note_line(const std::string& notes);

// The dialog's fixed size, 460 x 380, which every state fits.
QSize dialog_size();

// The dialog's view: every render reads one snapshot.
class UpdateWindowView : public ui::View {
    Q_OBJECT
public:
    using Source = std::function<updater::UpdateSnapshot()>;
    explicit UpdateWindowView(Source source = updater::snapshot, QWidget* parent = nullptr);

protected:
    void render() override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    class ProgressBar;

    void on_primary();
    void fit_gaps();

    Source source_;
    QLabel* name_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* headline_ = nullptr;
    QLabel* detail_ = nullptr;
    QWidget* progress_holder_ = nullptr;
    ProgressBar* progress_ = nullptr;
    QWidget* note_holder_ = nullptr;
    ui::ClampedLabel* note_ = nullptr;
    // The space above and between the blocks (2.25 rem, then 1 rem each), which gives way
    // where the lines need it.
    enum Gap { TOP, AFTER_ICON, AFTER_NAME, AFTER_STATUS, BEFORE_BUTTONS, GAP_COUNT };
    static constexpr std::array<int, GAP_COUNT> GAP_SIZES{36, 16, 16, 16, 16};
    std::array<QSpacerItem*, GAP_COUNT> gaps_{};
    ui::Button* close_ = nullptr;
    ui::Button* primary_ = nullptr;
    QList<QLabel*> muted_;
    bool primary_install_ = false;
};

}  // namespace sonvik::update_window
