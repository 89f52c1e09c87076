#include "ssh/transport/CompressionFactories.h"

#include <string>

namespace tarnwell::ssh {

namespace {

class NoneCompression final : public SshCompression {
  public:
    static constexpr const char* NAME = "none";
    std::span<const uint8_t> compress(std::span<const uint8_t> data, std::size_t start,
                                      std::size_t length) override {
        return data.subspan(start, length);
    }
    void init(int, int) override {}
    std::string getAlgorithm() const override { return NAME; }
    std::span<const uint8_t> uncompress(std::span<const uint8_t> data, std::size_t start,
                                        std::size_t length) override {
        return data.subspan(start, length);
    }
};

}  // namespace

std::vector<std::shared_ptr<const SshCompressionFactory>> compressionFactories() {
    return {std::make_shared<SingleNameFactory<SshCompression, NoneCompression>>()};
}

}  // namespace tarnwell::ssh
