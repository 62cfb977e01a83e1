#pragma once

#include <openssl/evp.h>

#include "core/error.h"
#include "core/shared_library.h"

namespace sonvik::core {

// The OpenSSL functions we call (SHA-256 of downloads and models, the Ed25519 signature of
// the update feed), taken from libcrypto the first time a digest or a signature is needed:
// nothing before the first window is.
struct CryptoFunctions {
    static constexpr const char* soname = "libcrypto.so.3";

    decltype(&::EVP_MD_CTX_new) md_ctx_new;
    decltype(&::EVP_MD_CTX_free) md_ctx_free;
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_DigestInit_ex) digest_init_ex;
    decltype(&::EVP_DigestUpdate) digest_update;
    decltype(&::EVP_DigestFinal_ex) digest_final_ex;
    decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
    decltype(&::EVP_PKEY_free) pkey_free;
    decltype(&::EVP_DigestVerifyInit) digest_verify_init;
    decltype(&::EVP_DigestVerify) digest_verify;

    void bind(SharedLibrary& library) {
        library.bind(md_ctx_new, "EVP_MD_CTX_new")
            .bind(md_ctx_free, "EVP_MD_CTX_free")
            .bind(sha256, "EVP_sha256")
            .bind(digest_init_ex, "EVP_DigestInit_ex")
            .bind(digest_update, "EVP_DigestUpdate")
            .bind(digest_final_ex, "EVP_DigestFinal_ex")
            .bind(pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key")
            .bind(pkey_free, "EVP_PKEY_free")
            .bind(digest_verify_init, "EVP_DigestVerifyInit")
            .bind(digest_verify, "EVP_DigestVerify");
    }
};

// libcrypto, loaded once, or why it cannot be used.
inline const Result<CryptoFunctions>& crypto() { return load_once<CryptoFunctions>(); }

}  // namespace sonvik::core
