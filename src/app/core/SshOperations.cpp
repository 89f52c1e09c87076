#include "app/core/SshOperations.h"

#include <openssl/crypto.h>

#include "ssh/common/SshException.h"

namespace tarnwell::app {

namespace {

void wipe(std::optional<std::string>& secret) {
    if (secret && !secret->empty()) {
        OPENSSL_cleanse(secret->data(), secret->size());
    }
    secret.reset();
}

// Until the client API is linked in, every operation reports that it is missing.
class UnavailableSshOperations final : public SshOperations {
  public:
    std::shared_ptr<ssh::SshClient> connect(const SshConnectSettings&) override { missing(); }
    std::vector<std::string> remotePublicKeys(ssh::SshClient&) override { missing(); }
    std::string remoteIdentification(ssh::SshClient&) override { missing(); }
    std::shared_ptr<ssh::SessionChannelNG> openSession(ssh::SshClient&, int) override {
        missing();
    }
    bool requestPty(ssh::SessionChannelNG&, const std::string&, int, int, int) override {
        missing();
    }
    bool startShell(ssh::SessionChannelNG&, int) override { missing(); }
    bool executeCommand(ssh::SessionChannelNG&, const std::string&, const std::string&,
                        int) override {
        missing();
    }
    std::size_t available(ssh::SessionChannelNG&, SessionStream) override { missing(); }
    long read(ssh::SessionChannelNG&, SessionStream, std::span<std::uint8_t>, int) override {
        missing();
    }
    void write(ssh::SessionChannelNG&, std::span<const std::uint8_t>) override { missing(); }
    std::int32_t exitStatus(ssh::SessionChannelNG&) override { missing(); }
    void waitForExitStatus(ssh::SessionChannelNG&, int) override { missing(); }

  private:
    [[noreturn]] static void missing() {
        throw ssh::SshException(std::string("The SSH client is not available in this build"),
                                ssh::SshException::BAD_API_USAGE);
    }
};

}  // namespace

SshConnectSettings::~SshConnectSettings() {
    wipe(password);
    wipe(privateKeyPassphrase);
}

std::shared_ptr<SshOperations> defaultSshOperations() {
    static const std::shared_ptr<SshOperations> instance =
        std::make_shared<UnavailableSshOperations>();
    return instance;
}

}  // namespace tarnwell::app
