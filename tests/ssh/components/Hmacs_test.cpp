/*
 * Tests the SSH HMAC family against published vectors, the openssl command and its own variants.
 * The usual path is init with a key, then generate or verify with a sequence number and a slice of
 * data; the number is hashed as four big-endian bytes ahead of the data. After init an object can
 * serve many packets. The last test changes a global property that alters how much of the key some
 * members use, and removes it again.
 */
#include "ssh/components/Hmacs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/components/TestSupport.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

// The SSH MAC is HMAC(key, uint32 sequence || data). A published message of at least 4 bytes is
// split into its first 4 bytes (the sequence number) and the rest (the data); a published key
// shorter than the member's key length is padded with zeros, which HMAC treats identically.
std::string sshHmac(SshHmac& mac, Bytes key, const Bytes& message) {
    // init rejects a key shorter than getMacSize, so short ones are filled up: the 4 bytes of
    // "Jefe" become 32 for SHA-256. The key is taken by value, which leaves the caller's copy
    // alone.
    key.resize(std::max(key.size(), mac.getMacSize()), 0);
    mac.init(key);
    // For "Hi There" the number is 0x48692054 and the data is "here". The casts widen each byte
    // before the shift; a plain int could overflow at 24 bits.
    const uint64_t seq = uint64_t(message[0]) << 24 | uint64_t(message[1]) << 16 |
                         uint64_t(message[2]) << 8 | message[3];
    const Bytes data(message.begin() + 4, message.end());
    Bytes out(mac.getMacLength());
    mac.generate(seq, data, 0, data.size(), out, 0);
    return toHex(out);
}

TEST(HmacTest, PublishedTestVectors) {
    test::providers();
    const Bytes hiThere = test::ascii("Hi There");
    const Bytes jefeText = test::ascii("what do ya want for nothing?");
    struct Case {
        const char* source;
        std::unique_ptr<SshHmac> mac;
        Bytes key;
        Bytes message;
        const char* expected;
    };
    // ETM members share the vectors of the plain ones, since both compute the same MAC over the
    // same bytes. The member with the 16-byte key still matches because "Jefe" fits and the rest
    // is zeros either way.
    Case cases[] = {
        {"RFC 4231 1", std::make_unique<HmacSha256>(), Bytes(20, 0x0b), hiThere,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 2", std::make_unique<HmacSha256ETM>(), test::ascii("Jefe"), jefeText,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 1", std::make_unique<HmacSha512>(), Bytes(20, 0x0b), hiThere,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b27"
         "4eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"RFC 4231 2", std::make_unique<HmacSha512ETM>(), test::ascii("Jefe"), jefeText,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f"
         "65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"RFC 2202 MD5 1", std::make_unique<HmacMD5>(), Bytes(16, 0x0b), hiThere,
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {"RFC 2202 MD5 2", std::make_unique<HmacMD5ETM>(), test::ascii("Jefe"), jefeText,
         "750c783e6ab0b503eaa86e310a5db738"},
        {"RFC 2202 SHA1 1", std::make_unique<HmacSha1>(), Bytes(20, 0x0b), hiThere,
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 SHA1 2", std::make_unique<HmacSha1ETM>(), test::ascii("Jefe"), jefeText,
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"RFC 2286 1", std::make_unique<HmacRipeMd160>(), Bytes(20, 0x0b), hiThere,
         "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668"},
        {"RFC 2286 2", std::make_unique<HmacRipeMd160ETM>(), test::ascii("Jefe"), jefeText,
         "dda6c0213a485a9e24f4742064a7f033b43c4069"},
        {"RFC 4231 2 (16-byte key)", std::make_unique<HmacSha256_at_ssh_dot_com>(),
         test::ascii("Jefe"), jefeText,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    };
    // Taken by reference, as a case owns its MAC through a unique_ptr and cannot be copied.
    for (auto& c : cases) {
        EXPECT_EQ(sshHmac(*c.mac, c.key, c.message), c.expected) << c.source;
    }
}

// `openssl mac` over the same bytes, for a long multi-packet message.
TEST(HmacTest, MatchesOpensslMacOverSequenceAndData) {
    test::providers();
    const Bytes key = test::pattern(64, 3);
    const Bytes data = test::pattern(3000, 4);
    struct Case {
        std::unique_ptr<SshHmac> mac;
        const char* digest;
    };
    Case cases[] = {{std::make_unique<HmacSha256>(), "SHA256"},
                    {std::make_unique<HmacSha512>(), "SHA512"},
                    {std::make_unique<HmacSha1>(), "SHA1"},
                    {std::make_unique<HmacRipeMd160>(), "RIPEMD160"}};
    const std::string file = "/tmp/tw-comp-mac-" + std::to_string(getpid());
    for (auto& c : cases) {
        // One init serves both sequence numbers, so generate must leave the object ready for the
        // next packet under the same key.
        c.mac->init(key);
        // With four different bytes, 0x01020304 would expose a wrong byte order, which 0 cannot.
        for (uint64_t seq : {uint64_t(0), uint64_t(0x01020304)}) {
            Bytes message(4 + data.size());
            for (int i = 0; i < 4; ++i) {
                message[i] = uint8_t(seq >> (24 - 8 * i));
            }
            std::copy(data.begin(), data.end(), message.begin() + 4);
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before openssl reads it.
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(message.data()),
                       std::streamsize(message.size()));
            // init was given 64 bytes but uses just the first getMacSize, 32 of them for SHA-256.
            // openssl would use everything it gets, so its key is cut to match.
            const Bytes k(key.begin(), key.begin() + long(c.mac->getMacSize()));
            const std::string cmd = std::string("openssl mac -digest ") + c.digest +
                                    " -macopt hexkey:" + toHex(k) + " -in " + file + " HMAC";
            FILE* p = popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            char buf[512] = {};
            ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
            pclose(p);
            std::string expected(buf);
            // The command's output ends in a newline and may use capitals, while toHex gives bare
            // lower-case digits, so both are evened out before comparing.
            while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) {
                expected.pop_back();
            }
            for (auto& ch : expected) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            Bytes out(c.mac->getMacLength());
            c.mac->generate(seq, data, 0, data.size(), out, 0);
            EXPECT_EQ(toHex(out), expected) << c.digest << " " << seq;
        }
    }
    std::remove(file.c_str());
}

TEST(HmacTest, TruncationSequenceWrapVerifyAndErrors) {
    test::providers();
    const Bytes key = test::pattern(64, 1);
    const Bytes data = test::pattern(77, 2);
    struct Pair {
        std::unique_ptr<SshHmac> full, truncated;
    };
    Pair pairs[] = {{std::make_unique<HmacSha256>(), std::make_unique<HmacSha256_96>()},
                    {std::make_unique<HmacSha512>(), std::make_unique<HmacSha512_96>()},
                    {std::make_unique<HmacSha1>(), std::make_unique<HmacSha196>()},
                    {std::make_unique<HmacMD5>(), std::make_unique<HmacMD596>()}};
    for (auto& p : pairs) {
        p.full->init(key);
        p.truncated->init(key);
        // Each short variant is the first 12 bytes of the full MAC, made with the same key and
        // sequence number.
        Bytes a(p.full->getMacLength()), b(12);
        p.full->generate(9, data, 0, data.size(), a, 0);
        p.truncated->generate(9, data, 0, data.size(), b, 0);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 12), b) << p.truncated->getAlgorithm();
    }
    HmacSha256 mac;
    mac.init(key);
    // The packet buffer with the MAC behind the data, as the transport passes it.
    Bytes packet = data;
    packet.resize(data.size() + 32);
    // Input and output share one buffer: the MAC goes to offset 77, right behind the bytes it
    // covers, so writing it does not disturb the data.
    mac.generate(5, packet, 0, data.size(), packet, data.size());
    Bytes wrapped(32);
    // Just the low 32 bits of the sequence number count, so 2^32 + 5 gives the MAC of 5.
    mac.generate((uint64_t(1) << 32) + 5, data, 0, data.size(), wrapped, 0);
    EXPECT_EQ(Bytes(packet.begin() + long(data.size()), packet.end()), wrapped);
    EXPECT_TRUE(mac.verify(5, packet, 0, data.size(), packet, data.size()));
    // Changes the first and then the last MAC byte, 77 and 108, so a comparison that stopped early
    // or started late would be noticed.
    for (std::size_t flip : {data.size(), packet.size() - 1}) {
        Bytes bad = packet;
        bad[flip] ^= 0x80;
        EXPECT_FALSE(mac.verify(5, bad, 0, data.size(), bad, data.size()));
    }
    // A MAC area that is too short makes verify return false, whereas generate throws when its
    // output does not fit.
    EXPECT_FALSE(mac.verify(5, packet, 0, data.size(), Bytes(10), 0));
    Bytes shortOut(10);
    EXPECT_THROW(mac.generate(1, data, 0, data.size(), shortOut, 0), IllegalStateException);
    // One byte below the 32 that SHA-256 requires.
    EXPECT_THROW(HmacSha256().init(Bytes(31)), IllegalArgumentException);
    HmacSha512_96 m96;
    // Truncation shortens the output to 12 bytes but not the key, which stays at 64.
    EXPECT_EQ(m96.getMacLength(), 12u);
    EXPECT_EQ(m96.getMacSize(), 64u);
    EXPECT_FALSE(HmacSha512().isETM());
    EXPECT_TRUE(HmacSha512ETM().isETM());
}

// The property is read at every init of the SHA-1 and SHA-256 members that consult it.
TEST(HmacTest, MiscomputedKeysProperty) {
    test::providers();
    const Bytes key = test::pattern(32, 5);
    const Bytes data = test::pattern(40, 6);
    // Takes a temporary, so each call starts with a new object and its init reads the property as
    // it stands at that moment.
    auto macOf = [&](SshHmac&& m, const Bytes& k) {
        m.init(k);
        Bytes out(m.getMacLength());
        m.generate(3, data, 0, data.size(), out, 0);
        return out;
    };
    const Bytes key16(key.begin(), key.begin() + 16);
    Bytes key16Padded = key16;  // HMAC pads short keys with zeros
    key16Padded.resize(32, 0);
    // The property is global, so it is cleared first to give a known starting point whatever ran
    // before.
    Properties::remove("miscomputes.ssh2.hmac.keys");
    const Bytes sha1Full = macOf(HmacSha1(), key);
    // Without the property this member uses 16 key bytes, so it matches HmacSha256 only when that
    // one gets the same 16 bytes and zeros.
    EXPECT_NE(macOf(HmacSha256_at_ssh_dot_com(), key), macOf(HmacSha256(), key));
    EXPECT_EQ(macOf(HmacSha256_at_ssh_dot_com(), key), macOf(HmacSha256(), key16Padded));
    const Bytes md5 = macOf(HmacMD5(), key);
    const Bytes sha512 = macOf(HmacSha512(), test::pattern(64, 5));

    // The effect runs in opposite directions: SHA-1 drops to the first 16 key bytes, while the
    // ssh.com SHA-256 member rises from 16 to 32. The capitals show that upper case is accepted.
    Properties::set("miscomputes.ssh2.hmac.keys", "TRUE");
    EXPECT_EQ(macOf(HmacSha1(), key), macOf(HmacSha1(), key16));
    EXPECT_NE(macOf(HmacSha1(), key), sha1Full);
    EXPECT_EQ(macOf(HmacSha256_at_ssh_dot_com(), key), macOf(HmacSha256(), key));
    // MD5 and SHA-512 do not consult the property, so their MACs stay as they were.
    EXPECT_EQ(macOf(HmacMD5(), key), md5);
    EXPECT_EQ(macOf(HmacSha512(), test::pattern(64, 5)), sha512);
    Properties::remove("miscomputes.ssh2.hmac.keys");
    // Removing the property restores the first result, so nothing of the setting is kept between
    // objects.
    EXPECT_EQ(macOf(HmacSha1(), key), sha1Full);
}

}  // namespace
}  // namespace tarnwell::ssh
