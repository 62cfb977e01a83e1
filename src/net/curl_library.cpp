#include "net/curl_library.h"

namespace sonvik::net {

void CurlFunctions::bind(core::SharedLibrary& library) {
    library.bind(global_init, "curl_global_init")
        .bind(easy_init, "curl_easy_init")
        .bind(easy_cleanup, "curl_easy_cleanup")
        .bind(easy_setopt, "curl_easy_setopt")
        .bind(easy_strerror, "curl_easy_strerror")
        .bind(multi_init, "curl_multi_init")
        .bind(multi_cleanup, "curl_multi_cleanup")
        .bind(multi_add_handle, "curl_multi_add_handle")
        .bind(multi_remove_handle, "curl_multi_remove_handle")
        .bind(multi_perform, "curl_multi_perform")
        .bind(multi_poll, "curl_multi_poll")
        .bind(multi_info_read, "curl_multi_info_read")
        .bind(slist_append, "curl_slist_append")
        .bind(slist_free_all, "curl_slist_free_all")
        .bind(url, "curl_url")
        .bind(url_cleanup, "curl_url_cleanup")
        .bind(url_set, "curl_url_set")
        .bind(url_get, "curl_url_get")
        .bind(url_strerror, "curl_url_strerror")
        .bind(free, "curl_free");
}

const core::Result<CurlFunctions>& curl() {
    static const core::Result<CurlFunctions>& loaded = []() -> const core::Result<CurlFunctions>& {
        const auto& functions = core::load_once<CurlFunctions>();
        if (functions) functions->global_init(CURL_GLOBAL_DEFAULT);
        return functions;
    }();
    return loaded;
}

}  // namespace sonvik::net
