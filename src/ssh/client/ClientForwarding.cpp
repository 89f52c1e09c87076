/*
 * Opens and closes TCP and domain-socket forwardings for an SSH client. bindLocal and bindRemote
 * ask the policy, then hand the request to the context's forwarding manager, which holds the
 * factories and remote handlers set up in createClientForwardingManager. A remote start sends a
 * global request, waits for the answer and returns a handle; closing that handle leads back to the
 * handler's stopRemoteForward, which sends the matching cancel. A grant that comes after the wait,
 * or whose port cannot be used, is answered with a cancel instead of a handle.
 */
#include "ssh/client/ClientForwarding.h"

#include <span>

#include "ssh/client/ConnectionProtocolClient.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/common/UnauthorizedException.h"
#include "ssh/connection/ForwardingPolicy.h"
#include "ssh/connection/GlobalRequest.h"
#include "ssh/transport/Connection.h"

namespace tarnwell::ssh {

namespace {

// Sends the request and waits; granted only for a reply of success within the time.
bool askServer(ConnectionProtocol& protocol, const GlobalRequestPtr& request,
               std::int64_t timeoutMs) {
    // Tested before sending, so a dead connection is reported at once as CONNECTION_CLOSED and not
    // after the wait.
    if (!protocol.isConnected()) {
        throw SshException(std::string("The connection is closed"), SshException::CONNECTION_CLOSED);
    }
    try {
        protocol.sendGlobalRequestAndWait(request, timeoutMs);
    } catch (const SshException&) {
        // Caught ahead of IOException so that it keeps its own reason. Other IOExceptions are
        // wrapped below, so callers such as cancelOnServer have one type to catch.
        throw;
    } catch (const IOException&) {
        throw SshException(std::current_exception());
    }
    // Both tests matter: a request still open after the wait is a time-out, a finished one without
    // success a refusal. Both give false, and callers tell them apart by asking isDone() again.
    return request->isDone() && request->isSuccess();
}

// The port the server reports it listens on, when port 0 was asked for (RFC 4254 7.1: only
// then does the reply carry one). `where` is the failure text's start.
std::int32_t reportedPort(std::span<const std::uint8_t> reply, const std::string& where) {
    if (reply.size() < 4) {
        throw SshException(where + ": the server's reply carries no port (" +
                               std::to_string(reply.size()) + " bytes)",
                           SshException::FORWARDING_ERROR);
    }
    // Most significant byte first: 00 00 1F 90 gives 8080. The range is checked before the
    // narrowing cast, so 00 01 00 00, which is 65536, is rejected and never becomes a handle's
    // port; so is 0, which names no listener.
    const std::int64_t port = ByteArrayReader::readInt(reply, 0);
    if (port < 1 || port > 65535) {
        throw SshException(where + ": the server reported port " + std::to_string(port) +
                               ", outside 1 to 65535",
                           SshException::FORWARDING_ERROR);
    }
    return static_cast<std::int32_t>(port);
}

// A grant we did not take up leaves a listener on the server nobody owns: it is asked to drop
// it, without waiting, on the port it named (the one asked for when it named none).
void dropUnownedForward(ConnectionProtocol& protocol, const std::string& address,
                        std::int32_t requested, std::span<const std::uint8_t> reply) {
    auto port = static_cast<std::int64_t>(requested);
    // The reply counts only when port 0 was asked for. Asked for 8080, the cancel names 8080
    // whatever the reply holds; asked for 0 with a reply of 00 00 9C 40, it names 40000; asked for
    // 0 with fewer than four bytes, it names 0.
    if (requested == 0 && reply.size() >= 4) {
        port = ByteArrayReader::readInt(reply, 0);
    }
    ByteArrayWriter cancel;
    cancel.writeString(address);
    cancel.writeInt(static_cast<std::uint32_t>(port));
    Log::info("Cancelling the remote forwarding on " + address + ":" + std::to_string(port) +
              " that no handle owns");
    // Failures stop here: one caller is about to rethrow the error that matters, the other is a
    // future listener with nobody to report to.
    try {
        protocol.sendGlobalRequest(std::make_shared<GlobalRequest>(
            "cancel-tcpip-forward", protocol.getConnection(), cancel.toByteArray()));
    } catch (const std::exception& e) {
        // A connection that is gone took the server's listener with it.
        Log::debug("The cancel could not be sent", e);
    }
}

// Asks the server to stop a forwarding. Nothing to do once the connection is gone: the
// server's listener went with it, and no reply could come. Otherwise SshException `refused`
// (reason 14), saying whether the server refused or did not answer in time.
void cancelOnServer(ConnectionProtocol& protocol, const char* name, std::vector<std::uint8_t> data,
                    std::int64_t timeoutMs, const std::string& cancelled,
                    const std::string& refused) {
    if (!protocol.isConnected()) {
        Log::debug("{} not sent: the connection is closed", name);
        return;
    }
    auto global = std::make_shared<GlobalRequest>(name, protocol.getConnection(), std::move(data));
    bool granted;
    try {
        granted = askServer(protocol, global, timeoutMs);
    } catch (const SshException&) {
        // The connection may have closed between the check above and the reply. That counts as
        // cancelled, so the exception is dropped; on a live connection it goes on to the caller.
        if (!protocol.isConnected()) {
            return;
        }
        throw;
    }
    // Without a grant, the connection decides: if it has closed meanwhile the call returns
    // quietly, otherwise it throws. isDone() picks the text, so an unanswered cancel with a
    // timeoutMs of 5000 ends in "did not answer within 5000 ms".
    if (granted) {
        Log::info(cancelled);
    } else if (protocol.isConnected()) {
        throw SshException(refused + (global->isDone() ? ": the server refused to cancel it"
                                                        : ": the server did not answer within " +
                                                              std::to_string(timeoutMs) + " ms"),
                           SshException::FORWARDING_ERROR);
    }
}

// Handle of a TCP forwarding the server has granted. It holds the protocol weakly, so a handle
// kept by the application does not keep the protocol alive, and the handler strongly, so that
// close() can still reach stopRemoteForward.
class DefaultRemoteForwardHandle : public ForwardingHandle {
  public:
    DefaultRemoteForwardHandle(std::shared_ptr<const ForwardingRequest> request, std::int32_t port,
                               std::weak_ptr<ConnectionProtocol> protocol,
                               std::shared_ptr<DefaultRemoteForwardRequestHandler> handler)
        : request_(std::move(request)), port_(port), protocol_(std::move(protocol)),
          handler_(std::move(handler)) {}
    void close() override { close(true); }
    // The flag is ignored: close(false) does the same as close(). On a live connection the
    // caller's thread waits for the server's answer, up to the handler's time-out. Once the
    // protocol object is gone there is nothing left to cancel.
    void close(bool) override {
        auto protocol = protocol_.lock();
        if (!protocol) {
            return;
        }
        try {
            handler_->stopRemoteForward(request_->bindAddress(), port_, *protocol);
        } catch (const SshException&) {
            // Users of a handle get a plain IOException; the SshException and its reason travel
            // along as the cause.
            throw IOException("Failed to close remote forward.", std::current_exception());
        }
    }
    std::optional<std::int32_t> boundPort() const override { return port_; }
    std::shared_ptr<const ForwardingRequest> request() const override { return request_; }
    ForwardingType type() const override { return ForwardingType::REMOTE; }
    std::string toString() const override {
        return "{REMOTE} : " + request_->toString() + " = " + std::to_string(port_);
    }

  private:
    const std::shared_ptr<const ForwardingRequest> request_;
    // The port the server bound, which differs from the one in request_ when 0 was asked for:
    // granted on 40000, this is 40000, and the cancel has to name it to match the listener.
    const std::int32_t port_;
    const std::weak_ptr<ConnectionProtocol> protocol_;
    const std::shared_ptr<DefaultRemoteForwardRequestHandler> handler_;
};

// Domain-socket counterpart of the handle above, with the same ownership. The path alone
// identifies the listener, so nothing from the server's reply is stored.
class UnixDomainSocketRemoteForwardHandle : public ForwardingHandle {
  public:
    UnixDomainSocketRemoteForwardHandle(
        std::shared_ptr<const ForwardingRequest> request, std::weak_ptr<ConnectionProtocol> protocol,
        std::shared_ptr<UnixDomainSocketRemoteForwardRequestHandler> handler)
        : request_(std::move(request)), protocol_(std::move(protocol)), handler_(std::move(handler)) {}
    void close() override { close(true); }
    // Waits for the server and ignores the flag, as the TCP handle does; a cancel that fails on a
    // live connection reaches the caller as IOException.
    void close(bool) override {
        auto protocol = protocol_.lock();
        if (!protocol) {
            return;
        }
        try {
            handler_->stopRemoteForward(request_->bindPath(), *protocol);
        } catch (const SshException&) {
            throw IOException("Failed to close remote forward.", std::current_exception());
        }
    }
    std::optional<std::string> boundPath() const override { return request_->bindPath(); }
    std::shared_ptr<const ForwardingRequest> request() const override { return request_; }
    ForwardingType type() const override { return ForwardingType::REMOTE; }
    std::string toString() const override { return "{REMOTE} : " + request_->toString(); }

  private:
    const std::shared_ptr<const ForwardingRequest> request_;
    const std::weak_ptr<ConnectionProtocol> protocol_;
    const std::shared_ptr<UnixDomainSocketRemoteForwardRequestHandler> handler_;
};

}  // namespace

std::int32_t LocalForwardingChannelFactoryImpl::getStartedEventCode() {
    return EventCodes::EVENT_FORWARDING_LOCAL_STARTED;
}
std::int32_t LocalForwardingChannelFactoryImpl::getStoppedEventCode() {
    return EventCodes::EVENT_FORWARDING_LOCAL_STOPPED;
}
// The destination comes from the request, so each socket handed in for one forwarding gets a
// channel to the same host and port. The socket pointer is moved on, and the factory keeps no
// reference to it.
std::shared_ptr<SocketForwardingChannel> LocalForwardingChannelFactoryImpl::createChannel(
    const std::shared_ptr<Connection>& connection, const ForwardingRequest& request,
    std::shared_ptr<SocketChannel> socket) {
    return std::make_shared<LocalForwardingChannel>(connection, request.destinationAddress(),
                                                    request.destinationPort(), std::move(socket));
}

// The same two codes as the TCP factory, so an event listener cannot tell the two kinds of local
// forwarding apart by code alone.
std::int32_t UnixDomainSocketClientLocalForwardingChannelFactoryImpl::getStartedEventCode() {
    return EventCodes::EVENT_FORWARDING_LOCAL_STARTED;
}
std::int32_t UnixDomainSocketClientLocalForwardingChannelFactoryImpl::getStoppedEventCode() {
    return EventCodes::EVENT_FORWARDING_LOCAL_STOPPED;
}
// Reads only the destination path from the request; a host and port play no part for this kind of
// channel.
std::shared_ptr<SocketForwardingChannel>
UnixDomainSocketClientLocalForwardingChannelFactoryImpl::createChannel(
    const std::shared_ptr<Connection>& connection, const ForwardingRequest& request,
    std::shared_ptr<SocketChannel> socket) {
    return std::make_shared<UnixDomainSocketLocalForwardingChannel>(
        connection, request.destinationPath(), std::move(socket));
}

// Returns a handle only for a grant whose port is known. A refusal, a time-out and an unusable
// reply each end in SshException, the last two with steps to have the server's listener removed.
std::shared_ptr<ForwardingHandle> DefaultRemoteForwardRequestHandler::startRemoteForward(
    const ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol) {
    const std::string address = request.bindAddress();
    const std::int32_t port = request.bindPort();
    request.destinationAddress();
    request.destinationPort();
    // Checked before anything is sent. Port 0 is a legal request and leaves the choice to the
    // server.
    SocketAddress::checkPort(port);
    ByteArrayWriter data;
    // The protocol fixes this order: the address, then the port as 32 bits. stopRemoteForward
    // writes the same two fields, which is how the server finds the listener again.
    data.writeString(address);
    data.writeInt(static_cast<std::uint32_t>(port));
    auto global = std::make_shared<GlobalRequest>("tcpip-forward", protocol->getConnection(),
                                                  data.toByteArray());
    const bool granted = askServer(*protocol, global, timeoutMs_);
    // Still open here means the wait ran out. The listener has to be attached before the time-out
    // is thrown below, because after that no caller is left to look at the reply.
    if (!global->isDone()) {
        // A grant that comes after we gave up opens a listener nobody owns: cancel it then.
        std::weak_ptr<ConnectionProtocol> weak = protocol;
        // The protocol is captured weakly, so a request that is never answered does not keep it
        // alive, and address and port are copied because the caller's request may be gone by then.
        // Asked for 0 and granted late on 40000, the cancel names 40000; a late refusal needs no
        // cancel.
        global->addFutureListener([weak, address, port](RequestFuture& future) {
            auto p = weak.lock();
            // The request is reached through the argument and not by capturing `global`, which
            // would make the request own itself through its own listener.
            auto* request = dynamic_cast<GlobalRequest*>(&future);
            if (p && request && future.isSuccess()) {
                dropUnownedForward(*p, address, port, request->getData());
            }
        });
    }
    const std::string where = "Remote forwarding on interface " + address + ":" +
                              std::to_string(port) + " failed";
    if (!granted) {
        // A finished request was refused, so the text stops at `where`; an open one adds how long
        // the server was given.
        throw SshException(global->isDone() ? where
                                            : where + ": the server did not answer within " +
                                                  std::to_string(timeoutMs_) + " ms",
                           SshException::FORWARDING_ERROR);
    }
    // The port asked for is the port bound; a reply names one only when 0 was asked.
    std::int32_t bound = port;
    // A request for 8080 therefore skips the reply altogether and gives a handle on 8080.
    if (port == 0) {
        try {
            bound = reportedPort(global->getData(), where);
        } catch (const SshException&) {
            // The server is already listening, but no handle will be returned for it, so the
            // cancel goes out before the rethrow. A reported 70000 fails the range check, and the
            // cancel still names 70000, the number the server gave.
            dropUnownedForward(*protocol, address, port, global->getData());
            throw;
        }
    }
    Log::info("Remote forwarding is now active on remote interface {}", request.toString());
    // The request is copied, so the handle does not depend on the caller's object.
    // shared_from_this() needs this handler to be owned by a shared_ptr, as
    // createClientForwardingManager arranges.
    return std::make_shared<DefaultRemoteForwardHandle>(
        std::make_shared<const ForwardingRequest>(request), bound, protocol, shared_from_this());
}

// `port` must be the bound port, as the handle passes it; the 0 of the first request would not
// name the listener. A closed connection makes this return quietly, while a refusal or a missing
// answer throws SshException.
void DefaultRemoteForwardRequestHandler::stopRemoteForward(const std::string& address,
                                                           std::int32_t port,
                                                           ConnectionProtocol& protocol) {
    ByteArrayWriter data;
    data.writeString(address);
    data.writeInt(static_cast<std::uint32_t>(port));
    const std::string where = address + ":" + std::to_string(port);
    cancelOnServer(protocol, "cancel-tcpip-forward", data.toByteArray(), timeoutMs_,
                   "Remote forwarding cancelled on remote interface " + where,
                   "Cancel remote forwarding on interface " + where + " failed");
}

// Takes the same course as the TCP start, with the path as the key. There is no port to learn, so
// the reply's data is not read and a grant in time leads straight to a handle.
std::shared_ptr<ForwardingHandle> UnixDomainSocketRemoteForwardRequestHandler::startRemoteForward(
    const ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol) {
    const std::string path = request.bindPath();
    ByteArrayWriter data;
    data.writeString(path);
    data.writeString("");
    auto global = std::make_shared<GlobalRequest>("streamlocal-forward@openssh.com",
                                                  protocol->getConnection(), data.toByteArray());
    const bool granted = askServer(*protocol, global, timeoutMs_);
    // After a time-out the path is all that is needed to undo a late grant. It is copied into the
    // listener, with the protocol held weakly for the same reason as in the TCP handler.
    if (!global->isDone()) {
        std::weak_ptr<ConnectionProtocol> weak = protocol;
        global->addFutureListener([weak, path](RequestFuture& future) {
            auto p = weak.lock();
            // Nothing to undo when the protocol is gone or the late answer is a refusal.
            if (!p || !future.isSuccess()) {
                return;
            }
            ByteArrayWriter cancel;
            cancel.writeString(path);
            p->sendGlobalRequest(std::make_shared<GlobalRequest>(
                "cancel-streamlocal-forward@openssh.com", p->getConnection(), cancel.toByteArray()));
        });
    }
    if (!granted) {
        throw SshException("Remote domain socket forwarding on interface " + path + " failed",
                           SshException::FORWARDING_ERROR);
    }
    // The destination path is optional and is not part of the request to the server; without one
    // the log shows "*".
    Log::info("Remote domain socket forwarding is now active on remote interface " + path +
              " forwarding to " + (request.hasDestinationPath() ? request.destinationPath() : "*"));
    return std::make_shared<UnixDomainSocketRemoteForwardHandle>(
        std::make_shared<const ForwardingRequest>(request), protocol, shared_from_this());
}

// `path` must be the string that startRemoteForward sent, since the server matches on it; the
// handle takes it from its copy of the request.
void UnixDomainSocketRemoteForwardRequestHandler::stopRemoteForward(const std::string& path,
                                                                    ConnectionProtocol& protocol) {
    ByteArrayWriter data;
    data.writeString(path);
    cancelOnServer(protocol, "cancel-streamlocal-forward@openssh.com", data.toByteArray(),
                   timeoutMs_, "Remote domain socket forwarding cancelled on remote interface " + path,
                   "Cancel remote domain socket forwarding on interface " + path + " failed");
}

// Builds a new manager on each call; sharing one within a context is the work of
// getForwardingManager.
std::shared_ptr<ForwardingManager> createClientForwardingManager() {
    auto manager = std::make_shared<ForwardingManager>();
    // Each goes to the front: the TCP factory ends up second.
    manager->addForwardingFactory(std::make_shared<LocalClientForwardingFactory>());
    manager->addForwardingFactory(std::make_shared<UnixDomainSocketClientForwardingFactory>());
    manager->addRemoteForwardRequestHandler(std::make_shared<DefaultRemoteForwardRequestHandler>());
    manager->addRemoteForwardRequestHandler(
        std::make_shared<UnixDomainSocketRemoteForwardRequestHandler>());
    return manager;
}

// ---- the client's entry points ----

std::shared_ptr<ForwardingManager> SshClientContext::getForwardingManager() {
    // Created on first use and then shared by the context's connections. Threads that arrive
    // together wait for the one creating it, and if creation throws, the next call tries again.
    std::call_once(forwardingOnce_, [this] { forwardingManager_ = createClientForwardingManager(); });
    return forwardingManager_;
}

namespace {

// With no context a default-constructed policy decides, so a bind still goes through validate()
// instead of skipping the check.
std::shared_ptr<ForwardingPolicy> policyOf(ConnectionProtocolClient& protocol) {
    auto context = protocol.getSshContext();
    return context ? context->getPolicy<ForwardingPolicy>() : std::make_shared<ForwardingPolicy>();
}

// The cast gives null both when there is no context and when the context is of another kind. Both
// count as misuse of the API, because the manager lives in the client context.
std::shared_ptr<ForwardingManager> managerOf(ConnectionProtocolClient& protocol) {
    auto context = std::dynamic_pointer_cast<SshClientContext>(protocol.getSshContext());
    if (!context) {
        throw SshException(std::string("Forwarding needs a client context"),
                           SshException::BAD_API_USAGE);
    }
    return context->getForwardingManager();
}

}  // namespace

// Works in a fixed order: resolve, ask the policy, bind. An address that does not resolve fails as
// FORWARDING_ERROR before the policy is asked, and a refused request opens no listening socket.
std::shared_ptr<ForwardingHandle> ConnectionProtocolClient::bindLocal(
    const ForwardingRequest& request) {
    Log::info("Requesting local forwarding on " + request.toString());
    std::optional<SocketAddress> resolved;
    if (request.protocol() == ForwardingRequest::Protocol::TCP) {
        // Resolved once: the address the policy checks is the one bound.
        try {
            resolved = SocketAddress::resolve(request.bindAddress(), request.bindPort(), true);
        } catch (const IOException& e) {
            throw SshException("Failed to start listening socket on " + request.bindName() + ": " +
                                   e.what(),
                               SshException::FORWARDING_ERROR, std::current_exception());
        }
    }
    // A domain-socket request leaves `resolved` empty, so the policy and the manager get null and
    // have only the request to go by. Otherwise the pointer refers to a local variable and is
    // valid only until this method returns.
    if (!policyOf(*this)->validate(ForwardingRole::BIND, ForwardingType::LOCAL, request,
                                   resolved ? &*resolved : nullptr)) {
        Log::info("User not permitted to forward on " + request.toString());
        throw UnauthorizedException("User not permitted to forward on " + request.toString());
    }
    auto handle = managerOf(*this)->bindLocal(
        request, std::static_pointer_cast<ConnectionProtocol>(shared_from_this()),
        resolved ? &*resolved : nullptr);
    Log::info("Local forwarding is now active on local interface " + handle->toString());
    return handle;
}

// Unlike bindLocal, resolves nothing: the bind address belongs to the server's host and is the
// server's to interpret. The policy therefore judges the request as written.
std::shared_ptr<ForwardingHandle> ConnectionProtocolClient::bindRemote(
    const ForwardingRequest& request) {
    Log::info("Requesting remote forwarding on " + request.toString());
    // Both ports are tested before the policy is asked and before any message goes out; a
    // domain-socket request has no ports to test.
    if (request.protocol() == ForwardingRequest::Protocol::TCP) {
        SocketAddress::checkPort(request.bindPort());
        SocketAddress::checkPort(request.destinationPort());
    }
    // At this point the server has not been asked for anything, so a refusal leaves nothing to
    // undo.
    if (!policyOf(*this)->validate(ForwardingRole::BIND, ForwardingType::REMOTE, request)) {
        Log::info("User not permitted to forward on " + request.toString());
        throw UnauthorizedException("User not permitted to forward on " + request.toString());
    }
    auto handle = managerOf(*this)->bindRemote(
        request, std::static_pointer_cast<ConnectionProtocol>(shared_from_this()));
    Log::info("Remote forwarding is now active on local interface " + handle->toString());
    return handle;
}

void registerForwardedChannelTypes(DefaultClientChannelFactory& factory) {
    factory.registerChannelType(
        "forwarded-tcpip", [](const std::string& type, const std::shared_ptr<Connection>& c) {
            return std::make_shared<RemoteForwardingClientChannel>(c, type);
        });
    factory.registerChannelType(
        "forwarded-streamlocal@openssh.com",
        [](const std::string& type, const std::shared_ptr<Connection>& c) {
            return std::make_shared<UnixDomainSocketRemoteForwardingClientChannel>(c, type);
        });
}

}  // namespace tarnwell::ssh
