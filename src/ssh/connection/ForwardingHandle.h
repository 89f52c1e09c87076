#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell::ssh {

// A running forwarding, local (a listener on a TCP port or Unix-domain socket) or remote. The
// handle registry and the tunnel tools hold it; their tests fake it by overriding close().
class ForwardingHandle {
  public:
    virtual ~ForwardingHandle() = default;

    // Stops the forwarding completely: a local listener stops accepting and ends every channel
    // forwarded through it; a remote forwarding is cancelled on the server. May throw.
    virtual void close() = 0;
    // The same; `force` also ends the channels forwarded through it at once. The default is
    // close().
    virtual void close(bool /*force*/) { close(); }
    // The socket path of a Unix-domain socket forwarding; none for TCP.
    virtual std::optional<std::string> boundPath() const { return std::nullopt; }
    // The port actually bound (the chosen one when 0 was asked for); none for Unix-domain
    // sockets.
    virtual std::optional<std::int32_t> boundPort() const { return std::nullopt; }
};

}  // namespace tarnwell::ssh
