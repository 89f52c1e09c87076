/*
 * Small helpers for key files: a size limit on key numbers, a case-blind name comparison and the
 * MD5 derivation of a key from a passphrase. They are free functions that share no state.
 */
#include "ssh/keys/PassphraseKey.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <string>

#include "ssh/common/Exceptions.h"
#include "ssh/components/Digests.h"

namespace tarnwell::ssh {

void checkKeyNumbers(std::string_view algorithm, int maxBits,
                     std::initializer_list<const BigInteger*> numbers) {
    for (const auto* number : numbers) {
        if (number->bitLength() > maxBits) {
            throw IOException("The " + std::string(algorithm) + " key is larger than " +
                              std::to_string(maxBits) + " bits");
        }
    }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The size test must come first, because std::equal reads as many characters from b as a
    // holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<uint8_t> md5PassphraseKey(std::string_view passphrase) {
    const std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(passphrase.data()),
                                     passphrase.size());
    MD5Digest md5;
    md5.putBytes(p);
    std::vector<uint8_t> key = md5.doFinal();
    // The second round starts afresh on the digest that doFinal has just finished. Each result is
    // 16 bytes, so the key grows to 32.
    md5.putBytes(p);
    md5.putBytes(key);
    auto h2 = md5.doFinal();
    key.insert(key.end(), h2.begin(), h2.end());
    OPENSSL_cleanse(h2.data(), h2.size());
    return key;
}

}  // namespace tarnwell::ssh
