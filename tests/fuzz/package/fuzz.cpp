// An update package (.tar.gz, or a plain tar, which the reader takes too) unpacked into a
// fresh folder.
#include "package/unpack_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sonvik::fuzz::unpack_and_check(sonvik::fuzz::write_input("package.tar.gz", data, size));
    return 0;
}
