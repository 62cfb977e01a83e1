/*
 * Turns theme-set JSON into complete themes and makes one of them the look of the Qt application.
 * parse_theme_set lays a file's values over a copy of the built-in theme of the same mode;
 * ThemeRegistry gathers the results from one folder and loads them again when its watcher reports
 * a change. GlobalTheme keeps its own copies of a light and a dark theme, so a reload changes
 * nothing on screen until apply is called. The palette and style sheet look tokens up with at(),
 * so a theme handed to apply must hold all the tokens they name.
 */
#include "ui/theme.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <utility>

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "core/json_limits.h"
#include "core/process_state.h"
#include "core/text.h"
#include "logger.h"
#include "ui/tokens.h"

namespace sonvik::ui {

namespace {

const logger::Target LOG{"sonvik::ui"};

using Palette = std::initializer_list<std::pair<const char*, const char*>>;

// Builds a built-in theme from a token table. The colours are dereferenced unchecked, so each
// string in the table must be one parse_color accepts; of two entries with the same key, the first
// would stay.
ThemeConfig make_base(std::string_view name, ThemeMode mode, Palette palette) {
    ThemeConfig theme;
    theme.name = std::string(name);
    theme.mode = mode;
    theme.radius = 6;
    theme.font_family = std::string(DEFAULT_FONT_FAMILY);
    theme.is_default = true;
    for (const auto& [key, value] : palette)
        theme.colors.emplace(key, *parse_color(value));
    return theme;
}

// Returns the value 0 to 15 of a hex digit in either case, or -1 for another character.
int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The match is exact and case-sensitive: "Dark" gives none, which parse_theme_set reports as a
// warning.
std::optional<ThemeMode> parse_mode(std::string_view text) {
    if (text == "light")
        return ThemeMode::Light;
    if (text == "dark")
        return ThemeMode::Dark;
    return std::nullopt;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Fills the style sheet for the stock widgets. The theme must hold each token named here, since
// at() throws on a missing one.
QString style_sheet(const ThemeConfig& t) {
    auto col = [&](const char* key) {
        const QColor& color = t.colors.at(key);
        return QStringLiteral("rgba(%1,%2,%3,%4)")
            .arg(color.red())
            .arg(color.green())
            .arg(color.blue())
            .arg(color.alpha());
    };
    // The style sheet gets whole pixels, so a radius of 6.5 becomes 6.
    const int r = static_cast<int>(t.radius);
    // Each arg() call fills the lowest-numbered markers still left: the first takes %1 to %3, the
    // radius %4, the next call %5 to %9 and the last %10 to %13. A new marker therefore needs its
    // value at the matching place in this chain.
    return QStringLiteral(
               "QLineEdit,QPlainTextEdit{background:%1;color:%2;border:1px solid %3;"
               "border-radius:%4px;padding:4px 8px;selection-background-color:%5;"
               "selection-color:%6;}"
               "QPlainTextEdit{padding:2px 4px;}"
               "QLineEdit:focus,QPlainTextEdit:focus{border-color:%7;}"
               "QLineEdit:disabled,QPlainTextEdit:disabled{color:%8;}"
               "QComboBox{background:%1;color:%2;border:1px solid %3;border-radius:%4px;"
               "padding:4px 8px;}"
               "QComboBox[frameless=\"true\"]{border:none;}"
               "QComboBox::drop-down{border:none;width:20px;}"
               "QComboBox QAbstractItemView{background:%9;color:%10;border:1px solid %11;"
               "selection-background-color:%12;selection-color:%2;outline:0;}"
               "QCheckBox{color:%2;}"
               "QScrollBar:vertical{background:transparent;width:10px;margin:0;}"
               "QScrollBar:horizontal{background:transparent;height:10px;margin:0;}"
               "QScrollBar::handle{background:%13;border-radius:4px;min-height:24px;"
               "min-width:24px;margin:1px;}"
               "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}"
               "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}"
               "QToolTip{background:%9;color:%10;border:1px solid %11;}")
        .arg(col("background"), col("foreground"), col("input.border"))
        .arg(r)
        .arg(col("primary.background"), col("primary.foreground"), col("ring"),
             col("muted.foreground"), col("popover.background"))
        .arg(col("popover.foreground"), col("border"), col("secondary.background"),
             col("scrollbar.thumb"));
}

// Maps tokens to palette roles for what Qt draws from the palette. As in style_sheet, a missing
// token throws.
QPalette palette_of(const ThemeConfig& t) {
    auto col = [&](const char* key) { return t.colors.at(key); };
    QPalette p;
    p.setColor(QPalette::Window, col("background"));
    p.setColor(QPalette::WindowText, col("foreground"));
    p.setColor(QPalette::Base, col("background"));
    p.setColor(QPalette::AlternateBase, col("secondary.background"));
    p.setColor(QPalette::Text, col("foreground"));
    p.setColor(QPalette::Button, col("secondary.background"));
    p.setColor(QPalette::ButtonText, col("secondary.foreground"));
    p.setColor(QPalette::BrightText, col("danger.foreground"));
    p.setColor(QPalette::Highlight, col("primary.background"));
    p.setColor(QPalette::HighlightedText, col("primary.foreground"));
    p.setColor(QPalette::ToolTipBase, col("popover.background"));
    p.setColor(QPalette::ToolTipText, col("popover.foreground"));
    p.setColor(QPalette::PlaceholderText, col("muted.foreground"));
    p.setColor(QPalette::Link, col("accent.background"));
    p.setColor(QPalette::Light, col("background"));
    p.setColor(QPalette::Midlight, col("border"));
    p.setColor(QPalette::Mid, col("border"));
    p.setColor(QPalette::Dark, col("input.border"));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 80));
    // The calls above set a role for all colour groups at once, so this override for disabled
    // widgets has to come after them.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, col("muted.foreground"));
    return p;
}

}  // namespace

const ThemeConfig& base_light() {
    // Built on the first call and kept until the program ends, so references and pointers to it
    // stay valid, unlike those to loaded themes. A token added here must be added to base_dark
    // too, as each table is the fallback for its own mode.
    static const ThemeConfig theme = make_base(BASE_LIGHT_NAME, ThemeMode::Light,
                                               {{"background", "#FFFFFF"},
                                                {"foreground", "#0A0A0A"},
                                                {"border", "#E5E5E5"},
                                                {"muted.foreground", "#737373"},
                                                {"primary.background", "#171717"},
                                                {"primary.foreground", "#FAFAFA"},
                                                {"secondary.background", "#F5F5F5"},
                                                {"secondary.foreground", "#171717"},
                                                {"accent.background", "#2563EB"},
                                                {"accent.foreground", "#FFFFFF"},
                                                {"danger.background", "#DC2626"},
                                                {"danger.foreground", "#FFFFFF"},
                                                {"input.border", "#D4D4D4"},
                                                {"ring", "#A3A3A3"},
                                                {"popover.background", "#FFFFFF"},
                                                {"popover.foreground", "#0A0A0A"},
                                                {"switch.background", "#D4D4D4"},
                                                {"scrollbar.thumb", "#0000004D"},
                                                {"sidebar.background", "#FAFAFA"},
                                                {"sidebar.border", "#E5E5E5"},
                                                {"sidebar.foreground", "#0A0A0A"},
                                                {"sidebar.accent.background", "#EBEBEB"},
                                                {"sidebar.accent.foreground", "#171717"}});
    return theme;
}

const ThemeConfig& base_dark() {
    static const ThemeConfig theme = make_base(BASE_DARK_NAME, ThemeMode::Dark,
                                               {{"background", "#0A0A0A"},
                                                {"foreground", "#FAFAFA"},
                                                {"border", "#262626"},
                                                {"muted.foreground", "#A3A3A3"},
                                                {"primary.background", "#FAFAFA"},
                                                {"primary.foreground", "#171717"},
                                                {"secondary.background", "#262626"},
                                                {"secondary.foreground", "#FAFAFA"},
                                                {"accent.background", "#3B82F6"},
                                                {"accent.foreground", "#FFFFFF"},
                                                {"danger.background", "#EF4444"},
                                                {"danger.foreground", "#FFFFFF"},
                                                {"input.border", "#404040"},
                                                {"ring", "#737373"},
                                                {"popover.background", "#171717"},
                                                {"popover.foreground", "#FAFAFA"},
                                                {"switch.background", "#404040"},
                                                {"scrollbar.thumb", "#FFFFFF4D"},
                                                {"sidebar.background", "#111111"},
                                                {"sidebar.border", "#262626"},
                                                {"sidebar.foreground", "#FAFAFA"},
                                                {"sidebar.accent.background", "#262626"},
                                                {"sidebar.accent.foreground", "#FAFAFA"}});
    return theme;
}

const ThemeConfig& base_theme(ThemeMode mode) {
    return mode == ThemeMode::Dark ? base_dark() : base_light();
}

// Checks the digits first and the length afterwards, so a wrong character or an unsupported count,
// such as four digits, gives none.
std::optional<QColor> parse_color(std::string_view text) {
    if (text.size() < 2 || text.front() != '#')
        return std::nullopt;
    text.remove_prefix(1);
    std::vector<int> digits;
    for (char ch : text) {
        int d = hex_digit(ch);
        if (d < 0)
            return std::nullopt;
        digits.push_back(d);
    }
    switch (digits.size()) {
        case 3:
            // Times 17 doubles the digit: A is 10, and 10 * 17 = 170, which is 0xAA.
            return QColor(digits[0] * 17, digits[1] * 17, digits[2] * 17);
        case 6:
        case 8: {
            // Joins the two digits starting at i. In "#0000004D" the alpha is byte(6), 4 * 16 + 13
            // = 77; with six digits the colour is opaque.
            auto byte = [&](size_t i) { return digits[i] * 16 + digits[i + 1]; };
            return QColor(byte(0), byte(2), byte(4), digits.size() == 8 ? byte(6) : 255);
        }
        default:
            return std::nullopt;
    }
}

// Writes upper-case pairs, so a colour read from "#abc" comes back as "#AABBCC". The result can be
// read again by parse_color.
std::string format_color(const QColor& color) {
    if (color.alpha() == 255)
        return fmt::format("#{:02X}{:02X}{:02X}", color.red(), color.green(), color.blue());
    return fmt::format("#{:02X}{:02X}{:02X}{:02X}", color.red(), color.green(), color.blue(),
                       color.alpha());
}

// Used both when a file is read and when a colour is looked up, so the short and the full name
// meet at the same map entry. Other keys pass through unchanged; the result may point into `key`,
// which must outlive it.
std::string_view canonical_token(std::string_view key) {
    if (key == "primary")
        return "primary.background";
    if (key == "secondary")
        return "secondary.background";
    return key;
}

// Fails only when the text isn't JSON or has no `themes` array; problems inside the list become
// warnings, and the remaining entries are still read.
core::Result<ThemeSet> parse_theme_set(std::string_view json) {
    auto parsed = core::parse_json<nlohmann::json>(json);
    if (!parsed)
        return core::fail("不是有效的 JSON: {}", parsed.error().top());
    nlohmann::json doc = std::move(*parsed);
    if (!doc.is_object() || !doc.contains("themes") || !doc["themes"].is_array())
        return core::fail("主题文件缺少 themes 列表");

    ThemeSet set;
    // The set's name is optional and stays empty when absent or not a string.
    if (auto it = doc.find("name"); it != doc.end() && it->is_string())
        set.name = *it;
    for (const auto& entry : doc["themes"]) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
            entry["name"].get<std::string>().empty()) {
            set.warnings.push_back("跳过没有名称的主题");
            continue;
        }
        ThemeConfig theme;
        theme.name = entry["name"].get<std::string>();
        // The mode comes first because it picks the built-in theme that supplies the defaults
        // below. An absent mode means light without a warning; one that is present but not
        // understood means light with a warning.
        if (auto it = entry.find("mode"); it != entry.end()) {
            auto mode = it->is_string() ? parse_mode(it->get<std::string>()) : std::nullopt;
            if (mode)
                theme.mode = *mode;
            else
                set.warnings.push_back(
                    fmt::format("主题 {} 的 mode 无效，按 light 处理", theme.name));
        }
        const ThemeConfig& base = base_theme(theme.mode);
        theme.radius = base.radius;
        theme.font_family = base.font_family;
        // Starts from the full colour map, so the file's colours only replace or add entries and
        // no built-in token can go missing.
        theme.colors = base.colors;
        if (auto it = entry.find("radius"); it != entry.end()) {
            // Zero is allowed and gives square corners; a negative number or another type keeps
            // the base radius.
            if (it->is_number() && it->get<double>() >= 0)
                theme.radius = it->get<double>();
            else
                set.warnings.push_back(fmt::format("主题 {} 的 radius 无效", theme.name));
        }
        if (auto it = entry.find("font.family"); it != entry.end()) {
            if (it->is_string() && !it->get<std::string>().empty())
                theme.font_family = it->get<std::string>();
            else
                set.warnings.push_back(fmt::format("主题 {} 的 font.family 无效", theme.name));
        }
        if (auto it = entry.find("colors"); it != entry.end() && it->is_object()) {
            for (const auto& [raw_key, value] : it->items()) {
                // "primary" is stored as "primary.background". If a file has both, the full name
                // wins, because nlohmann::json iterates object keys in sorted order and the short
                // one comes first.
                std::string key(canonical_token(raw_key));
                auto color =
                    value.is_string() ? parse_color(value.get<std::string>()) : std::nullopt;
                if (!color) {
                    set.warnings.push_back(fmt::format(
                        "主题 {} 的颜色 {} 无效: {}", text::excerpt(theme.name),
                        text::excerpt(raw_key),
                        value.is_string() ? text::excerpt(value.get_ref<const std::string&>())
                                          : core::json_kind(value)));
                    // The colour copied from the base theme stays in place for this token.
                    continue;
                }
                theme.colors[key] = *color;
            }
        }
        set.themes.push_back(std::move(theme));
    }
    return set;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Runs during static initialisation, but creates neither singleton: global() is called inside the
// callback, when a reset is run.
const bool RESETS = core::register_reset([] {
    ThemeRegistry::global().reset();
    GlobalTheme::global().reset();
});

}  // namespace

ThemeRegistry& ThemeRegistry::global() {
    // Created on first use and never deleted, so no destructor of the timer or watcher runs at
    // program exit.
    static ThemeRegistry* registry = new ThemeRegistry();
    return *registry;
}

ThemeRegistry::ThemeRegistry() {
    // Single shot, so a burst of changes ends in one reload; each start() in schedule_reload sets
    // the waiting time back to the beginning.
    debounce_.setSingleShot(true);
    connect(&debounce_, &QTimer::timeout, this, &ThemeRegistry::reload_now);
}

// May be called again to switch folders. The new folder and callback replace the old ones at once,
// but the old themes stay until the next load.
void ThemeRegistry::watch_dir(std::filesystem::path dir, std::function<void()> on_load) {
    dir_ = std::move(dir);
    on_load_ = std::move(on_load);
    // One watcher serves all later calls, so its signals are connected once and a change doesn't
    // schedule a reload twice.
    if (!watcher_) {
        watcher_ = new QFileSystemWatcher(this);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this,
                &ThemeRegistry::schedule_reload);
        connect(watcher_, &QFileSystemWatcher::fileChanged, this, &ThemeRegistry::schedule_reload);
    }
    // A load already queued will read the new dir_ and on_load_, so a second one isn't needed.
    if (first_load_pending_)
        return;
    first_load_pending_ = true;
    // The flag is tested again when the timer fires: a reload_now or reset in between clears it,
    // and the queued load then does nothing.
    QTimer::singleShot(0, this, [this] {
        if (first_load_pending_)
            reload_now();
    });
}

void ThemeRegistry::schedule_reload() {
    debounce_.start(TIMING.theme_reload_debounce);
}

// Replaces the loaded themes as a whole. Pointers obtained earlier from themes() or find() to
// loaded themes are invalid afterwards.
void ThemeRegistry::reload_now() {
    // This load covers both a waiting debounced reload and a queued first load, so both are called
    // off.
    debounce_.stop();
    first_load_pending_ = false;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json" && it->is_regular_file(ec))
            files.push_back(it->path());
    // An empty dir_ means no folder is set and isn't worth a warning. After a failed listing the
    // load goes on with the files found so far, perhaps none, which leaves the built-ins.
    if (ec && !dir_.empty())
        LOG.warn("读取主题目录失败 {}: {}", dir_.string(), ec.message());
    // Directory iteration has no defined order; sorting makes the winner of a name clash the same
    // on each run.
    std::sort(files.begin(), files.end());

    std::vector<ThemeConfig> themes;
    for (const auto& file : files) {
        auto text = read_whole_file(file);
        if (!text) {
            LOG.warn("无法读取主题文件 {}", file.string());
            continue;
        }
        auto set = parse_theme_set(*text);
        if (!set) {
            LOG.warn("跳过主题文件 {}: {}", file.string(), set.error().top());
            continue;
        }
        for (const auto& warning : set->warnings)
            LOG.warn("主题文件 {}: {}", file.string(), warning);
        for (auto& theme : set->themes) {
            // Compares with themes already taken, from earlier files or from earlier in this one.
            // With "a.json" and "b.json" both defining "Night", the one in "a.json" stays. Clashes
            // with built-in names are left to themes().
            bool clash = std::any_of(themes.begin(), themes.end(),
                                     [&](const ThemeConfig& t) { return t.name == theme.name; });
            if (clash)
                LOG.warn("主题 {} 重复定义，忽略 {} 中的这一份", theme.name, file.string());
            else
                themes.push_back(std::move(theme));
        }
    }
    loaded_themes_ = std::move(themes);
    loaded_ = true;
    // The new state and the watches are in place before anyone is told, so listeners of reloaded
    // and on_load_ can already read the new themes.
    rewatch();
    emit reloaded();
    if (on_load_)
        on_load_();
}

void ThemeRegistry::rewatch() {
    if (!watcher_)
        return;
    // Editors save by writing a new file and renaming it over the old one, which ends the
    // watch on the old file: watch whatever is there now.
    if (auto old = watcher_->files(); !old.isEmpty())
        watcher_->removePaths(old);
    if (auto old = watcher_->directories(); !old.isEmpty())
        watcher_->removePaths(old);
    if (dir_.empty() || !std::filesystem::is_directory(dir_))
        return;
    // Watching the folder reports files added or removed; watching the files below reports changes
    // to their content.
    watcher_->addPath(QString::fromStdString(dir_.string()));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json")
            watcher_->addPath(QString::fromStdString(it->path().string()));
}

// Builds a new list on each call. The pointers to loaded themes last until the next reload or
// reset, so copy a theme that is to be kept.
std::vector<const ThemeConfig*> ThemeRegistry::themes() const {
    std::vector<const ThemeConfig*> all{&base_light(), &base_dark()};
    // A loaded theme can't replace a built-in: one named "Base Dark" is left out here, and so
    // find() doesn't return it either.
    for (const auto& theme : loaded_themes_)
        if (theme.name != BASE_LIGHT_NAME && theme.name != BASE_DARK_NAME)
            all.push_back(&theme);
    // Byte order puts upper case before lower case: "Zinc" comes before "amber".
    std::stable_sort(all.begin(), all.end(),
                     [](const ThemeConfig* a, const ThemeConfig* b) { return a->name < b->name; });
    return all;
}

// Needs the exact name, case included, and returns null when there is none; the pointer is valid
// as long as those from themes().
const ThemeConfig* ThemeRegistry::find(std::string_view name) const {
    for (const ThemeConfig* theme : themes())
        if (theme->name == name)
            return theme;
    return nullptr;
}

// Keeps the watcher object and its connections for the next watch_dir, and emits no reloaded
// signal.
void ThemeRegistry::reset() {
    debounce_.stop();
    // Turns a first load that is still queued into a no-op.
    first_load_pending_ = false;
    if (watcher_) {
        // Qt prints a warning when removePaths gets an empty list, hence the checks.
        if (auto old = watcher_->files(); !old.isEmpty())
            watcher_->removePaths(old);
        if (auto old = watcher_->directories(); !old.isEmpty())
            watcher_->removePaths(old);
    }
    dir_.clear();
    on_load_ = nullptr;
    loaded_themes_.clear();
    loaded_ = false;
}

// ---------------------------------------------------------------------------------------------

GlobalTheme& GlobalTheme::global() {
    static GlobalTheme* theme = new GlobalTheme();
    return *theme;
}

// Both slots start as copies of the built-ins, so active() is complete before a theme is applied.
GlobalTheme::GlobalTheme() : light_(base_light()), dark_(base_dark()) {}

// The theme in the other mode's slot is kept. Mode and slot are set before the push, which reads
// them through active(), and listeners of changed run when the application already has the new
// look.
void GlobalTheme::apply(const ThemeConfig& theme) {
    mode_ = theme.mode;
    (theme.mode == ThemeMode::Dark ? dark_ : light_) = theme;
    applied_ = true;
    push_to_application();
    emit changed();
}

void GlobalTheme::reset() {
    mode_ = ThemeMode::Light;
    light_ = base_light();
    dark_ = base_dark();
    // Clears the flag and tests its former value in one step, so a second reset in a row neither
    // touches the application nor emits changed.
    if (!std::exchange(applied_, false))
        return;
    push_to_application();
    emit changed();
}

// Looks in the active theme, then in the built-in one of the current mode, and last returns
// magenta. "primary" is looked up as "primary.background" in both maps.
QColor GlobalTheme::color(std::string_view key) const {
    const auto& colors = active().colors;
    if (auto it = colors.find(canonical_token(key)); it != colors.end())
        return it->second;
    const auto& base = base_theme(mode_).colors;
    if (auto it = base.find(canonical_token(key)); it != base.end())
        return it->second;
    return QColor(0xFF, 0x00, 0xFF);
}

void GlobalTheme::push_to_application() {
    // Without a QApplication, as in a program with no widgets, the theme is still stored but there
    // is nothing to style.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    // Fusion draws the same under the offscreen platform as on X11, so screenshots taken in
    // tests show what users see.
    if (app->style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        app->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const ThemeConfig& theme = active();
    QApplication::setPalette(palette_of(theme));
    QFont font(QString::fromStdString(theme.font_family));
    // The size is a fixed 14 pixels; a theme chooses only the family.
    font.setPixelSize(14);
    QApplication::setFont(font);
    app->setStyleSheet(style_sheet(theme));
    // Widgets that paint themselves pick up new colours only when they paint again. update()
    // queues that paint and returns, so applying themes in quick succession doesn't paint once for
    // each.
    for (QWidget* window : QApplication::topLevelWidgets())
        window->update();
}

}  // namespace sonvik::ui
