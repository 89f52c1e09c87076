/*
 * Turns payloads into SSH binary packets and back, with one object per direction. On the way out,
 * encode optionally compresses and places the payload, then seal pads, encrypts and authenticates
 * it in the caller's buffer. On the way in, decode has startPacket read and check the length,
 * gathers the bytes of a split packet over several calls, and has finishPacket decrypt,
 * authenticate and unpad. Both ends keep their own sequence number, which feeds the MAC or the
 * ChaCha20 length field and advances once per finished packet, so the peers stay in step only if
 * packets are handled in wire order.
 */
#include "ssh/transport/PacketCodec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/UnsignedInteger64.h"
#include "ssh/components/ChaCha20Poly1305.h"

namespace tarnwell::ssh {

namespace {

// The largest MAC or tag of any installed component; the decoder's buffer leaves room for it
// beyond the maximum packet length.
constexpr std::size_t MAX_MAC_LENGTH = 64;

// Big-endian; widening each byte before the shift keeps the top one from landing in the sign bit
// of an int.
std::uint32_t getUint32(const std::uint8_t* in) noexcept {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

std::size_t blockSizeOf(const SshCipher* cipher) {
    return cipher ? std::max<std::size_t>(8, cipher->getBlockSize()) : 8;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoder

void PacketEncoder::install(PacketProtection protection) {
    cipher_ = std::move(protection.cipher);
    // cipher_ must be assigned first, because this and the following lines inspect it. A cipher
    // that authenticates by itself leaves mac_ null, and any MAC passed along with it is dropped.
    mac_ = cipher_ && cipher_->isMAC() ? nullptr : std::move(protection.mac);
    // A non-owning view of cipher_, refreshed on each install so that it cannot outlive the cipher
    // it points to.
    chacha_ = dynamic_cast<ChaCha20Poly1305*>(cipher_.get());
    blockSize_ = chacha_ ? 8 : blockSizeOf(cipher_.get());
    macLength_ = cipher_ && cipher_->isMAC() ? cipher_->getMacLength()
                                              : (mac_ ? mac_->getMacLength() : 0);
}

void PacketEncoder::setCompression(std::unique_ptr<SshCompression> compression) {
    compression_ = std::move(compression);
}

std::size_t PacketEncoder::maximumPacketSize(std::size_t payloadLength) const noexcept {
    // An upper bound: length field, padding-length byte, payload, 4 bytes of least padding, a
    // block for alignment, and the MAC. With block size 8 and no MAC, 10 payload bytes give 27,
    // while the real packet takes 24.
    return 4 + 1 + payloadLength + 4 + blockSize_ + macLength_;
}

namespace {
// Bytes drawn from the generator at a time; a packet takes 4 to 4 + block size - 1 of them.
constexpr std::size_t PADDING_RESERVE = 1024;
}  // namespace

void PacketEncoder::randomPadding(std::span<std::uint8_t> out) {
    if (out.size() > PADDING_RESERVE) {
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
            throw IOException(std::string("Failed to generate packet padding"));
        }
        return;
    }
    // A leftover too short for this request is abandoned and the whole reserve is drawn again, so
    // one padding never mixes two draws.
    if (!paddingReserve_ || PADDING_RESERVE - paddingUsed_ < out.size()) {
        if (!paddingReserve_) {
            paddingReserve_.reset(new std::uint8_t[PADDING_RESERVE]);
        }
        if (RAND_bytes(paddingReserve_.get(), static_cast<int>(PADDING_RESERVE)) != 1) {
            paddingUsed_ = PADDING_RESERVE;  // nothing in it may be used
            throw IOException(std::string("Failed to generate packet padding"));
        }
        paddingUsed_ = 0;
    }
    std::memcpy(out.data(), paddingReserve_.get() + paddingUsed_, out.size());
    paddingUsed_ += out.size();
}

std::size_t PacketEncoder::payloadRoom(std::size_t room) const noexcept {
    // Subtracting the worst-case overhead means that a payload of the returned size fits whatever
    // padding seal picks.
    const std::size_t overhead = maximumPacketSize(0);
    return compression_ || room <= overhead ? 0 : room - overhead;
}

std::size_t PacketEncoder::encode(std::span<const std::uint8_t> payload,
                                  std::span<std::uint8_t> out) {
    if (compression_) {
        payload = compression_->compress(payload, 0, payload.size());
    }
    const std::size_t n = payload.size();
    // Too long for `out`: seal refuses it.
    if (n > 0 && PAYLOAD_OFFSET + n <= out.size()) {
        // memmove, because the payload may overlap its destination in `out`.
        std::memmove(out.data() + PAYLOAD_OFFSET, payload.data(), n);
    }
    return seal(n, out);
}

std::size_t PacketEncoder::encodePlaced(std::size_t n, std::span<std::uint8_t> out) {
    if (compression_) {
        throw IOException(std::string("A compressed packet cannot be built in place"));
    }
    return seal(n, out);
}

std::size_t PacketEncoder::seal(std::size_t n, std::span<std::uint8_t> out) {
    const bool aead = cipher_ && cipher_->isMAC() && !chacha_;
    const bool etm = !chacha_ && mac_ && mac_->isETM();
    const std::size_t bs = blockSize_;
    // RFC 4253 aligns length field included; the formats with the length in clear align the rest.
    const std::size_t aligned = (aead || etm || chacha_) ? n + 5 : n + 9;
    // `aligned` already includes the 4 bytes of least padding, and the outer modulo turns a full
    // extra block into 0. For n = 10 and block size 8 in the RFC 4253 format, 19 leaves 3, so
    // padding is 4 + 5 = 9, length 20, and 24 bytes are aligned.
    const std::size_t padding = 4 + ((bs - (aligned % bs)) % bs);
    const std::size_t length = 1 + n + padding;
    const std::size_t total = 4 + length + macLength_;
    if (total > out.size() || length > 0x7FFFFFFF) {
        throw IOException(std::string("The packet does not fit the output buffer"));
    }
    std::uint8_t* p = out.data();
    if (chacha_) {
        // The length field is produced separately under the sequence number, which is why the
        // transform below starts at offset 4.
        const auto field = chacha_->writePacketLength(static_cast<int32_t>(length),
                                                      UnsignedInteger64(std::uint64_t{sequence_}));
        std::memcpy(p, field.data(), 4);
    } else {
        ByteArrayWriter::encodeInt(p, static_cast<std::uint32_t>(length));
    }
    p[4] = static_cast<std::uint8_t>(padding);
    randomPadding(std::span<std::uint8_t>(p + 5 + n, padding));
    const auto packet = out.first(total);
    if (chacha_) {
        chacha_->transform(packet, 4, length + ChaCha20Poly1305::TAG_LENGTH);
    } else if (aead) {
        cipher_->transform(std::span<const std::uint8_t>(packet), 0, packet, 0, 4 + length);
    } else if (etm) {
        // Encryption comes first, since the MAC here covers the clear length field and the
        // ciphertext.
        if (cipher_) {
            cipher_->transform(packet, 4, length);
        }
        mac_->generate(sequence_, packet, 0, 4 + length, packet, 4 + length);
    } else {
        // The opposite order: the MAC is computed over the plaintext, then only the packet is
        // encrypted and the MAC goes out as it is.
        if (mac_) {
            mac_->generate(sequence_, packet, 0, 4 + length, packet, 4 + length);
        }
        if (cipher_) {
            cipher_->transform(packet, 0, 4 + length);
        }
    }
    // Reached only when nothing above threw, so a refused packet uses up no sequence number.
    ++sequence_;
    bytes_ += total;
    ++packets_;
    return total;
}

// ---------------------------------------------------------------------------------------------
// Decoder

PacketDecoder::PacketDecoder(std::size_t maximumPacketLength) : maximum_(maximumPacketLength) {}

void PacketDecoder::releaseBuffer() noexcept {
    // During a split packet the buffer holds its first part, so it has to stay.
    if (expecting_) {
        buffer_.reset();
    }
}

void PacketDecoder::setMaximumPacketLength(std::size_t maximum) {
    maximum_ = maximum;
    if (expecting_) {
        buffer_.reset();
    }
    if (compression_) {
        compression_->setMaximumLength(maximum_);
    }
}

void PacketDecoder::install(PacketProtection protection) {
    cipher_ = std::move(protection.cipher);
    mac_ = cipher_ && cipher_->isMAC() ? nullptr : std::move(protection.mac);
    chacha_ = dynamic_cast<ChaCha20Poly1305*>(cipher_.get());
    if (chacha_) {
        format_ = Format::CHACHA;
    } else if (cipher_ && cipher_->isMAC()) {
        format_ = Format::AEAD;
    } else if (mac_ && mac_->isETM()) {
        format_ = Format::ETM;
    } else {
        format_ = Format::RFC4253;
    }
    blockSize_ = chacha_ ? 8 : blockSizeOf(cipher_.get());
    macLength_ = cipher_ && cipher_->isMAC() ? cipher_->getMacLength()
                                              : (mac_ ? mac_->getMacLength() : 0);
    // Keeps the split-packet buffer large enough: 4 + length is at most maximum_, and the MAC adds
    // at most MAX_MAC_LENGTH.
    if (macLength_ > MAX_MAC_LENGTH) {
        throw IOException(std::string("MAC too long for the packet buffer"));
    }
}

void PacketDecoder::setCompression(std::unique_ptr<SshCompression> compression) {
    compression_ = std::move(compression);
    if (compression_) {
        compression_->setMaximumLength(maximum_);
    }
}

std::size_t PacketDecoder::bytesToStart() const noexcept {
    // In the RFC 4253 format the length lies inside the first encrypted block, so that whole block
    // is needed to read it.
    return format_ == Format::RFC4253 ? blockSize_ : 4;
}

void PacketDecoder::startPacket(std::span<std::uint8_t> packet) {
    std::uint32_t length;
    if (format_ == Format::CHACHA) {
        length = static_cast<std::uint32_t>(
            chacha_->readPacketLength(packet, UnsignedInteger64(std::uint64_t{sequence_})));
    } else {
        // Decrypts in place and advances the cipher, so this must run exactly once per packet;
        // finishPacket resumes after this block.
        if (format_ == Format::RFC4253 && cipher_) {
            cipher_->transform(packet, 0, blockSize_);
        }
        length = getUint32(packet.data());
    }
    // Fixed texts: a decrypted length is not echoed to anyone.
    if (length < 1 || length > 0x7FFFFFFFu) {
        throw IOException(std::string("Incoming packet has an invalid length"));
    }
    if (std::uint64_t{length} + 4 > maximum_) {
        throw PacketTooLongException("Incoming packet length exceeds maximum supported length of " +
                                     std::to_string(maximum_));
    }
    // With block size 8, length 20 passes in the RFC 4253 format (24 bytes), but the other formats
    // need 16 or 24.
    const std::size_t alignedPart = format_ == Format::RFC4253 ? length + 4 : length;
    if (alignedPart % blockSize_ != 0) {
        throw IOException(std::string("Incoming packet is not aligned to the cipher block size"));
    }
    length_ = length;
    total_ = 4 + std::size_t{length} + macLength_;
}

std::span<const std::uint8_t> PacketDecoder::finishPacket(std::span<std::uint8_t> packet) {
    const std::size_t length = length_;
    switch (format_) {
        case Format::RFC4253:
            // A packet of a single block was fully decrypted by startPacket and has nothing left
            // to transform.
            if (cipher_ && length + 4 > blockSize_) {
                cipher_->transform(packet, blockSize_, length + 4 - blockSize_);
            }
            if (mac_ && !mac_->verify(sequence_, packet, 0, length + 4, packet, length + 4)) {
                throw IOException(std::string("Corrupt Mac on input"));
            }
            break;
        case Format::AEAD:
            cipher_->transform(std::span<const std::uint8_t>(packet), 0, packet, 0,
                               length + 4 + macLength_);
            break;
        case Format::ETM:
            // Checked before decryption, so a forged packet never reaches the cipher.
            if (!mac_->verify(sequence_, packet, 0, length + 4, packet, length + 4)) {
                throw IOException(std::string("Corrupt Mac on input"));
            }
            if (cipher_) {
                cipher_->transform(packet, 4, length);
            }
            break;
        case Format::CHACHA:
            chacha_->transform(packet, 4, length + macLength_);
            break;
    }
    const std::size_t padding = packet[4];
    // Guarantees at least one payload byte and keeps the subtraction below from wrapping. For
    // length 20, padding 9 leaves 10 bytes, while padding 19 would leave none and is refused.
    if (padding < 4 || padding + 1 >= length) {
        throw IOException(std::string("Incoming packet has an invalid padding length"));
    }
    std::span<const std::uint8_t> payload = packet.subspan(5, length - padding - 1);
    if (compression_) {
        payload = compression_->uncompress(payload, 0, payload.size());
    }
    return payload;
}

PacketDecoder::Result PacketDecoder::decode(std::span<std::uint8_t> in) {
    Result result;
    std::span<std::uint8_t> packet;
    if (expecting_) {
        if (in.size() < bytesToStart()) {
            return result;
        }
        startPacket(in);
        if (in.size() >= total_) {
            // The whole packet is here: decrypt and check it where it lies.
            packet = in.first(total_);
            result.consumed = total_;
        } else {
            // total_ was checked against the maximum, so this never exceeds it.
            if (!buffer_ || capacity_ < total_) {
                // Sized for the largest packet rather than this one, so later split packets can
                // reuse it.
                capacity_ = maximum_ + MAX_MAC_LENGTH;
                buffer_.reset(new std::uint8_t[capacity_]);
            }
            // These bytes include the first block that startPacket may already have decrypted, so
            // it is not decrypted again.
            std::memcpy(buffer_.get(), in.data(), in.size());
            have_ = in.size();
            result.consumed = in.size();
            expecting_ = false;
            return result;
        }
    } else {
        // Takes only what this packet lacks; bytes of a following packet stay in `in` for the next
        // call.
        const std::size_t n = std::min(in.size(), total_ - have_);
        std::memcpy(buffer_.get() + have_, in.data(), n);
        have_ += n;
        result.consumed = n;
        if (have_ < total_) {
            return result;
        }
        packet = std::span<std::uint8_t>(buffer_.get(), total_);
    }
    expecting_ = true;
    have_ = 0;
    result.payload = finishPacket(packet);
    result.complete = true;
    // Reports the number this packet was verified under, then advances.
    result.sequence = sequence_++;
    bytes_ += result.payload.size();
    ++packets_;
    return result;
}

}  // namespace tarnwell::ssh
