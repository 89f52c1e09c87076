#pragma once

#include <memory>
#include <string>

#include "ssh/client/DefaultClientChannelFactory.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/connection/ForwardingHandle.h"

namespace tarnwell::ssh {

class TransportProtocol;

// The client's connection protocol: created by user authentication when the server accepts
// the user and made the transport's active service. onStart registers the authenticated
// connection and the host-keys handler; channels the server opens come from the channel
// factory.
class ConnectionProtocolClient : public ConnectionProtocol {
  public:
    ConnectionProtocolClient(std::shared_ptr<ConnectionTransport> transport, std::string username,
                             std::shared_ptr<DefaultClientChannelFactory> factory = nullptr,
                             std::shared_ptr<Connection> connection = nullptr);
    // Over the engine's transport.
    static std::shared_ptr<ConnectionProtocolClient> create(
        const std::shared_ptr<TransportProtocol>& transport, std::string username,
        std::shared_ptr<DefaultClientChannelFactory> factory = nullptr);

    // Makes a new client connection protocol the transport's active service and starts it; for
    // user authentication's success hook. The user name is the client context's.
    static std::shared_ptr<ConnectionProtocolClient> install(TransportProtocol& transport);

    // Once, when authentication has succeeded: registers the connection as authenticated with
    // the "client" connection manager (when the transport is the engine's) and installs the
    // host-keys handler.
    void onStart();

    const std::shared_ptr<DefaultClientChannelFactory>& getChannelFactory() const noexcept {
        return factory_;
    }

    // A local forwarding: the bind address is resolved once, checked by the forwarding policy
    // and bound as checked. UnauthorizedException "User not permitted to forward on <request>"
    // when the policy refuses; the forwarding manager's SshException otherwise. Blocks only
    // while binding.
    std::shared_ptr<ForwardingHandle> bindLocal(const ForwardingRequest& request);
    // A remote forwarding, once the server granted it (at most 60 s); the same failures. Must
    // not run on the connection's message task.
    std::shared_ptr<ForwardingHandle> bindRemote(const ForwardingRequest& request);

  protected:
    std::shared_ptr<GlobalRequestHandler> findContextGlobalRequestHandler(
        const std::string& name) override;
    ChannelPtr createChannel(const std::string& type,
                             const std::shared_ptr<Connection>& connection) override;

  private:
    std::shared_ptr<DefaultClientChannelFactory> factory_;
};

class SessionChannelNG;

// Lets the factory create the channels the server opens for our remote forwardings.
void registerForwardedChannelTypes(DefaultClientChannelFactory& factory);

// Opens a session channel with the context's session sizes and waits at most timeoutMs for the
// server's confirmation. IllegalStateException "Not connected." before authentication;
// SshException reason 19 "Session was not opened after <timeoutMs> ms timeout threshold" when
// not confirmed in time (a late confirmation is then answered by CLOSE), with the server's
// reason when refused, or the connection protocol's text when every channel number is in use.
std::shared_ptr<SessionChannelNG> openSessionChannel(const Connection& connection,
                                                     std::int64_t timeoutMs);
// The same for a session channel made by the caller (with sizes of its own).
std::shared_ptr<SessionChannelNG> openSessionChannel(const Connection& connection,
                                                     std::shared_ptr<SessionChannelNG> channel,
                                                     std::int64_t timeoutMs);
// Opens a session channel with the context's session sizes without waiting for the server's
// answer: requests and the EOF asked for meanwhile go out with the confirmation. A channel that
// could not even be asked for fails as openSessionChannel does.
std::shared_ptr<SessionChannelNG> startSessionChannel(const Connection& connection,
                                                      std::int64_t timeoutMs);
// Waits at most waitMs for the answer to the open of a started channel; when it was not
// opened, closes it and fails as openSessionChannel(timeoutMs) would have.
void requireSessionOpened(const Connection& connection, SessionChannelNG& channel,
                          std::int64_t waitMs, std::int64_t timeoutMs);

// The server's "hostkeys" and "hostkeys-00@openssh.com" announcements: the client keeps no store
// to update, so they are logged and answered as not handled.
class HostKeysGlobalRequestHandler : public GlobalRequestHandler {
  public:
    std::vector<std::string> supportedRequests() const override {
        return {"hostkeys", "hostkeys-00@openssh.com"};
    }
    bool processGlobalRequest(GlobalRequest& request, ConnectionProtocol& protocol, bool wantReply,
                              ByteArrayWriter& response) override;
};

}  // namespace tarnwell::ssh
