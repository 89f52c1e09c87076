/*
 * Tests how digests encode SSH data types and whether each registered name leads to the right
 * algorithm. The encoding test compares a typed put with a plain put of the bytes it should feed,
 * while the second test checks the hashes themselves against known answers. Both set up the
 * providers before creating a digest.
 */
#include "ssh/components/Digests.h"

#include <gtest/gtest.h>

#include <functional>

#include "ssh/components/ComponentCatalogue.h"
#include "ssh/components/ComponentFactory.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/components/TestSupport.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

// Uses the class under test as its own reference, so a mismatch in the table below points to the
// encoding and not to the hash.
Bytes sha256Of(const Bytes& b) {
    SHA256Digest d;
    d.putBytes(b);
    return d.doFinal();
}

TEST(DigestTest, SshEncodingsFeedTheExpectedBytes) {
    test::providers();
    struct Case {
        const char* name;
        std::function<void(Digest&)> feed;
        const char* bytes;
    };
    // Strings and integers go in behind a four-byte big-endian length. As 128 has its top bit set,
    // a 00 byte precedes it to keep it positive, giving length 2. Zero is fed as one 00 byte, and
    // putInt, putByte and putBytes add no length.
    const Case cases[] = {
        {"empty string", [](Digest& d) { d.putString(""); }, "00000000"},
        {"e acute", [](Digest& d) { d.putString("\xc3\xa9"); }, "00000002c3a9"},
        {"mpint 0", [](Digest& d) { d.putBigInteger(BigInteger(int64_t(0))); }, "0000000100"},
        {"mpint 128", [](Digest& d) { d.putBigInteger(BigInteger(int64_t(128))); }, "000000020080"},
        {"mpint -1", [](Digest& d) { d.putBigInteger(BigInteger(int64_t(-1))); }, "00000001ff"},
        {"int 1", [](Digest& d) { d.putInt(1); }, "00000001"},
        {"byte and range",
         [](Digest& d) {
             d.putByte(0x7f);
             const Bytes b = {1, 2, 3, 4};
             d.putBytes(b, 1, 2);
         },
         "7f0203"},
    };
    for (const auto& c : cases) {
        SHA256Digest d;
        c.feed(d);
        EXPECT_EQ(d.doFinal(), sha256Of(hex(c.bytes))) << c.name;
    }
    SHA256Digest twice;
    twice.putInt(7);
    twice.doFinal();
    // The hash of empty input: doFinal also resets, so the 7 does not leak into the second result.
    EXPECT_EQ(toHex(twice.doFinal()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    SHA256Digest reset;
    reset.putInt(7);
    reset.reset();
    EXPECT_EQ(reset.doFinal(), twice.doFinal());
}

TEST(DigestTest, RegisteredNamesGiveTheKnownAnswers) {
    test::providers();
    ComponentFactory<Digest> digests;
    // Adding a factory registers all its names, which is why SHA1 and SHA-1 can both be looked up
    // below.
    for (const auto& f : ComponentCatalogue::digests()) {
        digests.add(f);
    }
    const std::pair<const char*, const char*> cases[] = {
        {"MD5", "900150983cd24fb0d6963f7d28e17f72"},
        {"SHA-1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-384",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baec"
         "a134c825a7"},
        {"SHA-512",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
         "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (auto [name, expected] : cases) {
        auto d = digests.getInstance(name);
        // Every expected value is the hash of these three bytes.
        d->putBytes(test::ascii("abc"));
        EXPECT_EQ(toHex(d->doFinal()), expected) << name;
        EXPECT_EQ(d->getProvider(), "default");
    }
    // An unknown algorithm is refused at construction, before any data is put.
    EXPECT_THROW(AbstractDigest("NO-SUCH"), NoSuchAlgorithmException);
}

}  // namespace
}  // namespace tarnwell::ssh
