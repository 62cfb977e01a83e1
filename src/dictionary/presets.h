#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// The built-in word lists the user can fill the dictionary from, and their import.
namespace sonvik::dictionary {

struct DictionaryPresetEntry {
    std::string_view key;  // "<library key>:<slug>", unique across all libraries
    std::string_view term;
    std::array<std::string_view, 2> aliases;
    std::string_view description;  // shown beside the word, never stored
};

struct DictionaryPresetLibrary {
    std::string_view key;
    std::string_view title;
    std::string_view description;
    std::array<DictionaryPresetEntry, 7> entries;
};

extern const std::array<DictionaryPresetLibrary, 6> DICTIONARY_PRESET_LIBRARIES;

struct PresetImportOutcome {
    size_t inserted = 0;
    size_t aliases_added = 0;
    size_t skipped = 0;

    bool operator==(const PresetImportOutcome&) const = default;
};

// Imports the presets named by `keys` (unknown keys and repeats do not matter) in table
// order: a new term is inserted, an existing one receives the aliases it lacks, and what
// would collide with another entry is skipped. All of it in one transaction.
core::Result<PresetImportOutcome> import_preset_entries_by_keys(
    const std::vector<std::string>& keys);

}  // namespace sonvik::dictionary
