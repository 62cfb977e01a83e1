#include "dictionary/value_index.h"

#include <algorithm>

#include "dictionary/dictionary.h"

namespace sonvik::dictionary {

namespace {

// The normalized values of one row: its stored normalized term, then its aliases' forms.
std::vector<std::string> values_of(const std::string& aliases_json, std::string normalized_term) {
    std::vector<std::string> values{std::move(normalized_term)};
    for (const auto& alias : parse_aliases_json(aliases_json)) {
        if (std::string normalized = normalize_term(alias); !normalized.empty())
            values.push_back(std::move(normalized));
    }
    return values;
}

// Reads the row the statement stands on: its id and its values.
core::Result<std::pair<int64_t, std::vector<std::string>>> read_values(const db::Statement& row) {
    auto normalized = row.column_text(1);
    auto aliases = row.column_text(2);
    for (auto* text : {&normalized, &aliases}) {
        if (!*text)
            return std::unexpected(std::move(text->error()).context("读取词典词条失败"));
    }
    return std::pair{row.column_int64(0), values_of(*aliases, std::move(*normalized))};
}

}  // namespace

ValueIndex& ValueIndex::shared() {
    // Never destroyed, like the connection it follows.
    static auto* index = new ValueIndex();
    return *index;
}

void ValueIndex::forget(int64_t id) {
    auto held = values_.find(id);
    if (held == values_.end())
        return;
    for (const auto& value : held->second) {
        auto listed = holders_.find(value);
        if (listed == holders_.end())
            continue;
        std::erase(listed->second, id);
        if (listed->second.empty())
            holders_.erase(listed);
    }
    values_.erase(held);
}

void ValueIndex::hold(int64_t id, std::vector<std::string> values) {
    for (const auto& value : values) {
        auto listed = holders_.find(value);
        if (listed == holders_.end())
            listed = holders_.emplace(value, std::vector<int64_t>()).first;
        if (std::ranges::find(listed->second, id) == listed->second.end())
            listed->second.push_back(id);
    }
    values_[id] = std::move(values);
}

core::Status ValueIndex::read_all(db::Connection& connection) {
    holders_.clear();
    values_.clear();
    auto statement =
        connection.prepare("SELECT id, normalized_term, aliases_json FROM dictionary_entries;");
    if (!statement)
        return std::unexpected(std::move(statement.error()).context("准备查询词典失败"));
    for (;;) {
        auto row = statement->step();
        if (!row)
            return std::unexpected(std::move(row.error()).context("读取词典词条失败"));
        if (!*row)
            return {};
        auto values = read_values(*statement);
        if (!values)
            return std::unexpected(std::move(values.error()));
        hold(values->first, std::move(values->second));
    }
}

core::Status ValueIndex::read_rows(db::Connection& connection, const std::vector<int64_t>& ids) {
    if (ids.empty())
        return {};
    auto statement = connection.prepare(
        "SELECT id, normalized_term, aliases_json FROM dictionary_entries WHERE id = ?1;");
    if (!statement)
        return std::unexpected(std::move(statement.error()).context("准备查询词典失败"));
    for (int64_t id : ids) {
        forget(id);
        auto row = statement->step_for(id);
        if (!row)
            return std::unexpected(std::move(row.error()).context("读取词典词条失败"));
        if (!*row)
            continue;  // deleted
        auto values = read_values(*statement);
        if (!values)
            return std::unexpected(std::move(values.error()));
        hold(id, std::move(values->second));
    }
    return {};
}

core::Status ValueIndex::refresh(db::Lease& lease) {
    auto changed = lease.take_changes(cursor_, "dictionary_entries");
    core::Status read = changed && read_ ? read_rows(*lease, *changed) : read_all(*lease);
    read_ = read.has_value();
    if (!read_)
        cursor_ = {};
    return read;
}

std::vector<int64_t> ValueIndex::holders(const std::vector<std::string_view>& values) const {
    std::vector<int64_t> ids;
    for (std::string_view value : values) {
        if (auto listed = holders_.find(value); listed != holders_.end())
            ids.insert(ids.end(), listed->second.begin(), listed->second.end());
    }
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());
    return ids;
}

}  // namespace sonvik::dictionary
