// The settings file (config.json) as any program or person may have left it. What the reader
// accepts, the writer writes, and reading that back gives the same settings.
#include "fuzz_support.h"
#include "settings/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace settings = sonvik::settings;
    auto read = settings::from_json(sonvik::fuzz::text(data, size));
    if (!read)
        return 0;
    auto written = settings::to_json(*read);
    if (!written)
        return 0;  // text that is not UTF-8 is not written
    auto again = settings::from_json(*written);
    if (!again)
        sonvik::fuzz::finding("the written settings do not read back");
    auto rewritten = settings::to_json(*again);
    if (!rewritten || *rewritten != *written)
        sonvik::fuzz::finding("the settings change on a second save");
    return 0;
}
