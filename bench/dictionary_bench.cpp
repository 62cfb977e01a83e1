// Finding dictionary hits in a dictation-sized transcript, against dictionaries of 100,
// 1,000 and 10,000 entries in a real database file.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/db.h"
#include "dictionary/dictionary.h"
#include "dictionary/matching.h"

namespace {

namespace fs = std::filesystem;
using namespace sonvik;

const char* const SYLLABLES[] = {"ka", "lo", "mi", "ne", "ru", "so", "ta", "vi",
                                 "ze", "do", "fa", "gu", "he", "jo", "pu", "wi"};

// A pronounceable word, different for every n.
std::string word(size_t n) {
    std::string out;
    do {
        out += SYLLABLES[n % 16];
        n /= 16;
    } while (n > 0);
    return out;
}

// A run of CJK ideographs, different for every n.
std::string han(size_t n, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        char32_t c = U'\u4e00' + static_cast<char32_t>((n * 7919 + i * 104729) % 20000);
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string upper(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string base36(size_t n) {
    std::string out;
    do {
        out.insert(out.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36]);
        n /= 36;
    } while (n > 0);
    return out;
}

struct Entry {
    std::string term;
    std::string aliases_json;
};

// A quarter each: capital abbreviations, English words, Chinese terms, compound names.
Entry entry(size_t i) {
    const std::string w = word(i);
    switch (i % 4) {
        case 0: {
            std::string abbreviation = "Q" + base36(i);
            std::string spaced;
            for (char c : abbreviation)
                spaced +=
                    fmt::format("{}{}", spaced.empty() ? "" : " ", static_cast<char>(c | 0x20));
            return {abbreviation, fmt::format(R"(["{}","{} 接口"])", spaced, abbreviation)};
        }
        case 1:
            return {upper(w.substr(0, 1)) + w.substr(1) + "ware",
                    fmt::format(R"(["{} ware","{}ware 模板"])", w, w)};
        case 2:
            return {han(i, 3), fmt::format(R"(["{}","{}"])", han(i + 1000003, 3), han(i, 4))};
        default:
            return {upper(w.substr(0, 1)) + w.substr(1) + "Flow",
                    fmt::format(R"(["{} flow","数据 {}flow"])", w, w)};
    }
}

// 500 characters of Chinese sentences with English words and dictionary terms in them,
// some as written, some through an alias, some one letter off.
std::string transcript() {
    const std::vector<std::string> pieces{
        "我们今天讨论一下 " + word(1) + " ware 的接口设计，然后把 ",
        entry(4).term,
        " 和 q 8 放进",
        entry(2).term,
        "里面，再看 the release notes and the roadmap for next week ",
        entry(3).term,
        " 以及数据 " + word(7) + "flow 还有一个 QX9 的问题需要跟进。",
    };
    std::string out;
    size_t characters = 0;
    for (size_t round = 0; characters < 500; ++round) {
        for (unsigned char c : pieces[round % pieces.size()]) {
            const bool starts_character = (c & 0xC0) != 0x80;
            if (starts_character && characters == 500)
                break;
            characters += starts_character;
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::map<size_t, fs::path>& homes() {
    static std::map<size_t, fs::path> folders;
    return folders;
}

// One database per size, filled once, in a temporary folder of its own.
void use_dictionary_of(size_t size) {
    auto& home = homes()[size];
    if (home.empty()) {
        home = fs::temp_directory_path() /
               fmt::format("sonvik-dictionary-bench-{}-{}", ::getpid(), size);
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        dictionary::ensure_db_exists();
        auto connection = dictionary::open_connection();
        auto transaction = db::Transaction::begin(*connection);
        for (size_t i = 0; i < size; ++i) {
            const Entry e = entry(i);
            auto insert = connection->prepare(
                "INSERT OR IGNORE INTO dictionary_entries (term, normalized_term, aliases_json, "
                "enabled, created_at_unix_ms, updated_at_unix_ms, match_count) "
                "VALUES (?1, ?2, ?3, 1, ?4, ?4, 0);");
            (void)insert->bind(1, e.term);
            (void)insert->bind(2, dictionary::normalize_term(e.term));
            (void)insert->bind(3, e.aliases_json);
            (void)insert->bind(4, static_cast<int64_t>(i));
            (void)insert->run();
        }
        (void)transaction->commit();
    }
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
}

void BM_CollectPolishCandidates(benchmark::State& state) {
    use_dictionary_of(static_cast<size_t>(state.range(0)));
    const std::string text = transcript();
    size_t hits = 0;
    for (auto _ : state) {
        auto found = dictionary::collect_polish_candidates(text);
        if (!found) {
            state.SkipWithError(found.error().chain().c_str());
            break;
        }
        hits = found->size();
        benchmark::DoNotOptimize(found->data());
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["bytes"] = static_cast<double>(text.size());
}

// Times one call after each of `change`'s edits through another connection: what was
// prepared before must be checked again.
template <typename Change>
void collect_after_changes(benchmark::State& state, db::Sql sql, Change change) {
    use_dictionary_of(static_cast<size_t>(state.range(0)));
    const std::string text = transcript();
    auto other = dictionary::open_connection();
    // New values every time, across repetitions too: SQLite leaves a page that a write would
    // not change untouched, and the database then has not changed at all.
    static int64_t stamp = 1'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        auto statement = other->prepare(sql);
        if (auto ran = statement->run({change(*statement, ++stamp)}); !ran) {
            state.SkipWithError(ran.error().chain().c_str());
            break;
        }
        state.ResumeTiming();
        auto found = dictionary::collect_polish_candidates(text);
        if (!found) {
            state.SkipWithError(found.error().chain().c_str());
            break;
        }
        benchmark::DoNotOptimize(found->data());
    }
}

// One row's update time moved, as the hit counting and learning do.
void BM_CollectPolishCandidatesAfterAChange(benchmark::State& state) {
    collect_after_changes(
        state, "UPDATE dictionary_entries SET updated_at_unix_ms = ?1 WHERE id = 1 + ?1 % 50;",
        [](db::Statement& statement, int64_t stamp) { return statement.bind(1, stamp); });
}

// One row's aliases edited, as learning a new alias does: that entry is prepared again.
void BM_CollectPolishCandidatesAfterAnAliasEdit(benchmark::State& state) {
    collect_after_changes(
        state,
        "UPDATE dictionary_entries SET aliases_json = json_array('al' || ?1, "
        "'数据 ' || ?1), updated_at_unix_ms = ?1 WHERE id = 1 + ?1 % 50;",
        [](db::Statement& statement, int64_t stamp) { return statement.bind(1, stamp); });
}

// Every row's update time moved at once.
void BM_CollectPolishCandidatesAfterEveryRowChanged(benchmark::State& state) {
    collect_after_changes(
        state, "UPDATE dictionary_entries SET updated_at_unix_ms = ?1 + id % 7;",
        [](db::Statement& statement, int64_t stamp) { return statement.bind(1, stamp); });
}

// The database read alone, the part of the above that matching cannot speed up.
void BM_LoadEntries(benchmark::State& state) {
    use_dictionary_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto connection = dictionary::open_connection();
        auto entries = dictionary::load_entries(*connection);
        benchmark::DoNotOptimize(entries->data());
    }
}

}  // namespace

BENCHMARK(BM_CollectPolishCandidates)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectPolishCandidatesAfterAChange)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectPolishCandidatesAfterAnAliasEdit)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectPolishCandidatesAfterEveryRowChanged)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadEntries)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [size, home] : homes())
        fs::remove_all(home);
    return 0;
}
