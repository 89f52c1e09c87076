#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/components/SshCipher.h"
#include "ssh/components/SshCompression.h"
#include "ssh/components/SshHmac.h"

namespace tarnwell::ssh {

class ChaCha20Poly1305;

// A packet whose length field is above the maximum: the transport answers it with a DISCONNECT
// carrying this fixed text (no decrypted value is echoed).
class PacketTooLongException : public IOException {
  public:
    using IOException::IOException;
    const char* kindName() const noexcept override { return "PacketTooLongException"; }
};

// The binary packet formats of one direction (RFC 4253 section 6; encrypt-then-MAC;
// chacha20-poly1305@openssh.com; AES-GCM per RFC 5647), chosen from what is installed:
// a ChaCha20Poly1305 cipher, else an ETM MAC, else RFC 4253 (plain, with MAC, or AEAD).
// Components belong to the codec; install them only between packets. Not thread-safe: the
// transport's outgoing or incoming lock guards each half.
struct PacketProtection {
    std::unique_ptr<SshCipher> cipher;
    std::unique_ptr<SshHmac> mac;
};

// Writes payloads as packets. Sequence numbers wrap at 2^32; counters are 64-bit.
class PacketEncoder {
  public:
    PacketEncoder() = default;
    PacketEncoder(const PacketEncoder&) = delete;
    PacketEncoder& operator=(const PacketEncoder&) = delete;

    // Replaces cipher and MAC; the compression stays (its stream spans key exchanges).
    void install(PacketProtection protection);
    void setCompression(std::unique_ptr<SshCompression> compression);
    bool hasCompression() const noexcept { return compression_ != nullptr; }
    void resetSequence() noexcept { sequence_ = 0; }
    std::uint32_t sequence() const noexcept { return sequence_; }
    // For tests of the wrap-around.
    void setSequence(std::uint32_t sequence) noexcept { sequence_ = sequence; }

    // The largest packet `payloadLength` bytes can make (before compression).
    std::size_t maximumPacketSize(std::size_t payloadLength) const noexcept;
    // Encodes one payload (message id first) as a packet at the start of `out` and returns its
    // length on the wire. IOException when it does not fit; nothing then counts.
    std::size_t encode(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
    // Where a payload written in place starts in the packet, and the most a packet of `room`
    // bytes can hold there (0 with compression, which needs the payload elsewhere).
    static constexpr std::size_t PAYLOAD_OFFSET = 5;
    std::size_t payloadRoom(std::size_t room) const noexcept;
    // As encode, for the `n` payload bytes already at out[PAYLOAD_OFFSET] (no compression).
    std::size_t encodePlaced(std::size_t n, std::span<std::uint8_t> out);

    std::uint64_t bytesSinceKeyExchange() const noexcept { return bytes_; }
    std::uint64_t packetsSinceKeyExchange() const noexcept { return packets_; }
    void resetCounters() noexcept { bytes_ = packets_ = 0; }

  private:
    // Fills `out` with fresh random bytes from a reserve drawn from the generator in blocks:
    // one generator call per packet costs more than the small packets' encryption. No byte is
    // handed out twice.
    void randomPadding(std::span<std::uint8_t> out);
    // Frames and protects the n payload bytes at out[PAYLOAD_OFFSET].
    std::size_t seal(std::size_t n, std::span<std::uint8_t> out);

    std::unique_ptr<SshCipher> cipher_;
    std::unique_ptr<SshHmac> mac_;
    std::unique_ptr<SshCompression> compression_;
    std::unique_ptr<std::uint8_t[]> paddingReserve_;
    std::size_t paddingUsed_ = 0;
    ChaCha20Poly1305* chacha_ = nullptr;
    std::size_t blockSize_ = 8;
    std::size_t macLength_ = 0;
    std::uint32_t sequence_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t packets_ = 0;
};

// Reads packets from the bytes it is given. A packet that lies whole in the given span is
// decrypted and checked in place there (the engine's read buffer); the start of a packet that
// does not is moved into the decoder's own buffer, which later bytes complete. Every check of
// the length field runs before anything is copied or decrypted beyond the first block:
// length >= 1, aligned to the block size, 4 + length within the maximum. After decryption and
// the MAC or tag check: padding >= 4 and payload >= 1. Inflated payloads are bounded by the
// maximum packet length.
class PacketDecoder {
  public:
    struct Result {
        // Bytes taken from the input (all of them when the packet is not complete yet).
        std::size_t consumed = 0;
        bool complete = false;
        // Valid until the next decode call or change of the decoder.
        std::span<const std::uint8_t> payload;
        std::uint32_t sequence = 0;
    };

    explicit PacketDecoder(std::size_t maximumPacketLength = 131328);
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    // Replaces cipher and MAC; the compression stays (its stream spans key exchanges).
    void install(PacketProtection protection);
    void setCompression(std::unique_ptr<SshCompression> compression);
    bool hasCompression() const noexcept { return compression_ != nullptr; }
    void resetSequence() noexcept { sequence_ = 0; }
    std::uint32_t sequence() const noexcept { return sequence_; }
    void setSequence(std::uint32_t sequence) noexcept { sequence_ = sequence; }
    void setMaximumPacketLength(std::size_t maximum);
    std::size_t maximumPacketLength() const noexcept { return maximum_; }

    // Bytes the next call needs before it can start a packet (it consumes nothing with fewer).
    std::size_t bytesToStart() const noexcept;
    bool expectingNewPacket() const noexcept { return expecting_; }
    // Bytes still missing from the packet in progress (0 when expecting a new one).
    std::size_t bytesNeeded() const noexcept { return expecting_ ? 0 : total_ - have_; }

    // Takes bytes of at most one packet from `in` (which it may decrypt in place). Throws
    // IOException for a malformed or unauthentic packet (PacketTooLongException for a length
    // above the maximum); the decoder must not be used again after a failure.
    Result decode(std::span<std::uint8_t> in);

    // Frees the buffer of split packets while no packet is in progress (it comes back on the
    // next split packet), so an idle connection does not keep a maximum-sized buffer. Invalidates
    // the payload of a packet that was assembled in it.
    void releaseBuffer() noexcept;
    // Bytes held for split packets (0 until one arrives and after releaseBuffer).
    std::size_t bufferCapacity() const noexcept { return buffer_ ? capacity_ : 0; }

    std::uint64_t bytesSinceKeyExchange() const noexcept { return bytes_; }
    std::uint64_t packetsSinceKeyExchange() const noexcept { return packets_; }
    void resetCounters() noexcept { bytes_ = packets_ = 0; }

  private:
    enum class Format { RFC4253, AEAD, ETM, CHACHA };
    // Reads the length from the start of `packet` (decrypting the first block in place for a
    // plain cipher) and checks it; sets length_ and total_.
    void startPacket(std::span<std::uint8_t> packet);
    std::span<const std::uint8_t> finishPacket(std::span<std::uint8_t> packet);

    std::unique_ptr<SshCipher> cipher_;
    std::unique_ptr<SshHmac> mac_;
    std::unique_ptr<SshCompression> compression_;
    ChaCha20Poly1305* chacha_ = nullptr;
    Format format_ = Format::RFC4253;
    std::size_t blockSize_ = 8;
    std::size_t macLength_ = 0;
    std::size_t maximum_;
    // Uninitialised: only the bytes of split packets are ever touched.
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    bool expecting_ = true;
    std::size_t have_ = 0;
    std::size_t total_ = 0;
    std::uint32_t length_ = 0;
    std::uint32_t sequence_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t packets_ = 0;
};

}  // namespace tarnwell::ssh
