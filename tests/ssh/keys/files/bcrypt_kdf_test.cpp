#include "ssh/keys/BCryptKDF.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ssh/common/Base64.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/BCrypt.h"
#include "ssh/keys/files/KeyTool.h"

namespace tarnwell::ssh {
namespace {

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// The pieces of an encrypted openssh-key-v1 container that the derivation and the check need.
struct Container {
    std::string cipher;
    std::vector<uint8_t> salt;
    uint32_t rounds = 0;
    std::vector<uint8_t> section;
};

Container makeKey(const keytest::KeyTool& dir, const std::string& cipher, int rounds) {
    const std::string name = "key-" + std::to_string(rounds) + "-" + cipher;
    const std::string cmd = "ssh-keygen -q -t ed25519 -N secret -C test -Z " + cipher + " -a " +
                            std::to_string(rounds) + " -f " + name;
    if (!dir.run(cmd)) {
        throw std::runtime_error("ssh-keygen failed: " + cmd);
    }
    std::ifstream in(dir.path(name));
    std::string line, body;
    while (std::getline(in, line)) {
        if (line.rfind("-----", 0) != 0) {
            body += line;
        }
    }
    auto blob = Base64::decode(body).value();
    ByteArrayReader reader(blob);
    auto magic = reader.readView(15);
    EXPECT_EQ(0, std::memcmp(magic.data(), "openssh-key-v1", 15));
    Container c;
    c.cipher = reader.readString();
    EXPECT_EQ("bcrypt", reader.readString());
    auto options = reader.readBinaryString();
    ByteArrayReader opts(options);
    c.salt = opts.readBinaryString();
    c.rounds = static_cast<uint32_t>(opts.readInt());
    const auto keys = reader.readInt();
    for (int64_t i = 0; i < keys; ++i) {
        reader.readBinaryString();
    }
    c.section = reader.readBinaryString();
    return c;
}

// Decrypts the section with OpenSSL under key || iv and answers whether the check words match.
bool checkWordsMatch(const Container& c, const std::vector<uint8_t>& derived) {
    struct Cipher {
        const char* name;
        size_t keyLength;
        size_t ivLength;
    };
    static const std::map<std::string, Cipher> ciphers = {
        {"aes128-ctr", {"AES-128-CTR", 16, 16}},
        {"aes256-ctr", {"AES-256-CTR", 32, 16}},
        {"aes128-cbc", {"AES-128-CBC", 16, 16}},
        {"aes192-cbc", {"AES-192-CBC", 24, 16}},
        {"aes256-cbc", {"AES-256-CBC", 32, 16}},
        {"3des-cbc", {"DES-EDE3-CBC", 24, 8}},
        // main key first, then the length key; the payload starts at block counter 1
        {"chacha20-poly1305@openssh.com", {"ChaCha20", 32, 0}},
    };
    const auto& spec = ciphers.at(c.cipher);
    std::vector<uint8_t> iv(derived.begin() + spec.keyLength,
                            derived.begin() + spec.keyLength + spec.ivLength);
    if (spec.ivLength == 0) {
        iv.assign(16, 0);
        iv[0] = 1;
    }
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, spec.name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> plain(c.section.size() + 32);
    int outLength = 0;
    const bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, derived.data(), iv.data()) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &outLength, c.section.data(),
                                      static_cast<int>(c.section.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ok && outLength >= 8 && std::memcmp(plain.data(), plain.data() + 4, 4) == 0;
}

TEST(BCryptKDFTest, DerivesTheKeysOfFilesEncryptedBySshKeygen) {
    keytest::KeyTool dir;
    struct Case {
        std::string cipher;
        int keyLength;
        int rounds;
    };
    const Case cases[] = {
        {"aes128-ctr", 32, 1},
        {"3des-cbc", 32, 16},
        {"aes192-cbc", 40, 1},
        {"aes128-cbc", 32, 2},
        {"aes256-ctr", 48, 16},
        {"aes256-cbc", 48, 1},
        {"chacha20-poly1305@openssh.com", 64, 1},
    };
    const auto password = bytes("secret");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.cipher + " rounds " + std::to_string(tc.rounds));
        const auto container = makeKey(dir, tc.cipher, tc.rounds);
        ASSERT_EQ(tc.cipher, container.cipher);
        ASSERT_EQ(static_cast<uint32_t>(tc.rounds), container.rounds);
        const auto derived =
            BCryptKDF::bcrypt_pbkdf(password, container.salt, tc.keyLength, tc.rounds);
        ASSERT_EQ(static_cast<size_t>(tc.keyLength), derived.size());
        EXPECT_TRUE(checkWordsMatch(container, derived));

        auto wrong =
            BCryptKDF::bcrypt_pbkdf(bytes("Secret"), container.salt, tc.keyLength, tc.rounds);
        EXPECT_FALSE(checkWordsMatch(container, wrong));
        EXPECT_NE(derived, wrong);
    }
}

TEST(BCryptKDFTest, ShortKeysArePrefixesOfOneBlockAndLongKeysInterleave) {
    const auto password = bytes("password");
    const auto salt = bytes("salt-bytes");
    const auto block = BCryptKDF::bcrypt_pbkdf(password, salt, 32, 2);
    for (int length : {1, 16, 24, 31}) {
        const auto shorter = BCryptKDF::bcrypt_pbkdf(password, salt, length, 2);
        EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), block.begin())) << length;
    }
    // keylen 48: stride 2, block 1 fills the even positions; keylen 64 shares those blocks.
    const auto k48 = BCryptKDF::bcrypt_pbkdf(password, salt, 48, 2);
    const auto k64 = BCryptKDF::bcrypt_pbkdf(password, salt, 64, 2);
    for (size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(block[i], k48[2 * i]);
        EXPECT_EQ(block[i], k64[2 * i]);
    }
    // keylen 33: block 1 gives 17 bytes at the even positions 0..32.
    const auto k33 = BCryptKDF::bcrypt_pbkdf(password, salt, 33, 2);
    for (size_t i = 0; i < 17; ++i) {
        EXPECT_EQ(block[i], k33[2 * i]);
    }
    EXPECT_EQ(1024u, BCryptKDF::bcrypt_pbkdf(password, salt, 1024, 1).size());
}

TEST(BCryptKDFTest, RejectsBadArgumentsInOrder) {
    const auto pw = bytes("pw");
    const auto salt = bytes("salt");
    const std::vector<uint8_t> empty;
    struct Case {
        std::span<const uint8_t> password, salt;
        int keyLength, rounds;
        const char* message;
    };
    const Case cases[] = {
        {pw, salt, 32, 0, "Not enough rounds."},
        {empty, salt, 32, 0, "Not enough rounds."},
        {empty, salt, 32, 1, "Invalid pass, salt or key."},
        {pw, empty, 32, 1, "Invalid pass, salt or key."},
        {pw, salt, 0, 1, "Invalid pass, salt or key."},
        {pw, salt, 1025, 1, "Invalid pass, salt or key."},
    };
    for (const auto& tc : cases) {
        try {
            BCryptKDF::bcrypt_pbkdf(tc.password, tc.salt, tc.keyLength, tc.rounds);
            ADD_FAILURE() << "accepted " << tc.message;
        } catch (const IllegalArgumentException& e) {
            EXPECT_STREQ(tc.message, e.what());
        }
    }
    EXPECT_THROW(BCryptKDF::bcrypt_pbkdf(pw, salt, -1, 0), InvalidSizeException);
}

TEST(BCryptTest, BlowfishMatchesPublishedVectorsAndStreamsWrapAround) {
    // The classic Blowfish vectors: the key schedule over an 8-byte key, then one block.
    const std::pair<uint8_t, std::array<uint32_t, 2>> vectors[] = {
        {0x00, {0x4EF99745, 0x6198DD78}},
        {0xFF, {0x51866FD5, 0xB85ECB8A}},
    };
    for (const auto& [fill, expected] : vectors) {
        BCrypt state;
        const std::vector<uint8_t> key(8, fill);
        state.key(key);
        uint32_t block[2] = {fill == 0 ? 0u : 0xFFFFFFFFu, fill == 0 ? 0u : 0xFFFFFFFFu};
        state.encipher(block, 0);
        EXPECT_EQ(expected[0], block[0]) << int(fill);
        EXPECT_EQ(expected[1], block[1]) << int(fill);
    }
    const std::vector<uint8_t> data = {1, 2, 3};
    size_t pos = 2;
    EXPECT_EQ(0x03010203u, BCrypt::streamtoword(data, pos));
    EXPECT_EQ(0u, pos);

    // empty inputs have no next byte: refused instead of read out of bounds
    const std::vector<uint8_t> empty, some(64, 1);
    BCrypt state;
    EXPECT_THROW(state.key(empty), IllegalArgumentException);
    EXPECT_THROW(state.ekskey(empty, some), IllegalArgumentException);
    EXPECT_THROW(state.ekskey(some, empty), IllegalArgumentException);
    EXPECT_THROW(BCryptKDF::bcrypt_hash(empty, some), IllegalArgumentException);
    EXPECT_EQ(32u, BCryptKDF::bcrypt_hash(some, some).size());
}

}  // namespace
}  // namespace tarnwell::ssh
