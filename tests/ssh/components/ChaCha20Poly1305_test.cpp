/*
 * Tests the ChaCha20 stream cipher, the Poly1305 tag and the packet cipher that joins them,
 * against published vectors and against OpenSSL. The two helpers that call OpenSSL are the
 * reference, so the packet test can rebuild a whole packet without the code under test. For a
 * packet, the length call comes first and brings in the sequence number; `transform` then handles
 * body and tag together. Because speed paths depend on input size, lengths are chosen around block
 * and stride limits.
 */
#include "ssh/components/ChaCha20Poly1305.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "ssh/components/ChaCha20.h"
#include "ssh/components/Poly1305.h"
#include "ssh/components/TestSupport.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

// OpenSSL's ChaCha20 takes a 16-byte IV: the 32-bit counter word then the 96-bit nonce. With
// the original layout that is the 64-bit counter (little-endian) followed by the 8-byte nonce.
Bytes opensslChaCha(const Bytes& key, const Bytes& nonce8, uint64_t counter, const Bytes& in) {
    Bytes iv(16);
    for (int i = 0; i < 8; ++i) {
        // Low byte first: counter 1 gives `iv[0]` = 1 and seven zero bytes.
        iv[i] = uint8_t(counter >> (8 * i));
    }
    std::copy(nonce8.begin(), nonce8.end(), iv.begin() + 8);
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, c, key.data(), iv.data(), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// Computes the reference tag in one update, so that split feeding of the tested class is compared
// with an unsplit run. The key is 32 bytes and the tag 16.
Bytes opensslPoly1305(const Bytes& key, const Bytes& data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    Bytes out(16);
    std::size_t len = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// Makes a new cipher per call, so the key stream starts at `counter` each time and no position
// carries over from an earlier call.
Bytes ours(const Bytes& key, const Bytes& nonce8, uint64_t counter, const Bytes& in) {
    ChaCha20 c(key, nonce8, counter);
    Bytes out(in.size());
    c.encrypt(in, out);
    return out;
}

Bytes seqKey() {
    return hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

// RFC 8439 vectors whose 96-bit nonce starts with a zero word, so that the nonce's last 8 bytes
// and the 32-bit counter are the original layout's nonce and 64-bit counter.
TEST(ChaCha20Test, Rfc8439KnownAnswers) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes nonce;
        uint64_t counter;
        Bytes plaintext;
        Bytes expected;
    };
    const std::string ladies =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.";
    // Where the plaintext is all zero, XOR leaves the bare key stream, so the expected bytes are
    // the stream itself. A 32-byte plaintext shows just the first half of a 64-byte block.
    const Case cases[] = {
        {"2.4.2", seqKey(), hex("000000 4a 00000000"), 1, test::ascii(ladies),
         hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab"
             "8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e"
             "52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d")},
        {"A.1 #1", Bytes(32, 0), Bytes(8, 0), 0, Bytes(64, 0),
         hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d"
             "7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586")},
        {"A.1 #2", Bytes(32, 0), Bytes(8, 0), 1, Bytes(64, 0),
         hex("9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43"
             "d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f")},
        // Poly1305 key generation (2.6.2, A.4): the first 32 bytes of block 0.
        {"2.6.2", hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
         hex("0001020304050607"), 0, Bytes(32, 0),
         hex("8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646")},
        {"A.4 #2", hex("0000000000000000000000000000000000000000000000000000000000000001"),
         hex("0000000000000002"), 0, Bytes(32, 0),
         hex("ecfa254f845f647473d3cb140da9e87606cb33066c447b87bc2666dde3fbb739")},
        {"A.4 #3", hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0"),
         hex("0000000000000002"), 0, Bytes(32, 0),
         hex("965e3bc6f9ec7ed9560808f4d229f94b137ff275ca9b3fcbdd59deaad23310ae")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(ours(c.key, c.nonce, c.counter, c.plaintext)), toHex(c.expected)) << c.name;
        // The reference is held to the same vectors, so a mistake in building its IV shows up here
        // and not as a puzzling mismatch in later tests.
        EXPECT_EQ(toHex(opensslChaCha(c.key, c.nonce, c.counter, c.plaintext)), toHex(c.expected))
            << c.name;
    }
}

TEST(ChaCha20Test, WidePathsMatchOpenSslAndTheScalarPathAtEveryLength) {
    const Bytes key = test::pattern(32, 7);
    const Bytes nonce = test::pattern(8, 9);
    // Lengths around the 4- and 8-block strides; a counter that carries into word 13.
    for (uint64_t counter : {uint64_t(0), uint64_t(0xfffffffdULL), uint64_t(42)}) {
        for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 255u, 256u, 257u, 511u, 512u, 513u, 1000u,
                                4096u, 4097u, 32768u + 13u}) {
            const Bytes in = test::pattern(len, uint32_t(len));
            const Bytes mine = ours(key, nonce, counter, in);
            EXPECT_EQ(mine, opensslChaCha(key, nonce, counter, in)) << len << " " << counter;
            // The block state in 32-bit words: 0 to 3 are constants, 4 to 11 the key, 12 and 13
            // the counter with its low half first, 14 and 15 the nonce. It is rebuilt for each
            // length so that every run starts at the chosen counter.
            uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
            for (int i = 0; i < 8; ++i) {
                // Words are read low byte first, so the bytes 01 02 03 04 become 0x04030201.
                state[4 + i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 |
                               uint32_t(key[4 * i + 2]) << 16 | uint32_t(key[4 * i + 3]) << 24;
            }
            state[12] = uint32_t(counter);
            state[13] = uint32_t(counter >> 32);
            for (int i = 0; i < 2; ++i) {
                state[14 + i] = uint32_t(nonce[4 * i]) | uint32_t(nonce[4 * i + 1]) << 8 |
                                uint32_t(nonce[4 * i + 2]) << 16 | uint32_t(nonce[4 * i + 3]) << 24;
            }
            Bytes scalar(len);
            chacha_detail::xorStreamScalar(state, in.data(), scalar.data(), len);
            EXPECT_EQ(mine, scalar) << len;
        }
    }
}

TEST(ChaCha20Test, CounterAdvancesPerBlockAndSizesAreChecked) {
    const Bytes key(32, 1), nonce(8, 2);
    ChaCha20 c(key, nonce, 5);
    // 65 bytes take one full block and one byte of a second, so counters 5 and 6 are used and 7 is
    // next. Input and output are the same buffer, which must work too.
    Bytes buf(65);
    c.encrypt(buf, buf);
    EXPECT_EQ(c.counter(), 7u);
    // Quarter round of RFC 8439 2.1.1.
    uint32_t a = 0x11111111, b = 0x01020304, cc = 0x9b8d6f43, d = 0x01234567;
    ChaCha20::quarterRound(a, b, cc, d);
    EXPECT_EQ(a, 0xea2a92f4u);
    EXPECT_EQ(b, 0xcb1cf8ceu);
    EXPECT_EQ(cc, 0x4581472eu);
    EXPECT_EQ(d, 0x5881c4bbu);
    EXPECT_THROW(ChaCha20(Bytes(16), nonce), ChaCha20::WrongKeySizeException);
    // Twelve bytes is the RFC 8439 nonce size; this layout takes eight and refuses it.
    EXPECT_THROW(ChaCha20(key, Bytes(12)), ChaCha20::WrongNonceSizeException);
}

TEST(Poly1305Test, KnownAnswersIncludingCarryCases) {
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        const char* tag;
    };
    // The first 16 key bytes are the multiplier r and the last 16 the value s added at the end,
    // both low byte first. So the names read r = 1 or 2 and s = 0 or all ones.
    const Bytes r1s0 = hex("01" + std::string(62, '0'));
    const Bytes r2s0 = hex("02" + std::string(62, '0'));
    const Bytes r2sff = hex("02" + std::string(30, '0') + std::string(32, 'f'));
    const Bytes r10 = hex("0100000000000000040000000000000000000000000000000000000000000000");
    // These aim at the reductions. In "A.3 #5" the block counts as 2^128 - 1 plus the marker
    // 2^128, that is 2^129 - 1; times r = 2 gives 2^130 - 2, which is 3 modulo 2^130 - 5. In "A.3
    // #6" the product is 2^129 + 4, and adding s = 2^128 - 1 leaves 3 once the sum is cut to 128
    // bits.
    const Case cases[] = {
        {"2.5.2", hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
         test::ascii("Cryptographic Forum Research Group"), "a8061dc1305136c6c22b8baf0c0127a9"},
        {"A.3 #5", r2s0, Bytes(16, 0xff), "03000000000000000000000000000000"},
        {"A.3 #6", r2sff, hex("02000000000000000000000000000000"),
         "03000000000000000000000000000000"},
        {"A.3 #7", r1s0,
         hex("ffffffffffffffffffffffffffffffff f0ffffffffffffffffffffffffffffff "
             "11000000000000000000000000000000"),
         "05000000000000000000000000000000"},
        {"A.3 #8", r1s0,
         hex("ffffffffffffffffffffffffffffffff fbfefefefefefefefefefefefefefefe "
             "01010101010101010101010101010101"),
         "00000000000000000000000000000000"},
        {"A.3 #9", r2s0, hex("fdffffffffffffffffffffffffffffff"),
         "faffffffffffffffffffffffffffffff"},
        {"A.3 #10", r10,
         hex("e33594d7505e43b90000000000000000 3394d7505e4379cd0100000000000000 "
             "00000000000000000000000000000000 01000000000000000000000000000000"),
         "14000000000000005500000000000000"},
        {"A.3 #11", r10,
         hex("e33594d7505e43b90000000000000000 3394d7505e4379cd0100000000000000 "
             "00000000000000000000000000000000"),
         "13000000000000000000000000000000"},
        {"A.3 #1", Bytes(32, 0), Bytes(64, 0), "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        Bytes tag(16);
        Poly1305::mac(std::span<const uint8_t, 32>(c.key.data(), 32), c.data,
                      std::span<uint8_t, 16>(tag.data(), 16));
        EXPECT_EQ(toHex(tag), c.tag) << c.name;
        EXPECT_EQ(toHex(opensslPoly1305(c.key, c.data)), c.tag) << c.name;
    }
}

TEST(Poly1305Test, MatchesOpenSslForSplitUpdatesOfEveryLength) {
    std::vector<std::size_t> lengths;
    // Steps of 7 from 0 to 294 reach all sixteen remainders modulo the 16-byte block, as 7 and 16
    // share no factor. The empty message is included.
    for (std::size_t len = 0; len < 300; len += 7) {
        lengths.push_back(len);
    }
    // Long inputs take the four-lane path; their tails the one-block path.
    for (std::size_t len : {1000u, 1024u, 4096u + 7u, 65536u + 33u}) {
        lengths.push_back(len);
    }
    for (std::size_t len : lengths) {
        const Bytes key = test::pattern(32, uint32_t(len + 100));
        const Bytes data = test::pattern(len, uint32_t(len));
        Poly1305 p;
        p.setKey(key);
        // Feed in uneven pieces to cross the block buffer.
        std::size_t pos = 0, step = 1;
        while (pos < len) {
            // The last piece is cut to what remains, so the loop ends exactly at `len`.
            const std::size_t n = std::min(step, len - pos);
            p.update(std::span<const uint8_t>(data.data() + pos, n));
            pos += n;
            // Gives pieces of 1, 4, 13, 3, 10, 31 bytes and so on. The added 1 keeps the step from
            // becoming zero, which would stall the loop.
            step = step * 3 % 37 + 1;
        }
        Bytes tag(16);
        p.doFinal(tag);
        const Bytes expected = opensslPoly1305(key, data);
        EXPECT_EQ(tag, expected) << len;
        // One call, and one after a partial first block, reach the long-input path.
        Bytes whole(16);
        Poly1305::mac(std::span<const uint8_t, 32>(key.data(), 32), data,
                      std::span<uint8_t, 16>(whole.data(), 16));
        EXPECT_EQ(whole, expected) << len;
        // The second update needs at least one byte. After 5 buffered bytes it must first supply
        // the 11 that complete the block, which shifts the rest of the input against the block
        // grid.
        if (len > 5) {
            Poly1305 q;
            q.setKey(key);
            q.update(std::span<const uint8_t>(data.data(), 5));
            q.update(std::span<const uint8_t>(data.data() + 5, len - 5));
            Bytes mixed(16);
            q.doFinal(mixed);
            EXPECT_EQ(mixed, expected) << len;
        }
    }
    // Largest limbs everywhere: carries through every lane and the lane sum.
    for (uint8_t fill : {uint8_t(0xff), uint8_t(0xfe), uint8_t(0x00)}) {
        const Bytes key(32, 0xff);
        // 4096 bytes are 64 whole groups of four blocks; the 48 more leave three single blocks for
        // the tail.
        const Bytes data(4096 + 16 * 3, fill);
        Bytes tag(16);
        Poly1305::mac(std::span<const uint8_t, 32>(key.data(), 32), data,
                      std::span<uint8_t, 16>(tag.data(), 16));
        EXPECT_EQ(tag, opensslPoly1305(key, data)) << int(fill);
    }
    Poly1305 p;
    EXPECT_THROW(p.setKey(Bytes(16)), IllegalArgumentException);
    // A refused key does not spoil the object: a valid one can still be set. The output of 15
    // bytes is one short of the tag.
    p.setKey(Bytes(32, 1));
    Bytes shortOut(15);
    EXPECT_THROW(p.doFinal(shortOut), IOException);
}

struct Packet {
    Bytes buffer;  // 4 length bytes, n packet bytes, 16 tag bytes
};

// Builds one sealed packet. The length is encrypted and copied in before `transform` runs, because
// the tag also covers those four bytes. The cipher is new for each packet, so nothing depends on
// an earlier sequence number.
Packet encryptPacket(const Bytes& key, uint64_t seq, const Bytes& body) {
    ChaCha20Poly1305 c;
    c.init(SshCipher::ENCRYPT_MODE, Bytes(8), key);
    Packet p;
    p.buffer.resize(4 + body.size() + 16);
    auto len = c.writePacketLength(int32_t(body.size()), UnsignedInteger64::fromUnsigned(seq));
    std::copy(len.begin(), len.end(), p.buffer.begin());
    std::copy(body.begin(), body.end(), p.buffer.begin() + 4);
    // Starts behind the length field; the count includes 16 spare bytes at the end, where the tag
    // is written.
    c.transform(p.buffer, 4, body.size() + 16);
    return p;
}

// The packet built independently from OpenSSL's ChaCha20 and Poly1305.
TEST(ChaCha20Poly1305Test, PacketLayoutMatchesAnIndependentConstruction) {
    const Bytes key = test::pattern(64, 3);
    // The first half of the key serves body and tag, the second half only the length field.
    const Bytes mainKey(key.begin(), key.begin() + 32), lengthKey(key.begin() + 32, key.end());
    for (uint64_t seq : {uint64_t(0), uint64_t(7), uint64_t(4294967295ULL)}) {
        for (std::size_t n :
             {8u, 64u, 65u, 1000u, 1012u, 1020u, 1024u, 1036u, 2048u, 5000u, 32768u + 8u}) {
            const Bytes body = test::pattern(n, uint32_t(n + seq));
            Bytes nonce(8);
            for (int i = 0; i < 8; ++i) {
                // The sequence number is the nonce, high byte first: 7 becomes seven zero bytes
                // and then 07. The block counter in the helper runs the other way round.
                nonce[i] = uint8_t(seq >> (56 - 8 * i));
            }
            const Bytes lengthPlain = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8),
                                       uint8_t(n)};
            Bytes expected = opensslChaCha(lengthKey, nonce, 0, lengthPlain);
            // The body starts at block 1, because block 0 of the same key stream supplies the
            // Poly1305 key. Using block 0 here as well would expose that key's bytes to known
            // plaintext.
            const Bytes cipherBody = opensslChaCha(mainKey, nonce, 1, body);
            expected.insert(expected.end(), cipherBody.begin(), cipherBody.end());
            const Bytes block0 = opensslChaCha(mainKey, nonce, 0, Bytes(64, 0));
            // At this point `expected` holds the encrypted length and the encrypted body, so the
            // tag is taken over ciphertext and not over plaintext.
            const Bytes tag = opensslPoly1305(Bytes(block0.begin(), block0.begin() + 32), expected);
            expected.insert(expected.end(), tag.begin(), tag.end());

            const Packet p = encryptPacket(key, seq, body);
            EXPECT_EQ(p.buffer, expected) << seq << " " << n;

            ChaCha20Poly1305 d;
            // A different iv from the one used to encrypt, which must make no difference.
            d.init(SshCipher::DECRYPT_MODE, Bytes(8, 9), key);
            Bytes rx = p.buffer;
            EXPECT_EQ(d.readPacketLength(rx, UnsignedInteger64::fromUnsigned(seq)), int32_t(n));
            // The length is returned in the clear, but its bytes in the buffer stay encrypted,
            // since the tag check in `transform` still needs them as received.
            EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 4),
                      Bytes(p.buffer.begin(), p.buffer.begin() + 4));
            d.transform(rx, 4, n + 16);
            EXPECT_EQ(Bytes(rx.begin() + 4, rx.begin() + 4 + long(n)), body);
            EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 4),
                      Bytes(p.buffer.begin(), p.buffer.begin() + 4));
        }
    }
}

TEST(ChaCha20Poly1305Test, AnyFlippedBitFailsTheTagAndLeavesTheBytes) {
    const Bytes key = test::pattern(64, 11);
    const Bytes body = test::pattern(40, 5);
    const Packet p = encryptPacket(key, 3, body);
    // The packet is 60 bytes: 4 of length, 40 of body and 16 of tag. Steps of 5 touch each part,
    // with offset 0 in the length and 45, 50 and 55 in the tag.
    for (std::size_t i = 0; i < p.buffer.size(); i += 5) {
        Bytes rx = p.buffer;
        rx[i] ^= 0x10;
        const Bytes received = rx;
        ChaCha20Poly1305 d;
        d.init(SshCipher::DECRYPT_MODE, {}, key);
        // The result is ignored on purpose: with a flip in the length field it is a wrong number.
        // The true size is passed below, so the tag check is what has to fail.
        d.readPacketLength(rx, UnsignedInteger64::fromUnsigned(3));
        try {
            d.transform(rx, 4, body.size() + 16);
            ADD_FAILURE() << "flip at " << i << " accepted";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "Corrupt authentication tag");
        }
        // A failed check must not leave decrypted bytes behind, so the buffer is compared with the
        // copy taken after the flip.
        EXPECT_EQ(rx, received);
    }
    // A packet long enough for the stitched chunks: a bad tag leaves every byte as received.
    const Bytes longBody = test::pattern(3000, 6);
    const Packet big = encryptPacket(key, 8, longBody);
    // One offset in the length field, one in the body and the last byte of the tag.
    for (std::size_t i : {std::size_t(2), std::size_t(1500), big.buffer.size() - 1}) {
        Bytes rx = big.buffer;
        rx[i] ^= 1;
        const Bytes received = rx;
        ChaCha20Poly1305 d;
        d.init(SshCipher::DECRYPT_MODE, {}, key);
        d.readPacketLength(rx, UnsignedInteger64::fromUnsigned(8));
        EXPECT_THROW(d.transform(rx, 4, longBody.size() + 16), IOException);
        EXPECT_EQ(rx, received) << i;
    }
    // A different sequence number fails too.
    Bytes rx = p.buffer;
    ChaCha20Poly1305 d;
    d.init(SshCipher::DECRYPT_MODE, {}, key);
    // Sealed under 3 and opened under 4, the packet gets another nonce and so another Poly1305
    // key.
    d.readPacketLength(rx, UnsignedInteger64::fromUnsigned(4));
    EXPECT_THROW(d.transform(rx, 4, body.size() + 16), IOException);
}

TEST(ChaCha20Poly1305Test, KeyHalvesIvAndFixedValues) {
    Bytes key = test::pattern(64, 1);
    // Swapping the halves exchanges the length key and the main key, which must change the packet;
    // equal output would mean the halves are not kept apart.
    Bytes swapped(key.begin() + 32, key.end());
    swapped.insert(swapped.end(), key.begin(), key.begin() + 32);
    const Bytes body(16, 0);
    EXPECT_NE(encryptPacket(key, 1, body).buffer, encryptPacket(swapped, 1, body).buffer);

    // The iv has no effect; key bytes past 64 are ignored (the registry's test passes 1024).
    Bytes longKey = key;
    longKey.resize(1024, 0xee);
    ChaCha20Poly1305 a, b;
    a.init(SshCipher::ENCRYPT_MODE, Bytes(8, 0), key);
    b.init(SshCipher::ENCRYPT_MODE, Bytes(1024, 0x55), longKey);
    EXPECT_EQ(a.writePacketLength(16, UnsignedInteger64::fromUnsigned(9)),
              b.writePacketLength(16, UnsignedInteger64::fromUnsigned(9)));
    // 4 length bytes, 16 body bytes and 16 for the tag. The encrypted length is not copied in, so
    // both tags cover the same zero bytes and the comparison stays fair.
    Bytes pa(36, 0), pb(36, 0);
    a.transform(pa, 4, 32);
    b.transform(pb, 4, 32);
    EXPECT_EQ(pa, pb);

    ChaCha20Poly1305 c;
    EXPECT_EQ(c.getBlockSize(), 8u);
    EXPECT_EQ(c.getKeyLength(), 64u);
    EXPECT_EQ(c.getMacLength(), 16u);
    EXPECT_TRUE(c.isMAC());
    EXPECT_EQ(c.getPriority(), 4000);
    EXPECT_EQ(c.getSecurityLevel(), SecurityLevel::PARANOID);
    EXPECT_THROW(c.init(0, {}, Bytes(63)), IllegalArgumentException);
    c.init(0, {}, key);
    Bytes buf(36);
    // `init` alone is not enough: the sequence number that forms the nonce comes with the length
    // call.
    EXPECT_THROW(c.transform(buf, 4, 32), IllegalStateException);  // no length call yet
    // A length that reads 2^31 or more comes back negative.
    auto enc = c.writePacketLength(int32_t(0x80000001u), UnsignedInteger64::fromUnsigned(1));
    ChaCha20Poly1305 r;
    r.init(1, {}, key);
    // 0x80000001 comes back as -2147483647, so a caller has to check the sign before using the
    // result as a size.
    EXPECT_EQ(r.readPacketLength(enc, UnsignedInteger64::fromUnsigned(1)), int32_t(0x80000001u));
}

}  // namespace
}  // namespace tarnwell::ssh
