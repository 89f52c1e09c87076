#pragma once

#include <memory>
#include <vector>

#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// The public-key and certificate algorithms, one factory each, in the order in which the
// component manager tests and registers them (it decides ties in ranking). The two composite
// algorithms come last and are off by default.
std::vector<std::shared_ptr<const SshPublicKeyFactory>> publicKeyCatalogue();

}  // namespace tarnwell::ssh
