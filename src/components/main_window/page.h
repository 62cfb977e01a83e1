#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QWidget>

#include "core/error.h"
#include "settings/document.h"

class QVBoxLayout;

// The settings window's pages and what the frame offers them. The frame (index.h) owns one
// page per section, shows the active one, and calls these hooks; a page keeps its own state
// and reads the settings itself.
namespace sonvik::components::main_window {

// The frame, as a page sees it.
class PageHost {
public:
    virtual ~PageHost() = default;
    // Asks for one more render of the whole window (coalesced).
    virtual void notify() = 0;
    // Shows a text as the window's notification at the next render; a text set earlier and
    // not shown yet is replaced.
    virtual void show_notification(std::string message) = 0;
};

class SectionPage : public QWidget {
public:
    explicit SectionPage(PageHost& host) : host_(host) {}

    // Copies the page's state into its widgets; runs on every render while it is shown.
    virtual void render() {}
    // Its sidebar entry was clicked, also while it was already shown.
    virtual void entered() {}
    // Another section's entry was clicked while this page was shown.
    virtual void left() {}
    // The window is closing (Ctrl+W, the close button): stop what must not outlive it.
    virtual void closing() {}
    // True while the page records key presses, so that Ctrl+W must not close the window.
    virtual bool capturing_keys() const { return false; }

protected:
    PageHost& host() const { return host_; }
    // Fills the page: the heading stays put, the content scrolls below it.
    void set_body(QWidget* heading, QWidget* content);

private:
    PageHost& host_;
};

// The title (1.125 rem, weight 600) with an optional description below it.
QWidget* section_heading(const QString& title, const std::optional<QString>& description = {},
                         const char* description_token = "muted.foreground");

// A page column: the heading stays put, the content below it scrolls.
QWidget* scroll_section(QWidget* heading, QWidget* content);

// A section heading taking the width, with one control at its end; both are aligned by `align`.
QWidget* heading_with_control(QWidget* heading, QWidget* control, Qt::Alignment align);

}  // namespace sonvik::components::main_window

namespace sonvik::components::main_window {

// A label whose colour is a theme token, kept in step when the theme changes.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, double rem_size, QFont::Weight weight = QFont::Normal,
                const char* token = "foreground", QWidget* parent = nullptr);
    void retheme();
    // The token's colour with its opacity multiplied by `f`.
    void set_alpha(double f);

private:
    const char* token_;
    double rem_size_;
    QFont::Weight weight_;
    double alpha_ = 1.0;
};

// A column layout on `widget` without margins, its children `gap` apart.
QVBoxLayout* column_layout(QWidget* widget, int gap);

// Loads the settings, lets `change` set one field and saves them whole.
core::Status update_settings(const std::function<void(settings::AppSettings&)>& change);

// A row with `left` at its start and `right` at its end, centred vertically.
QWidget* spread_row(QWidget* left, QWidget* right, int gap);

}  // namespace sonvik::components::main_window
