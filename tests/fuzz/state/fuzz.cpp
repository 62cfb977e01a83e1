// The installed model's state file (state.json). A state the reader accepts is written and
// read back unchanged.
#include "fuzz_support.h"
#include "model_manager/local_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace mm = sonvik::model_manager;
    auto state = mm::parse_local_state(sonvik::fuzz::text(data, size));
    if (!state)
        return 0;
    auto again = mm::parse_local_state(mm::serialize_local_state(*state));
    if (!again || *again != *state)
        sonvik::fuzz::finding("the state does not read back as written");
    return 0;
}
