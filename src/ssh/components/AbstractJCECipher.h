#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ssh/components/AbstractSshCipher.h"
#include "ssh/components/OpenSslTypes.h"

namespace tarnwell::ssh {

// A cipher computed by the cryptography provider: owns one OpenSSL cipher context and the fixed
// facts of the algorithm.
//
// `transformation` ("AES/CTR/NoPadding") is the name the provider selection is asked about;
// `engineName` is OpenSSL's name of the cipher ("AES-128-CTR").
class AbstractJCECipher : public AbstractSshCipher {
  public:
    ~AbstractJCECipher() override;

    std::size_t getBlockSize() const override { return blockSize_; }
    std::size_t getKeyLength() const override { return keyLength_; }
    // The provider that serves the cipher ("default", "legacy"), or none.
    std::optional<std::string> getProvider() const;
    const std::string& getTransformation() const noexcept { return transformation_; }
    const std::string& getKeySpec() const noexcept { return keySpec_; }

    // The plain streaming transform (ArcFour): range checks, then the provider's update.
    void transform(std::span<const uint8_t> src, std::size_t srcOffset, std::span<uint8_t> dest,
                   std::size_t destOffset, std::size_t length) override;
    using SshCipher::transform;

  protected:
    // IOException "Algorithm not supported:<transformation>" when the provider lacks it.
    AbstractJCECipher(std::string transformation, std::string keySpec, std::string engineName,
                      std::size_t keyLength, std::size_t blockSize, std::string name,
                      SecurityLevel level, int32_t priority);

    // Replaces the provider cipher with a fresh, unkeyed one (createCipher).
    void createCipher();
    // Keys the provider cipher: encrypt when mode is 0. iv may be empty. IOException "Invalid
    // encryption key" / "Invalid algorithm parameter" with the provider's error as cause.
    void initProvider(int mode, std::span<const uint8_t> key, std::span<const uint8_t> iv);
    // Rejects key/iv arrays shorter than the cipher needs (IllegalArgumentException).
    void checkKeyAndIv(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                       std::size_t ivNeeded) const;

    EVP_CIPHER_CTX* ctx() const noexcept { return ctx_.get(); }
    const std::string& engineName() const noexcept { return engineName_; }

  private:
    std::string transformation_;
    std::string keySpec_;
    std::string engineName_;
    std::size_t keyLength_;
    std::size_t blockSize_;
    const EVP_CIPHER* cipher_ = nullptr;
    EvpCipherCtxPtr ctx_;
};

namespace cipher_detail {
// Runs EVP_CipherUpdate over any length (OpenSSL takes int lengths). Returns the bytes written.
std::size_t update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, std::size_t length);
// Wraps the provider's current error as the cause of an IOException.
[[noreturn]] void throwProviderFailure(const std::string& message, std::string_view fallback);
}  // namespace cipher_detail

}  // namespace tarnwell::ssh
