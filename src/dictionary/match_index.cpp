/*
 * Keeps hash tables from precomputed keys to slots in variants_, and answers a transcript by
 * looking its words and leading bytes up in them. Rows enter through a full reading
 * (begin_reading, read, end_reading) or singly through update; both compare the row's texts with
 * the kept ones and prepare an entry only when they differ. Preparing lists variants under the
 * keys that for_each_key yields, and removal walks those same keys again, so an entry must outlive
 * its listing. Variants hold views into their entry's strings, not copies. find gathers slots from
 * the tables, sorts them into load order and only then builds candidates.
 */
#include "dictionary/match_index.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "dictionary/dictionary.h"

namespace sonvik::dictionary {

namespace {

// Near misses are sought only for words of 2 to 6 bytes. It also sizes the stack buffers in which
// keys are built, here and in find.
constexpr size_t MAX_FUZZY_LENGTH = 6;
// A verbatim text is listed under its first bytes (all of them when it is shorter): enough
// that texts sharing a first word ("数据…") fall in lists of their own.
constexpr size_t PREFIX_LENGTH = 12;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_capital_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True only for a well-formed U+4E00 to U+9FFF somewhere in the text.
bool holds_cjk_ideograph(std::string_view text) {
    // Works on UTF-8 bytes: U+4E00 is E4 B8 80 and U+9FFF is E9 BF BF, hence the extra test on the
    // second byte for lead E4. A text under three bytes never enters the loop.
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

// Tokens consist of ASCII letters and digits, so a variant holding anything else could not equal a
// window of them and is compared byte by byte instead. An empty text passes this test, so
// add_variant turns it away beforehand.
bool uses_token_mode(std::string_view normalized_variant) {
    return std::ranges::all_of(normalized_variant,
                               [](char c) { return c == ' ' || is_ascii_alnum(c); });
}

// Descending order of a signed value as the ascending order of an unsigned one.
constexpr uint64_t descending(int64_t value) {
    // Flipping the sign bit makes unsigned order follow signed order, and the complement reverses
    // it: 6 becomes 0x7FFFFFFFFFFFFFF9, below 5 at 0x7FFFFFFFFFFFFFFA, and -1 comes after both at
    // 0x8000000000000000.
    return ~(static_cast<uint64_t>(value) ^ (uint64_t{1} << 63));
}

// Stands for "any character": tokens never hold it.
constexpr char WILDCARD = '\0';

// start and end are byte offsets into the transcript, end exclusive.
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

MatchIndex::MatchIndex(int64_t entry_id, std::string_view term, std::string_view variant_text,
                       std::string_view normalized_variant, bool is_alias) {
    // The variant stores views, so the texts are copied here before any view is taken, and the
    // vector must not grow afterwards. With no entry behind it, the variant's slot is recorded
    // nowhere for later removal.
    own_texts_.reserve(3);
    own_texts_.emplace_back(term);
    own_texts_.emplace_back(variant_text);
    own_texts_.emplace_back(normalized_variant);
    add_variant(nullptr, entry_id, own_texts_[0], own_texts_[1], own_texts_[2], 0, is_alias, false);
}

// Starts the walk over kept_, whose entries move one by one into next_kept_ or retired_. A reading
// given up halfway leaves null entries behind the cursor, so such an index has to be discarded,
// not updated.
void MatchIndex::begin_reading() {
    cursor_ = 0;
    next_kept_.clear();
    next_kept_.reserve(kept_.size());
    next_texts_.clear();
    next_texts_.reserve(kept_texts_.size() - replaced_texts_);
}

// The entry is moved, not destroyed: its variants still point into its strings, and
// remove_variants needs those to work out their keys.
void MatchIndex::retire_kept() {
    retired_.push_back(std::move(kept_[cursor_++].entry));
}

// The sizes are compared as well as the bytes because the texts lie end to end: "ab" then "c"
// would otherwise look like "a" then "bc".
bool MatchIndex::same_texts(const Kept& kept, const MatchRow& row) const {
    const std::string_view texts(kept_texts_.data() + kept.text_offset,
                                 size_t{kept.term_size} + kept.normalized_size + kept.aliases_size);
    return kept.term_size == row.term.size() &&
           kept.normalized_size == row.normalized_term.size() &&
           kept.aliases_size == row.aliases_json.size() && texts.starts_with(row.term) &&
           texts.substr(kept.term_size).starts_with(row.normalized_term) &&
           texts.ends_with(row.aliases_json);
}

// The entry lives on the heap so that its address, and the strings its variants view, stay put
// while the Kept records move about in their vector.
std::unique_ptr<MatchIndex::Entry> MatchIndex::prepare(const MatchRow& row) {
    auto entry = std::make_unique<Entry>();
    entry->id = row.id;
    entry->has_update_time = row.has_update_time;
    entry->updated_at_unix_ms = row.updated_at_unix_ms;
    entry->term = row.term;
    entry->normalized_term = row.normalized_term;
    entry->aliases = parse_aliases_json(std::string(row.aliases_json));
    for (const auto& alias : entry->aliases) {
        // Its normalized form keeps the ideograph, so it is searched as written and the
        // normalized form is not needed.
        const bool verbatim = holds_cjk_ideograph(alias);
        entry->forms.push_back({verbatim ? std::string() : normalize_term(alias), verbatim});
    }
    // Only once forms is complete: the variants take views of its strings, which a growing vector
    // would move.
    add_variants(*entry);
    return entry;
}

MatchIndex::Kept MatchIndex::keep(const MatchRow& row, std::unique_ptr<Entry> entry,
                                  std::string& texts) {
    // A position rather than a pointer, so that the buffer may reallocate as more texts are
    // appended.
    const size_t offset = texts.size();
    texts.append(row.term).append(row.normalized_term).append(row.aliases_json);
    return {row.id,
            row.updated_at_unix_ms,
            row.has_update_time,
            static_cast<uint32_t>(row.term.size()),
            static_cast<uint32_t>(row.normalized_term.size()),
            static_cast<uint32_t>(row.aliases_json.size()),
            offset,
            std::move(entry)};
}

// A merge of two ascending id lists. With 1, 3, 5 kept and 1, 4, 5 read, 3 is retired when 4
// arrives, 4 is prepared as new, and 5 is reused if its texts are the same.
void MatchIndex::read(const MatchRow& row) {
    while (cursor_ < kept_.size() && kept_[cursor_].id < row.id)
        retire_kept();
    std::unique_ptr<Entry> entry;
    if (cursor_ < kept_.size() && kept_[cursor_].id == row.id) {
        if (!same_texts(kept_[cursor_], row)) {
            // The old variants stay listed until end_reading while the new ones are added at once,
            // so matching in the middle of a reading would see both.
            retire_kept();
        } else {
            entry = std::move(kept_[cursor_++].entry);
            // Only its place in the load order can have moved, and that is looked up when
            // candidates are ordered.
            entry->has_update_time = row.has_update_time;
            entry->updated_at_unix_ms = row.updated_at_unix_ms;
        }
    }
    if (!entry)
        entry = prepare(row);
    next_kept_.push_back(keep(row, std::move(entry), next_texts_));
}

// Whatever lies past the cursor has an id above the last row read, so it is gone too. The new text
// buffer was filled from current rows alone, which is why no replaced bytes remain.
void MatchIndex::end_reading() {
    while (cursor_ < kept_.size())
        retire_kept();
    std::swap(kept_, next_kept_);
    std::swap(kept_texts_, next_texts_);
    replaced_texts_ = 0;
    next_kept_.clear();
    if (retired_.empty())
        return;
    // Taking a variant out of a table walks that table's list for each of its keys; when a
    // good part of the dictionary went, building the tables afresh is cheaper.
    if (retired_.size() * 4 > kept_.size()) {
        // kept_ is already the new list here: with 100 entries in it, 26 retired ones lead to a
        // rebuild and 25 do not.
        for (Table* table : {&by_words_, &by_wildcard_, &by_swap_, &by_deletion_, &by_prefix_})
            table->clear();
        word_counts_.clear();
        prefix_counts_.fill(0);
        variants_.clear();
        free_slots_.clear();
        live_variants_ = 0;
        retired_.clear();
        for (auto& kept : kept_) {
            // These numbers referred to the variants_ just emptied, and add_variants appends to
            // the list.
            kept.entry->variant_slots.clear();
            add_variants(*kept.entry);
        }
        return;
    }
    // Removal reads the retired entries' strings, so they may be freed only after this loop.
    for (const auto& entry : retired_)
        remove_variants(*entry);
    retired_.clear();
}

// Unchanged texts take over just the new time, changed ones replace the entry, an unknown id is
// inserted where lower_bound points so that kept_ stays sorted, and no row means removal. An
// unknown id without a row does nothing.
void MatchIndex::update(int64_t id, const MatchRow* row) {
    auto at = std::ranges::lower_bound(kept_, id, {}, &Kept::id);
    const bool found = at != kept_.end() && at->id == id;
    if (found && row && same_texts(*at, *row)) {
        at->entry->has_update_time = at->has_update_time = row->has_update_time;
        at->entry->updated_at_unix_ms = at->updated_at_unix_ms = row->updated_at_unix_ms;
        return;
    }
    if (found) {
        // Before the entry is overwritten or erased, since its variants' keys are derived from its
        // strings.
        remove_variants(*at->entry);
        replaced_texts_ += size_t{at->term_size} + at->normalized_size + at->aliases_size;
        if (!row) {
            kept_.erase(at);
            compact_texts();
            return;
        }
    }
    if (!row)
        return;
    // This appends to kept_texts_ and leaves kept_ alone, so the iterator `at` is still valid
    // below.
    Kept kept = keep(*row, prepare(*row), kept_texts_);
    if (found)
        *at = std::move(kept);
    else
        kept_.insert(at, std::move(kept));
    compact_texts();
}

void MatchIndex::compact_texts() {
    // 150 replaced bytes out of 300 are left alone, 151 are not; the copying is thus spread over
    // many updates.
    if (replaced_texts_ * 2 <= kept_texts_.size())
        return;
    std::string texts;
    texts.reserve(kept_texts_.size() - replaced_texts_);
    for (auto& kept : kept_) {
        const size_t size = size_t{kept.term_size} + kept.normalized_size + kept.aliases_size;
        const size_t offset = texts.size();
        texts.append(kept_texts_, kept.text_offset, size);
        kept.text_offset = offset;
    }
    kept_texts_ = std::move(texts);
    replaced_texts_ = 0;
}

// aliases and forms run in parallel, and ordinal i + 1 leaves 0 to the term. The entry's strings
// must not change after this, as the variants view them.
void MatchIndex::add_variants(Entry& entry) {
    add_variant(&entry, entry.id, entry.term, entry.term, entry.normalized_term, 0, false, false);
    for (size_t i = 0; i < entry.aliases.size(); ++i) {
        const AliasForm& form = entry.forms[i];
        add_variant(&entry, entry.id, entry.term, entry.aliases[i], form.normalized,
                    static_cast<uint32_t>(i + 1), true, form.verbatim);
    }
}

void MatchIndex::remove_variants(const Entry& entry) {
    for (uint32_t slot : entry.variant_slots) {
        for_each_key(variants_[slot], [slot](Table& table, std::string_view key) {
            auto listed = table.find(key);
            if (listed == table.end())
                return;
            auto& list = listed->second;
            // The last slot fills the gap; list order is free because find sorts its results. When
            // two keys of a variant are alike, as "ab" is twice among the deletions of "aab", the
            // second visit finds nothing left to remove.
            if (auto at = std::ranges::find(list, slot); at != list.end()) {
                *at = list.back();
                list.pop_back();
            }
            if (list.empty())
                table.erase(listed);
        });
        // Needs the variant's mode and size, so it comes before the slot is reset.
        count_keys(variants_[slot], -1);
        variants_[slot] = Variant{};
        free_slots_.push_back(slot);
        --live_variants_;
    }
}

void MatchIndex::count_keys(const Variant& variant, int by) {
    static_assert(std::tuple_size_v<decltype(prefix_counts_)> == PREFIX_LENGTH + 1);
    if (!variant.token_mode) {
        // A text of 6 bytes counts under 6, one of 30 under 12, matching the length of the key it
        // is listed under.
        prefix_counts_[std::min(variant.text.size(), PREFIX_LENGTH)] += by;
        return;
    }
    if (word_counts_.size() <= variant.words)
        word_counts_.resize(variant.words + 1);
    word_counts_[variant.words] += by;
    // Trimming zeros keeps the vector's size at the longest live word count plus one, which bounds
    // the window loop in find.
    while (!word_counts_.empty() && word_counts_.back() == 0)
        word_counts_.pop_back();
}

// Adding and removing both go through here, so they agree on the keys. For a fuzzy "sql" these are
// the word itself, three wildcard forms, the swaps "qsl" and "slq", and the deletions "ql", "sl"
// and "sq". A key may sit in a reused buffer and holds only during the visit.
template <typename Visit>
void MatchIndex::for_each_key(const Variant& variant, Visit&& visit) {
    if (!variant.token_mode) {
        visit(by_prefix_, variant.text.substr(0, PREFIX_LENGTH));
        return;
    }
    // A window matches when its tokens joined by spaces are the normalized variant.
    visit(by_words_, variant.normalized);
    if (!variant.fuzzy)
        return;
    const std::string_view v = variant.normalized;
    // A fuzzy variant fits the key (MAX_FUZZY_LENGTH). The copies say so with their bound:
    // GCC 12 cannot tell from the flag, and warns that a copy of v might not fit.
    char key[MAX_FUZZY_LENGTH];
    for (size_t p = 0; p < v.size(); ++p) {
        v.copy(key, sizeof key);
        key[p] = WILDCARD;
        visit(by_wildcard_, std::string_view(key, v.size()));
        // Swapping equal neighbours would give back the variant itself and report an exact word as
        // a near miss.
        if (p + 1 < v.size() && v[p] != v[p + 1]) {
            v.copy(key, sizeof key);
            std::swap(key[p], key[p + 1]);
            visit(by_swap_, std::string_view(key, v.size()));
        }
        v.copy(key, p);
        v.copy(key + p, sizeof key - p, p + 1);
        visit(by_deletion_, std::string_view(key, v.size() - 1));
    }
}

void MatchIndex::add_variant(Entry* entry, int64_t entry_id, std::string_view term,
                             std::string_view text, std::string_view normalized, uint32_t ordinal,
                             bool is_alias, bool verbatim) {
    if (!verbatim && normalized.empty())
        return;
    Variant variant{entry, entry_id, term, text, normalized, ordinal, is_alias};
    variant.token_mode = !verbatim && uses_token_mode(normalized);
    if (!variant.token_mode) {
        if (text.empty())
            return;
    } else {
        // Counts on single spaces between words, which is how find joins tokens.
        variant.words = static_cast<size_t>(std::ranges::count(normalized, ' ')) + 1;
        // The text as written decides: "SQL" is fuzzy, "Sql" is not. At least two characters are
        // needed so that leaving one out still gives a key.
        variant.fuzzy = variant.words == 1 && normalized.size() >= 2 &&
                        normalized.size() <= MAX_FUZZY_LENGTH &&
                        std::ranges::all_of(text, is_capital_or_digit);
    }
    uint32_t slot;
    if (free_slots_.empty()) {
        slot = static_cast<uint32_t>(variants_.size());
        variants_.push_back(variant);
    } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
        variants_[slot] = variant;
    }
    ++live_variants_;
    count_keys(variant, 1);
    if (entry)
        entry->variant_slots.push_back(slot);
    // A variant listed once under each of its keys, even when two keys are alike.
    for_each_key(variant, [slot](Table& table, std::string_view key) {
        auto listed = table.find(key);
        if (listed == table.end())
            listed = table.emplace(std::string(key), std::vector<uint32_t>()).first;
        // Looking at the back is enough: this slot is pushed only during this call, so an earlier
        // listing under the same key is the last element.
        auto& list = listed->second;
        if (list.empty() || list.back() != slot)
            list.push_back(slot);
    });
}

// Appends to `out` without clearing it. The tokens must come from this same transcript, because
// their offsets are used to cut the matched text from it.
void MatchIndex::find(std::string_view transcript, const std::vector<TextToken>& tokens,
                      std::vector<MatchCandidate>& out) const {
    // Sorted, this is collection order: the entry's place in the load order as it is now
    // (looked up once per candidate), the variant's place in its entry, a near miss after
    // the word windows, the token index or byte offset, and last the variant itself.
    using Found = std::tuple<bool, uint64_t, uint64_t, uint32_t, bool, size_t, uint32_t>;
    std::vector<Found> found;
    auto add = [&](uint32_t slot, bool near, size_t at) {
        const Variant& v = variants_[slot];
        const bool undated = v.entry && !v.entry->has_update_time;
        const uint64_t time = v.entry ? descending(v.entry->updated_at_unix_ms) : 0;
        found.emplace_back(undated, time, descending(v.entry_id), v.ordinal, near, at, slot);
    };
    auto lookup = [](const Table& table, std::string_view key) -> const std::vector<uint32_t>* {
        auto it = table.find(key);
        return it == table.end() ? nullptr : &it->second;
    };

    std::string window;
    for (size_t f = 0; f < tokens.size(); ++f) {
        const std::string& t = tokens[f].text;
        // The windows from this token on, one for each number of words some variant has.
        window.clear();
        // The window grows by one token per step even when no variant has that many words, since
        // longer windows build on it; only the lookup is skipped.
        for (size_t n = 1; n < word_counts_.size() && f + n <= tokens.size(); ++n) {
            if (n > 1)
                window += ' ';
            window += tokens[f + n - 1].text;
            if (word_counts_[n] == 0)
                continue;
            if (const auto* same = lookup(by_words_, window))
                for (uint32_t slot : *same)
                    add(slot, false, f);
        }
        if (t.size() >= 2 && t.size() <= MAX_FUZZY_LENGTH && !by_wildcard_.empty()) {
            for (size_t p = 0; p < t.size(); ++p) {
                char key[MAX_FUZZY_LENGTH];
                t.copy(key, sizeof key);
                key[p] = WILDCARD;
                if (const auto* near = lookup(by_wildcard_, std::string_view(key, t.size()))) {
                    // A wildcard key also finds the variant that equals the token, which the word
                    // windows have already reported.
                    for (uint32_t slot : *near)
                        if (variants_[slot].normalized != t)
                            add(slot, true, f);
                }
            }
        }
        // The edits were made when the variant was listed, so the plain token is the key: "slq"
        // finds "sql" among the swaps, "sq" among the deletions. A token with an extra letter is
        // not matched.
        for (const Table* table : {&by_swap_, &by_deletion_}) {
            if (const auto* near = lookup(*table, t))
                for (uint32_t slot : *near)
                    add(slot, true, f);
        }
    }

    if (!by_prefix_.empty()) {
        for (size_t at = 0; at < transcript.size(); ++at) {
            // A text starts with a whole character, never inside one.
            if ((static_cast<unsigned char>(transcript[at]) & 0xC0) == 0x80)
                continue;
            // Each length is tried because a short text is listed under all of its bytes. A longer
            // one shares only its first twelve with the key, so the whole text is compared below.
            for (size_t length = 1; length <= PREFIX_LENGTH && at + length <= transcript.size();
                 ++length) {
                if (prefix_counts_[length] == 0)
                    continue;
                const auto* starting = lookup(by_prefix_, transcript.substr(at, length));
                if (!starting)
                    continue;
                for (uint32_t slot : *starting)
                    if (transcript.substr(at).starts_with(variants_[slot].text))
                        add(slot, false, at);
            }
        }
    }

    // This also puts the hits of one variant side by side in ascending position, which the overlap
    // check below relies on.
    std::ranges::sort(found);
    const auto [first, last] = std::ranges::unique(found);
    found.erase(first, last);
    size_t resume = 0;  // verbatim occurrences never overlap: the search goes on past the last
    uint32_t resume_of = UINT32_MAX;
    for (const auto& [undated, time, id, ordinal, near, at, slot] : found) {
        const Variant& v = variants_[slot];
        if (v.token_mode) {
            // The matched text runs from the first token to the end of the last, with whatever
            // separates them: "open-ai" is taken whole for the variant "open ai".
            const size_t last_token = near ? at : at + v.words - 1;
            out.push_back(make_candidate(
                transcript, v.entry_id, v.term, tokens[at].start, tokens[last_token].end,
                v.is_alias,
                near ? DictionaryMatchType::FuzzyAbbreviation : DictionaryMatchType::Exact));
            continue;
        }
        // A six-byte text found at bytes 0, 3 and 6 yields 0 and 6; the hit at 3 lies inside the
        // first.
        if (resume_of == slot && at < resume)
            continue;
        resume_of = slot;
        resume = at + v.text.size();
        out.push_back(make_candidate(transcript, v.entry_id, v.term, at, resume, v.is_alias,
                                     DictionaryMatchType::Exact));
    }
}

}  // namespace sonvik::dictionary
