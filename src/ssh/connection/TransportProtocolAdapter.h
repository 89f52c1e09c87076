#pragma once

#include <memory>

#include "ssh/connection/ConnectionTransport.h"

namespace tarnwell::ssh {

class TransportProtocol;

// The connection layer's view of the engine's transport. Holds the transport weakly (the
// transport owns its active service, which owns this): once the transport is gone, messages
// are dropped and the connection counts as down.
class TransportProtocolAdapter : public ConnectionTransport {
  public:
    explicit TransportProtocolAdapter(const std::shared_ptr<TransportProtocol>& transport);

    void postMessage(std::shared_ptr<SshMessage> message) override;
    void disconnect(int reason, const std::string& description) override;
    void kill() override;
    bool isConnected() const override;
    bool isSelectorThread() const override;
    std::shared_ptr<SshContext> getSshContext() const override { return context_; }
    std::shared_ptr<Connection> getConnectionEntry() const override;
    std::shared_ptr<TransportProtocol> getTransportProtocol() const override {
        return transport_.lock();
    }
    void channelWaitStarted() override;
    void channelWaitEnded() override;
    bool pumpInput(std::chrono::milliseconds wait, const std::function<PumpWant(std::size_t&)>& want,
                   const std::function<void()>& atEnd,
                   const std::shared_ptr<WakeSignal>& signal) override;

  private:
    std::weak_ptr<TransportProtocol> transport_;
    std::shared_ptr<SshContext> context_;
};

}  // namespace tarnwell::ssh
