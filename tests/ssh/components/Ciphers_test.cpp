/*
 * Checks the SSH ciphers byte for byte against independent results: the openssl command line tool,
 * or GCM packets stored in a fixture file. In the provider tests a fixed pattern is encrypted by
 * the tool and by our class, the two outputs are compared, and where decryption is tested a second
 * object started from the same IV and key must restore the input. Cipher objects carry their
 * stream position or chaining state from call to call, so piece sizes and the order of calls are
 * part of what is tested. Other tests pin error types and messages, counter carries, nonce
 * handling and the pass-through components. The force-new test starts this same binary as a child
 * process and reads its result from a pipe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"
#include "ssh/components/AesGcm.h"
#include "ssh/components/ArcFour.h"
#include "ssh/components/CbcCiphers.h"
#include "ssh/components/CtrCiphers.h"
#include "ssh/components/NoneComponents.h"
#include "ssh/components/TestSupport.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

// Runs the openssl command line tool over input; returns its output.
Bytes opensslCli(const std::string& args, const Bytes& input) {
    const auto dir = std::filesystem::temp_directory_path();
    // The pid keeps test processes running at the same time from sharing files. Calls within one
    // process reuse the same three names, so they must not overlap.
    const std::string stem = (dir / ("tw-comp-" + std::to_string(getpid()))).string();
    {
        // The stream is a temporary, destroyed at the end of this statement, so the input is
        // flushed and closed before openssl opens it.
        std::ofstream(stem + ".in", std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    }
    const std::string cmd =
        "openssl " + args + " -in " + stem + ".in -out " + stem + ".out 2>" + stem + ".err";
    const int rc = std::system(cmd.c_str());
    // A failed run is recorded without stopping: the function still returns whatever the output
    // file holds, possibly nothing, and the caller's comparison goes on with that.
    EXPECT_EQ(rc, 0) << cmd;
    std::ifstream in(stem + ".out", std::ios::binary);
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(stem + ".in");
    std::filesystem::remove(stem + ".out");
    std::filesystem::remove(stem + ".err");
    return out;
}

// Our cipher over data in pieces of `piece` bytes (the transport calls once per packet).
Bytes runPieces(SshCipher& c, Bytes data, std::size_t piece) {
    // The data parameter is a copy, so the caller's buffer stays as it was while the cipher works
    // in place. The last piece may be short: 1000 bytes in pieces of 101 make nine full calls and
    // one of 91. Empty data makes no call at all.
    for (std::size_t pos = 0; pos < data.size(); pos += piece) {
        c.transform(data, pos, std::min(piece, data.size() - pos));
    }
    return data;
}

// One cipher under test. It holds a factory rather than an object because encryption and
// decryption each need a fresh instance with its own running state. The legacy flag both adds the
// provider options to the command and lets the row be skipped when that provider did not load.
struct ProviderCase {
    const char* name;
    std::function<std::unique_ptr<SshCipher>()> make;
    const char* cli;  // openssl enc cipher option
    bool legacy;
};

// Every provider-backed CBC and CTR cipher against `openssl enc -nopad`, in whole-block
// pieces that cross packet boundaries (997 rounded down to the block) and decrypted in place.
TEST(ProviderCiphersTest, MatchOpensslEnc) {
    const auto& providers = test::providers();
    const ProviderCase cases[] = {
        {"aes128-ctr", [] { return std::make_unique<AES128Ctr>(); }, "-aes-128-ctr", false},
        {"aes192-ctr", [] { return std::make_unique<AES192Ctr>(); }, "-aes-192-ctr", false},
        {"aes256-ctr", [] { return std::make_unique<AES256Ctr>(); }, "-aes-256-ctr", false},
        {"aes128-cbc", [] { return std::make_unique<AES128Cbc>(); }, "-aes-128-cbc", false},
        {"aes192-cbc", [] { return std::make_unique<AES192Cbc>(); }, "-aes-192-cbc", false},
        {"aes256-cbc", [] { return std::make_unique<AES256Cbc>(); }, "-aes-256-cbc", false},
        {"3des-cbc", [] { return std::make_unique<TripleDesCbc>(); }, "-des-ede3-cbc", false},
        {"blowfish-cbc", [] { return std::make_unique<BlowfishCbc>(); }, "-bf-cbc", true},
    };
    // With -nopad openssl accepts only whole blocks in the CBC modes; 4096 is a multiple of both 8
    // and 16.
    const Bytes data = test::pattern(4096, 77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.legacy && !providers.legacyLoaded) {
            // Moves on to the next row instead of skipping the test, so ciphers of the default
            // provider are still checked.
            continue;
        }
        auto enc = c.make();
        const Bytes key = test::pattern(enc->getKeyLength(), 5);
        const Bytes iv = test::pattern(enc->getBlockSize(), 6);
        std::string args =
            std::string("enc ") + c.cli + " -nopad -K " + toHex(key) + " -iv " + toHex(iv);
        if (c.legacy) {
            // Naming a provider explicitly turns off openssl's automatic loading of the default
            // one, so both have to be listed.
            args += " -provider legacy -provider default";
        }
        const Bytes expected = opensslCli(args, data);
        enc->init(SshCipher::ENCRYPT_MODE, iv, key);
        // For both block sizes this gives 992 (62 blocks of 16 or 124 of 8). The 4096 bytes then
        // split into four pieces of 992 and one of 128, which is still whole blocks, as CBC
        // requires.
        const std::size_t piece = 997 / enc->getBlockSize() * enc->getBlockSize();
        const Bytes ours = runPieces(*enc, data, piece);
        EXPECT_EQ(ours, expected);
        // A new object is needed because enc has moved its counter or chaining block past the end
        // of the data.
        auto dec = c.make();
        dec->init(SshCipher::DECRYPT_MODE, iv, key);
        EXPECT_EQ(runPieces(*dec, ours, piece), data);
    }
}

// OpenSSL has no DES-EDE3 counter mode: the oracle is `openssl enc -des-ede3 -nopad` (ECB)
// over the counter blocks, XORed with the data. The counter starts near 2^64 to wrap.
TEST(ProviderCiphersTest, TripleDesCtrMatchesEcbOverCounterBlocks) {
    test::providers();
    const Bytes key = test::pattern(24, 9);
    const Bytes iv = hex("fffffffffffffffa");
    const Bytes data = test::pattern(1000, 3);
    Bytes counters;
    // The same value as the IV above, 2^64 - 6. Blocks 0 to 5 use the counters ending in fa to ff,
    // and block 6 uses zero after the unsigned wrap, so the test covers a carry through all eight
    // bytes.
    uint64_t c = 0xfffffffffffffffaULL;
    // Rounds up to whole blocks so that the keystream covers all the data: (1000 + 7) / 8 = 125
    // blocks, exactly 1000 bytes.
    for (std::size_t i = 0; i < (data.size() + 7) / 8; ++i, ++c) {
        for (int b = 0; b < 8; ++b) {
            // Writes the counter big-endian: b = 0 shifts by 56 and yields the top byte, b = 7
            // shifts by 0 and yields the lowest.
            counters.push_back(uint8_t(c >> (56 - 8 * b)));
        }
    }
    const Bytes stream = opensslCli("enc -des-ede3 -nopad -K " + toHex(key), counters);
    Bytes expected = data;
    for (std::size_t i = 0; i < data.size(); ++i) {
        expected[i] ^= stream[i];
    }
    TripleDesCtr enc;
    enc.init(SshCipher::ENCRYPT_MODE, iv, key);
    EXPECT_EQ(runPieces(enc, data, 101), expected);  // odd pieces continue the stream
    TripleDesCtr dec;
    dec.init(SshCipher::DECRYPT_MODE, iv, key);
    // Decrypts in single blocks although encryption used pieces of 101, so the result must not
    // depend on how the stream was cut.
    EXPECT_EQ(runPieces(dec, expected, 8), data);
}

TEST(ProviderCiphersTest, ArcFourMatchesOpensslAndDiscardsForRfc4345) {
    const auto& providers = test::providers();
    if (!providers.legacyLoaded) {
        GTEST_SKIP() << "legacy provider not available";
    }
    const Bytes key = test::pattern(32, 4);
    // XOR with zeros leaves the bare keystream. The 2048 bytes are the 1536 that ArcFour128 throws
    // away plus the 512 compared below.
    const Bytes zeros(2048, 0);
    const Bytes key16(key.begin(), key.begin() + 16);
    const Bytes stream =
        opensslCli("enc -rc4 -provider legacy -provider default -K " + toHex(key16), zeros);
    ArcFour a;
    a.init(SshCipher::ENCRYPT_MODE, {}, key16);
    EXPECT_EQ(runPieces(a, zeros, 333), stream);
    ArcFour128 a128;
    a128.init(SshCipher::ENCRYPT_MODE, Bytes(8), key);  // a longer key: its first 16 bytes
    const Bytes out128 = runPieces(a128, Bytes(512, 0), 512);
    // The first 512 bytes from ArcFour128 must equal bytes 1536 to 2047 of the plain RC4 stream
    // under the same 16-byte key.
    EXPECT_EQ(out128, Bytes(stream.begin() + 1536, stream.end()));
    // ArcFour256 uses the full 32-byte key and is checked by a round trip, not against openssl.
    // Two objects are needed, as each one advances its own keystream.
    ArcFour256 e, d;
    e.init(0, {}, key);
    d.init(1, {}, key);
    const Bytes text = test::pattern(300, 8);
    const Bytes ct = runPieces(e, text, 300);
    EXPECT_NE(ct, runPieces(a128, text, 300));
    // One call encrypted the text; 43 calls decrypt it, 42 of 7 bytes and a last one of 6.
    EXPECT_EQ(runPieces(d, ct, 7), text);
    EXPECT_EQ(e.getBlockSize(), 8u);
    EXPECT_EQ(e.getMacLength(), 0u);
}

TEST(ProviderCiphersTest, RangeChecksAndZeroLength) {
    test::providers();
    AES128Ctr c;
    c.init(0, Bytes(16), Bytes(16));
    Bytes buf(100, 1);
    c.transform(buf, 96, 0);  // nothing happens, whatever the offset
    EXPECT_EQ(buf, Bytes(100, 1));
    try {
        // Offset 96 plus length 8 ends at 104, past the 100 input bytes. The output side has room,
        // so only the input check can fire.
        c.transform(std::span<const uint8_t>(buf), 96, std::span<uint8_t>(buf), 0, 8);
        // FAIL returns from the test function and does not throw, so the catch below cannot
        // mistake it for the expected exception.
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(),
                     "Input buffer of 100 bytes is too small for requested transform length 8");
    }
    Bytes small(4);
    try {
        // Now the input range fits and the 4-byte output is the only thing too small.
        c.transform(std::span<const uint8_t>(buf), 0, std::span<uint8_t>(small), 0, 8);
        FAIL();
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(),
                     "Output buffer of 4 bytes is too small for requested transform length 8");
    }
    // The IV comes before the key: this call has a short IV, the next one a short key.
    EXPECT_THROW(c.init(0, Bytes(15), Bytes(16)), IllegalArgumentException);
    EXPECT_THROW(c.init(0, Bytes(16), Bytes(15)), IllegalArgumentException);
    AES128Cbc cbc;
    cbc.init(0, Bytes(16), Bytes(16));
    Bytes partial(20);
    try {
        // The range lies inside the buffer, so the error comes from the length itself: 20 bytes
        // are one 16-byte block and 4 left over.
        cbc.transform(partial, 0, 20);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Illegal block size in CBC cipher transform");
    }
    AES128Cbc dec;
    dec.init(1, Bytes(16), Bytes(16));
    // A partial block on the decrypting side is expected to raise a different type from the
    // encrypting case above. Callers that catch one of them do not thereby catch the other.
    EXPECT_THROW(dec.transform(partial, 0, 8), IllegalArgumentException);
}

TEST(ProviderCiphersTest, CbcChainingBlockFollowsTheLastCiphertextBlock) {
    test::providers();
    const Bytes key = test::pattern(16, 1), iv = test::pattern(16, 2);
    AES128Cbc enc, dec;
    enc.init(0, iv, key);
    dec.init(1, iv, key);
    // Before any data has passed, the chaining block is the IV.
    EXPECT_EQ(Bytes(enc.chainingBlock().begin(), enc.chainingBlock().end()), iv);
    Bytes data = test::pattern(64, 3);
    const Bytes plain = data;
    enc.transform(data, 0, 64);
    // Has to be copied before the in-place decryption below overwrites the ciphertext; these are
    // bytes 48 to 63.
    const Bytes lastBlock(data.end() - 16, data.end());
    EXPECT_EQ(Bytes(enc.chainingBlock().begin(), enc.chainingBlock().end()), lastBlock);
    dec.transform(data, 0, 64);
    EXPECT_EQ(data, plain);
    // When decrypting, the chaining value is still the last ciphertext block, not the plaintext
    // now in the buffer, so the cipher has to keep it before overwriting it.
    EXPECT_EQ(Bytes(dec.chainingBlock().begin(), dec.chainingBlock().end()), lastBlock);
}

TEST(ProviderCiphersTest, CounterBlockCarries) {
    struct Case {
        const char* before;
        uint64_t blocks;
        const char* after;
    };
    const Case cases[] = {
        {"00000000000000000000000000000000", 1, "00000000000000000000000000000001"},
        {"000000000000000affffffffffffffff", 1, "000000000000000b0000000000000000"},
        {"ffffffffffffffffffffffffffffffff", 1, "00000000000000000000000000000000"},
        {"ffffffffffffffff", 1, "0000000000000000"},
        {"00000000000000ff", 0x101, "0000000000000200"},
    };
    for (const auto& c : cases) {
        Bytes counter = hex(c.before);
        // Adds a block count to a big-endian counter of either 8 or 16 bytes, in place and modulo
        // its width. The last row adds more than one: 0xff + 0x101 = 0x200. An overflow past the
        // top byte is dropped, so all ff plus 1 gives all zeros.
        AbstractCTRCipher::updateCounter(counter, c.blocks);
        EXPECT_EQ(toHex(counter), c.after) << c.before;
    }
}

// The force-new flags are read once per process, so each check runs this binary again with the
// property set (through TW_FORCE_NEW_PROPERTY, see ForceNewModeChild): with the property "TRUE"
// a run of whole-block packets encrypts exactly as without it.
Bytes encryptWholeBlockPackets(bool ctr) {
    std::unique_ptr<SshCipher> c;
    if (ctr) {
        c = std::make_unique<AES256Ctr>();
    } else {
        c = std::make_unique<AES256Cbc>();
    }
    // A 16-byte IV and a 32-byte key suit both AES-256 modes, so one init call serves either
    // branch. The inputs are fixed, which lets two processes compare their outputs.
    c->init(0, test::pattern(16, 2), test::pattern(32, 1));
    Bytes data = test::pattern(16 * 40, 12);
    // 640 bytes go out as eight packets of 80, five blocks each. No packet ends inside a block.
    for (std::size_t pos = 0; pos < data.size(); pos += 80) {
        c->transform(data, pos, 80);
    }
    return data;
}

TEST(ForceNewModeChild, Run) {
    const char* property = std::getenv("TW_FORCE_NEW_PROPERTY");
    if (property == nullptr) {
        GTEST_SKIP() << "runs only as the child of ForceNewModesGiveTheSameStream";
    }
    // Must come before the first cipher is used: the flag is read only once, and a later change
    // would have no effect.
    Properties::set(property, "TRUE");
    const bool ctr = std::string_view(property).find("CTR") != std::string_view::npos;
    const Bytes out = encryptWholeBlockPackets(ctr);
    // Reports whether the flag really took effect. Equal ciphertexts alone would also come from a
    // child that ignored the property.
    const bool on = ctr ? AbstractCTRCipher::forceNewMode() : AbstractCBCCipher::forceNewMode();
    // The parent searches for this marker amid the normal gtest output, so its wording and field
    // order must match the parsing in ForceNewModesGiveTheSameStream.
    std::printf("RESULT %d %s\n", on ? 1 : 0, toHex(out).c_str());
}

TEST(ProviderCiphersTest, ForceNewModesGiveTheSameStream) {
    test::providers();
    for (const char* property : {"tarnwell.forceNewCTRMode", "tarnwell.forceNewCBCMode"}) {
        const bool ctr = std::string_view(property).find("CTR") != std::string_view::npos;
        const std::string cmd = std::string("TW_FORCE_NEW_PROPERTY=") + property + " " +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                " --gtest_filter=ForceNewModeChild.Run";
        FILE* child = popen(cmd.c_str(), "r");
        ASSERT_NE(child, nullptr);
        std::string output;
        char buf[4096];
        // A line longer than the buffer arrives in parts, and appending them joins it again.
        while (std::fgets(buf, sizeof buf, child) != nullptr) {
            output += buf;
        }
        pclose(child);
        const auto at = output.find("RESULT ");
        // Must stop the test when the marker is absent: npos + 7 would wrap round to 6 and parse
        // unrelated text. The 7 is the length of the marker with its space.
        ASSERT_NE(at, std::string::npos) << output;
        std::istringstream result(output.substr(at + 7));
        int flag = 0;
        std::string hexText;
        result >> flag >> hexText;
        EXPECT_EQ(flag, 1) << property;
        // The expected text is computed in this process, which does not set the property, and is
        // compared with the child's 1280 hex digits.
        EXPECT_EQ(hexText, toHex(encryptWholeBlockPackets(ctr))) << property;
    }
}

// Packets encrypted by Node's crypto module (fixtures/make_gcm_vectors.js).
TEST(AesGcmTest, MatchesExternallyEncryptedPackets) {
    test::providers();
    std::ifstream in(std::string(TARNWELL_SOURCE_DIR) +
                     "/tests/ssh/components/fixtures/gcm_vectors.txt");
    ASSERT_TRUE(in);
    std::string line, currentKey;
    std::unique_ptr<AbstractAesGcm> enc, dec;
    int packets = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, key, iv, plain, cipher;
        fields >> name >> key >> iv >> plain >> cipher;
        // Consecutive lines with the same key continue on the same pair of objects, so their
        // nonces must advance in step with the vectors. The iv field is used only when the key
        // changes.
        if (key != currentKey) {
            currentKey = key;
            if (name == AES128Gcm::NAME) {
                enc = std::make_unique<AES128Gcm>();
                dec = std::make_unique<AES128Gcm>();
            } else {
                enc = std::make_unique<AES256Gcm>();
                dec = std::make_unique<AES256Gcm>();
            }
            Bytes ivBytes = hex(iv);
            ivBytes.resize(16, 0xaa);  // the transport derives a full block; 12 bytes are used
            enc->init(0, ivBytes, hex(key));
            dec->init(1, ivBytes, hex(key));
        }
        Bytes packet = hex(plain);
        const std::size_t length = packet.size();
        // Makes room for the 16-byte tag. Encryption is given the length without the tag and
        // appends it; decryption is given the length with it.
        packet.resize(length + 16);
        enc->transform(packet, 0, length);
        EXPECT_EQ(toHex(packet), cipher) << name << " " << length;
        dec->transform(packet, 0, length + 16);
        EXPECT_EQ(toHex(packet.data(), length), plain);
        ++packets;
    }
    // Keeps a cut or empty fixture file from passing unnoticed.
    EXPECT_EQ(packets, 10);
}

TEST(AesGcmTest, TamperingFailsAndLeavesBodyAndNonce) {
    test::providers();
    const Bytes key = test::pattern(32, 1);
    const Bytes iv = hex("01020304 00000000000000ff 00000000");
    AES256Gcm enc;
    enc.init(0, iv, key);
    Bytes packet = test::pattern(4 + 32 + 16, 4);
    // The first four bytes hold the big-endian body length, 32. With the 32-byte body and the
    // 16-byte tag the packet is 52 bytes.
    packet[0] = 0;
    packet[1] = 0;
    packet[2] = 0;
    packet[3] = 32;
    enc.transform(packet, 0, 36);
    // One packet raises the last eight nonce bytes by one, 00ff to 0100, and leaves the first four
    // alone.
    EXPECT_EQ(toHex(Bytes(enc.nonce().begin(), enc.nonce().end())), "010203040000000000000100");
    // One position in each part of the packet: 0 in the length field, 10 in the body, 40 and 51 in
    // the tag, which fills bytes 36 to 51.
    for (std::size_t i : {std::size_t(0), std::size_t(10), std::size_t(40), std::size_t(51)}) {
        AES256Gcm dec;
        dec.init(1, iv, key);
        Bytes bad = packet;
        bad[i] ^= 1;
        const Bytes received = bad;
        EXPECT_THROW(dec.transform(bad, 0, 52), IOException) << i;
        EXPECT_EQ(Bytes(bad.begin(), bad.begin() + 36),
                  Bytes(received.begin(), received.begin() + 36));
        // A rejected packet must not use up a nonce, or the good packet below would be decrypted
        // with the wrong one.
        EXPECT_EQ(toHex(Bytes(dec.nonce().begin(), dec.nonce().end())), "0102030400000000000000ff");
        Bytes good = packet;
        dec.transform(good, 0, 52);  // the untouched packet still decrypts afterwards
    }
    AES256Gcm wrap;
    wrap.init(0, hex("01020304ffffffffffffffff"), key);
    // The counter part wraps to zero without carrying into the four fixed bytes.
    wrap.incrementIv();
    EXPECT_EQ(toHex(Bytes(wrap.nonce().begin(), wrap.nonce().end())), "010203040000000000000000");
    Bytes empty(4);
    // A zero length is not a packet, so the nonce stays where it was.
    wrap.transform(empty, 0, 0);
    EXPECT_EQ(toHex(Bytes(wrap.nonce().begin(), wrap.nonce().end())), "010203040000000000000000");
    Bytes tiny(40);
    // Three bytes cannot even hold the length field.
    EXPECT_THROW(wrap.transform(tiny, 0, 3), IllegalArgumentException);
    Bytes noRoom(36);
    // The 36 bytes of input fit, but the tag would need the buffer to reach 52.
    EXPECT_THROW(wrap.transform(noRoom, 0, 36), IllegalStateException);
}

TEST(NoneComponentsTest, PassEverythingUnchanged) {
    NoneCipher c;
    c.init(1, {}, {});
    Bytes data = test::pattern(33, 1);
    const Bytes copy = data;
    c.transform(data, 3, 20);
    EXPECT_EQ(data, copy);
    Bytes out(33, 0);
    // Between separate buffers the cipher still has to copy; leaving the output alone would pass
    // only in the in-place case above.
    c.transform(std::span<const uint8_t>(data), 0, std::span<uint8_t>(out), 0, 33);
    EXPECT_EQ(out, data);
    NoneHmac m;
    m.init({});
    // Verification succeeds even against an empty MAC.
    EXPECT_TRUE(m.verify(1, data, 0, 33, Bytes(), 0));
    EXPECT_EQ(c.getAlgorithm(), "none");
    EXPECT_EQ(m.getAlgorithm(), "none");
    EXPECT_EQ(c.getSecurityLevel(), SecurityLevel::WEAK);
    EXPECT_EQ(m.getSecurityLevel(), SecurityLevel::WEAK);
    EXPECT_EQ(c.getPriority(), 0);
    EXPECT_EQ(m.getPriority(), 0);
}

}  // namespace
}  // namespace tarnwell::ssh
