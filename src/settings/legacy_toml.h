#pragma once

#include <optional>
#include <string>
#include <string_view>

// The settings file of older versions (config.toml). Only its polishing section is carried
// over, and only by the line rules of that file, not by a full TOML reader: what older
// versions wrote is all there is to read.
namespace sonvik::settings::legacy_toml {

struct LegacyLlm {
    std::optional<std::string> api_key;
    std::optional<std::string> model;
    std::optional<bool> enable_polish;

    bool operator==(const LegacyLlm&) const = default;
};

LegacyLlm parse(std::string_view text);

}  // namespace sonvik::settings::legacy_toml
