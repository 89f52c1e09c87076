/*
 * Ties OpenSSL objects to C++ scope: one stateless deleter with an overload per type picks the
 * matching free function, and the unique_ptr aliases use it. Wrap only pointers the caller owns,
 * such as results of "new", "d2i" or "get1" calls; a borrowed "get0" pointer would be freed twice.
 */
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tarnwell::device {

// Owning pointers for the OpenSSL objects of this folder.
struct OpenSslFree {
    // Drops one reference; the key lives on while another holder has one.
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
    void operator()(X509* p) const noexcept { X509_free(p); }
    void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
    // Clears the number before freeing it, since a BIGNUM may hold a private value.
    void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
    void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
    // Frees a whole array built by OpenSSL, not a single element of one.
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
    // Frees this one BIO, not others chained to it.
    void operator()(BIO* p) const noexcept { BIO_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslFree>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpenSslFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, OpenSslFree>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;

// The oldest error on OpenSSL's queue as text (empty when none), clearing the queue. Never
// contains key material: OpenSSL's messages name functions and reasons only.
std::string takeOpenSslError();

}  // namespace tarnwell::device
