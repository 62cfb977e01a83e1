/*
 * A line edit that passes on the user's typing as its own signal and fixes its preferred height.
 */
#include "ui/input.h"

#include "ui/tokens.h"

namespace sonvik::ui {

Input::Input(const QString& id, QWidget* parent) : QLineEdit(parent) {
    setObjectName(id);
    connect(this, &QLineEdit::textEdited, this, &Input::changed);
}

void Input::setValue(const QString& value) {
    // setText moves the cursor to the end, so writing back an equal value must not reach it.
    if (text() == value)
        return;
    setText(value);
}

void Input::setMasked(bool masked) {
    setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
}

QSize Input::sizeHint() const {
    return {QLineEdit::sizeHint().width(), rem(2)};
}

}  // namespace sonvik::ui
