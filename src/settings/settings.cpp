#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "build_config.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/write_gate.h"
#include "logger.h"
#include "resource_path.h"
#include "settings/keychain.h"
#include "settings/legacy_toml.h"

namespace sonvik::settings {

namespace fs = std::filesystem;

namespace {

const logger::Target LOG{"sonvik::settings"};

constexpr const char* LOCAL_BACKEND_URL = "http://127.0.0.1:8787";
constexpr const char* DEFAULT_THEME = "Sonvik Light";
constexpr const char* DEFAULT_POLISH_MODE = "backend";

bool file_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Far above any settings file the program writes. Every settings read parses the whole file,
// so a huge one would stall start-up and every hot-key press; it counts as unreadable.
constexpr size_t MAX_SETTINGS_BYTES = 1024 * 1024;

std::unexpected<core::Error> too_large() {
    return core::fail(core::Error("file is larger than 1 MiB").kind(core::ErrorKind::TooLarge));
}

// The whole file as UTF-8 text; a text that is not UTF-8, or too large, is a read failure.
core::Result<std::string> read_text(const fs::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return core::fail(core::os_error("cannot open file"));
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > static_cast<off_t>(MAX_SETTINGS_BYTES))
        return too_large();
    std::string out;
    char buffer[16384];
    while (true) {
        if (out.size() > MAX_SETTINGS_BYTES)
            return too_large();
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return core::fail(core::os_error("cannot read file"));
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    if (!text::is_valid_utf8(out))
        return core::fail("file is not valid UTF-8 text");
    return out;
}

bool readable_document(const fs::path& path) {
    auto text = read_text(path);
    return text && from_json(*text).has_value();
}

core::Status copy_all(int from, int to) {
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return core::fail(core::os_error("cannot read unreadable settings file"));
        if (n == 0)
            return {};
        if (!core::write_all(to, buffer, static_cast<size_t>(n)))
            return core::fail(core::os_error("cannot write settings backup"));
    }
}

// Where an unreadable settings file is kept.
fs::path bad_path(const fs::path& path) {
    fs::path bad = path;
    bad += ".bad";
    return bad;
}

// A settings file that cannot be read or parsed is about to be replaced: keep it beside the
// new one, since it may hold the user's settings with one typo in them. The copy is a file
// of its own that only the user can read: the broken file may hold an API key in plain
// text, and may be a link to a file elsewhere, which stays as it is.
core::Status keep_unreadable(const fs::path& path) {
    if (!file_exists(path) || readable_document(path))
        return {};
    const fs::path bad = bad_path(path);
    core::UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.valid()) {
        auto copied =
            core::replace_file(bad, 0600, [&](int fd) { return copy_all(source.get(), fd); });
        if (!copied)
            return core::failed(copied, "cannot keep unreadable settings file");
        return {};
    }
    // Not even readable by us: the file itself moves aside, so nothing is lost.
    if (::rename(path.c_str(), bad.c_str()) == 0)
        return {};
    return core::fail(core::os_error("cannot keep unreadable settings file"));
}

// Readers on other threads load while this runs: they must see the old file or the new one,
// never a part. Only the user can read the file.
core::Status replace_file(const fs::path& path, std::string_view data) {
    core::WritePass pass;
    if (auto ok = keep_unreadable(path); !ok)
        return ok;
    return core::replace_file(path, data, 0600);
}

core::Status sync_keychain(const AppSettings& settings) {
    const auto& key = settings.llm.api_key;
    if (key && !key->empty()) {
        auto stored = keychain::store_key(*key);
        if (!stored)
            return core::context(stored, "保存 API Key 到系统钥匙串失败");
        return {};
    }
    switch (settings.key_provenance.origin) {
        case KeyOrigin::LoadedWithKey: {
            // The user cleared the key.
            auto removed = keychain::remove_key();
            if (!removed)
                return core::context(removed, "从系统钥匙串删除 API Key 失败");
            return {};
        }
        case KeyOrigin::Fresh:
            // A new document has no key to keep; a machine without a keychain must still be
            // able to create its settings file.
            if (auto removed = keychain::remove_key(); !removed)
                LOG.warn("从系统钥匙串删除 API Key 失败: {}", removed.error());
            return {};
        case KeyOrigin::LoadedWithoutKey:
            // The keychain may just have been unreadable at load time: the key it holds was
            // never shown to the user, so the user cannot have cleared it.
            return {};
    }
    return {};
}

core::Status save_at(const fs::path& path, const AppSettings& settings) {
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        if (std::error_code ec = resource_path::create_private_dirs(dir))
            return core::fail(core::Error(ec.message())
                                  .context(fmt::format("无法创建配置目录: {}", dir.string())));
    }

    AppSettings copy = normalize_hotkey_settings(settings);
    copy.llm.api_key.reset();
    // Serialised before the keychain is touched, so a document that cannot be written
    // changes nothing at all.
    auto text = to_json(copy);
    if (!text)
        return core::failed(text, "序列化配置失败");

    if (auto ok = sync_keychain(settings); !ok)
        return ok;

    if (auto ok = replace_file(path, *text); !ok)
        return core::context(ok, fmt::format("写入配置文件失败: {}", path.string()));
    LOG.info("配置已保存: {}", path.string());
    return {};
}

void migrate_mouse_kind(HotkeySettings& h) {
    if (h.input_kind == HotkeyInputKind::Mouse && !h.mouse_enabled && h.keyboard_enabled) {
        h.keyboard_enabled = false;
        h.mouse_enabled = h.enabled && h.mouse_button.has_value();
    }
    h.input_kind = HotkeyInputKind::Keyboard;
}

}  // namespace

fs::path config_path() {
    return resource_path::app_data_dir() / "config.json";
}

void ensure_config_exists() {
    const fs::path path = config_path();
    // Only a settings save creates these, and a save that ended normally removed its own:
    // what is left was cut off by a crash or a kill.
    for (const fs::path& stale : {path, bad_path(path)})
        for (const fs::path& removed : core::remove_stale_temp_files(stale))
            LOG.info("已删除中断保存留下的临时文件: {}", removed.string());
    if (file_exists(path)) {
        LOG.info("配置文件: {}", path.string());
        return;
    }
    const fs::path legacy = path.parent_path() / "config.toml";
    if (!file_exists(legacy)) {
        create_default_config(path);
        return;
    }
    auto text = read_text(legacy);
    if (!text) {
        LOG.warn("读取旧配置文件失败 {}: {}", legacy.string(), text.error());
        create_default_config(path);
        return;
    }

    const legacy_toml::LegacyLlm old = legacy_toml::parse(*text);
    AppSettings migrated;
    migrated.llm.api_key = old.api_key;
    migrated.llm.model = old.model;
    migrated.llm.enable_polish = old.enable_polish;
    if (auto saved = save_at(path, migrated); !saved) {
        LOG.warn("迁移配置失败: {}", saved.error());
        return;
    }
    if (::unlink(legacy.c_str()) != 0) {
        core::Error error = core::os_error("cannot delete file");
        LOG.warn("删除旧配置文件失败 {}: {}", legacy.string(), error);
    }
    LOG.info("已将旧配置 {} 迁移到 {}", legacy.string(), path.string());
}

void create_default_config(const fs::path& path) {
    if (path.has_parent_path()) {
        if (std::error_code ec = resource_path::create_private_dirs(path.parent_path())) {
            LOG.warn("无法创建配置目录 {}: {}", path.parent_path().string(), ec.message());
            return;
        }
    }
    if (auto saved = save_at(path, AppSettings{}); !saved)
        LOG.warn("创建配置文件失败 {}: {}", path.string(), saved.error());
    else
        LOG.info("已创建默认配置文件: {}", path.string());
}

AppSettings load() {
    const fs::path path = config_path();
    AppSettings settings;
    // An unreadable file is simply the default document; only a broken one is worth a word.
    if (auto text = read_text(path)) {
        if (auto parsed = from_json(*text))
            settings = std::move(*parsed);
        else
            LOG.warn("配置文件解析失败 ({}), 使用默认值: {}", path.string(), parsed.error());
    } else if (text.error().kind() == core::ErrorKind::TooLarge) {
        LOG.warn("配置文件解析失败 ({}), 使用默认值: {}", path.string(), text.error());
    }

    auto& key = settings.llm.api_key;
    if (key && !key->empty()) {
        settings.key_provenance.origin = KeyOrigin::LoadedWithKey;
    } else {
        auto stored = keychain::read_key();
        if (stored && *stored && !(*stored)->empty()) {
            key = std::move(**stored);
            settings.key_provenance.origin = KeyOrigin::LoadedWithKey;
        } else {
            if (!stored)
                LOG.debug("读取系统钥匙串失败: {}", stored.error());
            settings.key_provenance.origin = KeyOrigin::LoadedWithoutKey;
        }
    }
    return normalize_hotkey_settings(std::move(settings));
}

void prefetch_stored_key() {
    keychain::prefetch_key();
}

core::Status save(const AppSettings& settings) {
    return save_at(config_path(), settings);
}

AppSettings normalize_hotkey_settings(AppSettings s) {
    const bool was_hold = s.hotkey.trigger_mode == HotkeyTriggerMode::Hold;
    s.hotkey.trigger_mode = HotkeyTriggerMode::Toggle;
    migrate_mouse_kind(s.hotkey);

    if (was_hold && !s.hold_hotkey) {
        HotkeySettings hold;
        hold.modifiers = s.hotkey.modifiers;
        hold.key = s.hotkey.key;
        hold.mouse_button = s.hotkey.mouse_button;
        hold.mouse_click_mode = s.hotkey.mouse_click_mode;
        hold.mouse_enabled = s.hotkey.mouse_enabled;
        hold.enabled = true;
        hold.keyboard_enabled = true;
        s.hold_hotkey = std::move(hold);
        s.hotkey.enabled = false;
    }
    if (s.hold_hotkey) {
        s.hold_hotkey->trigger_mode = HotkeyTriggerMode::Toggle;
        migrate_mouse_kind(*s.hold_hotkey);
    }
    return s;
}

core::Result<std::string> get_backend_url() {
    if (auto url = text::env("SONVIK_BACKEND_URL"); url && !text::is_blank(*url))
        return std::string(text::trim(*url));

    if (auto name = text::env("SONVIK_API_ENV"); name && !text::is_blank(*name)) {
        const std::string env = text::ascii_lower(text::trim(*name));
        if (env == "prod" || env == "production")
            return std::string(SONVIK_PRODUCTION_BACKEND_URL);
        if (env == "local")
            return std::string(LOCAL_BACKEND_URL);
        if (env == "staging" || env == "preview") {
            auto staging = text::env("SONVIK_STAGING_BACKEND_URL");
            if (staging && !text::is_blank(*staging))
                return std::string(text::trim(*staging));
            return core::fail("SONVIK_API_ENV={} requires SONVIK_STAGING_BACKEND_URL to be set",
                              env);
        }
    }

    if (auto url = load().llm.backend_url)
        return *url;
    return std::string(SONVIK_PRODUCTION_BACKEND_URL);
}

std::optional<std::string> get_api_key() {
    if (auto key = text::env("GEMINI_API_KEY"); key && !key->empty())
        return key;
    if (auto key = load().llm.api_key; key && !key->empty())
        return key;
    return std::nullopt;
}

std::string get_polish_mode() {
    return load().llm.polish_mode.value_or(DEFAULT_POLISH_MODE);
}

std::string get_theme_name() {
    auto name = load().appearance.theme_name;
    if (name && !text::is_blank(*name))
        return *name;
    return DEFAULT_THEME;
}

core::Status set_theme_name(std::string name) {
    AppSettings settings = load();
    if (text::is_blank(name))
        settings.appearance.theme_name.reset();
    else
        settings.appearance.theme_name = std::move(name);
    return save(settings);
}

std::optional<std::string> get_input_device() {
    auto device = load().audio.input_device;
    if (device && !device->empty())
        return device;
    return std::nullopt;
}

void reset_input_device() {
    AppSettings settings = load();
    settings.audio.input_device.reset();
    if (auto saved = save(settings); !saved)
        LOG.error("重置输入设备配置失败: {}", saved.error());
}

}  // namespace sonvik::settings
