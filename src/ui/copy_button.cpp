/*
 * On a click, copies the value, shows the tick and starts a timer that brings the copy icon back.
 */
#include "ui/copy_button.h"

#include <QClipboard>
#include <QGuiApplication>

#include "ui/tokens.h"

namespace sonvik::ui {

CopyButton::CopyButton(const QString& id, QWidget* parent)
    : Button(id, QString(), Style::Ghost, Icon::Copy, parent) {
    setSmall(true);
    reset_.setSingleShot(true);
    connect(&reset_, &QTimer::timeout, this, [this] { setIconKind(Icon::Copy); });
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            clipboard->setText(value_);
        setIconKind(Icon::Check);
        // Starting a running timer restarts it, so the tick lasts its full time from the latest
        // click.
        reset_.start(TIMING.copy_feedback);
        emit copied();
    });
}

}  // namespace sonvik::ui
