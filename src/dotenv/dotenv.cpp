#include "dotenv/dotenv.h"

#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>

namespace sonvik::dotenv {

namespace fs = std::filesystem;

namespace {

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

LineKind parse_line(std::string_view line, Entry& entry) {
    line = trim_left(trim_right(line));
    if (line.empty() || line.front() == '#')
        return LineKind::Skip;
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
    if (rest.find_first_of("'\"") != std::string_view::npos)
        return LineKind::Malformed;
    entry.value = std::string(rest);
    return LineKind::Entry;
}

}  // namespace

std::optional<fs::path> find(const fs::path& start) {
    std::error_code ec;
    for (fs::path dir = start;; dir = dir.parent_path()) {
        fs::path candidate = dir / ".env";
        if (fs::is_regular_file(candidate, ec))
            return candidate;
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            return std::nullopt;
    }
}

LoadReport load_file(const fs::path& file) {
    LoadReport report{Outcome::Loaded, file, std::nullopt};
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        report.outcome = Outcome::Unreadable;
        return report;
    }
    std::string line;
    int number = 0;
    Entry entry;
    while (std::getline(in, line)) {
        ++number;
        switch (parse_line(line, entry)) {
            case LineKind::Skip:
                break;
            case LineKind::Entry:
                setenv(entry.name.c_str(), entry.value.c_str(), 0);
                break;
            case LineKind::Malformed:
                report.outcome = Outcome::Malformed;
                report.malformed_line = number;
                return report;
        }
    }
    if (in.bad())
        report.outcome = Outcome::Unreadable;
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
    return load_file(*file);
}

}  // namespace sonvik::dotenv
