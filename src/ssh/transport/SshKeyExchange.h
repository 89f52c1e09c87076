#pragma once

#include "ssh/components/Component.h"

namespace tarnwell::ssh {

// A key-exchange method as the context's list ranks it. The client's key exchanges derive from
// it and add the exchange itself (init, message processing, the exchange hash); the context
// only names, ranks and instantiates them.
class SshKeyExchange : public SecureComponent {};

}  // namespace tarnwell::ssh
