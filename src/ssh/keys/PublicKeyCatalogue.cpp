/*
 * Lists the factories of the supported public-key algorithms as one ordered vector, through which
 * a caller can reach each algorithm without knowing its class. No state is kept between calls.
 */
#include "ssh/keys/PublicKeyCatalogue.h"

#include "ssh/keys/CompositeKeyFactories.h"
#include "ssh/keys/OpenSshCertificates.h"
#include "ssh/keys/Ssh2DsaPublicKey.h"
#include "ssh/keys/Ssh2EcdsaSha2NistPublicKey.h"
#include "ssh/keys/Ssh2RsaPublicKey.h"
#include "ssh/keys/SshEd25519PublicKeyJCE.h"

namespace tarnwell::ssh {

// Position carries meaning, so a new entry belongs where its rank in a tie should be, not simply
// at the end. The seven certificate factories stand ahead of the plain keys, and among the RSA
// certificates the SHA-256 one precedes the SHA-512 one.
std::vector<std::shared_ptr<const SshPublicKeyFactory>> publicKeyCatalogue() {
    // Sixteen factories are created anew on each call, so their pointers differ between two
    // results. The element type is const, so holders cannot alter a factory through the list.
    return {
        std::make_shared<
            OpenSshEcdsaSha2Nist256Certificate::OpenSshEcdsaSha2Nist256CertificateFactory>(),
        std::make_shared<
            OpenSshEcdsaSha2Nist384Certificate::OpenSshEcdsaSha2Nist384CertificateFactory>(),
        std::make_shared<
            OpenSshEcdsaSha2Nist521Certificate::OpenSshEcdsaSha2Nist521CertificateFactory>(),
        std::make_shared<OpenSshEd25519Certificate::OpenSshEd25519CertificateFactory>(),
        std::make_shared<OpenSshRsaCertificate::OpenSshRsaCertificateFactory>(),
        std::make_shared<OpenSshRsaSha256Certificate::OpenSshRsaSha256CertificateFactory>(),
        std::make_shared<OpenSshRsaSha512Certificate::OpenSshRsaSha512CertificateFactory>(),
        std::make_shared<Ssh2DsaPublicKey::Ssh2DsaPublicKeyFactory>(),
        std::make_shared<Ssh2EcdsaSha2Nist256PublicKey::Ssh2EcdsaSha2Nist256PublicKeyFactory>(),
        std::make_shared<Ssh2EcdsaSha2Nist384PublicKey::Ssh2EcdsaSha2Nist384PublicKeyFactory>(),
        std::make_shared<Ssh2EcdsaSha2Nist521PublicKey::Ssh2EcdsaSha2Nist521PublicKeyFactory>(),
        std::make_shared<Ssh2RsaPublicKey::Ssh2RsaPublicKeyFactory>(),
        std::make_shared<Ssh2RsaPublicKeySHA256::Ssh2RsaPublicKeySHA256Factory>(),
        std::make_shared<Ssh2RsaPublicKeySHA512::Ssh2RsaPublicKeySHA512Factory>(),
        std::make_shared<SshEd448PublicKeyJCE::SshEd448PublicKeyJCEFactory>(),
        std::make_shared<SshEd25519PublicKeyJCE::SshEd25519PublicKeyJCEFactory>(),
        mldsa44Ed25519PublicKeyFactory(),
        mldsa87P384PublicKeyFactory(),
    };
}

}  // namespace tarnwell::ssh
