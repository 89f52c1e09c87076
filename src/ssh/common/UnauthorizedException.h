#pragma once

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// A requested operation is outside the granted permissions (e.g. a forwarding that the
// ForwardingPolicy refuses). Not an SshException; carries only an optional message.
class UnauthorizedException : public Exception {
  public:
    using Exception::Exception;
    const char* kindName() const noexcept override { return "UnauthorizedException"; }
};

}  // namespace tarnwell::ssh
