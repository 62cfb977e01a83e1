#pragma once

#include <memory>

#include <curl/curl.h>

#include "core/error.h"
#include "core/shared_library.h"

namespace sonvik::net {

// The libcurl functions we call, taken from the library the first time a request or a URL
// needs them: the HTTP stack and everything it pulls in (TLS, HTTP/2, name resolution...) are
// a good part of what the loader would otherwise map before the first window.
#define SONVIK_CURL_FUNCTIONS(F) \
    F(curl_global_init)          \
    F(curl_easy_init)            \
    F(curl_easy_cleanup)         \
    F(curl_easy_setopt)          \
    F(curl_easy_strerror)        \
    F(curl_multi_init)           \
    F(curl_multi_cleanup)        \
    F(curl_multi_add_handle)     \
    F(curl_multi_remove_handle)  \
    F(curl_multi_perform)        \
    F(curl_multi_poll)           \
    F(curl_multi_info_read)      \
    F(curl_slist_append)         \
    F(curl_slist_free_all)       \
    F(curl_url)                  \
    F(curl_url_cleanup)          \
    F(curl_url_set)              \
    F(curl_url_get)              \
    F(curl_url_strerror)         \
    F(curl_free)

struct CurlFunctions {
    static constexpr const char* soname = "libcurl.so.4";
    SONVIK_LIBRARY_FUNCTIONS(SONVIK_CURL_FUNCTIONS)
};

#undef SONVIK_CURL_FUNCTIONS

// libcurl, loaded and set up (curl_global_init) once, or why it cannot be used.
const core::Result<CurlFunctions>& curl();

// Owners of what libcurl hands out, freed by the library's own function (`Free`, a member of
// the table); these exist only once the library is loaded.
template <auto Free>
struct CurlFree {
    template <typename T>
    void operator()(T* handle) const {
        ((*curl()).*Free)(handle);
    }
};
using CurlEasy = std::unique_ptr<CURL, CurlFree<&CurlFunctions::curl_easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, CurlFree<&CurlFunctions::curl_multi_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, CurlFree<&CurlFunctions::curl_slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, CurlFree<&CurlFunctions::curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CurlFree<&CurlFunctions::curl_free>>;

}  // namespace sonvik::net
