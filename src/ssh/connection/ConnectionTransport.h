#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ssh/common/WakeSignal.h"

namespace tarnwell::ssh {

class Connection;
class SshContext;
class SshMessage;
class TransportProtocol;

// What the connection layer needs of the transport under it: the outgoing message queue, the
// connection's end, its state and its settings. The real transport is reached through
// TransportProtocolAdapter; tests put an in-memory peer here.
class ConnectionTransport {
  public:
    virtual ~ConnectionTransport() = default;

    // Queues the message behind those queued before it and returns at once; the transport
    // writes it in order and calls its messageSent() once the packet has gone out. Any thread.
    virtual void postMessage(std::shared_ptr<SshMessage> message) = 0;
    // SSH_MSG_DISCONNECT with the reason and description, then the close. Any thread.
    virtual void disconnect(int reason, const std::string& description) = 0;
    // Closes at once without a DISCONNECT.
    virtual void kill() = 0;
    // True while negotiating, exchanging keys or connected.
    virtual bool isConnected() const = 0;
    // True on the selector thread that serves the connection's socket.
    virtual bool isSelectorThread() const = 0;
    virtual std::shared_ptr<SshContext> getSshContext() const = 0;
    // The connection's registry entry.
    virtual std::shared_ptr<Connection> getConnectionEntry() const = 0;
    // The engine's transport object, when there is one.
    virtual std::shared_ptr<TransportProtocol> getTransportProtocol() const { return nullptr; }
    // A caller starts or ends a blocking wait on one of the connection's channels: the
    // connection is in use meanwhile, whatever flows (see ChannelWaitGuard).
    virtual void channelWaitStarted() {}
    virtual void channelWaitEnded() {}
    // A caller about to block until one of the connection's channels has input offers its
    // thread to the transport for up to `wait`, until want() says Done; signal ends that wait
    // early. False when the transport did not take it: the caller then waits as usual.
    virtual bool pumpInput(std::chrono::milliseconds /*wait*/,
                           const std::function<PumpWant(std::size_t&)>& /*want*/,
                           const std::function<void()>& /*atEnd*/,
                           const std::shared_ptr<WakeSignal>& /*signal*/) {
        return false;
    }
};

// Marks the connection in use for as long as it lives; one per blocking channel wait.
class ChannelWaitGuard {
  public:
    ChannelWaitGuard() = default;
    explicit ChannelWaitGuard(std::shared_ptr<ConnectionTransport> transport)
        : transport_(std::move(transport)) {
        if (transport_) {
            transport_->channelWaitStarted();
        }
    }
    ChannelWaitGuard(const ChannelWaitGuard&) = delete;
    ChannelWaitGuard& operator=(const ChannelWaitGuard&) = delete;
    ChannelWaitGuard(ChannelWaitGuard&& other) noexcept = default;
    ChannelWaitGuard& operator=(ChannelWaitGuard&&) = delete;
    ~ChannelWaitGuard() {
        if (transport_) {
            transport_->channelWaitEnded();
        }
    }

  private:
    std::shared_ptr<ConnectionTransport> transport_;
};

}  // namespace tarnwell::ssh
