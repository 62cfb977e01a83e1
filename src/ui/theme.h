#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include "core/error.h"

namespace sonvik::ui {

enum class ThemeMode { Light, Dark };

// One theme of a theme set: everything a window needs to draw itself.
struct ThemeConfig {
    std::string name;
    ThemeMode mode = ThemeMode::Light;
    double radius = 6;
    std::string font_family;
    // Every token, complete: what a file leaves out comes from the built-in theme of its mode.
    std::map<std::string, QColor, std::less<>> colors;
    bool is_default = false;  // one of the kit's two built-ins
};

inline constexpr std::string_view BASE_LIGHT_NAME = "Base Light";
inline constexpr std::string_view BASE_DARK_NAME = "Base Dark";

// The kit's built-in themes; every token is present in both.
const ThemeConfig& base_light();
const ThemeConfig& base_dark();
const ThemeConfig& base_theme(ThemeMode mode);

// The font every built-in theme names; fontconfig substitutes a CJK font it has for it.
inline constexpr std::string_view DEFAULT_FONT_FAMILY = "Noto Sans CJK SC";

// "#RGB", "#RRGGBB" or "#RRGGBBAA", alpha last. Anything else is none.
std::optional<QColor> parse_color(std::string_view text);
// "#RRGGBB", or "#RRGGBBAA" when not opaque.
std::string format_color(const QColor& color);

// "primary" and "secondary" are the short names of their ".background" tokens.
std::string_view canonical_token(std::string_view key);

struct ThemeSet {
    std::string name;
    std::vector<ThemeConfig> themes;
    std::vector<std::string> warnings;  // bad colours, unknown modes, themes without a name
};

// Reads one theme-set file's text. A text that is not a theme set at all is an error; single
// bad values are warnings and fall back to the built-in theme of the same mode.
core::Result<ThemeSet> parse_theme_set(std::string_view json);

// Every theme the program knows: the built-ins and those of the theme-set files in one folder,
// which it keeps watching. Lives on the UI thread.
class ThemeRegistry : public QObject {
    Q_OBJECT
public:
    static ThemeRegistry& global();

    // Loads every *.json file of `dir` on the next turn of the event loop and watches the folder
    // and its files from then on; `on_load` runs after the first load and after every reload.
    void watch_dir(std::filesystem::path dir, std::function<void()> on_load);
    // Loads the watched folder again at once (the watcher does it 200 ms after a change).
    void reload_now();

    // Sorted by name, byte order; on a name clash the first file in name order wins.
    std::vector<const ThemeConfig*> themes() const;
    const ThemeConfig* find(std::string_view name) const;
    const std::filesystem::path& dir() const { return dir_; }
    bool loaded() const { return loaded_; }

    // Forgets the folder and the loaded files (tests).
    void reset();

signals:
    void reloaded();

private:
    ThemeRegistry();
    void schedule_reload();
    void rewatch();

    std::filesystem::path dir_;
    std::function<void()> on_load_;
    std::vector<ThemeConfig> loaded_themes_;
    bool loaded_ = false;
    bool first_load_pending_ = false;
    QFileSystemWatcher* watcher_ = nullptr;
    QTimer debounce_;
};

// The theme the windows draw with: a mode and one theme for each mode, a corner radius and a
// font. Applying one sets the application palette, font and stock-widget style sheet and
// repaints every top-level window.
class GlobalTheme : public QObject {
    Q_OBJECT
public:
    static GlobalTheme& global();

    ThemeMode mode() const { return mode_; }
    const ThemeConfig& light() const { return light_; }
    const ThemeConfig& dark() const { return dark_; }
    const ThemeConfig& active() const { return mode_ == ThemeMode::Dark ? dark_ : light_; }
    double radius() const { return active().radius; }
    QString font_family() const { return QString::fromStdString(active().font_family); }

    // Puts `theme` into the slot of its mode and makes that mode current.
    void apply(const ThemeConfig& theme);
    // Looks a token up in the active theme; unknown tokens are magenta so they stand out.
    QColor color(std::string_view key) const;
    // Back to the base themes in light mode (tests). The application's look is set again only
    // when a theme was applied since the start or the last reset.
    void reset();

signals:
    void changed();

private:
    GlobalTheme();
    void push_to_application();

    ThemeMode mode_ = ThemeMode::Light;
    ThemeConfig light_;
    ThemeConfig dark_;
    bool applied_ = false;
};

}  // namespace sonvik::ui
