/*
 * Derives a key from a password and salt in the manner of bcrypt_pbkdf. The password is hashed
 * once; each 32-byte block then hashes the salt with a counter, runs the costly bcrypt hash once
 * per round and XORs the outputs together. The bytes of each block are spread across the key
 * rather than laid end to end. Invalid arguments are rejected before any hashing starts.
 */
#include "ssh/keys/BCryptKDF.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "ssh/common/Exceptions.h"
#include "ssh/keys/BCrypt.h"

namespace tarnwell::ssh {

namespace {

constexpr size_t kHashWords = 8;
constexpr int kMaxKeyLength = 1024;
constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";

struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-512 over several pieces; one digest object per derivation.
class Sha512 {
  public:
    Sha512() : md_(EVP_MD_fetch(nullptr, "SHA-512", nullptr)), ctx_(EVP_MD_CTX_new()) {
        if (!md_ || !ctx_) {
            throw IllegalStateException("SHA-512 is not available from the cryptography provider");
        }
    }

    // Initialises the context anew on each call, so one object serves the whole derivation. After
    // a failed step the remaining ones are skipped and the single check at the end throws.
    void digest(std::initializer_list<std::span<const uint8_t>> parts, uint8_t out[64]) {
        unsigned int len = 0;
        bool ok = EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) == 1;
        for (auto part : parts) {
            ok = ok && EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) == 1;
        }
        ok = ok && EVP_DigestFinal_ex(ctx_.get(), out, &len) == 1;
        if (!ok || len != 64) {
            throw IllegalStateException("SHA-512 digest failed");
        }
    }

  private:
    std::unique_ptr<EVP_MD, MdDeleter> md_;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

void hashInto(std::span<const uint8_t> sha2pass, std::span<const uint8_t> sha2salt,
              uint8_t out[32]) {
    BCrypt state;
    state.ekskey(sha2salt, sha2pass);
    // Salt comes before password in each of the 64 passes; swapping them would give a different
    // hash.
    for (int i = 0; i < 64; ++i) {
        state.key(sha2salt);
        state.key(sha2pass);
    }
    // The text is exactly 32 characters, filling the eight words without wrapping; its terminating
    // zero is left out.
    std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(kMagic), 32);
    uint32_t words[kHashWords];
    size_t pos = 0;
    for (auto& w : words) {
        w = BCrypt::streamtoword(text, pos);
    }
    for (int i = 0; i < 64; ++i) {
        state.blf_enc(words, kHashWords / 2);
    }
    // Words were loaded big-endian but are written little-endian: 0x01020304 comes out as the
    // bytes 04 03 02 01.
    for (size_t i = 0; i < kHashWords; ++i) {
        out[4 * i] = static_cast<uint8_t>(words[i]);
        out[4 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(words[i] >> 16);
        out[4 * i + 3] = static_cast<uint8_t>(words[i] >> 24);
    }
    OPENSSL_cleanse(words, sizeof(words));
}

}  // namespace

std::vector<uint8_t> BCryptKDF::bcrypt_hash(std::span<const uint8_t> sha2pass,
                                            std::span<const uint8_t> sha2salt) {
    std::vector<uint8_t> out(32);
    hashInto(sha2pass, sha2salt, out.data());
    return out;
}

std::vector<uint8_t> BCryptKDF::bcrypt_pbkdf(std::span<const uint8_t> password,
                                             std::span<const uint8_t> salt, int keylen,
                                             int rounds) {
    // Must come before the cast to size_t below, where a negative length would become a huge one.
    if (keylen < 0) {
        throw InvalidSizeException("Invalid key length " + std::to_string(keylen));
    }
    std::vector<uint8_t> result(static_cast<size_t>(keylen));
    if (rounds < 1) {
        throw IllegalArgumentException("Not enough rounds.");
    }
    if (password.empty() || salt.empty() || keylen == 0 || keylen > kMaxKeyLength) {
        throw IllegalArgumentException("Invalid pass, salt or key.");
    }

    const size_t length = static_cast<size_t>(keylen);
    // The stride is the number of 32-byte blocks needed, and amt the bytes wanted from each, both
    // rounded up. For 48 bytes the stride is 2 and amt 24: the first block fills the even
    // positions, the second the odd ones.
    const size_t stride = (length + 31) / 32;
    size_t amt = (length + stride - 1) / stride;

    Sha512 sha;
    // Everything derived from the password is wiped, also when a digest fails midway.
    struct Secrets {
        uint8_t sha2pass[64];
        uint8_t sha2salt[64];
        uint8_t tmp[32];
        uint8_t out[32];
        std::vector<uint8_t>& result;
        bool done = false;
        ~Secrets() {
            OPENSSL_cleanse(sha2pass, sizeof(sha2pass));
            OPENSSL_cleanse(sha2salt, sizeof(sha2salt));
            OPENSSL_cleanse(tmp, sizeof(tmp));
            OPENSSL_cleanse(out, sizeof(out));
            if (!done) {
                OPENSSL_cleanse(result.data(), result.size());
            }
        }
    } secrets{{}, {}, {}, {}, result};
    auto& sha2pass = secrets.sha2pass;
    auto& sha2salt = secrets.sha2salt;
    auto& tmp = secrets.tmp;
    auto& out = secrets.out;
    sha.digest({password}, sha2pass);

    size_t remaining = length;
    for (uint32_t count = 1; remaining > 0; ++count) {
        // The block counter starts at 1 and is hashed big-endian after the salt, which gives each
        // block its own starting salt.
        const uint8_t countBytes[4] = {
            static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        sha.digest({salt, countBytes}, sha2salt);
        hashInto(sha2pass, sha2salt, tmp);
        std::copy(tmp, tmp + 32, out);
        // The first round is already done above, so rounds == 1 skips this loop. Each further
        // round takes the digest of the previous output as its salt, so the rounds cannot run in
        // parallel.
        for (int i = 1; i < rounds; ++i) {
            sha.digest({std::span<const uint8_t>(tmp, 32)}, sha2salt);
            hashInto(sha2pass, sha2salt, tmp);
            for (size_t j = 0; j < 32; ++j) {
                out[j] ^= tmp[j];
            }
        }
        amt = std::min(amt, remaining);
        size_t stored = 0;
        for (size_t i = 0; i < amt; ++i) {
            const size_t dest = i * stride + (count - 1);
            // Rounding up can leave later blocks a byte short. With 97 bytes the stride is 4 and
            // amt 25: the first block stores 25 bytes, but the second stops after 24, as its next
            // position would be 97. Counting what was really stored keeps the loop going until
            // every position is filled.
            if (dest >= length) {
                break;
            }
            result[dest] = out[i];
            ++stored;
        }
        remaining -= stored;
    }

    // The destructor of secrets runs after the return value is set up, which may be this very
    // vector; without the flag it would wipe the finished key.
    secrets.done = true;
    return result;
}

}  // namespace tarnwell::ssh
