#pragma once

#include <QWidget>

namespace sonvik::ui {

// A window's view: state lives in the subclass, notify() asks for a render, and the renders
// asked for in one turn of the event loop run once. render() copies the state into the
// widgets the view keeps; a theme change renders again.
class View : public QWidget {
    Q_OBJECT
public:
    explicit View(QWidget* parent = nullptr);

    void notify();
    // Runs a pending render now (tests, and before a screenshot).
    void flush();
    bool render_pending() const { return pending_; }

protected:
    virtual void render() {}

private:
    void run_render();
    bool pending_ = false;
};

}  // namespace sonvik::ui
