#pragma once

namespace tarnwell::ssh {

// Thrown by a channel's openChannel to say that it will confirm or refuse the peer's open
// itself later (through the connection protocol's sendChannelOpenConfirmation or
// sendChannelOpenFailure). Deliberately not a std::exception: it is a signal, not a failure.
struct WriteOperationRequest {};

}  // namespace tarnwell::ssh
