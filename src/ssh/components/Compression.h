#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ssh/components/SshCompression.h"

namespace tarnwell::ssh {

// "none": payloads pass unchanged (the result is a view of the input).
class NoneCompression final : public SshCompression {
  public:
    static constexpr const char* NAME = "none";
    std::span<const uint8_t> compress(std::span<const uint8_t> data, std::size_t start,
                                      std::size_t length) override;
    void init(int, int) override {}
    std::string getAlgorithm() const override { return NAME; }
    std::span<const uint8_t> uncompress(std::span<const uint8_t> data, std::size_t start,
                                        std::size_t length) override;
};

// "zlib" (RFC 4253): one zlib-format stream per direction, carried from packet to packet; every
// packet ends at a sync flush so the peer can inflate it on arrival.
//
// The output area starts at 65535 bytes and grows as a packet needs, up to the maximum length
// (a session channel's 65536-byte data makes payloads above 65535 bytes). Output beyond the
// maximum fails: IOException "Failed to compress." or "Failed to uncompress.", as does corrupt
// input.
class ZLibCompression : public SshCompression {
  public:
    static constexpr const char* NAME = "zlib";
    // The transport's default maximum packet length.
    static constexpr std::size_t DEFAULT_MAXIMUM_LENGTH = 131328;

    ZLibCompression();
    ~ZLibCompression() override;
    ZLibCompression(const ZLibCompression&) = delete;
    ZLibCompression& operator=(const ZLibCompression&) = delete;

    std::span<const uint8_t> compress(std::span<const uint8_t> data, std::size_t start,
                                      std::size_t length) override;
    // mode 1 deflates at level (zlib refuses an invalid level: IOException), 0 inflates; other
    // modes make nothing.
    void init(int mode, int level) override;
    std::string getAlgorithm() const override { return NAME; }
    std::span<const uint8_t> uncompress(std::span<const uint8_t> data, std::size_t start,
                                        std::size_t length) override;

    // The largest output one call may produce (at least 65535).
    void setMaximumLength(std::size_t maximum) override;
    std::size_t getMaximumLength() const noexcept { return maximum_; }

  private:
    bool grow(std::vector<uint8_t>& area);

    z_stream deflater_{};
    z_stream inflater_{};
    bool deflating_ = false;
    bool inflating_ = false;
    std::size_t maximum_ = DEFAULT_MAXIMUM_LENGTH;
    std::vector<uint8_t> compressed_;
    std::vector<uint8_t> uncompressed_;
};

// "zlib@openssh.com": the same compression, switched on by the transport only once user
// authentication has succeeded.
class OpenSSHZLibCompression final : public ZLibCompression {
  public:
    static constexpr const char* NAME = "zlib@openssh.com";
    bool isDelayedUntilAuthenticated() const override { return true; }
    std::string getAlgorithm() const override { return NAME; }
};

using NoneCompressionFactory = SingleNameFactory<SshCompression, NoneCompression>;
using ZLibCompressionFactory = SingleNameFactory<SshCompression, ZLibCompression>;
using OpenSSHZLibCompressionFactory = SingleNameFactory<SshCompression, OpenSSHZLibCompression>;

}  // namespace tarnwell::ssh
