#include "app/actions.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QWidget>

#include "app/app.h"
#include "main_window/main_window.h"

namespace sonvik::app {

namespace {

std::vector<QMenu*> MENUS;

// Adds the application-wide actions to every window as it is shown, so that their key
// bindings work whichever of our windows has the focus. Menus and tool tips are top-level
// widgets too, but an action added to a menu becomes one of its items.
class ActionInstaller final : public QObject {
public:
    ActionInstaller(QObject* parent, QList<QAction*> actions)
        : QObject(parent), actions_(std::move(actions)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && is_window(*widget) && !widget->actions().contains(actions_.front()))
                widget->addActions(actions_);
        }
        return false;
    }

private:
    static bool is_window(const QWidget& widget) {
        Qt::WindowType type = widget.windowType();
        return widget.isWindow() && type != Qt::Popup && type != Qt::ToolTip;
    }

    QList<QAction*> actions_;
};

// "Close Window" dispatches to the active window's own Ctrl+W action; a window without one
// ignores it.
void close_active_window() {
    QWidget* window = QApplication::activeWindow();
    if (!window)
        return;
    for (QAction* action : window->actions())
        if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_W))
            return action->trigger();
}

// The edit items act on the focused text field, as the system's edit roles do.
QAction* edit_action(QMenu* menu, const QString& title, const char* slot) {
    QAction* action = menu->addAction(title);
    QObject::connect(action, &QAction::triggered, [slot] {
        if (QWidget* focus = QApplication::focusWidget())
            QMetaObject::invokeMethod(focus, slot);
    });
    return action;
}

}  // namespace

void install_actions_and_menus(QApplication& application) {
    auto* quit_action = new QAction(QStringLiteral("Quit Sonvik"), &application);
    quit_action->setObjectName(QStringLiteral("sonvik::Quit"));
    quit_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_action->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(quit_action, &QAction::triggered, [] { quit(); });
    application.installEventFilter(new ActionInstaller(&application, {quit_action}));

    auto* sonvik = new QMenu(QStringLiteral("Sonvik"));
    QAction* about = sonvik->addAction(QStringLiteral("About Sonvik"));
    about->setObjectName(QStringLiteral("sonvik::OpenSettings"));
    QObject::connect(about, &QAction::triggered, [] { main_window::open(); });
    sonvik->addSeparator();
    sonvik->addAction(quit_action);

    auto* file = new QMenu(QStringLiteral("File"));
    QAction* close = file->addAction(QStringLiteral("Close Window"));
    close->setObjectName(QStringLiteral("sonvik::CloseWindow"));
    QObject::connect(close, &QAction::triggered, [] { close_active_window(); });

    auto* edit = new QMenu(QStringLiteral("Edit"));
    edit_action(edit, QStringLiteral("Undo"), "undo");
    edit_action(edit, QStringLiteral("Redo"), "redo");
    edit->addSeparator();
    edit_action(edit, QStringLiteral("Cut"), "cut");
    edit_action(edit, QStringLiteral("Copy"), "copy");
    edit_action(edit, QStringLiteral("Paste"), "paste");
    edit_action(edit, QStringLiteral("Select All"), "selectAll");

    MENUS = {sonvik, file, edit};
    QObject::connect(&application, &QObject::destroyed, [] {
        for (QMenu* menu : MENUS)
            delete menu;
        MENUS.clear();
    });
}

const std::vector<QMenu*>& application_menus() {
    return MENUS;
}

}  // namespace sonvik::app
