#pragma once

#include <memory>

#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// Hook for the composite post-quantum algorithms "ssh-mldsa44-ed25519" and "ssh-mldsa87-p384".
// The component manager registers the two factories these functions return, in its catalogue
// order, and never calls create() while they are off (isEnabledByDefault false, and nothing
// turns them on). The composite key classes define both functions next to their classes; until
// they do, CompositeKeyFactories.cpp supplies factories that answer the names and cannot create
// keys (that file is removed when the real definitions land).
std::shared_ptr<const SshPublicKeyFactory> mldsa44Ed25519PublicKeyFactory();
std::shared_ptr<const SshPublicKeyFactory> mldsa87P384PublicKeyFactory();

}  // namespace tarnwell::ssh
