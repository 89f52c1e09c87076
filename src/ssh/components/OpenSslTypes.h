/*
 * Ties OpenSSL's EVP objects to std::unique_ptr, so that each is released by its matching free
 * function when its handle goes out of scope, also during an exception. One stateless deleter
 * serves all the aliases: the pointer type selects the overload at compile time.
 */
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace tarnwell::ssh {

// Owning handles of OpenSSL objects.
struct EvpDeleter {
    void operator()(EVP_CIPHER* p) const noexcept { EVP_CIPHER_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD* p) const noexcept { EVP_MD_free(p); }
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
    void operator()(EVP_MAC* p) const noexcept { EVP_MAC_free(p); }
    void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); }
    // Keys are reference counted: this drops one reference, and the key lives on while another
    // holder has one. A pointer that came without its own reference must not be put into a handle.
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_KEYMGMT* p) const noexcept { EVP_KEYMGMT_free(p); }
    void operator()(EVP_SIGNATURE* p) const noexcept { EVP_SIGNATURE_free(p); }
    void operator()(EVP_ASYM_CIPHER* p) const noexcept { EVP_ASYM_CIPHER_free(p); }
};

using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, EvpDeleter>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpDeleter>;
using EvpMdPtr = std::unique_ptr<EVP_MD, EvpDeleter>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpDeleter>;
using EvpMacPtr = std::unique_ptr<EVP_MAC, EvpDeleter>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, EvpDeleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpDeleter>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpDeleter>;
using EvpKeymgmtPtr = std::unique_ptr<EVP_KEYMGMT, EvpDeleter>;
using EvpSignaturePtr = std::unique_ptr<EVP_SIGNATURE, EvpDeleter>;
using EvpAsymCipherPtr = std::unique_ptr<EVP_ASYM_CIPHER, EvpDeleter>;

}  // namespace tarnwell::ssh
