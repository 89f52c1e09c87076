// Stand-in definitions of the composite hook (see CompositeKeyFactories.h). Delete this file when
// the composite key classes define the two functions.
#include "ssh/keys/CompositeKeyFactories.h"

#include "ssh/common/SshException.h"

namespace tarnwell::ssh {

namespace {

class UnavailableKeyFactory final : public SshPublicKeyFactory {
  public:
    explicit UnavailableKeyFactory(const char* name) : name_(name) {}
    std::unique_ptr<SshPublicKey> create() const override {
        throw SshException(std::string(name_) + " is not supported",
                           SshException::UNSUPPORTED_ALGORITHM);
    }
    std::vector<std::string> getKeys() const override { return {name_}; }
    bool isEnabledByDefault() const override { return false; }

  private:
    const char* name_;
};

}  // namespace

std::shared_ptr<const SshPublicKeyFactory> mldsa44Ed25519PublicKeyFactory() {
    return std::make_shared<UnavailableKeyFactory>("ssh-mldsa44-ed25519");
}

std::shared_ptr<const SshPublicKeyFactory> mldsa87P384PublicKeyFactory() {
    return std::make_shared<UnavailableKeyFactory>("ssh-mldsa87-p384");
}

}  // namespace tarnwell::ssh
