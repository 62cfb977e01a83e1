/*
 * Loads libcurl and runs its global set-up inside a static's initialiser, so racing first callers
 * wait until both are done.
 */
#include "net/curl_library.h"

namespace sonvik::net {

const core::Result<CurlFunctions>& curl() {
    static const core::Result<CurlFunctions>& loaded = []() -> const core::Result<CurlFunctions>& {
        const auto& functions = core::load_once<CurlFunctions>();
        if (functions)
            functions->curl_global_init(CURL_GLOBAL_DEFAULT);
        return functions;
    }();
    return loaded;
}

}  // namespace sonvik::net
