// The settings file of older versions (config.toml), read once to carry its polishing
// section over.
#include "fuzz_support.h"
#include "settings/legacy_toml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)sonvik::settings::legacy_toml::parse(sonvik::fuzz::text(data, size));
    return 0;
}
