// Prints, as one JSON object, fresh keys and hedged signatures of the ML-DSA layer and of both
// composite algorithms, for interop.test.mjs to check with the noble packages.
#include <openssl/rand.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/MlDsa.h"
#include "ssh/keys/CompositeSignatureUtils.h"
#include "ssh/keys/SshMldsa44Ed25519PrivateKey.h"
#include "ssh/keys/SshMldsa87P384PrivateKey.h"

namespace {

using namespace tarnwell;

// Each byte gives two lowercase digits, high half first, so 0x2f becomes "2f" and an empty span
// gives an empty string.
std::string hex(std::span<const uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

nlohmann::json rawMlDsa(platform::MlDsaParameterSet set, std::span<const uint8_t> ctx) {
    // ML-DSA key generation starts from a 32-byte seed, drawn anew on each run, so no two runs are
    // expected to print the same key.
    std::vector<uint8_t> seed(32);
    RAND_bytes(seed.data(), 32);
    const auto key = platform::MlDsaPrivateKey::fromSeed(set, seed);
    const auto msg = bytes("message signed by tarnwell");
    const auto sig = key.sign(msg, ctx);
    // The context goes out beside the signature because a verifier must supply the same context
    // bytes, or the check fails.
    return {{"pk", hex(key.publicKey().encoded())},
            {"ctx", hex(ctx)},
            {"msg", hex(msg)},
            {"sig", hex(sig)}};
}

template <class PrivateKey>
nlohmann::json composite(const char* name) {
    const auto pair = PrivateKey::generateKeyPair();
    nlohmann::json sigs = nlohmann::json::array();
    // One key pair signs an empty, a 3-byte and a 5000-byte message, so a single public key blob
    // serves to check the three signatures.
    for (const auto& msg : {bytes(""), bytes("abc"), std::vector<uint8_t>(5000, 0x61)}) {
        sigs.push_back(
            {{"msg", hex(msg)}, {"sig", hex(pair.sign(pair.getPublicKey().get(), name, msg))}});
    }
    return {{"blob", hex(pair.getPublicKey()->getEncoded())}, {"signatures", sigs}};
}

}  // namespace

int main() {
    try {
        using U = ssh::CompositeSignatureUtils;
        // The JSON library turns a braced list of pairs that start with a string into an object.
        // Output is printed only once the whole document is built, so an exception leaves stdout
        // empty and the exit status 1.
        const nlohmann::json out = {
            {"mldsa44", rawMlDsa(platform::MlDsaParameterSet::MlDsa44, U::LABEL_MLDSA44_ED25519)},
            {"mldsa87", rawMlDsa(platform::MlDsaParameterSet::MlDsa87, U::LABEL_MLDSA87_P384)},
            {"mldsa44Ed25519", composite<ssh::SshMldsa44Ed25519PrivateKey>("ssh-mldsa44-ed25519")},
            {"mldsa87P384", composite<ssh::SshMldsa87P384PrivateKey>("ssh-mldsa87-p384")},
        };
        std::cout << out.dump() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "mldsa_interop_tool: " << e.what() << std::endl;
        return 1;
    }
}
