#pragma once

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

// Access is refused (e.g. a local path outside the file layer's sandbox). Not an SshException;
// carries only a message.
class PermissionDeniedException : public Exception {
  public:
    using Exception::Exception;
    const char* kindName() const noexcept override { return "PermissionDeniedException"; }
};

}  // namespace tarnwell::ssh
