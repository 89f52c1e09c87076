// What an SFTP server sends, parsed as the channel parses it. The first byte picks the parser:
//   0 VERSION (with "supported"/"supported2", "filename-charset", symlink order)
//   1-4 an attribute block for version 3-6, which must also survive a re-encoding round trip
//   5 a NAME reply (second byte: version), 6 a STATUS reply (second byte: version)
//   7 a byte stream cut into replies by the framing
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <span>
#include <vector>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/sftp/SftpChannel.h"
#include "ssh/sftp/SftpFileAttributes.h"

using namespace tarnwell::ssh;

namespace {

// Hands out the fuzz input once, then ends; swallows what the channel writes.
class BytesTransport : public SftpTransport {
  public:
    explicit BytesTransport(std::span<const uint8_t> data) : data_(data.begin(), data.end()) {}
    int read(std::span<uint8_t> dest) override {
        if (pos_ >= data_.size() || closed_) return -1;
        // Small, uneven pieces cross every buffer boundary.
        size_t n = std::min({dest.size(), data_.size() - pos_, size_t(1 + pos_ % 97)});
        std::memcpy(dest.data(), data_.data() + pos_, n);
        pos_ += n;
        return int(n);
    }
    int read(std::span<uint8_t> dest, std::chrono::milliseconds) override { return read(dest); }
    void write(std::span<const uint8_t>) override {}
    void close() override { closed_ = true; }
    bool isClosed() const override { return closed_; }

  private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
    bool closed_ = false;
};

std::shared_ptr<SftpChannel> channelFor(std::span<const uint8_t> stream = {}) {
    return std::make_shared<SftpChannel>(SftpChannel::PassKey(),
                                         std::make_unique<BytesTransport>(stream),
                                         SftpChannelOptions(), std::weak_ptr<Connection>());
}

void negotiate(SftpChannel& channel, int version) {
    ByteArrayWriter w;
    w.write(2);
    w.writeInt(version);
    ByteArrayReader r(w.toByteArray());
    channel.processVersionMessage(r);
}

void attributes(std::span<const uint8_t> block, int version) {
    std::vector<uint8_t> first;
    try {
        ByteArrayReader r(block);
        first = SftpFileAttributesBuilder::of(r, version, "UTF-8").build().toByteArray(version);
    } catch (const std::exception&) {
        return;
    }
    // What we wrote we must read back as the same block.
    ByteArrayReader again(first);
    const auto second = SftpFileAttributesBuilder::of(again, version, "UTF-8").build().toByteArray(version);
    if (second != first || again.available() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    const int version = 3 + (input[0] % 4);
    try {
        switch (data[0] % 8) {
            case 0: {
                auto ch = channelFor();
                std::vector<uint8_t> message(1, 2);
                message.insert(message.end(), input.begin(), input.end());
                ByteArrayReader r(std::move(message));
                ch->processVersionMessage(r);
                ch->getMaxReadLength();
                break;
            }
            case 1:
            case 2:
            case 3:
            case 4:
                attributes(input, 2 + data[0] % 8);
                break;
            case 5: {
                auto ch = channelFor();
                negotiate(*ch, version);
                SftpMessage m(SftpMessageType::SSH_FXP_NAME, 1,
                              std::vector<uint8_t>(input.begin() + 1, input.end()));
                for (auto& f : ch->extractFiles(m, std::string("/dir"))) {
                    f.attributes().toLogString();
                    f.hashCode();
                }
                break;
            }
            case 6: {
                auto ch = channelFor();
                negotiate(*ch, version);
                SftpMessage m(SftpMessageType::SSH_FXP_STATUS, 1,
                              std::vector<uint8_t>(input.begin() + 1, input.end()));
                ch->processStatusResponse(m, "/p");
                break;
            }
            case 7: {
                auto ch = channelFor(input);
                for (int i = 0; i < 1000; ++i) {
                    SftpMessage m = ch->nextReply([](int, uint32_t) { return std::span<uint8_t>(); });
                    if (m.getType() == SftpMessageType::SSH_FXP_ATTRS) ch->extractAttributes(m, "/p");
                }
                break;
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
