#pragma once

namespace tarnwell::ssh {

// A running forwarding, local (a listener on a TCP port or Unix-domain socket) or remote.
//
// Only the part that the handle registry relies on is declared so far; the connection layer
// completes the interface in place.
class ForwardingHandle {
  public:
    virtual ~ForwardingHandle() = default;

    // Stops the forwarding completely: a local listener stops accepting and ends every channel
    // forwarded through it; a remote forwarding is cancelled on the server. May throw.
    virtual void close() = 0;
};

}  // namespace tarnwell::ssh
