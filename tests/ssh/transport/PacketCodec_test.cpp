// The packet codec on its own: an encoder and a decoder keyed alike, bytes passed in memory.

#include "ssh/transport/PacketCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "ssh/components/Compression.h"
#include "ssh/keys/ComponentManager.h"

namespace tarnwell::ssh {
namespace {

struct Protection {
    const char* cipher;  // nullptr: none
    const char* mac;     // nullptr: none (or integrated)
};

// Repeatable key material, so both ends derive the same keys: seed 1 gives 1, 8, 15 and so on,
// wrapping at 256. Different seeds keep the cipher's two inputs and the MAC key apart.
std::vector<std::uint8_t> keyBytes(std::uint8_t seed, std::size_t n) {
    std::vector<std::uint8_t> k(n);
    for (std::size_t i = 0; i < n; ++i) {
        k[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return k;
}

// Builds the protection for one direction. Each call asks for its own component instances, as a
// cipher and a MAC carry running state that an encoder and a decoder must not share.
PacketProtection make(const Protection& p, int mode) {
    auto& manager = ComponentManager::getInstance();
    PacketProtection out;
    if (p.cipher != nullptr) {
        out.cipher = manager.supportedSsh2CiphersCS().getInstance(p.cipher);
        out.cipher->init(mode, keyBytes(1, 64), keyBytes(2, 64));
    }
    if (p.mac != nullptr) {
        out.mac = manager.supportedHMacsCS().getInstance(p.mac);
        // The key length is asked of the MAC itself, so the instance has to exist first.
        out.mac->init(keyBytes(3, out.mac->getMacSize()));
    }
    return out;
}

// Two ends keyed alike that begin in step. Packets must be decoded in the order they were encoded,
// because the cipher state and the sequence numbers advance with each one.
struct Pair {
    PacketEncoder encoder;
    PacketDecoder decoder;
    explicit Pair(const Protection& p) {
        encoder.install(make(p, SshCipher::ENCRYPT_MODE));
        decoder.install(make(p, SshCipher::DECRYPT_MODE));
    }
    std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& payload) {
        // The exact size is known only after encoding, since it depends on the padding. The buffer
        // starts at the upper bound with some slack and is then cut to the returned size.
        std::vector<std::uint8_t> out(encoder.maximumPacketSize(payload.size()) + 64);
        out.resize(encoder.encode(payload, out));
        return out;
    }
    // The same packet built around a payload already in place.
    std::vector<std::uint8_t> encodePlaced(const std::vector<std::uint8_t>& payload) {
        std::vector<std::uint8_t> out(encoder.maximumPacketSize(payload.size()) + 64);
        EXPECT_GE(encoder.payloadRoom(out.size()), payload.size());
        // The gap before PAYLOAD_OFFSET is where the encoder writes the packet header, so it can
        // build the packet without moving the payload.
        std::copy(payload.begin(), payload.end(), out.begin() + PacketEncoder::PAYLOAD_OFFSET);
        out.resize(encoder.encodePlaced(payload.size(), out));
        return out;
    }
};

// The bytes count up from 0 and wrap after 255, which exposes shifted or lost data. The first byte
// is replaced by the message number, so n must be at least 1.
std::vector<std::uint8_t> payloadOf(std::size_t n, std::uint8_t id = 94) {
    std::vector<std::uint8_t> p(n);
    std::iota(p.begin(), p.end(), std::uint8_t{0});
    p[0] = id;
    return p;
}

// Feeds `wire` in chunks of `chunk` bytes (the rest kept, as the engine keeps it) and collects
// every payload.
std::vector<std::vector<std::uint8_t>> decodeAll(PacketDecoder& decoder,
                                                 std::vector<std::uint8_t> wire,
                                                 std::size_t chunk) {
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint8_t> pending;
    std::size_t offset = 0;
    // The loop also runs on after the last chunk while bytes are pending, giving the decoder one
    // more try at them.
    while (offset < wire.size() || !pending.empty()) {
        const std::size_t n = std::min(chunk, wire.size() - offset);
        pending.insert(pending.end(), wire.begin() + static_cast<std::ptrdiff_t>(offset),
                       wire.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
        bool progress = true;
        while (!pending.empty() && progress) {
            auto result = decoder.decode(pending);
            // Progress is measured by bytes consumed, not by finished packets: the decoder may
            // absorb part of a packet and complete nothing.
            progress = result.consumed > 0;
            if (result.complete) {
                // The payload is copied before the erase below, as it may point into pending when
                // a whole packet was decoded in place.
                payloads.emplace_back(result.payload.begin(), result.payload.end());
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(result.consumed));
        }
        // With no input left and nothing consumed, an unfinished packet would otherwise keep this
        // loop running forever.
        if (n == 0 && !progress) {
            break;
        }
    }
    return payloads;
}

// One row for each way of framing a packet: in clear, a MAC over the plaintext, a MAC over the
// ciphertext (the -etm names) and ciphers with a built-in tag.
const Protection kProtections[] = {
    {nullptr, nullptr},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes192-ctr", "hmac-sha1"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes128-ctr", "umac-64-etm@openssh.com"},
    {"aes256-ctr", "umac-128@openssh.com"},
    {"aes256-ctr", "hmac-sha1-etm@openssh.com"},
    {"aes128-gcm@openssh.com", nullptr},
    {"aes256-gcm@openssh.com", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr},
};

// GoogleTest finds this by argument-dependent lookup and prints the names in failures instead of
// the raw bytes of the struct.
void PrintTo(const Protection& p, std::ostream* os) {
    *os << (p.cipher ? p.cipher : "none") << " " << (p.mac ? p.mac : "none");
}

class CodecRoundTrip : public ::testing::TestWithParam<Protection> {};

TEST_P(CodecRoundTrip, PayloadsSurviveEveryChunking) {
    const auto& p = GetParam();
    if (p.cipher && !ComponentManager::getInstance().supportedSsh2CiphersCS().contains(p.cipher)) {
        GTEST_SKIP() << p.cipher << " not available";
    }
    // Chunks of 1 split every field, 7 and 997 are primes and so cut successive packets at
    // shifting offsets, and 1 << 20 exceeds the whole stream, so it arrives in one piece.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{997}, std::size_t{1} << 20}) {
        Pair pair(p);
        std::vector<std::vector<std::uint8_t>> sent;
        std::vector<std::uint8_t> wire;
        for (std::size_t n : {1, 7, 15, 16, 17, 255, 4096, 32768}) {
            // Byte by byte, the largest payload alone would take more than 32768 decode calls,
            // each with an erase from the pending bytes.
            if (chunk == 1 && n > 4096) {
                continue;
            }
            sent.push_back(payloadOf(n));
            // Every other packet built in place: both forms interleave on one stream.
            auto packet = sent.size() % 2 == 0 ? pair.encodePlaced(sent.back())
                                               : pair.encode(sent.back());
            wire.insert(wire.end(), packet.begin(), packet.end());
        }
        const auto got = decodeAll(pair.decoder, wire, chunk);
        ASSERT_EQ(got, sent) << "chunk " << chunk;
        // Nothing resets the counters here, so both ends count one per packet from zero. The byte
        // count includes headers, padding and tags, hence the comparison with the wire size.
        EXPECT_EQ(pair.decoder.sequence(), sent.size());
        EXPECT_EQ(pair.encoder.sequence(), sent.size());
        EXPECT_EQ(pair.encoder.bytesSinceKeyExchange(), wire.size());
        EXPECT_EQ(pair.decoder.packetsSinceKeyExchange(), sent.size());
    }
}

TEST_P(CodecRoundTrip, EveryFlippedByteIsRefused) {
    const auto& p = GetParam();
    // Without a MAC or a built-in tag a flipped byte just decodes to different content. Among the
    // present rows this skips only the one in clear.
    if (p.cipher == nullptr || (p.mac == nullptr && std::string(p.cipher).find("-ctr") != std::string::npos)) {
        GTEST_SKIP() << "no integrity";
    }
    Pair reference(p);
    const auto packet = reference.encode(payloadOf(40));
    for (std::size_t i = 0; i < packet.size(); ++i) {
        // A new pair for each position, so that every attempt starts at sequence number 0 with
        // untouched cipher state, whatever the previous failure left behind.
        Pair pair(p);
        auto wire = pair.encode(payloadOf(40));
        // Padding may differ between the two packets but their size may not; otherwise i would not
        // cover every byte of this one.
        ASSERT_EQ(wire.size(), packet.size());
        wire[i] ^= 0x01;
        // Either an error, or (a length field grown) a packet still waiting for bytes; never a
        // payload.
        try {
            auto result = pair.decoder.decode(wire);
            EXPECT_FALSE(result.complete) << "byte " << i;
        } catch (const IOException&) {
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CodecRoundTrip, ::testing::ValuesIn(kProtections),
                         [](const ::testing::TestParamInfo<Protection>& info) {
                             std::string name = info.param.cipher ? info.param.cipher : "none";
                             name += "_";
                             name += info.param.mac ? info.param.mac : "none";
                             for (char& c : name) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can have.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST(PacketCodec, WireSizesOfEachFormat) {
    struct Case {
        Protection protection;
        std::size_t payload;
        std::size_t wire;
    };
    // A packet is 4 length bytes, 1 padding-length byte, payload and padding p, and L counts all
    // but the first 4. In clear and with a plain MAC the length field counts towards the
    // alignment: 4 + 1 + 1 + 10 = 16, as p = 2 would be below the minimum of 4. With -etm, GCM and
    // ChaCha20 only L is aligned: 1 + 1 + 14 = 16 for AES and 1 + 1 + 6 = 8 for ChaCha20.
    const Case cases[] = {
        {{nullptr, nullptr}, 1, 16},                                  // NEWKEYS in clear: p 10, L 12
        {{nullptr, nullptr}, 7, 16},                                  // minimum padding
        {{"aes256-ctr", "hmac-sha2-256"}, 1, 16 + 32},                // p 10, L 12
        {{"aes256-gcm@openssh.com", nullptr}, 1, 36},                 // p 14, L 16, tag 16
        {{"chacha20-poly1305@openssh.com", nullptr}, 1, 28},          // p 6, L 8, tag 16
        {{"aes128-ctr", "hmac-sha2-256-etm@openssh.com"}, 1, 20 + 32},  // p 14, L 16
    };
    for (const auto& c : cases) {
        Pair pair(c.protection);
        const auto wire = pair.encode(payloadOf(c.payload, 21));
        EXPECT_EQ(wire.size(), c.wire) << (c.protection.cipher ? c.protection.cipher : "none");
        EXPECT_EQ(wire[4] >= 4, true);
    }
}

TEST(PacketCodec, PaddingIsFreshInEveryPacket) {
    // In the clear the padding is on the wire: across many packets (the generator's reserve
    // refilled several times) no packet repeats another's padding.
    Pair pair({nullptr, nullptr});
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 500; ++i) {
        // Payloads of 1, 2 and 3 bytes fill up to 16 with 10, 9 and 8 bytes of padding. Even 8
        // random bytes practically never repeat within 500 packets.
        const auto wire = pair.encode(payloadOf(1 + i % 3));
        const std::size_t padding = wire[4];
        ASSERT_GE(padding, 8u);
        // No MAC follows in clear, so the padding is the very end of the packet.
        EXPECT_TRUE(seen.insert({wire.end() - static_cast<long>(padding), wire.end()}).second) << i;
    }
}

TEST(PacketCodec, SequenceNumbersWrapAt32Bits) {
    Pair pair({"aes128-ctr", "hmac-sha2-256"});
    // Both ends start at the last 32-bit value. The MAC covers the sequence number, so the second
    // packet verifies only if encoder and decoder wrap to 0 alike.
    pair.encoder.setSequence(0xFFFFFFFFu);
    pair.decoder.setSequence(0xFFFFFFFFu);
    auto a = pair.encode(payloadOf(10));
    auto b = pair.encode(payloadOf(10));
    a.insert(a.end(), b.begin(), b.end());
    // Both packets are handed over together, and the decoder must stop after the first; consumed
    // marks where the second begins.
    auto first = pair.decoder.decode(a);
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.sequence, 0xFFFFFFFFu);
    std::vector<std::uint8_t> rest(a.begin() + static_cast<std::ptrdiff_t>(first.consumed), a.end());
    auto second = pair.decoder.decode(rest);
    ASSERT_TRUE(second.complete);
    EXPECT_EQ(second.sequence, 0u);
    EXPECT_EQ(pair.encoder.sequence(), 1u);
}

// A plaintext packet with the given length field, padding byte and enough bytes after them.
std::vector<std::uint8_t> rawPacket(std::uint32_t length, std::uint8_t padding,
                                    std::size_t body = 16) {
    // The body includes the padding-length byte, so a packet is complete when body equals length.
    // It must be at least 2 bytes, because p[5] is written. The length goes out with its highest
    // byte first.
    std::vector<std::uint8_t> p(4 + body, 0);
    p[0] = static_cast<std::uint8_t>(length >> 24);
    p[1] = static_cast<std::uint8_t>(length >> 16);
    p[2] = static_cast<std::uint8_t>(length >> 8);
    p[3] = static_cast<std::uint8_t>(length);
    p[4] = padding;
    p[5] = 2;
    return p;
}

TEST(PacketCodec, LengthAndPaddingChecks) {
    struct Case {
        std::uint32_t length;
        std::uint8_t padding;
        std::size_t body;
        const char* error;  // nullptr: decodes
    };
    // The maximum includes the 4 length bytes: 131324 + 4 = 131328 passes and 131325 is one too
    // many. That length is also misaligned, so the maximum is tested before alignment. 0xFFFFFFFF
    // counts as invalid, being negative as a signed value, while 0x7FFFFFFF is merely too long.
    // For length 12, padding 11 leaves 12 - 1 - 11 = 0 payload bytes and is refused; padding 10
    // leaves one byte and decodes.
    const Case cases[] = {
        {0, 4, 16, "Incoming packet has an invalid length"},
        {0xFFFFFFFFu, 4, 16, "Incoming packet has an invalid length"},
        {0x7FFFFFFFu, 4, 16, "Incoming packet length exceeds maximum supported length of 131328"},
        {131325, 4, 16, "Incoming packet length exceeds maximum supported length of 131328"},
        {13, 4, 16, "Incoming packet is not aligned to the cipher block size"},
        {12, 3, 12, "Incoming packet has an invalid padding length"},
        {12, 11, 12, "Incoming packet has an invalid padding length"},
        {12, 10, 12, nullptr},
        {131324, 4, 131324, nullptr},
    };
    for (const auto& c : cases) {
        // With no protection installed the decoder reads packets in clear, and a new one per case
        // keeps an earlier error from having any effect.
        PacketDecoder decoder;
        auto wire = rawPacket(c.length, c.padding, c.body);
        if (c.error == nullptr) {
            auto result = decoder.decode(wire);
            EXPECT_TRUE(result.complete) << c.length;
            EXPECT_EQ(result.consumed, wire.size());
            continue;
        }
        try {
            decoder.decode(wire);
            ADD_FAILURE() << "length " << c.length << " padding " << int(c.padding) << " accepted";
        } catch (const IOException& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.length;
        }
    }
}

TEST(PacketCodec, APartialPacketConsumesItsBytesAndWaits) {
    // This pair only supplies the packet size for the last prefix; each round encodes and decodes
    // with its own.
    Pair pair({"aes128-ctr", "hmac-sha2-256"});
    const auto wire = pair.encode(payloadOf(300));
    for (std::size_t prefix : {std::size_t{0}, std::size_t{15}, std::size_t{16}, wire.size() - 1}) {
        Pair fresh({"aes128-ctr", "hmac-sha2-256"});
        auto packet = fresh.encode(payloadOf(300));
        std::vector<std::uint8_t> head(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(prefix));
        auto result = fresh.decoder.decode(head);
        EXPECT_FALSE(result.complete);
        // The length is encrypted here, so nothing can be read before a full 16-byte AES block is
        // present. Up to 15 bytes stay with the caller; from 16 on the decoder keeps all it was
        // given.
        EXPECT_EQ(result.consumed, prefix < 16 ? 0 : prefix);
        // The rest starts at what was consumed, not at the prefix: after a prefix of 15 all those
        // bytes have to be offered again.
        std::vector<std::uint8_t> tail(packet.begin() + static_cast<std::ptrdiff_t>(result.consumed), packet.end());
        auto done = fresh.decoder.decode(tail);
        ASSERT_TRUE(done.complete) << prefix;
        EXPECT_EQ(std::vector<std::uint8_t>(done.payload.begin(), done.payload.end()), payloadOf(300));
    }
}

// Split packets are assembled in a buffer that exists only while one is in progress; releasing
// it between packets must not change what later packets decode to, and a release while a
// packet is half-assembled must keep its bytes.
TEST(PacketCodec, SplitPacketBufferComesAndGoesWithoutLosingBytes) {
    Pair pair({"aes128-gcm@openssh.com", nullptr});
    EXPECT_EQ(pair.decoder.bufferCapacity(), 0u);
    // A small packet after the large one shows that the buffer is really given up and built anew,
    // not merely left at its largest size.
    for (std::size_t size : {std::size_t{40}, std::size_t{32768}, std::size_t{300}}) {
        const auto packet = pair.encode(payloadOf(size));
        const std::size_t cut = packet.size() / 2;
        std::vector<std::uint8_t> head(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<std::uint8_t> tail(packet.begin() + static_cast<std::ptrdiff_t>(cut), packet.end());
        auto first = pair.decoder.decode(head);
        ASSERT_FALSE(first.complete);
        // The first half already contains the length field, so the buffer has room for the whole
        // packet before the rest arrives.
        EXPECT_GE(pair.decoder.bufferCapacity(), packet.size());
        pair.decoder.releaseBuffer();  // mid-packet: kept
        auto done = pair.decoder.decode(tail);
        ASSERT_TRUE(done.complete) << size;
        EXPECT_EQ(std::vector<std::uint8_t>(done.payload.begin(), done.payload.end()), payloadOf(size));
        pair.decoder.releaseBuffer();
        EXPECT_EQ(pair.decoder.bufferCapacity(), 0u);
        // A whole packet is decoded where it lies and needs no buffer.
        auto whole = pair.encode(payloadOf(size));
        auto direct = pair.decoder.decode(whole);
        ASSERT_TRUE(direct.complete);
        EXPECT_EQ(pair.decoder.bufferCapacity(), 0u);
    }
}

TEST(PacketCodec, CompressedPayloadsRoundTripAndInflationIsBounded) {
    Pair pair({"aes128-gcm@openssh.com", nullptr});
    auto deflate = std::make_unique<ZLibCompression>();
    deflate->init(SshCompression::COMPRESS_MODE, 6);
    auto inflate = std::make_unique<ZLibCompression>();
    inflate->init(SshCompression::DECOMPRESS_MODE, 6);
    pair.encoder.setCompression(std::move(deflate));
    pair.decoder.setCompression(std::move(inflate));
    // The limit lies between the two payloads below: 60000 bytes must pass and 100000 must not.
    pair.decoder.setMaximumPacketLength(70000);
    std::vector<std::uint8_t> zeros(60000, 0);
    zeros[0] = 94;
    auto wire = pair.encode(zeros);
    // Proof that compression took place, without which the round trip would say nothing about it.
    EXPECT_LT(wire.size(), 1000u);
    auto result = pair.decoder.decode(wire);
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(std::vector<std::uint8_t>(result.payload.begin(), result.payload.end()), zeros);

    // A small packet whose payload inflates past the maximum is refused.
    std::vector<std::uint8_t> big(100000, 0);
    big[0] = 94;
    // The compressed stream continues from the packet before, so this one can be decoded only
    // after that one, by the same pair.
    auto bomb = pair.encode(big);
    EXPECT_LT(bomb.size(), 1000u);
    // On the wire the packet is far below the limit, so the length check lets it through and only
    // a bound on the inflated size can refuse it.
    EXPECT_THROW(pair.decoder.decode(bomb), IOException);
}

}  // namespace
}  // namespace tarnwell::ssh
