#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

// The Gemini key in the system keychain, with a process-wide cache: settings are loaded on
// every access, from worker threads too, and asking the keychain each time is slow. The
// cache follows every write and removal made through here, and only a successful read fills
// it, so a keychain that was locked once is asked again next time.
namespace sonvik::settings::keychain {

// The account of the key's item.
inline constexpr std::string_view ACCOUNT = "gemini_api_key";

// The stored key; nullopt when there is none; an error when the keychain cannot be read.
core::Result<std::optional<std::string>> read_key();
// Reads the key into the cache on a thread of its own, so that the first loads after
// start-up find it there instead of waiting for the keychain.
void prefetch_key();
// Creates or replaces the stored key; skipped when the cache shows that exact key stored.
core::Status store_key(std::string_view key);
// Removes the stored key; a missing one is no failure.
core::Status remove_key();

}  // namespace sonvik::settings::keychain
