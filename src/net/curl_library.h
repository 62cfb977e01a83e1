#pragma once

#include <memory>

#include <curl/curl.h>

#include "core/error.h"
#include "core/shared_library.h"

namespace sonvik::net {

// The libcurl functions we call, taken from the library the first time a request or a URL
// needs them: the HTTP stack and everything it pulls in (TLS, HTTP/2, name resolution...) are
// a good part of what the loader would otherwise map before the first window.
struct CurlFunctions {
    static constexpr const char* soname = "libcurl.so.4";

    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;

    void bind(core::SharedLibrary& library);
};

// libcurl, loaded and set up (curl_global_init) once, or why it cannot be used.
const core::Result<CurlFunctions>& curl();

// Owners of what libcurl hands out, freed by the library's own function (`Free`, a member of
// the table); these exist only once the library is loaded.
template <auto Free>
struct CurlFree {
    template <typename T>
    void operator()(T* handle) const { ((*curl()).*Free)(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlFree<&CurlFunctions::easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, CurlFree<&CurlFunctions::multi_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, CurlFree<&CurlFunctions::slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, CurlFree<&CurlFunctions::url_cleanup>>;
using CurlText = std::unique_ptr<char, CurlFree<&CurlFunctions::free>>;

}  // namespace sonvik::net
