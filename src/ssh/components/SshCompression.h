#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/components/Component.h"

namespace tarnwell::ssh {

// A payload compression method of the SSH transport. An instance serves one direction; its
// stream carries history from packet to packet, so payloads must pass in sequence order.
class SshCompression : public SshComponent {
  public:
    static constexpr int COMPRESS_MODE = 1;
    static constexpr int DECOMPRESS_MODE = 0;

    // The compressed form of `length` bytes of data from `start`. The returned view points into
    // the instance's reused output area (or into data itself for the identity method) and stays
    // valid until the next compress/uncompress call on this instance.
    virtual std::span<const uint8_t> compress(std::span<const uint8_t> data, std::size_t start,
                                              std::size_t length) = 0;
    // mode 1 compresses, 0 decompresses; level is zlib's compression level.
    virtual void init(int mode, int level) = 0;
    // Whether the transport switches the method on only after user authentication.
    virtual bool isDelayedUntilAuthenticated() const { return false; }
    std::string getAlgorithm() const override = 0;
    // The decompressed bytes; the view has the same lifetime as compress()'s. Corrupt input
    // raises IOException "Failed to uncompress.".
    virtual std::span<const uint8_t> uncompress(std::span<const uint8_t> data, std::size_t start,
                                                std::size_t length) = 0;
    // Bounds what one call may produce (the transport passes its maximum packet length, so a
    // small packet cannot inflate without limit). Methods that never grow data ignore it.
    virtual void setMaximumLength(std::size_t maximum) { (void)maximum; }
};

using SshCompressionFactory = ComponentInstanceFactory<SshCompression>;

}  // namespace tarnwell::ssh
