// The model catalog as the backend serves it, then the check of the paths it names.
#include "fuzz_support.h"
#include "model_manager/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace mm = sonvik::model_manager;
    auto catalog = mm::parse_catalog(sonvik::fuzz::text(data, size));
    if (catalog)
        (void)mm::validate_catalog_paths(*catalog);
    return 0;
}
