/*
 * Tests the zlib and none compression methods against Python's zlib and against each other. A
 * ZLibCompression is set up once by init for one direction and then carries a single stream
 * through successive packets, so packets must be inflated in the order they were deflated.
 * Payloads travel to the Python script and back as hex lines in temporary files. The remaining
 * tests cover the length limit, wrong use, and what sets the three methods apart.
 */
#include "ssh/components/Compression.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ssh/common/Exceptions.h"
#include "ssh/components/TestSupport.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;
using test::hex;
using test::toHex;

// Payloads of a session: tiny, text-like, a 65536-byte channel packet of incompressible data
// (its compressed and decompressed forms pass the initial 65535-byte areas), repeats.
std::vector<Bytes> sessionPayloads() {
    std::vector<Bytes> out;
    out.push_back({0x5e});
    for (int i = 0; i < 8; ++i) {
        out.push_back(test::ascii("SSH_MSG_CHANNEL_DATA ls -la /var/log " + std::to_string(i)));
    }
    out.push_back(test::pattern(65536 + 13, 99));
    // Shrinks to a short packet, so here the inflated side is the large one. The empty payload
    // after it must still produce an entry of its own, or the counts would differ.
    out.push_back(Bytes(100000, 'a'));
    out.push_back({});
    return out;
}

// Runs fixtures/zlib_peer.py over hex lines.
std::vector<Bytes> pythonPeer(const char* mode, const std::vector<Bytes>& items) {
    // The process id keeps runs that happen at the same time out of each other's files.
    const std::string stem = "/tmp/tw-comp-zlib-" + std::to_string(getpid());
    {
        // The inner block closes the stream, which flushes the input before the script opens it.
        std::ofstream in(stem + ".in");
        for (const auto& b : items) {
            in << toHex(b) << "\n";
        }
    }
    const std::string cmd = std::string("python3 ") + TARNWELL_SOURCE_DIR +
                            "/tests/ssh/components/fixtures/zlib_peer.py " + mode + " " + stem +
                            ".in " + stem + ".out";
    // An ASSERT cannot be used in a function that returns a value. If the script fails without
    // writing output, the vector comes back empty and the caller's comparison fails as well.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<Bytes> out;
    std::ifstream result(stem + ".out");
    std::string line;
    // One line is one item, so an empty line counts as an empty payload and is not skipped.
    while (std::getline(result, line)) {
        out.push_back(hex(line));
    }
    std::remove((stem + ".in").c_str());
    std::remove((stem + ".out").c_str());
    return out;
}

TEST(CompressionTest, OurPacketsInflateInPythonAtEachFlush) {
    const auto payloads = sessionPayloads();
    ZLibCompression deflater;
    deflater.init(SshCompression::COMPRESS_MODE, 6);
    std::vector<Bytes> packets;
    for (const auto& p : payloads) {
        auto out = deflater.compress(p, 0, p.size());
        // Copied out packet by packet, since the script gets the whole stream in one run after the
        // loop.
        packets.emplace_back(out.begin(), out.end());
    }
    // In 0x78 the low digit 8 means deflate and the high digit 7 a 32 KiB window.
    EXPECT_EQ(packets.front()[0], 0x78);  // the zlib header opens the first packet only
    // Comparing whole vectors checks the number of packets, their order and the large and empty
    // payloads at once.
    EXPECT_EQ(pythonPeer("inflate", packets), payloads);
}

TEST(CompressionTest, PythonPacketsInflateHereInOrder) {
    const auto payloads = sessionPayloads();
    const auto packets = pythonPeer("deflate", payloads);
    // Must stop the test on a mismatch, because the loop below indexes payloads by packet.
    ASSERT_EQ(packets.size(), payloads.size());
    ZLibCompression inflater;
    inflater.init(SshCompression::DECOMPRESS_MODE, 6);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto out = inflater.uncompress(packets[i], 0, packets[i].size());
        EXPECT_EQ(Bytes(out.begin(), out.end()), payloads[i]) << i;
    }
    // Out of order the history no longer matches.
    ZLibCompression shuffled;
    shuffled.init(SshCompression::DECOMPRESS_MODE, 6);
    shuffled.uncompress(packets[0], 0, packets[0].size());
    // Feeds packets 0, 3 and 2. Data deflated against missing history may come out wrong or may be
    // refused, and it may show at either packet, so each of these outcomes counts.
    bool mismatch = false;
    try {
        auto out = shuffled.uncompress(packets[3], 0, packets[3].size());
        mismatch = Bytes(out.begin(), out.end()) != payloads[3];
        out = shuffled.uncompress(packets[2], 0, packets[2].size());
        mismatch = mismatch || Bytes(out.begin(), out.end()) != payloads[2];
    } catch (const IOException&) {
        mismatch = true;
    }
    EXPECT_TRUE(mismatch);
}

TEST(CompressionTest, CorruptInputAndOversizeOutputFailCleanly) {
    ZLibCompression inflater;
    inflater.init(SshCompression::DECOMPRESS_MODE, 6);
    // The first two bytes, 0x74 and 0x68, make 29800, which is no multiple of 31 as a zlib header
    // must be, so the stream is refused at its start.
    const Bytes junk = test::ascii("this is no zlib stream");
    try {
        inflater.uncompress(junk, 0, junk.size());
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Failed to uncompress.");
        EXPECT_TRUE(e.cause());
    }
    // A packet whose payload inflates beyond the maximum packet length.
    ZLibCompression deflater;
    deflater.init(SshCompression::COMPRESS_MODE, 9);
    // One byte over the limit, but zeros deflate to very little. Compressing therefore succeeds,
    // as the limit there applies to the output, and only the inflating side exceeds it.
    const Bytes huge(ZLibCompression::DEFAULT_MAXIMUM_LENGTH + 1, 0);
    auto packet = deflater.compress(huge, 0, huge.size());
    ZLibCompression bounded;
    bounded.init(SshCompression::DECOMPRESS_MODE, 6);
    try {
        bounded.uncompress(packet, 0, packet.size());
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Failed to uncompress.");
    }
    // A payload of exactly the maximum still fits, however the packet's last bytes fall.
    for (const Bytes& exact : {Bytes(ZLibCompression::DEFAULT_MAXIMUM_LENGTH, 0),
                               test::pattern(ZLibCompression::DEFAULT_MAXIMUM_LENGTH, 8)}) {
        ZLibCompression out;
        out.setMaximumLength(2 * exact.size());  // stored blocks make noise a little longer
        out.init(SshCompression::COMPRESS_MODE, 6);
        const auto sent = out.compress(exact, 0, exact.size());
        const Bytes wire(sent.begin(), sent.end());
        ZLibCompression in;
        in.init(SshCompression::DECOMPRESS_MODE, 6);
        const auto back = in.uncompress(wire, 0, wire.size());
        EXPECT_EQ(Bytes(back.begin(), back.end()), exact);
    }
    ZLibCompression larger;
    // The packet refused above is itself intact: with a higher limit it inflates in full.
    larger.setMaximumLength(huge.size() + 1);
    larger.init(SshCompression::DECOMPRESS_MODE, 6);
    EXPECT_EQ(larger.uncompress(packet, 0, packet.size()).size(), huge.size());
    // Incompressible data beyond the maximum cannot be compressed either.
    const Bytes noise = test::pattern(ZLibCompression::DEFAULT_MAXIMUM_LENGTH + 100, 3);
    ZLibCompression d2;
    d2.init(SshCompression::COMPRESS_MODE, 6);
    EXPECT_THROW(d2.compress(noise, 0, noise.size()), IOException);
    // Without init there is no stream to work on, which is reported as a state error and not as an
    // I/O failure.
    ZLibCompression unready;
    EXPECT_THROW(unready.compress(junk, 0, junk.size()), IllegalStateException);
    ZLibCompression badLevel;
    // zlib levels end at 9, so init itself fails.
    EXPECT_THROW(badLevel.init(SshCompression::COMPRESS_MODE, 42), IOException);
}

TEST(CompressionTest, MethodsAndTheNoneIdentity) {
    ZLibCompression a;
    OpenSSHZLibCompression b;
    // Modes are given as plain numbers here: 1 compresses and, further down, 0 uncompresses. Both
    // objects start fresh with the same level, so their first packets can be compared byte for
    // byte.
    a.init(1, 6);
    b.init(1, 6);
    const Bytes payload = test::ascii("same bytes for both names");
    auto x = a.compress(payload, 0, payload.size());
    auto y = b.compress(payload, 0, payload.size());
    EXPECT_EQ(Bytes(x.begin(), x.end()), Bytes(y.begin(), y.end()));
    EXPECT_EQ(a.getAlgorithm(), "zlib");
    EXPECT_EQ(b.getAlgorithm(), "zlib@openssh.com");
    EXPECT_FALSE(a.isDelayedUntilAuthenticated());
    // The two zlib methods give the same output here; the name and this flag, which delays
    // compression until after authentication, tell them apart.
    EXPECT_TRUE(b.isDelayedUntilAuthenticated());

    ZLibCompression one, back;
    one.init(1, 6);
    back.init(0, 6);
    const Bytes single = {0x42};
    auto c = one.compress(single, 0, 1);
    auto d = back.uncompress(Bytes(c.begin(), c.end()), 0, c.size());
    EXPECT_EQ(Bytes(d.begin(), d.end()), single);

    NoneCompression none;
    EXPECT_EQ(none.getAlgorithm(), "none");
    EXPECT_FALSE(none.isDelayedUntilAuthenticated());
    auto same = none.compress(payload, 0, payload.size());
    // No copy is made, so the result is valid only as long as the input is.
    EXPECT_EQ(same.data(), payload.data());  // the very bytes it was given
    // The arguments are offset and length: 5 and 4 select "byte" from the payload.
    auto part = none.uncompress(payload, 5, 4);
    EXPECT_EQ(Bytes(part.begin(), part.end()), Bytes(payload.begin() + 5, payload.begin() + 9));
}

}  // namespace
}  // namespace tarnwell::ssh
