#pragma once

#include <memory>

#include <openssl/evp.h>

namespace sonvik::net {

// Owners of what OpenSSL's EVP interface hands out (the SHA-256 of downloads and models, the
// signature check of the update feed), each freed by its own function.
struct EvpFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpMdContext = std::unique_ptr<EVP_MD_CTX, EvpFree>;
using EvpKey = std::unique_ptr<EVP_PKEY, EvpFree>;

}  // namespace sonvik::net
