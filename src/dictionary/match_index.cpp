#include "dictionary/match_index.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "dictionary/dictionary.h"

namespace sonvik::dictionary {

namespace {

constexpr size_t MAX_FUZZY_LENGTH = 6;
constexpr size_t PREFIX_LENGTH = 3;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_capital_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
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

// A NUL byte stands for "any character": tokens never hold one.
std::string with_wildcard(std::string_view text, size_t position) {
    std::string key(text);
    key[position] = '\0';
    return key;
}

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

}  // namespace

MatchIndex::MatchIndex(std::vector<MatchEntry> entries, const MatchIndex* reuse) {
    entries_.reserve(entries.size());
    for (auto& row : entries) {
        std::shared_ptr<const Prepared> prepared;
        if (reuse) {
            if (auto found = reuse->by_id_.find(row.id);
                found != reuse->by_id_.end() && found->second->row == row)
                prepared = found->second;
        }
        if (!prepared) {
            auto made = std::make_shared<Prepared>();
            made->aliases = parse_aliases_json(row.aliases_json);
            for (const auto& alias : made->aliases) {
                // Its normalized form keeps the ideograph, so it is searched as written and
                // the normalized form is not needed.
                const bool verbatim = holds_cjk_ideograph(alias);
                made->forms.push_back({verbatim ? std::string() : normalize_term(alias), verbatim});
            }
            made->row = std::move(row);
            prepared = std::move(made);
        }
        by_id_.emplace(prepared->row.id, prepared);
        entries_.push_back(std::move(prepared));
    }
    for (const auto& prepared : entries_) {
        const MatchEntry& row = prepared->row;
        add_variant(row.id, row.term, row.term, row.normalized_term, false, false);
        for (size_t i = 0; i < prepared->aliases.size(); ++i) {
            const AliasForm& form = prepared->forms[i];
            add_variant(row.id, row.term, prepared->aliases[i], form.normalized, true,
                        form.verbatim);
        }
    }
}

MatchIndex::MatchIndex(int64_t entry_id, std::string_view term, std::string_view variant_text,
                       std::string_view normalized_variant, bool is_alias) {
    own_texts_.reserve(3);
    own_texts_.emplace_back(term);
    own_texts_.emplace_back(variant_text);
    own_texts_.emplace_back(normalized_variant);
    add_variant(entry_id, own_texts_[0], own_texts_[1], own_texts_[2], is_alias, false);
}

void MatchIndex::add_variant(int64_t entry_id, std::string_view term, std::string_view text,
                             std::string_view normalized, bool is_alias, bool verbatim) {
    if (!verbatim && normalized.empty())
        return;
    Variant variant{entry_id, term, text, normalized, is_alias};
    variant.token_mode = !verbatim && uses_token_mode(normalized);
    const auto seq = static_cast<uint32_t>(variants_.size());
    // A variant listed once under each of its keys, even when two keys are alike.
    auto add = [seq](Table& table, std::string key) {
        auto& list = table[std::move(key)];
        if (list.empty() || list.back() != seq)
            list.push_back(seq);
    };
    if (!variant.token_mode) {
        if (text.empty())
            return;
        add(by_prefix_, std::string(text.substr(0, PREFIX_LENGTH)));
    } else {
        variant.words = static_cast<size_t>(std::ranges::count(normalized, ' ')) + 1;
        // A window starts at a token equal to the first word; tokens are never empty.
        if (std::string_view first = normalized.substr(0, normalized.find(' ')); !first.empty())
            add(by_first_word_, std::string(first));
        const std::string_view v = normalized;
        if (variant.words == 1 && v.size() >= 2 && v.size() <= MAX_FUZZY_LENGTH &&
            std::ranges::all_of(text, is_capital_or_digit)) {
            for (size_t p = 0; p < v.size(); ++p) {
                add(by_wildcard_, with_wildcard(v, p));
                if (p + 1 < v.size() && v[p] != v[p + 1]) {
                    std::string swapped(v);
                    std::swap(swapped[p], swapped[p + 1]);
                    add(by_swap_, std::move(swapped));
                }
                std::string shorter(v.substr(0, p));
                shorter.append(v.substr(p + 1));
                add(by_deletion_, std::move(shorter));
            }
        }
    }
    variants_.push_back(variant);
}

void MatchIndex::find(std::string_view transcript, const std::vector<TextToken>& tokens,
                      std::vector<MatchCandidate>& out) const {
    // (variant, near miss, token index or byte offset): sorted, this is collection order.
    std::vector<std::tuple<uint32_t, bool, size_t>> found;
    auto lookup = [](const Table& table, std::string_view key) -> const std::vector<uint32_t>* {
        auto it = table.find(key);
        return it == table.end() ? nullptr : &it->second;
    };

    for (size_t f = 0; f < tokens.size(); ++f) {
        const std::string& t = tokens[f].text;
        if (const auto* starting = lookup(by_first_word_, t)) {
            for (uint32_t seq : *starting) {
                const Variant& v = variants_[seq];
                if (f + v.words > tokens.size())
                    continue;
                bool matches = true;
                size_t from = t.size() + 1;
                for (size_t k = 1; k < v.words && matches; ++k) {
                    const size_t space = v.normalized.find(' ', from);
                    matches = tokens[f + k].text == v.normalized.substr(from, space - from);
                    from = space + 1;
                }
                if (matches)
                    found.emplace_back(seq, false, f);
            }
        }
        if (t.size() >= 2 && t.size() <= MAX_FUZZY_LENGTH && !by_wildcard_.empty()) {
            for (size_t p = 0; p < t.size(); ++p) {
                if (const auto* near = lookup(by_wildcard_, with_wildcard(t, p))) {
                    for (uint32_t seq : *near)
                        if (variants_[seq].normalized != t)
                            found.emplace_back(seq, true, f);
                }
            }
        }
        for (const Table* table : {&by_swap_, &by_deletion_}) {
            if (const auto* near = lookup(*table, t))
                for (uint32_t seq : *near)
                    found.emplace_back(seq, true, f);
        }
    }

    if (!by_prefix_.empty()) {
        for (size_t at = 0; at < transcript.size(); ++at) {
            for (size_t length = 1; length <= PREFIX_LENGTH && at + length <= transcript.size();
                 ++length) {
                const auto* starting = lookup(by_prefix_, transcript.substr(at, length));
                if (!starting)
                    continue;
                for (uint32_t seq : *starting)
                    if (transcript.substr(at).starts_with(variants_[seq].text))
                        found.emplace_back(seq, false, at);
            }
        }
    }

    std::ranges::sort(found);
    const auto [first, last] = std::ranges::unique(found);
    found.erase(first, last);
    size_t resume = 0;  // verbatim occurrences never overlap: the search goes on past the last
    uint32_t resume_of = UINT32_MAX;
    for (const auto& [seq, near, at] : found) {
        const Variant& v = variants_[seq];
        if (v.token_mode) {
            const size_t last_token = near ? at : at + v.words - 1;
            out.push_back(make_candidate(
                transcript, v.entry_id, v.term, tokens[at].start, tokens[last_token].end,
                v.is_alias,
                near ? DictionaryMatchType::FuzzyAbbreviation : DictionaryMatchType::Exact));
            continue;
        }
        if (resume_of == seq && at < resume)
            continue;
        resume_of = seq;
        resume = at + v.text.size();
        out.push_back(make_candidate(transcript, v.entry_id, v.term, at, resume, v.is_alias,
                                     DictionaryMatchType::Exact));
    }
}

}  // namespace sonvik::dictionary
