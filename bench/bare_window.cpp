// The yardstick for the program's start: a bare Qt window of the settings window's size. It
// prints the wall-clock time of its first paint in milliseconds and quits.
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>

namespace {

class FirstPaint final : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            using namespace std::chrono;
            const auto us =
                duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
            std::printf("first window painted %lld.%03lld\n", static_cast<long long>(us / 1000),
                        static_cast<long long>(us % 1000));
            std::fflush(stdout);
            QTimer::singleShot(200, qApp, &QApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    FirstPaint first_paint;
    app.installEventFilter(&first_paint);
    QLabel window(QStringLiteral("设置"));
    window.resize(820, 620);
    window.show();
    return app.exec();
}
