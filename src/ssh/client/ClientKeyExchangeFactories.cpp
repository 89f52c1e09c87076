// The client's key-exchange methods, in the order they are probed and registered. Each
// method adds its one line here.

#include "ssh/client/Curve25519SHA256Client.h"
#include "ssh/client/DiffieHellmanEcdh.h"
#include "ssh/client/DiffieHellmanGroup.h"
#include "ssh/client/DiffieHellmanGroupExchange.h"
#include "ssh/client/RsaKeyExchange.h"
#include "ssh/client/SshClientContext.h"

namespace tarnwell::ssh {

// Every call builds sixteen new factory objects and hands them over in a vector, so two callers
// share nothing and each may reorder or drop entries in its own list. No entry is null:
// make_shared either yields an object or throws, and then no list is returned at all.
std::vector<std::shared_ptr<SshKeyExchangeClientFactory>> clientKeyExchangeFactories() {
    // Position is the only ranking given here, so a new method goes where it should rank, not
    // simply at the end. The entries named with Sha1 fill the last four places, behind
    // Rsa2048Sha256; moving one up changes when it is taken.
    return {
        std::make_shared<Curve25519SHA256Client::Factory>(),
        std::make_shared<Curve25519SHA256LibSshClient::Factory>(),
        // ECDH, fixed-group and group-exchange Diffie-Hellman, RSA.
        std::make_shared<DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory>(),
        std::make_shared<DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory>(),
        std::make_shared<DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory>(),
        std::make_shared<DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCEFactory>(),
        std::make_shared<DiffieHellmanGroup17Sha512JCE::DiffieHellmanGroup17Sha512JCEFactory>(),
        std::make_shared<DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCEFactory>(),
        std::make_shared<DiffieHellmanGroup15Sha512JCE::DiffieHellmanGroup15Sha512JCEFactory>(),
        std::make_shared<DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory>(),
        std::make_shared<DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory>(),
        std::make_shared<Rsa2048Sha256::Rsa2048Sha256Factory>(),
        std::make_shared<DiffieHellmanGroupExchangeSha1JCE::DiffieHellmanGroupExchangeSha1JCEFactory>(),
        std::make_shared<DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCEFactory>(),
        std::make_shared<DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCEFactory>(),
        std::make_shared<Rsa1024Sha1::Rsa1024Sha1Factory>(),
    };
}

}  // namespace tarnwell::ssh
