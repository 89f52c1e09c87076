// Feeds arbitrary bytes to private-key file detection and every reader behind it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/keys/PEMReader.h"
#include "ssh/keys/SshPrivateKeyFileFactory.h"

namespace {

// bcrypt costs about 4 ms a round per 32 derived bytes (far more in an instrumented build), by
// design: files may ask for up to 1024 rounds. Inputs asking for more than 4 are read without a
// passphrase only, so that a run explores the parsers instead of the key derivation.
bool costlyDerivation(std::span<const uint8_t> data) {
    try {
        const tarnwell::ssh::PEMReader pem(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        const auto body = pem.decryptPayload(std::nullopt);
        tarnwell::ssh::ByteArrayReader reader(body);
        reader.readView(15);
        reader.readString();
        if (reader.readString() != "bcrypt") {
            return false;
        }
        tarnwell::ssh::ByteArrayReader options(reader.readBinaryStringView());
        options.readBinaryStringView();
        return options.readInt() > 4;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto file = tarnwell::ssh::SshPrivateKeyFileFactory::parse(std::span(data, size));
        file->isPassphraseProtected();
        const bool costly = costlyDerivation(std::span(data, size));
        for (const auto& passphrase :
             {std::optional<std::string>(), std::optional<std::string>("secret")}) {
            if (passphrase && costly) {
                continue;
            }
            try {
                file->toKeyPair(passphrase);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
