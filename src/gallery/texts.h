#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace sonvik::gallery {

// Every text the widget and its children show or offer: labels, buttons, switches, tooltips,
// window titles, field contents and placeholders, list items and menu entries.
QStringList shown_texts(QWidget* root);

// The words of a list file, one a line; blank lines and lines starting with '#' are skipped.
// Empty when the file cannot be read.
QStringList read_word_list(const QString& file);

// The first of `words` found in `text`, or an empty string.
QString first_word_in(const QString& text, const QStringList& words);

}  // namespace sonvik::gallery
