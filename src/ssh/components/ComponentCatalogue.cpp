/*
 * Holds the lists of algorithm factories from which name tables are filled. Each list is a
 * function-local static, built on the first call and then handed out by const reference, so later
 * calls return the same factory objects. C++ makes that first initialisation happen once even when
 * threads race for it. No cipher, MAC, digest or compression object is created here; that waits
 * for a factory's create().
 */
#include "ssh/components/ComponentCatalogue.h"

#include "ssh/components/AesGcm.h"
#include "ssh/components/ArcFour.h"
#include "ssh/components/CbcCiphers.h"
#include "ssh/components/ChaCha20Poly1305.h"
#include "ssh/components/Compression.h"
#include "ssh/components/CtrCiphers.h"
#include "ssh/components/Digests.h"
#include "ssh/components/Hmacs.h"
#include "ssh/components/NoneComponents.h"
#include "ssh/components/Umac.h"

namespace tarnwell::ssh::ComponentCatalogue {

// An entry is not tied to a direction, because the mode is given later, to the cipher's init.
// Position matters when two names fall into the same bucket of a ComponentFactory table: the one
// added earlier is enumerated first.
const std::vector<std::shared_ptr<const SshCipherFactory>>& ciphers() {
    static const std::vector<std::shared_ptr<const SshCipherFactory>> list = {
        std::make_shared<NoneCipherFactory>(),   std::make_shared<AES128CbcFactory>(),
        std::make_shared<AES128CtrFactory>(),    std::make_shared<AES128GcmFactory>(),
        std::make_shared<AES192CbcFactory>(),    std::make_shared<AES192CtrFactory>(),
        std::make_shared<AES256CbcFactory>(),    std::make_shared<AES256CtrFactory>(),
        std::make_shared<AES256GcmFactory>(),    std::make_shared<ArcFourFactory>(),
        std::make_shared<ArcFour128Factory>(),   std::make_shared<ArcFour256Factory>(),
        std::make_shared<BlowfishCbcFactory>(),  std::make_shared<TripleDesCbcFactory>(),
        std::make_shared<TripleDesCtrFactory>(), std::make_shared<ChaCha20Poly1305Factory>(),
    };
    return list;
}

// Every variant needs its own entry, because a factory is found by name and create() takes no
// argument to select a tag length or mode. The UMACs, for example, are four sizes in three
// families, hence twelve entries.
const std::vector<std::shared_ptr<const SshHmacFactory>>& macs() {
    static const std::vector<std::shared_ptr<const SshHmacFactory>> list = {
        std::make_shared<NoneHmacFactory>(),
        std::make_shared<HmacMD5Factory>(),
        std::make_shared<HmacMD596Factory>(),
        std::make_shared<HmacMD5ETMFactory>(),
        std::make_shared<HmacRipeMd160Factory>(),
        std::make_shared<HmacRipeMd160ETMFactory>(),
        std::make_shared<HmacSha1Factory>(),
        std::make_shared<HmacSha196Factory>(),
        std::make_shared<HmacSha1ETMFactory>(),
        std::make_shared<HmacSha256Factory>(),
        std::make_shared<HmacSha256_96Factory>(),
        std::make_shared<HmacSha256_at_ssh_dot_comFactory>(),
        std::make_shared<HmacSha256ETMFactory>(),
        std::make_shared<HmacSha512Factory>(),
        std::make_shared<HmacSha512_96Factory>(),
        std::make_shared<HmacSha512ETMFactory>(),
        std::make_shared<Umac32Factory>(),
        std::make_shared<Umac64Factory>(),
        std::make_shared<Umac96Factory>(),
        std::make_shared<Umac128Factory>(),
        std::make_shared<Umac32OpenSshFactory>(),
        std::make_shared<Umac64OpenSshFactory>(),
        std::make_shared<Umac96OpenSshFactory>(),
        std::make_shared<Umac128OpenSshFactory>(),
        std::make_shared<Umac32OpenSshEtmFactory>(),
        std::make_shared<Umac64OpenSshEtmFactory>(),
        std::make_shared<Umac96OpenSshEtmFactory>(),
        std::make_shared<Umac128OpenSshEtmFactory>(),
    };
    return list;
}

// Five entries can yield more than five table names, since add() registers a factory under every
// key it returns.
const std::vector<std::shared_ptr<const DigestFactory>>& digests() {
    static const std::vector<std::shared_ptr<const DigestFactory>> list = {
        std::make_shared<MD5DigestFactory>(),    std::make_shared<SHA1DigestFactory>(),
        std::make_shared<SHA256DigestFactory>(), std::make_shared<SHA384DigestFactory>(),
        std::make_shared<SHA512DigestFactory>(),
    };
    return list;
}

// Kept apart from compressions(), so code that walks that list does not meet it and has to ask for
// it here. Each call returns another shared pointer to the same factory.
std::shared_ptr<const SshCompressionFactory> noneCompression() {
    static const auto none = std::make_shared<NoneCompressionFactory>();
    return none;
}

// Does not include the factory from noneCompression().
const std::vector<std::shared_ptr<const SshCompressionFactory>>& compressions() {
    static const std::vector<std::shared_ptr<const SshCompressionFactory>> list = {
        std::make_shared<ZLibCompressionFactory>(),
        std::make_shared<OpenSSHZLibCompressionFactory>(),
    };
    return list;
}

}  // namespace tarnwell::ssh::ComponentCatalogue
