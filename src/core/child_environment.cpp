#include "core/child_environment.h"

#include <algorithm>
#include <array>

#include <QProcessEnvironment>
#include <QString>

extern char** environ;

namespace sonvik::core {

namespace {

// The C library's own list of variables it ignores in programs run with raised privileges
// (each can make a program load code or read files it would not otherwise), less TMPDIR,
// which children rightly follow. Every LD_* variable is withheld besides these.
constexpr std::array<std::string_view, 12> LOADER_AND_LIBC = {
    "GCONV_PATH",   "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES",      "LOCALDOMAIN", "LOCPATH",
    "MALLOC_TRACE", "NIS_PATH",    "NLSPATH",        "RESOLV_HOST_CONF", "RES_OPTIONS", "TZDIR"};

// Secrets the program reads from its environment.
constexpr std::array<std::string_view, 1> SECRETS = {"GEMINI_API_KEY"};

}  // namespace

bool withheld_from_children(std::string_view name) {
    if (name.starts_with("LD_"))
        return true;
    return std::find(LOADER_AND_LIBC.begin(), LOADER_AND_LIBC.end(), name) !=
               LOADER_AND_LIBC.end() ||
           std::find(SECRETS.begin(), SECRETS.end(), name) != SECRETS.end();
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (withheld_from_children(name))
            continue;
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& variable) {
            return variable.first == name;
        });
        if (!replaced)
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : extra)
        entries.push_back(name + "=" + value);
    return entries;
}

QProcessEnvironment child_process_environment() {
    QProcessEnvironment environment;
    for (const std::string& entry : child_environment()) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        environment.insert(QString::fromLocal8Bit(entry.data(), qsizetype(equals)),
                           QString::fromLocal8Bit(entry.data() + equals + 1,
                                                  qsizetype(entry.size() - equals - 1)));
    }
    return environment;
}

}  // namespace sonvik::core
