/*
 * Runs the client's side of the SSH connection layer and opens session channels over it. install
 * wraps the transport, makes the new protocol its active service and then calls onStart, which
 * registers the connection, adds the host-keys handler and queues the established notice. The
 * functions that open sessions send the request with openChannel and leave the outcome to
 * requireSessionOpened, which waits on the channel's open future and turns a failure into an
 * exception. Channels asked for by the server come from the factory held here.
 */
#include "ssh/client/ConnectionProtocolClient.h"

#include "ssh/client/SessionChannelNG.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/connection/TransportProtocolAdapter.h"
#include "ssh/transport/ConnectionManager.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

ConnectionProtocolClient::ConnectionProtocolClient(
    std::shared_ptr<ConnectionTransport> transport, std::string username,
    std::shared_ptr<DefaultClientChannelFactory> factory, std::shared_ptr<Connection> connection)
    : ConnectionProtocol(std::move(transport), std::move(username), std::move(connection)),
      factory_(factory ? std::move(factory) : std::make_shared<DefaultClientChannelFactory>()) {
    // Runs on a factory passed in by the caller too, so one shared between connections is
    // registered on again for each of them.
    registerForwardedChannelTypes(*factory_);
}

std::shared_ptr<ConnectionProtocolClient> ConnectionProtocolClient::create(
    const std::shared_ptr<TransportProtocol>& transport, std::string username,
    std::shared_ptr<DefaultClientChannelFactory> factory) {
    return std::make_shared<ConnectionProtocolClient>(
        std::make_shared<TransportProtocolAdapter>(transport), std::move(username),
        std::move(factory));
}

// The transport must already be owned by a shared_ptr, or shared_from_this throws. The service is
// set before onStart, so the established notice is queued only once the protocol is in place.
std::shared_ptr<ConnectionProtocolClient> ConnectionProtocolClient::install(
    TransportProtocol& transport) {
    std::string username;
    // With any other kind of context the user name stays empty and the install still goes ahead.
    if (auto context = std::dynamic_pointer_cast<SshClientContext>(transport.getSshContext())) {
        username = context->getUsername();
    }
    auto protocol = create(transport.shared_from_this(), std::move(username));
    transport.setActiveService(protocol);
    protocol->onStart();
    return protocol;
}

std::shared_ptr<GlobalRequestHandler> ConnectionProtocolClient::findContextGlobalRequestHandler(
    const std::string& name) {
    if (auto context = std::dynamic_pointer_cast<SshClientContext>(getSshContext())) {
        return context->getGlobalRequestHandler(name);
    }
    return nullptr;
}

std::shared_ptr<SessionChannelNG> openSessionChannel(const Connection& connection,
                                                     std::int64_t timeoutMs) {
    return openSessionChannel(connection, std::make_shared<SessionChannelNG>(connection), timeoutMs);
}

std::shared_ptr<SessionChannelNG> openSessionChannel(const Connection& connection,
                                                     std::shared_ptr<SessionChannelNG> channel,
                                                     std::int64_t timeoutMs) {
    openChannel(connection, channel);
    requireSessionOpened(connection, *channel, timeoutMs, timeoutMs);
    return channel;
}

std::shared_ptr<SessionChannelNG> startSessionChannel(const Connection& connection,
                                                      std::int64_t timeoutMs) {
    auto channel = std::make_shared<SessionChannelNG>(connection);
    openChannel(connection, channel);
    // Already done means the open failed or was answered at once, so the wait of 0 returns or
    // throws without blocking. Otherwise the caller gets a channel still pending and can check it
    // later with requireSessionOpened.
    if (channel->getOpenFuture()->isDone()) {
        requireSessionOpened(connection, *channel, 0, timeoutMs);
    }
    return channel;
}

// waitMs is how long this call blocks, while timeoutMs is only quoted in the error: with 2000 and
// 5000 it waits at most 2000 ms and the text says 5000.
void requireSessionOpened(const Connection& connection, SessionChannelNG& channel,
                          std::int64_t waitMs, std::int64_t timeoutMs) {
    channel.getOpenFuture()->waitFor(waitMs);
    if (channel.getOpenFuture()->isSuccess()) {
        return;
    }
    // Not forced: should the confirmation still come, the channel is closed properly then.
    channel.close(false);
    // The causes are tried from the most specific: a stored exception, then the server's refusal
    // text, then the end of the connection. A future that is still not done is a timeout.
    if (channel.getOpenFuture()->isDone()) {
        // Refused on this side (a full channel table): its own text.
        if (auto cause = channel.getOpenFuture()->getFailureCause()) {
            std::rethrow_exception(cause);
        }
        if (auto refusal = channel.getOpenFailure(); !refusal.empty()) {
            throw SshException("The server refused to open the session channel: " + refusal,
                               SshException::CHANNEL_OPEN_TIMEOUT);
        }
        // The transport may be gone by now; the reason is then empty and the message ends without
        // a colon.
        auto transport = connection.getTransport();
        const std::string why = transport ? transport->getDisconnectReason() : std::string();
        throw SshException("The connection ended before the session channel was opened" +
                               (why.empty() ? std::string() : ": " + why),
                           SshException::CONNECTION_CLOSED);
    }
    throw SshException("Session was not opened after " + std::to_string(timeoutMs) +
                           " ms timeout threshold",
                       SshException::CHANNEL_OPEN_TIMEOUT);
}

void ConnectionProtocolClient::onStart() {
    if (getConnectionTransport()->getTransportProtocol()) {
        if (auto manager = ConnectionManager::getOrCreate("client")) {
            manager->registerConnection(shared_from_this());
        }
    }
    addGlobalRequestHandler(std::make_shared<HostKeysGlobalRequestHandler>());
    // Queued even with no listener, so the notice keeps its place among this queue's tasks.
    std::vector<std::shared_ptr<ClientStateListener>> listeners;
    if (auto context = std::dynamic_pointer_cast<SshClientContext>(getSshContext())) {
        listeners = context->getStateListeners();
    }
    // Held weakly so that a queued task does not keep the transport alive; if it is gone when the
    // task runs, no listener is told. The listeners are those present now, and later additions
    // miss this notice.
    std::weak_ptr<TransportProtocol> weak = getTransport();
    addConnectionTask(EVENTS, [listeners = std::move(listeners), weak] {
        auto transport = weak.lock();
        if (!transport) {
            return;
        }
        for (const auto& listener : listeners) {
            listener->established(*transport);
        }
    });
}

ChannelPtr ConnectionProtocolClient::createChannel(const std::string& type,
                                                   const std::shared_ptr<Connection>& connection) {
    return factory_->createChannel(type, connection);
}

bool HostKeysGlobalRequestHandler::processGlobalRequest(GlobalRequest&, ConnectionProtocol&, bool,
                                                        ByteArrayWriter&) {
    Log::debug("Remote server sent updated host keys but HostKeyUpdater is not configured");
    return false;
}

}  // namespace tarnwell::ssh
