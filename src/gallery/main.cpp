// Draws every kit widget and window state in both shipped themes. With --shot DIR it writes
// each of them as DIR/<group>-<state>-<light|dark>.png and quits; otherwise it opens a window
// to look at them. With --check-texts FILE it reads every text the states show and fails when
// one holds a word of that list (the names and key symbols of another platform).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "gallery/registry.h"
#include "gallery/texts.h"
#include "ui/kit.h"

namespace {

using namespace sonvik;

// What the command line asked for. An empty string means the option was not given, and main picks
// its mode by that.
struct Options {
    std::string shot_dir;
    std::string themes_dir = "themes";
    std::string only;         // a group name, or all
    std::string check_texts;  // the word list, when texts are to be checked
};

// Walks the arguments after the program name; a flag takes the next argument as its value through
// the extra ++i. With `--shot out --only onboarding`, i goes 1, 2 for the first pair and 3, 4 for
// the second. Unknown arguments, and a flag that comes last with no value, are passed over; a
// repeated flag keeps its last value.
Options parse_args(const QStringList& args) {
    Options options;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == "--shot" && i + 1 < args.size())
            options.shot_dir = args[++i].toStdString();
        else if (args[i] == "--themes" && i + 1 < args.size())
            options.themes_dir = args[++i].toStdString();
        else if (args[i] == "--only" && i + 1 < args.size())
            options.only = args[++i].toStdString();
        else if (args[i] == "--check-texts" && i + 1 < args.size())
            options.check_texts = args[++i].toStdString();
    }
    return options;
}

bool apply_theme(const char* name) {
    const ui::ThemeConfig* theme = ui::ThemeRegistry::global().find(name);
    if (!theme) {
        std::fprintf(stderr, "theme not found: %s\n", name);
        return false;
    }
    ui::GlobalTheme::global().apply(*theme);
    return true;
}

// Lets views render and layouts settle before the picture is taken.
void settle(QWidget* widget) {
    // Several rounds, because handling events or flushing a view can queue further work that only
    // the next round picks up.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        for (auto* view : widget->findChildren<ui::View*>())
            view->flush();
        // findChildren does not include the widget itself, so a state whose root is a View is
        // flushed separately.
        if (auto* view = qobject_cast<ui::View*>(widget))
            view->flush();
    }
}

// Builds every state of the chosen groups under the current theme, shown off screen and
// settled, and hands each to `use`.
template <typename Use>
void for_each_state(const Options& options, Use use) {
    for (const auto& group : gallery::groups()) {
        if (!options.only.empty() && group.name != options.only)
            continue;
        for (const auto& state : group.states()) {
            // Owns the state's root widget and deletes it at the end of the turn, before the next
            // state is made, so `use` must not keep the pointer.
            std::unique_ptr<QWidget> widget(state.make());
            if (!widget)
                continue;
            // Set before show(): the widget still gets its show event and layout, which
            // focus_on_show counts on, but no window appears.
            widget->setAttribute(Qt::WA_DontShowOnScreen);
            if (state.size.isValid())
                widget->resize(state.size);
            else
                widget->adjustSize();
            widget->show();
            settle(widget.get());
            use(group, state, widget.get());
            widget->hide();
        }
    }
}

// Takes the whole set once per theme. Returns 1 if a theme is missing, which stops the run at
// once, or if at least one file could not be saved, which does not stop the rest.
int shoot(const Options& options) {
    std::error_code ec;
    std::filesystem::create_directories(options.shot_dir, ec);
    int written = 0, failed = 0;
    for (const auto& [slot, theme_name] :
         {std::pair{"light", "Sonvik Light"}, std::pair{"dark", "Sonvik Dark"}}) {
        if (!apply_theme(theme_name))
            return 1;
        for_each_state(options, [&, slot = slot](const gallery::Group& group,
                                                 const gallery::State& state, QWidget* widget) {
            // Group onboarding, state step-3-idle and slot dark give
            // onboarding-step-3-idle-dark.png.
            const QString file =
                QString::fromStdString((std::filesystem::path(options.shot_dir) /
                                        (group.name + "-" + state.name + "-" + slot + ".png"))
                                           .string());
            if (widget->grab().save(file, "PNG")) {
                ++written;
            } else {
                std::fprintf(stderr, "could not write %s\n", qPrintable(file));
                ++failed;
            }
        });
    }
    std::printf("%d pictures written to %s\n", written, options.shot_dir.c_str());
    return failed ? 1 : 0;
}

int check_texts(const Options& options) {
    const QStringList words = gallery::read_word_list(QString::fromStdString(options.check_texts));
    // With no words every text would pass, so an empty list is a failure.
    if (words.isEmpty()) {
        std::fprintf(stderr, "no words to look for in %s\n", options.check_texts.c_str());
        return 1;
    }
    int found = 0, read = 0;
    for_each_state(options,
                   [&](const gallery::Group& group, const gallery::State& state, QWidget* widget) {
                       for (const QString& text : gallery::shown_texts(widget)) {
                           ++read;
                           // Looks for one listed word per text, so found counts texts, not words.
                           const QString word = gallery::first_word_in(text, words);
                           if (word.isEmpty())
                               continue;
                           std::fprintf(stderr, "%s/%s: \"%s\" names %s\n", group.name.c_str(),
                                        state.name.c_str(), qPrintable(text), qPrintable(word));
                           ++found;
                       }
                   });
    std::printf("%d texts read, %d name another platform\n", read, found);
    // Groups as (found || read == 0) ? 1 : 0. Reading no text at all fails too, as when --only
    // names a group that does not exist.
    return found || read == 0 ? 1 : 0;
}

QWidget* browse_window() {
    auto* window = new QWidget();
    window->setWindowTitle("Sonvik gallery");
    auto* outer = new QVBoxLayout(window);
    auto* theme = new ui::Select("gallery-theme", window);
    std::vector<ui::SelectItem> items;
    for (const ui::ThemeConfig* t : ui::ThemeRegistry::global().themes())
        items.push_back({QString::fromStdString(t->name), QString::fromStdString(t->name)});
    theme->setItems(items);
    outer->addWidget(theme, 0, Qt::AlignLeft);
    auto* scroll = new ui::ScrollArea("gallery-scroll", window);
    outer->addWidget(scroll, 1);
    // Makes the states anew on a fresh page. It holds scroll by value, so the copy kept by the
    // connection below stays usable after this function has returned.
    auto fill = [scroll] {
        auto* page = new QWidget();
        auto* column = new QVBoxLayout(page);
        for (const auto& group : gallery::groups()) {
            for (const auto& state : group.states()) {
                column->addWidget(
                    new QLabel(QString::fromStdString(group.name + " / " + state.name)));
                QWidget* widget = state.make();
                if (state.size.isValid())
                    widget->setFixedSize(state.size);
                // Drops the window flags of states that are whole windows, so that they sit in the
                // column as plain children.
                widget->setWindowFlags(Qt::Widget);
                column->addWidget(widget, 0, Qt::AlignLeft);
            }
        }
        scroll->setWidget(page);
    };
    // The theme is applied before fill() runs, because a state is built under the theme active
    // when make is called.
    QObject::connect(theme, &ui::Select::confirmed, window, [theme, fill](const QString& name) {
        if (const auto* t = ui::ThemeRegistry::global().find(name.toStdString())) {
            ui::GlobalTheme::global().apply(*t);
            theme->setSelected(theme->currentIndex());
            fill();
        }
    });
    fill();
    window->resize(900, 700);
    return window;
}

}  // namespace

int main(int argc, char** argv) {
    // The pictures are those of an X11 session wherever the gallery runs; the states of a
    // Wayland session set what they need themselves.
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("WAYLAND_DISPLAY");
    // Comes after the two unsetenv calls, since Qt reads the environment when it picks its
    // platform plugin here.
    QApplication app(argc, argv);
    const Options options = parse_args(app.arguments());
    ui::ThemeRegistry::global().watch_dir(options.themes_dir, {});
    ui::ThemeRegistry::global().reload_now();
    // The text check and the browsing window run under this theme; shoot applies its own pair.
    if (!apply_theme("Sonvik Light"))
        return 1;
    // With both --check-texts and --shot given, only the texts are checked.
    if (!options.check_texts.empty())
        return check_texts(options);
    if (!options.shot_dir.empty())
        return shoot(options);
    QWidget* window = browse_window();
    window->show();
    return app.exec();
}
