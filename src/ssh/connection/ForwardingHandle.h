#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ssh/connection/ForwardingRequest.h"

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
    // What was asked for; null for handles that were not made from a request.
    virtual std::shared_ptr<const ForwardingRequest> request() const { return nullptr; }
    virtual ForwardingType type() const { return ForwardingType::LOCAL; }
    virtual std::string toString() const { return "{" + std::string(forwardingTypeName(type())) + "}"; }

    // Whether a new request would collide with this running forwarding. Text comparison, not
    // of resolved addresses. A Unix-domain request or forwarding without a path (a fresh
    // temporary one) conflicts with nothing; TCP ones conflict on the same port (the bound one
    // for this side) when either binds every interface or both name the same address.
    bool conflicts(const ForwardingRequest& other) const;
};

}  // namespace tarnwell::ssh
