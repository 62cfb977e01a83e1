#include "dictionary/matching.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "db/db.h"
#include "dictionary/dictionary.h"

namespace sonvik::dictionary {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_capital_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A dictionary of thousands of entries is matched against one transcript, so the transcript
// is indexed once: tokens by their text, short tokens for the fuzzy step, and byte positions
// by their first two bytes for the verbatim search. Every lookup yields what a scan from
// left to right would, in the same order.
class TranscriptIndex {
public:
    TranscriptIndex(std::string_view transcript, const std::vector<TextToken>& tokens)
        : transcript_(transcript), tokens_(tokens) {
        for (size_t i = 0; i < tokens.size(); ++i) {
            const std::string& text = tokens[i].text;
            by_text_[text].push_back(i);
            if (text.size() >= 2 && text.size() <= MAX_FUZZY_LENGTH) {
                for (size_t p = 0; p < text.size(); ++p)
                    by_wildcard_[with_wildcard(text, p)].push_back(i);
            }
        }
        if (transcript.size() >= 2) {
            pairs_.reserve(transcript.size() - 1);
            for (size_t i = 0; i + 1 < transcript.size(); ++i)
                pairs_.emplace_back(pair_key(transcript[i], transcript[i + 1]), i);
            std::ranges::sort(pairs_);
        }
    }

    static constexpr size_t MAX_FUZZY_LENGTH = 6;

    std::string_view transcript() const { return transcript_; }
    const std::vector<TextToken>& tokens() const { return tokens_; }

    // Tokens one edit away from `v` (2 to MAX_FUZZY_LENGTH lower-case letters and digits):
    // one character replaced, two neighbours swapped, or one left out. In token order.
    std::vector<size_t> tokens_one_edit_away(std::string_view v) const {
        std::vector<size_t> found;
        auto add = [&](const std::vector<size_t>* indexes) {
            if (indexes != nullptr)
                found.insert(found.end(), indexes->begin(), indexes->end());
        };
        std::string probe;
        for (size_t p = 0; p < v.size(); ++p) {
            if (auto it = by_wildcard_.find(with_wildcard(v, p)); it != by_wildcard_.end()) {
                for (size_t i : it->second) {
                    if (tokens_[i].text != v)
                        found.push_back(i);
                }
            }
            if (p + 1 < v.size() && v[p] != v[p + 1]) {
                probe.assign(v);
                std::swap(probe[p], probe[p + 1]);
                add(tokens_with_text(probe));
            }
            probe.assign(v.substr(0, p));
            probe.append(v.substr(p + 1));
            add(tokens_with_text(probe));
        }
        std::ranges::sort(found);
        const auto [first, last] = std::ranges::unique(found);
        found.erase(first, last);
        return found;
    }

    // Indexes of the tokens whose text is `word`, ascending.
    const std::vector<size_t>* tokens_with_text(std::string_view word) const {
        auto found = by_text_.find(word);
        return found == by_text_.end() ? nullptr : &found->second;
    }

    // Calls `visit` with every byte offset at which `needle` (two bytes or more) starts,
    // ascending, overlapping occurrences included.
    template <typename Visit>
    void for_each_occurrence(std::string_view needle, Visit visit) const {
        const uint16_t key = pair_key(needle[0], needle[1]);
        auto first = std::ranges::lower_bound(pairs_, std::pair{key, size_t{0}});
        for (auto it = first; it != pairs_.end() && it->first == key; ++it) {
            if (transcript_.substr(it->second).starts_with(needle))
                visit(it->second);
        }
    }

private:
    // A NUL byte stands for "any character": tokens never hold one.
    static std::string with_wildcard(std::string_view text, size_t position) {
        std::string key(text);
        key[position] = '\0';
        return key;
    }

    static uint16_t pair_key(char a, char b) {
        return static_cast<uint16_t>((static_cast<unsigned char>(a) << 8) |
                                     static_cast<unsigned char>(b));
    }

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    std::string_view transcript_;
    const std::vector<TextToken>& tokens_;
    std::unordered_map<std::string, std::vector<size_t>, Hash, std::equal_to<>> by_text_;
    std::unordered_map<std::string, std::vector<size_t>> by_wildcard_;
    std::vector<std::pair<uint16_t, size_t>> pairs_;
};

MatchCandidate make_candidate(std::string_view transcript, int64_t entry_id, std::string_view term,
                              size_t start, size_t end, bool is_alias, DictionaryMatchType type) {
    MatchCandidate candidate;
    candidate.term = std::string(term);
    candidate.matched_text = std::string(transcript.substr(start, end - start));
    candidate.entry_id = entry_id;
    candidate.start = start;
    candidate.end = end;
    candidate.is_alias = is_alias;
    candidate.match_type = type;
    return candidate;
}

// True only for a well-formed U+4E00 to U+9FFF somewhere in the text.
bool holds_cjk_ideograph(std::string_view text) {
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto second = static_cast<unsigned char>(text[i + 1]);
        const auto third = static_cast<unsigned char>(text[i + 2]);
        const bool trails = (second & 0xC0) == 0x80 && (third & 0xC0) == 0x80;
        if (trails && ((lead >= 0xE5 && lead <= 0xE9) || (lead == 0xE4 && second >= 0xB8)))
            return true;
    }
    return false;
}

bool uses_token_mode(std::string_view normalized_variant) {
    return std::ranges::all_of(normalized_variant,
                               [](char c) { return c == ' ' || is_ascii_alnum(c); });
}

void collect_substring(const TranscriptIndex& index, int64_t entry_id, std::string_view term,
                       std::string_view variant_text, bool is_alias,
                       std::vector<MatchCandidate>& out) {
    if (variant_text.empty())
        return;
    const std::string_view transcript = index.transcript();
    size_t resume = 0;  // occurrences never overlap: the search goes on past the last one
    auto take = [&](size_t at) {
        if (at < resume)
            return;
        resume = at + variant_text.size();
        out.push_back(make_candidate(transcript, entry_id, term, at, resume, is_alias,
                                     DictionaryMatchType::Exact));
    };
    if (variant_text.size() >= 2) {
        index.for_each_occurrence(variant_text, take);
        return;
    }
    for (size_t at = transcript.find(variant_text); at != std::string_view::npos;
         at = transcript.find(variant_text, at + 1))
        take(at);
}

void collect_tokens(const TranscriptIndex& index, int64_t entry_id, std::string_view term,
                    std::string_view variant_text, std::string_view normalized_variant,
                    bool is_alias, std::vector<MatchCandidate>& out) {
    // The variant's words, split at its spaces, without building a list of them.
    const size_t n = static_cast<size_t>(std::ranges::count(normalized_variant, ' ')) + 1;
    const auto& tokens = index.tokens();
    if (tokens.size() < n)
        return;
    const std::string_view first_word = normalized_variant.substr(0, normalized_variant.find(' '));
    const auto rest_matches = [&](size_t first) {
        size_t from = first_word.size() + 1;
        for (size_t k = 1; k < n; ++k) {
            const size_t space = normalized_variant.find(' ', from);
            if (tokens[first + k].text != normalized_variant.substr(from, space - from))
                return false;
            from = space + 1;
        }
        return true;
    };
    if (const auto* starts = index.tokens_with_text(first_word)) {
        for (size_t first : *starts) {
            if (first + n > tokens.size())
                break;
            if (rest_matches(first)) {
                out.push_back(make_candidate(index.transcript(), entry_id, term,
                                             tokens[first].start, tokens[first + n - 1].end,
                                             is_alias, DictionaryMatchType::Exact));
            }
        }
    }

    const std::string_view v = normalized_variant;
    if (n != 1 || v.size() < 2 || v.size() > TranscriptIndex::MAX_FUZZY_LENGTH ||
        !std::ranges::all_of(variant_text, is_capital_or_digit))
        return;
    for (size_t i : index.tokens_one_edit_away(v)) {
        out.push_back(make_candidate(index.transcript(), entry_id, term, tokens[i].start,
                                     tokens[i].end, is_alias,
                                     DictionaryMatchType::FuzzyAbbreviation));
    }
}

void collect_variant(const TranscriptIndex& index, int64_t entry_id, std::string_view term,
                     std::string_view variant_text, std::string_view normalized_variant,
                     bool is_alias, std::vector<MatchCandidate>& out) {
    if (normalized_variant.empty())
        return;
    if (uses_token_mode(normalized_variant))
        collect_tokens(index, entry_id, term, variant_text, normalized_variant, is_alias, out);
    else
        collect_substring(index, entry_id, term, variant_text, is_alias, out);
}

// What matching reads of an entry.
struct MatchEntry {
    int64_t id = 0;
    std::string term;
    std::string normalized_term;
    std::vector<std::string> aliases;
};

// The enabled rows in load_entries' order (most recently updated first, then the higher
// id), with only what matching reads. The order is sorted here rather than by SQLite, whose
// sorter would copy every row once more; an update time stored as NULL sorts last there too.
core::Result<std::vector<MatchEntry>> load_enabled_entries(db::Connection& connection) {
    auto statement = connection.prepare(R"(SELECT id, term, normalized_term, aliases_json, enabled,
                updated_at_unix_ms
             FROM dictionary_entries;)");
    if (!statement)
        return std::unexpected(std::move(statement.error()).context("准备查询词典失败"));
    struct Key {
        bool has_time;
        int64_t time;
        int64_t id;
        size_t index;
    };
    std::vector<MatchEntry> rows;
    std::vector<Key> keys;
    for (;;) {
        auto row = statement->step();
        if (!row)
            return std::unexpected(std::move(row.error()).context("读取词典词条失败"));
        if (!*row)
            break;
        if (statement->column_int64(4) == 0)
            continue;
        auto term = statement->column_text(1);
        auto normalized = statement->column_text(2);
        auto aliases = statement->column_text(3);
        for (auto* text : {&term, &normalized, &aliases}) {
            if (!*text)
                return std::unexpected(std::move(text->error()).context("读取词典词条失败"));
        }
        const int64_t id = statement->column_int64(0);
        keys.push_back(
            {!statement->column_is_null(5), statement->column_int64(5), id, rows.size()});
        rows.push_back(
            {id, std::move(*term), std::move(*normalized), parse_aliases_json(*aliases)});
    }
    std::ranges::sort(keys, [](const Key& a, const Key& b) {
        if (a.has_time != b.has_time)
            return a.has_time;
        if (a.time != b.time)
            return a.time > b.time;
        return a.id > b.id;
    });
    std::vector<MatchEntry> entries;
    entries.reserve(rows.size());
    for (const auto& key : keys)
        entries.push_back(std::move(rows[key.index]));
    return entries;
}

}  // namespace

std::vector<TextToken> tokenize(std::string_view transcript) {
    std::vector<TextToken> tokens;
    size_t i = 0;
    while (i < transcript.size()) {
        if (!is_ascii_alnum(transcript[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < transcript.size() && is_ascii_alnum(transcript[i]))
            ++i;
        tokens.push_back({text::ascii_lower(transcript.substr(start, i - start)), start, i});
    }
    return tokens;
}

void collect_candidates_for_variant(std::string_view transcript,
                                    const std::vector<TextToken>& tokens, int64_t entry_id,
                                    std::string_view term, std::string_view variant_text,
                                    std::string_view normalized_variant, bool is_alias,
                                    std::vector<MatchCandidate>& out) {
    if (normalized_variant.empty())
        return;
    const TranscriptIndex index(transcript, tokens);
    collect_variant(index, entry_id, term, variant_text, normalized_variant, is_alias, out);
}

core::Result<std::vector<MatchCandidate>> collect_match_candidates(std::string_view transcript) {
    auto connection = open_connection();
    if (!connection)
        return std::unexpected(std::move(connection.error()));
    auto entries = load_enabled_entries(*connection);
    if (!entries)
        return std::unexpected(std::move(entries.error()));

    std::vector<MatchCandidate> candidates;
    if (entries->empty() || text::is_blank(transcript))
        return candidates;

    const auto tokens = tokenize(transcript);
    const TranscriptIndex index(transcript, tokens);
    for (const auto& entry : *entries) {
        collect_variant(index, entry.id, entry.term, entry.term, entry.normalized_term, false,
                        candidates);
        for (const auto& alias : entry.aliases) {
            // Its normalized form keeps the ideograph, so it is searched as written and the
            // normalized form is not needed.
            if (holds_cjk_ideograph(alias))
                collect_substring(index, entry.id, entry.term, alias, true, candidates);
            else
                collect_variant(index, entry.id, entry.term, alias, normalize_term(alias), true,
                                candidates);
        }
    }
    return candidates;
}

std::vector<MatchCandidate> select_non_overlapping_candidates(
    std::vector<MatchCandidate> candidates) {
    std::ranges::stable_sort(candidates, [](const MatchCandidate& a, const MatchCandidate& b) {
        if (a.start != b.start)
            return a.start < b.start;
        if (a.end - a.start != b.end - b.start)
            return a.end - a.start > b.end - b.start;
        if (a.match_type != b.match_type)
            return a.match_type < b.match_type;
        return a.is_alias && !b.is_alias;
    });
    std::vector<MatchCandidate> selected;
    for (auto& candidate : candidates) {
        if (selected.empty() || candidate.start >= selected.back().end)
            selected.push_back(std::move(candidate));
    }
    return selected;
}

core::Result<std::vector<DictionaryHit>> collect_polish_candidates(std::string_view transcript) {
    auto candidates = collect_match_candidates(transcript);
    if (!candidates)
        return std::unexpected(std::move(candidates.error()));
    std::vector<DictionaryHit> hits;
    for (auto& candidate : select_non_overlapping_candidates(std::move(*candidates))) {
        // The term already stands exactly as the user wrote it: nothing to correct.
        if (candidate.matched_text == candidate.term)
            continue;
        hits.push_back({std::move(candidate.term), std::move(candidate.matched_text),
                        candidate.entry_id, candidate.match_type});
    }
    return hits;
}

core::Status record_hits(const std::vector<DictionaryHit>& hits) {
    if (hits.empty())
        return {};
    auto connection = open_connection();
    if (!connection)
        return std::unexpected(std::move(connection.error()));
    std::map<int64_t, int64_t> counts;
    for (const auto& hit : hits)
        ++counts[hit.entry_id];
    const int64_t now = db::now_unix_ms();

    auto transaction = db::Transaction::begin(*connection);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()).context("开启词典命中事务失败"));
    for (const auto& [id, count] : counts) {
        auto counted = [&]() -> core::Status {
            auto statement = connection->prepare(R"(UPDATE dictionary_entries
             SET match_count = match_count + ?1,
                 last_matched_at_unix_ms = ?2,
                 updated_at_unix_ms = ?2
             WHERE id = ?3;)");
            if (!statement)
                return std::unexpected(std::move(statement.error()));
            for (auto bound :
                 {statement->bind(1, count), statement->bind(2, now), statement->bind(3, id)}) {
                if (!bound)
                    return bound;
            }
            return statement->run();
        }();
        if (!counted)
            return core::context(std::move(counted), "写入词典命中统计失败");
    }
    return core::context(transaction->commit(), "提交词典命中事务失败");
}

}  // namespace sonvik::dictionary
