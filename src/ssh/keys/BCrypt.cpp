/*
 * Runs the Blowfish cipher and the two key schedules that bcrypt repeats. A state starts from the
 * fixed tables, the schedules rewrite both tables in place, and blf_enc then encrypts with what
 * they left. The result therefore depends on the order of all earlier schedule calls.
 */
#include "ssh/keys/BCrypt.h"

#include <openssl/crypto.h>

#include "ssh/common/Exceptions.h"
#include "ssh/keys/BlowfishInitialState.h"

namespace tarnwell::ssh {

BCrypt::~BCrypt() {
    OPENSSL_cleanse(p_.data(), sizeof(p_));
    OPENSSL_cleanse(s_.data(), sizeof(s_));
}

void BCrypt::init_key() {
    p_ = blowfish::kInitialP;
    s_ = blowfish::kInitialS;
}

// The data must not be empty. From three bytes a, b, c at pos 0 it reads a, b, c, a and leaves pos
// at 1.
uint32_t BCrypt::streamtoword(std::span<const uint8_t> data, size_t& pos) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        word = (word << 8) | data[pos];
        pos = (pos + 1) % data.size();
    }
    return word;
}

void BCrypt::encipher(uint32_t* words, size_t offset) const {
    uint32_t l = words[offset];
    uint32_t r = words[offset + 1];
    l ^= p_[0];
    // Each pass does two rounds with the halves in exchanged roles, so nothing is swapped inside
    // the loop; the crossed store at the end accounts for that.
    for (int i = 1; i <= 16; i += 2) {
        r ^= f(l) ^ p_[i];
        l ^= f(r) ^ p_[i + 1];
    }
    r ^= p_[17];
    words[offset] = r;
    words[offset + 1] = l;
}

void BCrypt::blf_enc(uint32_t* words, size_t blocks) const {
    for (size_t i = 0; i < blocks; ++i) {
        encipher(words, 2 * i);
    }
}

namespace {

// The schedules read their inputs cyclically: an empty one has no next byte.
void requireBytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        throw IllegalArgumentException("Invalid pass, salt or key.");
    }
}

}  // namespace

void BCrypt::key(std::span<const uint8_t> key) {
    requireBytes(key);
    size_t pos = 0;
    // The 18 words take 72 key bytes, so a 64-byte key starts over at the 17th word.
    for (auto& word : p_) {
        word ^= streamtoword(key, pos);
    }
    // Each encryption continues from the previous output and already uses the entries just
    // replaced, so these loops must stay sequential.
    uint32_t block[2] = {0, 0};
    for (size_t i = 0; i < p_.size(); i += 2) {
        encipher(block, 0);
        p_[i] = block[0];
        p_[i + 1] = block[1];
    }
    for (size_t i = 0; i < s_.size(); i += 2) {
        encipher(block, 0);
        s_[i] = block[0];
        s_[i + 1] = block[1];
    }
}

void BCrypt::ekskey(std::span<const uint8_t> data, std::span<const uint8_t> key) {
    requireBytes(data);
    requireBytes(key);
    size_t keyPos = 0;
    for (auto& word : p_) {
        word ^= streamtoword(key, keyPos);
    }
    size_t dataPos = 0;
    uint32_t block[2] = {0, 0};
    for (size_t i = 0; i < p_.size(); i += 2) {
        block[0] ^= streamtoword(data, dataPos);
        block[1] ^= streamtoword(data, dataPos);
        encipher(block, 0);
        p_[i] = block[0];
        p_[i + 1] = block[1];
    }
    // The data position and the block carry over from the loop above; restarting either would
    // change the whole table.
    for (size_t i = 0; i < s_.size(); i += 2) {
        block[0] ^= streamtoword(data, dataPos);
        block[1] ^= streamtoword(data, dataPos);
        encipher(block, 0);
        s_[i] = block[0];
        s_[i + 1] = block[1];
    }
}

}  // namespace tarnwell::ssh
