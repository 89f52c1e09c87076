#include "ssh/client/ConnectionProtocolClient.h"

#include "ssh/common/Log.h"
#include "ssh/connection/TransportProtocolAdapter.h"
#include "ssh/transport/ConnectionManager.h"

namespace tarnwell::ssh {

ConnectionProtocolClient::ConnectionProtocolClient(
    std::shared_ptr<ConnectionTransport> transport, std::string username,
    std::shared_ptr<DefaultClientChannelFactory> factory, std::shared_ptr<Connection> connection)
    : ConnectionProtocol(std::move(transport), std::move(username), std::move(connection)),
      factory_(factory ? std::move(factory) : std::make_shared<DefaultClientChannelFactory>()) {}

std::shared_ptr<ConnectionProtocolClient> ConnectionProtocolClient::create(
    const std::shared_ptr<TransportProtocol>& transport, std::string username,
    std::shared_ptr<DefaultClientChannelFactory> factory) {
    return std::make_shared<ConnectionProtocolClient>(
        std::make_shared<TransportProtocolAdapter>(transport), std::move(username),
        std::move(factory));
}

void ConnectionProtocolClient::onStart() {
    if (getConnectionTransport()->getTransportProtocol()) {
        if (auto manager = ConnectionManager::getOrCreate("client")) {
            manager->registerConnection(shared_from_this());
        }
    }
    addGlobalRequestHandler(std::make_shared<HostKeysGlobalRequestHandler>());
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
