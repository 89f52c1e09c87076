#pragma once

#include <string>
#include <vector>

#include "ssh/components/Digest.h"
#include "ssh/components/OpenSslTypes.h"

namespace tarnwell::ssh {

// A Digest over a provider message digest. The constructor fetches the algorithm by its
// provider name ("SHA-256") and fails with NoSuchAlgorithmException when it is not offered.
class AbstractDigest : public Digest {
  public:
    explicit AbstractDigest(std::string algorithm);
    ~AbstractDigest() override;

    void putBytes(std::span<const uint8_t> data) override;
    using Digest::putBytes;
    void putByte(uint8_t b) override;
    void putInt(uint32_t value) override;
    void putString(std::string_view text) override;
    void putBigInteger(const BigInteger& value) override;
    std::vector<uint8_t> doFinal() override;
    // The hash into out (at least getDigestLength() bytes); returns the length. Resets.
    std::size_t doFinal(std::span<uint8_t> out);
    void reset() override;
    std::string getProvider() const override;
    std::size_t getDigestLength() const override;
    const std::string& getAlgorithm() const noexcept { return algorithm_; }

  private:
    std::string algorithm_;
    const EVP_MD* md_;
    EvpMdCtxPtr ctx_;
};

class MD5Digest final : public AbstractDigest {
  public:
    MD5Digest() : AbstractDigest("MD5") {}
};
class SHA1Digest final : public AbstractDigest {
  public:
    SHA1Digest() : AbstractDigest("SHA-1") {}
};
class SHA256Digest final : public AbstractDigest {
  public:
    SHA256Digest() : AbstractDigest("SHA-256") {}
};
class SHA384Digest final : public AbstractDigest {
  public:
    SHA384Digest() : AbstractDigest("SHA-384") {}
};
class SHA512Digest final : public AbstractDigest {
  public:
    SHA512Digest() : AbstractDigest("SHA-512") {}
};

// A digest factory registered under one or two names (the first is the primary name).
template <class Concrete>
class NamedDigestFactory : public DigestFactory {
  public:
    explicit NamedDigestFactory(std::vector<std::string> names) : names_(std::move(names)) {}
    std::unique_ptr<Digest> create() const override { return std::make_unique<Concrete>(); }
    std::vector<std::string> getKeys() const override { return names_; }

  private:
    std::vector<std::string> names_;
};

struct MD5DigestFactory : NamedDigestFactory<MD5Digest> {
    MD5DigestFactory() : NamedDigestFactory({"MD5"}) {}
};
struct SHA1DigestFactory : NamedDigestFactory<SHA1Digest> {
    SHA1DigestFactory() : NamedDigestFactory({"SHA-1", "SHA1"}) {}
};
struct SHA256DigestFactory : NamedDigestFactory<SHA256Digest> {
    SHA256DigestFactory() : NamedDigestFactory({"SHA-256", "SHA256"}) {}
};
struct SHA384DigestFactory : NamedDigestFactory<SHA384Digest> {
    SHA384DigestFactory() : NamedDigestFactory({"SHA-384", "SHA384"}) {}
};
struct SHA512DigestFactory : NamedDigestFactory<SHA512Digest> {
    SHA512DigestFactory() : NamedDigestFactory({"SHA-512", "SHA512"}) {}
};

}  // namespace tarnwell::ssh
