// A theme-set file from the themes folder, which the user may edit.
#include "fuzz_support.h"
#include "ui/theme.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)sonvik::ui::parse_theme_set(sonvik::fuzz::text(data, size));
    return 0;
}
