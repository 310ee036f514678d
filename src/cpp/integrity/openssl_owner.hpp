#pragma once
// Owners of OpenSSL objects: a unique_ptr that calls the object's own free
// function, so every path, failure included, releases what it made.
#include <openssl/evp.h>

#include <memory>

namespace orvatensors {

template <class T, void (*release)(T*)>
struct openssl_release {
    void operator()(T* object) const { release(object); }
};

template <class T, void (*release)(T*)>
using openssl_owner = std::unique_ptr<T, openssl_release<T, release>>;

using md_ctx_owner = openssl_owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using pkey_owner = openssl_owner<EVP_PKEY, EVP_PKEY_free>;

}  // namespace orvatensors
