/*
 * One flag gathers render requests until a zero-delay timer or flush() serves them.
 */
#include "ui/view.h"

#include <QTimer>

#include "ui/theme.h"

namespace sonvik::ui {

View::View(QWidget* parent) : QWidget(parent) {
    connect(&GlobalTheme::global(), &GlobalTheme::changed, this, &View::notify);
    // Deferred to the event loop, so render() reaches the finished subclass.
    notify();
}

void View::notify() {
    if (pending_)
        return;
    pending_ = true;
    QTimer::singleShot(0, this, &View::run_render);
}

void View::flush() {
    if (pending_)
        run_render();
}

void View::run_render() {
    if (!pending_)
        return;
    // Cleared first, so a notify() made inside render() queues another pass.
    pending_ = false;
    render();
    update();
}

}  // namespace sonvik::ui
