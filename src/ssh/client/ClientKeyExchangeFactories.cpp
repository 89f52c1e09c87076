// The client's key-exchange methods, in the order they are probed and registered. Each
// method adds its one line here.

#include "ssh/client/Curve25519SHA256Client.h"
#include "ssh/client/SshClientContext.h"

namespace tarnwell::ssh {

std::vector<std::shared_ptr<SshKeyExchangeClientFactory>> clientKeyExchangeFactories() {
    return {
        std::make_shared<Curve25519SHA256Client::Factory>(),
        std::make_shared<Curve25519SHA256LibSshClient::Factory>(),
    };
}

}  // namespace tarnwell::ssh
