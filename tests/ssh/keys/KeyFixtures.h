#pragma once

#include <sstream>
#include <string>

#include <openssl/dsa.h>
#include <openssl/evp.h>

#include "KeyTestSupport.h"
#include "ssh/common/Base64.h"
#include "ssh/components/OpenSslTypes.h"
#include "ssh/keys/ProviderKey.h"

namespace tarnwell::ssh::test {

// The fixture keys made by ssh-keygen, by file name.
inline const char* const kSshKeygenKeys[] = {"rsa2048",  "rsa3072", "ecdsa256", "ecdsa384",
                                             "ecdsa521", "ed25519", "dsa",      "rsa8192"};

struct PubLine {
    std::string algorithm;
    std::string base64;
    Bytes blob;
};

inline PubLine pubLine(const std::string& file) {
    std::istringstream in(readText(fixture(file)));
    PubLine line;
    in >> line.algorithm >> line.base64;
    line.blob = Base64::decode(line.base64).value();
    return line;
}

// A fresh 1024-bit DSA key with a 160-bit q (we have no DSA generator of our own).
inline ProviderKey generateDsaKey() {
    EvpPkeyCtxPtr params(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY_paramgen_init(params.get());
    EVP_PKEY_CTX_set_dsa_paramgen_bits(params.get(), 1024);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(params.get(), 160);
    EVP_PKEY* p = nullptr;
    EVP_PKEY_paramgen(params.get(), &p);
    EvpPkeyCtxPtr gen(EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr));
    EVP_PKEY_keygen_init(gen.get());
    EVP_PKEY* key = nullptr;
    EVP_PKEY_generate(gen.get(), &key);
    EVP_PKEY_free(p);
    return ProviderKey::adopt(key);
}

}  // namespace tarnwell::ssh::test
