/*
 * Searches upward from a starting folder for a .env, checks who could have written it, reads it
 * whole through a descriptor and only then turns its lines into environment variables. Because
 * parsing starts after the last byte is read, a failed read sets nothing, while a malformed line
 * leaves the earlier entries set. A refusal travels as text from open_trusted() into the report.
 * One pending refusal sits behind a mutex between load_from_working_dir(), which stores it, and
 * log_untrusted_file(), which takes it out.
 */
#include "dotenv/dotenv.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/process_state.h"
#include "core/unique_fd.h"
#include "logger.h"

namespace sonvik::dotenv {

namespace fs = std::filesystem;

namespace {

// The cast is needed because isalpha() is undefined for negative values, and bytes of UTF-8 text
// are negative where char is signed.
bool is_name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}
std::string_view trim_right(std::string_view s) {
    // Drops \r because getline() cuts only at \n, so a file with CRLF line ends would otherwise
    // carry it into its values.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Only white space or a comment may follow a closing quotation mark.
bool only_comment_left(std::string_view rest) {
    rest = trim_left(trim_right(rest));
    return rest.empty() || rest.front() == '#';
}

struct Entry {
    std::string name;
    std::string value;
};

enum class LineKind { Skip, Entry, Malformed };

// entry counts only when the result is Entry; after Malformed it may hold a name or part of a
// value.
LineKind parse_line(std::string_view line, Entry& entry) {
    line = trim_left(trim_right(line));
    if (line.empty() || line.front() == '#')
        return LineKind::Skip;
    // export A=1 becomes A=1, while export=1 has no space after the word and sets a variable
    // called export.
    if (line.starts_with("export "))
        line = trim_left(line.substr(7));

    if (line.empty() || !is_name_start(line.front()))
        return LineKind::Malformed;
    size_t i = 0;
    while (i < line.size() && is_name_char(line[i]))
        ++i;
    entry.name = std::string(line.substr(0, i));
    std::string_view rest = trim_left(line.substr(i));
    if (rest.empty() || rest.front() != '=')
        return LineKind::Malformed;
    rest = trim_left(rest.substr(1));

    // load_file() passes the same entry for each line and the double-quoted branch appends, so the
    // last line's value has to go first.
    entry.value.clear();
    if (!rest.empty() && rest.front() == '\'') {
        size_t end = rest.find('\'', 1);
        if (end == std::string_view::npos)
            return LineKind::Malformed;
        entry.value = std::string(rest.substr(1, end - 1));
        return only_comment_left(rest.substr(end + 1)) ? LineKind::Entry : LineKind::Malformed;
    }
    if (!rest.empty() && rest.front() == '"') {
        for (size_t j = 1; j < rest.size(); ++j) {
            char c = rest[j];
            if (c == '"')
                return only_comment_left(rest.substr(j + 1)) ? LineKind::Entry
                                                             : LineKind::Malformed;
            // ++j steps over the escaped character, so an escaped quotation mark does not close
            // the value: "a\"b" gives a"b. A backslash at the very end has nothing to escape and
            // is appended, but then the closing mark is missing and the line is Malformed.
            if (c == '\\' && j + 1 < rest.size()) {
                char e = rest[++j];
                switch (e) {
                    case 'n':
                        entry.value += '\n';
                        break;
                    case 't':
                        entry.value += '\t';
                        break;
                    case 'r':
                        entry.value += '\r';
                        break;
                    default:
                        entry.value += e;
                        break;
                }
                continue;
            }
            entry.value += c;
        }
        return LineKind::Malformed;  // no closing quotation mark
    }
    // Unquoted: a " #" starts a comment; blanks inside the value stay.
    size_t comment = rest.find(" #");
    if (comment == std::string_view::npos)
        comment = rest.find("\t#");
    if (comment != std::string_view::npos)
        rest = rest.substr(0, comment);
    rest = trim_right(rest);
    // Looked for after the comment is cut off, so an apostrophe in a comment does not matter: A=x
    // # it's gives x, while A=it's is Malformed.
    if (rest.find_first_of("'\"") != std::string_view::npos)
        return LineKind::Malformed;
    entry.value = std::string(rest);
    return LineKind::Entry;
}

bool trusted_owner(uid_t owner) {
    return owner == ::getuid() || owner == 0;
}

// Why nobody but the user can be sure to have written what lies in this folder, if that is so.
std::optional<std::string> folder_refusal(const struct stat& st, const fs::path& dir) {
    if (!(st.st_mode & (S_IWGRP | S_IWOTH)))
        return std::nullopt;
    // In a sticky folder only a file's owner (and the folder's) may remove or rename it.
    if ((st.st_mode & S_ISVTX) && st.st_uid == ::getuid())
        return std::nullopt;
    return fmt::format("所在文件夹 {} 其他用户可写", dir.string());
}

// For the folder that holds a link, judged by its path. A folder that cannot be read is refused,
// not let through.
std::optional<std::string> folder_refusal(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return fmt::format("无法读取文件夹 {}: {}", dir.string(), std::strerror(errno));
    return folder_refusal(st, dir);
}

// With both members empty the file could not be examined or opened, and load_file() reports
// Unreadable.
struct Opened {
    core::UniqueFd fd;
    std::string refusal;  // set when the file exists but is not to be trusted
};

// The file, opened for reading, when its owner, its modes and its folder say that only the
// user (or root) could have written it. The checks are made on what was opened, not on a
// path that could be swapped between a look and the opening.
Opened open_trusted(const fs::path& file) {
    Opened result;
    struct stat st {};
    // lstat() looks at the link itself; stat() would report the owner of its target and hide that
    // there is a link.
    if (::lstat(file.c_str(), &st) != 0)
        return result;
    const fs::path named_in = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (S_ISLNK(st.st_mode)) {
        if (!trusted_owner(st.st_uid)) {
            result.refusal = fmt::format("链接属于其他用户 (uid {})", st.st_uid);
            return result;
        }
        if (auto refused = folder_refusal(named_in)) {
            result.refusal = std::move(*refused);
            return result;
        }
    }
    std::error_code ec;
    // Resolves links in the folder names too, so the folder checked next is the one that really
    // holds the file.
    const fs::path real = fs::canonical(file, ec);
    if (ec || !real.has_filename())
        return result;
    const fs::path dir = real.parent_path();
    // Kept open until the file is opened through it, so the folder checked is the folder used even
    // if its path is renamed meanwhile.
    core::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return result;
    if (::fstat(folder.get(), &st) != 0)
        return result;
    if (auto refused = folder_refusal(st, dir)) {
        result.refusal = std::move(*refused);
        return result;
    }
    // O_NOFOLLOW fails if the name has turned into a link since canonical(). O_NONBLOCK keeps a
    // FIFO called .env from blocking the open until a writer appears; the S_ISREG test then
    // refuses it.
    core::UniqueFd fd(::openat(folder.get(), real.filename().c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return result;
    // The descriptor is handed over only when all three tests pass, so it never comes together
    // with a refusal.
    if (!S_ISREG(st.st_mode))
        result.refusal = "不是普通文件";
    else if (!trusted_owner(st.st_uid))
        result.refusal = fmt::format("文件属于其他用户 (uid {})", st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        result.refusal = "文件可被其他用户修改";
    else
        result.fd = std::move(fd);
    return result;
}

// The whole file; false when reading it failed.
bool read_all(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

struct Untrusted {
    std::mutex mutex;
    std::optional<LoadReport> report;
};

// Built on first use, so it exists whichever static initializer or early caller asks first.
Untrusted& untrusted() {
    static Untrusted instance;
    return instance;
}

const bool RESETS = core::register_reset([] {
    std::lock_guard lock(untrusted().mutex);
    untrusted().report.reset();
});

}  // namespace

std::optional<fs::path> find(const fs::path& start) {
    std::error_code ec;
    for (fs::path dir = start;; dir = dir.parent_path()) {
        fs::path candidate = dir / ".env";
        if (fs::is_regular_file(candidate, ec))
            return candidate;
        // The root is its own parent; a relative start such as x/y ends at x, which has none.
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            return std::nullopt;
    }
}

LoadReport load_file(const fs::path& file) {
    LoadReport report{Outcome::Loaded, file, std::nullopt, {}};
    Opened opened = open_trusted(file);
    if (!opened.refusal.empty()) {
        report.outcome = Outcome::Untrusted;
        report.refusal = std::move(opened.refusal);
        return report;
    }
    std::string content;
    if (!opened.fd || !read_all(opened.fd.get(), content)) {
        report.outcome = Outcome::Unreadable;
        return report;
    }
    std::istringstream in(content);
    std::string line;
    int number = 0;
    Entry entry;
    while (std::getline(in, line)) {
        ++number;
        switch (parse_line(line, entry)) {
            case LineKind::Skip:
                break;
            case LineKind::Entry:
                // The 0 keeps an existing value, which includes one set by an earlier line: A=1
                // followed by A=2 leaves 1.
                setenv(entry.name.c_str(), entry.value.c_str(), 0);
                break;
            case LineKind::Malformed:
                report.outcome = Outcome::Malformed;
                report.malformed_line = number;
                return report;
        }
    }
    return report;
}

LoadReport load_from_working_dir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
        return {};
    auto file = find(cwd);
    if (!file)
        return {};
    LoadReport report = load_file(*file);
    if (report.outcome == Outcome::Untrusted) {
        std::lock_guard lock(untrusted().mutex);
        untrusted().report = report;
    }
    return report;
}

void log_untrusted_file() {
    std::optional<LoadReport> report;
    {
        std::lock_guard lock(untrusted().mutex);
        // Taken out under the lock, so two callers cannot both log it, and written after the lock
        // is released.
        report = std::exchange(untrusted().report, std::nullopt);
    }
    if (report)
        logger::Target("sonvik::dotenv")
            .warn("未加载 {}: {}；只读取属于当前用户、其他用户无法修改的 .env 文件",
                  report->file.string(), report->refusal);
}

}  // namespace sonvik::dotenv
