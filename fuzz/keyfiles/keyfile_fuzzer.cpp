// Feeds arbitrary bytes to private-key file detection and every reader behind it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "ssh/keys/SshPrivateKeyFileFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto file = tarnwell::ssh::SshPrivateKeyFileFactory::parse(std::span(data, size));
        file->isPassphraseProtected();
        for (const auto& passphrase :
             {std::optional<std::string>(), std::optional<std::string>("secret")}) {
            try {
                file->toKeyPair(passphrase);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
