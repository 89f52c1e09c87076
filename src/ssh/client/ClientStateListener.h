#pragma once

namespace tarnwell::ssh {

class TransportProtocol;

// Notices of one client connection's state, each run as a task on the connection's events
// queue (never on the transport's own thread). The system registers none of its own.
class ClientStateListener {
  public:
    virtual ~ClientStateListener() = default;
    virtual void connected(TransportProtocol& transport) { (void)transport; }
    virtual void disconnected(TransportProtocol& transport) { (void)transport; }
    virtual void authenticationStarted(TransportProtocol& transport) { (void)transport; }
    virtual void noMoreAuthenticators(TransportProtocol& transport, bool partial) {
        (void)transport;
        (void)partial;
    }
    virtual void established(TransportProtocol& transport) { (void)transport; }
};

}  // namespace tarnwell::ssh
