#pragma once

#include <cstddef>
#include <string_view>

// The one rule for what a version may look like, shared by the feed, the installer and the
// helper (which links nothing else): a version becomes a folder name under versions/ and an
// argument of the helper, so a version one of them refuses must be refused by all.
namespace sonvik::update_framework {

inline constexpr std::size_t MAX_VERSION_LENGTH = 64;
// Each part fits an unsigned 64-bit number.
inline constexpr std::size_t MAX_VERSION_PART_DIGITS = 18;

// Digits separated by single dots, at most MAX_VERSION_LENGTH characters: never "..", never
// a path.
constexpr bool is_version_text(std::string_view text) {
    if (text.empty() || text.size() > MAX_VERSION_LENGTH)
        return false;
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '.') {
            if (digits == 0)
                return false;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < MAX_VERSION_PART_DIGITS) {
            ++digits;
        } else {
            return false;
        }
    }
    return digits > 0;
}

}  // namespace sonvik::update_framework
