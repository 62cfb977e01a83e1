/*
 * Walks a widget tree and collects its strings into one flat list, and separately loads a word
 * list and looks for its words in a text. shown_texts() visits the root and then its descendants,
 * handing each to add_widget_texts(), which tests for the known widget types. The functions share
 * no state, so a caller can run each collected string through first_word_in() with the words of
 * read_word_list().
 */
#include "gallery/texts.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

#include "ui/clamped_label.h"
#include "ui/rich_tooltip.h"
#include "ui/switch.h"

namespace sonvik::gallery {

namespace {

void add(QStringList& out, const QString& text) {
    if (!text.isEmpty())
        out << text;
}

// The type tests are independent rather than an else chain, so one widget can add several strings.
// Repeats are kept.
void add_widget_texts(QStringList& out, QWidget* w) {
    add(out, w->windowTitle());
    add(out, w->toolTip());
    if (auto* label = qobject_cast<QLabel*>(w))
        add(out, label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        add(out, button->text());
    if (auto* toggle = dynamic_cast<ui::Toggle*>(w))
        add(out, toggle->label());
    if (auto* clamped = dynamic_cast<ui::ClampedLabel*>(w))
        add(out, clamped->text());
    if (auto* tooltip = dynamic_cast<ui::RichTooltip*>(w))
        add(out, tooltip->text());
    if (auto* combo = qobject_cast<QComboBox*>(w))
        for (int i = 0; i < combo->count(); ++i)
            add(out, combo->itemText(i));
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
        add(out, line->text());
        add(out, line->placeholderText());
    }
    if (auto* edit = qobject_cast<QTextEdit*>(w))
        add(out, edit->toPlainText());
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w))
        add(out, edit->toPlainText());
    // A submenu is reached through its action, since it need not be a child of this menu. One that
    // is also a child of the root is listed twice.
    for (QAction* action : w->actions()) {
        add(out, action->text());
        add(out, action->toolTip());
        if (QMenu* submenu = action->menu())
            add_widget_texts(out, submenu);
    }
}

}  // namespace

QStringList shown_texts(QWidget* root) {
    QStringList out;
    add_widget_texts(out, root);
    for (QWidget* child : root->findChildren<QWidget*>())
        add_widget_texts(out, child);
    return out;
}

QStringList read_word_list(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList words;
    // Trimming comes before both tests: it drops the '\r' of a CRLF file and lets an indented '#'
    // line be skipped.
    for (const QString& line : QString::fromUtf8(in.readAll()).split('\n')) {
        const QString word = line.trimmed();
        if (!word.isEmpty() && !word.startsWith('#'))
            words << word;
    }
    return words;
}

// The order of `words` decides, not the position in `text`: "b a" with the words a, b gives "a".
// Matching is case-sensitive and finds parts of longer words.
QString first_word_in(const QString& text, const QStringList& words) {
    for (const QString& word : words)
        if (text.contains(word))
            return word;
    return {};
}

}  // namespace sonvik::gallery
