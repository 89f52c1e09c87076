/*
 * Keys an RC4 stream and, for the variants that ask for it, throws away the start of the key
 * stream before any packet data is processed.
 */
#include "ssh/components/ArcFour.h"

#include <openssl/crypto.h>

#include <vector>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

AbstractArcFour::AbstractArcFour(std::size_t keyLength, std::size_t discard, std::string name,
                                 int32_t priority)
    : AbstractJCECipher("ARCFOUR", "ARCFOUR", "RC4", keyLength, 8, std::move(name),
                        SecurityLevel::WEAK, priority),
      discard_(discard) {}

void AbstractArcFour::init(int mode, std::span<const uint8_t> /*iv*/,
                           std::span<const uint8_t> key) {
    checkKeyAndIv(key, {}, 0);
    createCipher();
    std::vector<uint8_t> k(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(getKeyLength()));
    try {
        // Whatever goes wrong here is reported as the same IOException; the temporary key copy is
        // wiped on both paths.
        initProvider(mode, k, {});
    } catch (...) {
        OPENSSL_cleanse(k.data(), k.size());
        throw IOException(std::string("Invalid encryption key"));
    }
    OPENSSL_cleanse(k.data(), k.size());
    if (discard_ > 0) {
        // RC4 XORs its key stream into the data, so running zeros through it advances the stream
        // by discard_ bytes in either direction. The buffer then holds raw key stream, hence the
        // wipe.
        std::vector<uint8_t> zeros(discard_, 0);
        cipher_detail::update(ctx(), zeros.data(), zeros.data(), zeros.size());
        OPENSSL_cleanse(zeros.data(), zeros.size());
    }
}

}  // namespace tarnwell::ssh
