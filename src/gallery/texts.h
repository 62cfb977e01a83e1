#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace sonvik::gallery {

// Every text the widget and its children show or offer: labels, buttons, switches, tooltips,
// window titles, field contents and placeholders, list items and menu entries.
QStringList shown_texts(QWidget* root);

// Words a Linux user must not read: the names, paths and key symbols of another platform.
// The first one found in `text`, or an empty string.
QString foreign_platform_word(const QString& text);

}  // namespace sonvik::gallery
