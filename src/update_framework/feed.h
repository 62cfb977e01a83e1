#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "update_framework/update_framework.h"
#include "update_framework/version_rule.h"

namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT {

// A version as its numeric parts: "0.1.21" is {0, 1, 21}. What `is_version_text` refuses is
// no version.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Negative, zero or positive as a is older than, equal to or newer than b (missing parts
// count as 0).
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// The signature is one of the keys' Ed25519 signature over exactly these bytes.
bool signature_valid(std::string_view bytes, std::string_view signature,
                     const std::vector<PublicKey>& keys);

struct FeedExpectations {
    std::string channel;
    std::string platform;
    std::int64_t now_ms = 0;
    std::string running_version;
    // Accepts http://127.0.0.1 package addresses besides https ones.
    bool allow_loopback_http = false;
};

// The newest release of a verified feed when it is newer than the running version. A feed of
// another channel or platform, past its expiry, or not in the expected form is an error.
core::Result<std::optional<Release>> select_release(std::string_view feed_bytes,
                                                    const FeedExpectations& expected);

// https, or (when allowed) plain http to 127.0.0.1.
bool url_allowed(std::string_view url, bool allow_loopback_http);

// clang-format off
}  // namespace sonvik::update_framework::inline SONVIK_UPDATE_VARIANT
// clang-format on
