#pragma once

#include <openssl/evp.h>

#include "core/error.h"
#include "core/shared_library.h"

namespace sonvik::core {

// The OpenSSL functions we call (SHA-256 of downloads and models, the Ed25519 signature of
// the update feed), taken from libcrypto the first time a digest or a signature is needed:
// nothing before the first window is.
#define SONVIK_CRYPTO_FUNCTIONS(F) \
    F(EVP_MD_CTX_new)              \
    F(EVP_MD_CTX_free)             \
    F(EVP_sha256)                  \
    F(EVP_DigestInit_ex)           \
    F(EVP_DigestUpdate)            \
    F(EVP_DigestFinal_ex)          \
    F(EVP_PKEY_new_raw_public_key) \
    F(EVP_PKEY_free)               \
    F(EVP_DigestVerifyInit)        \
    F(EVP_DigestVerify)

struct CryptoFunctions {
    static constexpr const char* soname = "libcrypto.so.3";
    SONVIK_LIBRARY_FUNCTIONS(SONVIK_CRYPTO_FUNCTIONS)
};

#undef SONVIK_CRYPTO_FUNCTIONS

// libcrypto, loaded once, or why it cannot be used.
inline const Result<CryptoFunctions>& crypto() { return load_once<CryptoFunctions>(); }

}  // namespace sonvik::core
