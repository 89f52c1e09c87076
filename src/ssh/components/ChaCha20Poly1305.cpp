/*
 * Encrypts and authenticates one SSH packet at a time with ChaCha20 key streams and a Poly1305
 * tag. init splits the key in two, and the length methods use one half to code the 4 length bytes
 * and store the packet's sequence number. transform turns that stored number into the nonce for
 * the other half, so a length call has to come before it for each packet. Nothing else carries
 * over between packets, since the key streams are built afresh in each call.
 */
#include "ssh/components/ChaCha20Poly1305.h"

#include <openssl/crypto.h>

#include <cstring>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

// The most significant byte goes first: sequence 0x0102 gives six zero bytes, then 01, 02.
std::array<uint8_t, 8> nonceOf(uint64_t sequence) {
    std::array<uint8_t, 8> n;
    for (int i = 0; i < 8; ++i) {
        n[i] = uint8_t(sequence >> (56 - 8 * i));
    }
    return n;
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305() : AbstractSshCipher(NAME, SecurityLevel::PARANOID, 4000) {}

ChaCha20Poly1305::~ChaCha20Poly1305() {
    OPENSSL_cleanse(mainKey_.data(), mainKey_.size());
    OPENSSL_cleanse(lengthKey_.data(), lengthKey_.size());
}

void ChaCha20Poly1305::init(int mode, std::span<const uint8_t> /*iv*/,
                            std::span<const uint8_t> key) {
    // The check precedes all writes, so a short key leaves the earlier mode and keys in place.
    // Bytes past the 64th are ignored.
    if (key.size() < 64) {
        throw IllegalArgumentException("Key of " + std::to_string(key.size()) +
                                       " bytes is shorter than the 64 bytes " + NAME + " needs");
    }
    mode_ = mode;
    std::memcpy(mainKey_.data(), key.data(), 32);
    std::memcpy(lengthKey_.data(), key.data() + 32, 32);
}

uint64_t ChaCha20Poly1305::sequence() const {
    if (!sequence_) {
        throw IllegalStateException(std::string("No packet length call before transform"));
    }
    return *sequence_;
}

std::array<uint8_t, 4> ChaCha20Poly1305::writePacketLength(int32_t packetLength,
                                                           const UnsignedInteger64& sequenceNo) {
    sequence_ = sequenceNo.unsignedValue();
    const uint32_t v = static_cast<uint32_t>(packetLength);
    std::array<uint8_t, 4> out = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    ChaCha20 stream(lengthKey_, nonceOf(*sequence_), 0);
    stream.encrypt(out, out);
    return out;
}

int32_t ChaCha20Poly1305::readPacketLength(std::span<const uint8_t> buffer,
                                           const UnsignedInteger64& sequenceNo) {
    if (buffer.size() < 4) {
        throw IllegalArgumentException(std::string("Packet length needs 4 bytes"));
    }
    sequence_ = sequenceNo.unsignedValue();
    std::array<uint8_t, 4> plain;
    ChaCha20 stream(lengthKey_, nonceOf(*sequence_), 0);
    stream.encrypt(buffer.first(4), plain);
    // Widening to uint32_t before shifting keeps the arithmetic unsigned; plain bytes would be
    // promoted to signed int. FF FF FF FF comes back as -1.
    return static_cast<int32_t>(uint32_t(plain[0]) << 24 | uint32_t(plain[1]) << 16 |
                                uint32_t(plain[2]) << 8 | uint32_t(plain[3]));
}

void ChaCha20Poly1305::transform(std::span<const uint8_t> src, std::size_t srcOffset,
                                 std::span<uint8_t> dest, std::size_t destOffset,
                                 std::size_t length) {
    if (length == 0) {
        return;
    }
    cipher_detail::checkRanges(src, srcOffset, dest, destOffset, length);
    // A length of exactly 16 is valid: the body is empty and the tag covers just the length field.
    if (length < TAG_LENGTH || srcOffset < 4 || destOffset < 4) {
        throw IllegalArgumentException(std::string(
            "chacha20-poly1305 needs the 4 length bytes before the packet and a 16-byte tag"));
    }
    // Read before the copy below, so a missing length call throws with dest untouched.
    const uint64_t seq = sequence();
    if (src.data() + srcOffset != dest.data() + destOffset) {
        std::memmove(dest.data() + destOffset - 4, src.data() + srcOffset - 4, length + 4);
    }
    // With length 48, n is 32, the tag starts at packet + 32 and the tag covers 36 bytes.
    const std::size_t n = length - TAG_LENGTH;
    uint8_t* packet = dest.data() + destOffset;
    uint8_t* tag = packet + n;

    ChaCha20 stream(mainKey_, nonceOf(seq), 0);
    std::array<uint8_t, 64> block0;
    // Taking block 0 here also moves the stream on, so the body never reuses the bytes that key
    // Poly1305.
    stream.keyBlock(block0);  // the counter is now 1
    Poly1305 poly;
    poly.setKey(std::span<const uint8_t>(block0.data(), 32));
    OPENSSL_cleanse(block0.data(), block0.size());
    const uint8_t* covered = packet - 4;
    const std::size_t coveredLen = n + 4;
    const bool encrypt = mode_ == ENCRYPT_MODE;

    const std::span<uint8_t> body(packet, n);
    if (encrypt) {
        // The tag covers ciphertext, so the body must be encrypted before poly reads it.
        stream.encrypt(body, body);
        poly.update(std::span<const uint8_t>(covered, coveredLen));
        poly.doFinal(std::span<uint8_t>(tag, TAG_LENGTH));
        return;
    }
    poly.update(std::span<const uint8_t>(covered, coveredLen));
    std::array<uint8_t, 16> expected;
    poly.doFinal(expected);
    if (CRYPTO_memcmp(expected.data(), tag, TAG_LENGTH) != 0) {
        throw IOException(std::string("Corrupt authentication tag"));
    }
    stream.encrypt(body, body);
}

}  // namespace tarnwell::ssh
