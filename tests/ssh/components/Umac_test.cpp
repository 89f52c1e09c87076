#include "ssh/components/Umac.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

#include "ssh/common/Exceptions.h"
#include "ssh/components/TestSupport.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

uint64_t nonceAsSequence(std::string_view nonce) {
    uint64_t v = 0;
    for (char c : nonce) {
        v = v << 8 | uint8_t(c);
    }
    return v;
}

Bytes tagOf(SshHmac& mac, uint64_t seq, const Bytes& data) {
    Bytes out(mac.getMacLength());
    mac.generate(seq, data, 0, data.size(), out, 0);
    return out;
}

// The four tag lengths keyed as in the test vectors of RFC 4418 section 5: key
// "abcdefghijklmnop", nonce "bcdefghi".
struct RfcUmacs {
    RfcUmacs() {
        test::providers();
        for (SshHmac* m : std::initializer_list<SshHmac*>{&u32, &u64, &u96, &u128}) {
            m->init(test::ascii("abcdefghijklmnop"));
        }
    }
    Umac32 u32;
    Umac64 u64;
    Umac96 u96;
    Umac128 u128;
    const uint64_t seq = nonceAsSequence("bcdefghi");
};

TEST(UmacTest, Rfc4418TestVectors) {
    struct Case {
        const char* name;
        Bytes message;
        const char* umac32;
        const char* umac64;
        const char* umac96;
    };
    auto repeat = [](std::string_view s, std::size_t times) {
        Bytes b;
        for (std::size_t i = 0; i < times; ++i) {
            b.insert(b.end(), s.begin(), s.end());
        }
        return b;
    };
    const Case cases[] = {
        {"empty", {}, "113145fb", "6e155fad26900be1", "32fedb100c79ad58f07ff764"},
        {"a*3", repeat("a", 3), "3b91d102", "44b5cb542f220104", "185e4fe905cba7bd85e4c2dc"},
        {"a*2^10", repeat("a", 1 << 10), "599b350b", "26bf2f5d60118bd9",
         "7a54abe04af82d60fb298c3c"},
        {"a*2^15", repeat("a", 1 << 15), "58dcf532", "27f8ef643b0d118d",
         "7b136bd911e4b734286ef2be"},
        {"a*2^20", repeat("a", 1 << 20), "db6364d1", "a4477e87e9f55853",
         "f8acfa3ac31cfeea047f7b11"},
        {"abc", repeat("abc", 1), "abf3a3a0", "d4d7b9f6bd4fbfcf", "883c3d4b97a61976ffcf2323"},
        {"abc*500", repeat("abc", 500), "abeb3c8b", "d4cf26ddefd5c01a", "8824a260c53c66a36c9260a6"},
    };
    RfcUmacs k;
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(tagOf(k.u32, k.seq, c.message)), c.umac32) << c.name;
        EXPECT_EQ(toHex(tagOf(k.u64, k.seq, c.message)), c.umac64) << c.name;
        EXPECT_EQ(toHex(tagOf(k.u96, k.seq, c.message)), c.umac96) << c.name;
        // UMAC-128 shares the first three hash streams and the pad block with UMAC-96.
        EXPECT_EQ(toHex(tagOf(k.u128, k.seq, c.message)).substr(0, 24), c.umac96) << c.name;
    }
}

// Messages over 2^24 bytes take the 128-bit polynomial stage of L2-HASH. The row the RFC
// publishes for 2^25 bytes of 'a' (umac-32 "5109a660") is not what its own algorithm text
// computes; these tags were cross-checked against an independent UMAC implementation. The
// lengths: the longest message hashed with POLY64 only; one L1 word past it (the 0x80 pad
// fills the second half of a 128-bit word); two words past it (the pad takes a word of its
// own); 2^14 words past it.
TEST(UmacTest, LongMessagesThroughThe128BitStage) {
    struct Case {
        std::size_t length;
        const char* umac32;
        const char* umac64;
        const char* umac128;
    };
    const Case cases[] = {
        {std::size_t(1) << 24, "a1b74376", "de9359204d2ecb26", "8278dd9d67c76d9f9a3c5386ef92298c"},
        {(std::size_t(1) << 24) + 1, "6c8a252c", "13ae3f7a2d2255b8",
         "4f45bbc707cbf301094b6f7a9950e945"},
        {(std::size_t(1) << 24) + 2048, "b12cbefd", "ce08a4ab1f08e3f0",
         "92e3201635e14549d7aeabf60aa16b09"},
        {std::size_t(1) << 25, "85ee5cae", "faca46f856e9b45f", "a621c2457c0012e64f3fdae9e7e1870c"},
    };
    RfcUmacs k;
    const Bytes all(std::size_t(1) << 25, 'a');
    for (const auto& c : cases) {
        const Bytes m(all.begin(), all.begin() + long(c.length));
        EXPECT_EQ(toHex(tagOf(k.u32, k.seq, m)), c.umac32) << c.length;
        EXPECT_EQ(toHex(tagOf(k.u64, k.seq, m)), c.umac64) << c.length;
        EXPECT_EQ(toHex(tagOf(k.u96, k.seq, m)), std::string(c.umac128).substr(0, 24)) << c.length;
        EXPECT_EQ(toHex(tagOf(k.u128, k.seq, m)), c.umac128) << c.length;
    }
}

// AES-128 of one block, for rebuilding the pads independently.
Bytes aesBlock(const Bytes& key, const Bytes& block) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(32);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, EVP_aes_128_ecb(), key.data(), nullptr, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

Bytes be64Block(uint64_t v) {
    Bytes b(16, 0);
    for (int i = 0; i < 8; ++i) {
        b[i] = uint8_t(v >> (56 - 8 * i));
    }
    return b;
}

// The pad of a nonce is a slice of AES(PDF key, nonce with its low bits cleared || 0^64), the
// PDF key being the first block of the KDF under index 0. Short tags share one block between
// consecutive nonces and take its slices in turn; 12- and 16-byte tags use a block per nonce.
TEST(UmacTest, PadsAreSlicesOfOneBlockForShortTags) {
    RfcUmacs k;
    const Bytes key = test::ascii("abcdefghijklmnop");
    const Bytes pdfKey = aesBlock(key, hex("0000000000000000 0000000000000001"));
    const Bytes message = test::ascii("abc");
    const uint64_t base = 0x1000;  // a multiple of 4
    auto xorInto = [](Bytes a, const Bytes& b, std::size_t from) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            a[i] ^= b[from + i];
        }
        return a;
    };
    // For every tag length, the hash is the tag of one nonce without its pad; every other nonce
    // must then give hash XOR its own pad.
    struct Case {
        SshHmac* mac;
        uint64_t sharing;  // nonces per AES block
    };
    for (const Case& c : {Case{&k.u32, 4}, Case{&k.u64, 2}, Case{&k.u96, 1}, Case{&k.u128, 1}}) {
        const std::size_t t = c.mac->getMacLength();
        const Bytes hash =
            xorInto(tagOf(*c.mac, base, message), aesBlock(pdfKey, be64Block(base)), 0);
        for (uint64_t nonce = base; nonce < base + 8; ++nonce) {
            const uint64_t index = nonce % c.sharing;
            const Bytes block = aesBlock(pdfKey, be64Block(nonce - index));
            EXPECT_EQ(tagOf(*c.mac, nonce, message), xorInto(hash, block, index * t))
                << t << " " << nonce;
        }
    }
}

TEST(UmacTest, NamesKeysChunkBoundariesAndVerify) {
    test::providers();
    const Bytes key = test::pattern(20, 4);
    const Bytes data = test::pattern(3000, 5);
    Umac64 plain;
    Umac64OpenSsh named;
    Umac64OpenSshEtm etm;
    plain.init(key);
    named.init(Bytes(key.begin(), key.begin() + 16));  // a 20-byte key uses its first 16 bytes
    etm.init(key);
    for (std::size_t len : {0u, 1u, 31u, 32u, 1023u, 1024u, 1025u, 2048u, 3000u}) {
        const Bytes m(data.begin(), data.begin() + long(len));
        EXPECT_EQ(tagOf(plain, 77, m), tagOf(named, 77, m)) << len;
        EXPECT_EQ(tagOf(plain, 77, m), tagOf(etm, 77, m)) << len;
    }
    // 1024 bytes is one chunk (no L2); 1025 makes two; both differ from their neighbours.
    const Bytes m1024(data.begin(), data.begin() + 1024), m1025(data.begin(), data.begin() + 1025);
    EXPECT_NE(tagOf(plain, 1, m1024), tagOf(plain, 1, m1025));
    // A short key is zero-padded.
    Umac32 a, b;
    a.init(Bytes(8, 7));
    Bytes padded(8, 7);
    padded.resize(16, 0);
    b.init(padded);
    EXPECT_EQ(tagOf(a, 3, data), tagOf(b, 3, data));
    // Sequence numbers sharing a pad block still get different tags.
    EXPECT_NE(tagOf(a, 4, data), tagOf(a, 5, data));
    EXPECT_EQ(tagOf(a, 4, data), tagOf(a, 4, data));

    Umac128OpenSshEtm m;
    m.init(key);
    Bytes packet = data;
    packet.resize(data.size() + 16);
    m.generate(9, packet, 0, data.size(), packet, data.size());
    EXPECT_TRUE(m.verify(9, packet, 0, data.size(), packet, data.size()));
    packet.back() ^= 1;
    EXPECT_FALSE(m.verify(9, packet, 0, data.size(), packet, data.size()));
    EXPECT_FALSE(m.verify(9, packet, 0, data.size(), Bytes(3), 0));
    Umac96 unkeyed;
    Bytes out(12);
    EXPECT_THROW(unkeyed.generate(1, data, 0, 10, out, 0), IllegalStateException);
}

}  // namespace
}  // namespace tarnwell::ssh
