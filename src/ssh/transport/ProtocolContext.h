#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarnwell::ssh {

class ConnectRequestFuture;
class ProtocolEngine;
class SocketConnection;

// How outbound connections reach the server.
enum class ProxyType { NONE, SOCKS4, SOCKS5, HTTP };

// "NONE", "SOCKS4", "SOCKS5", "HTTP".
const char* proxyTypeName(ProxyType type) noexcept;

// Makes the SocketConnection of a newly connected outbound socket.
using SocketConnectionFactory = std::function<std::shared_ptr<SocketConnection>()>;

// The engine-level part of a connection context: the socket settings and the factory of the
// protocol object that serves a newly connected socket. Settings are plain values, set before
// the first connection is made and read without locks afterwards.
class ProtocolContext {
  public:
    ProtocolContext();
    virtual ~ProtocolContext();

    // The protocol object (the transport) for a newly connected socket; it keeps the future
    // and completes it.
    virtual std::shared_ptr<ProtocolEngine> createEngine(
        std::shared_ptr<ConnectRequestFuture> connectFuture) = 0;

    const SocketConnectionFactory& getSocketConnectionFactory() const noexcept {
        return socketConnectionFactory_;
    }
    void setSocketConnectionFactory(SocketConnectionFactory factory);

    ProxyType getProxyType() const noexcept { return proxyType_; }
    void setProxyType(ProxyType type) noexcept { proxyType_ = type; }
    const std::string& getProxyHostname() const noexcept { return proxyHostname_; }
    void setProxyHostname(std::string host) { proxyHostname_ = std::move(host); }
    int getProxyPort() const noexcept { return proxyPort_; }
    void setProxyPort(int port) noexcept { proxyPort_ = port; }
    const std::string& getProxyUsername() const noexcept { return proxyUsername_; }
    void setProxyUsername(std::string user) { proxyUsername_ = std::move(user); }
    // The proxy password is wiped when replaced and when the context goes.
    const std::string& getProxyPassword() const noexcept { return proxyPassword_; }
    void setProxyPassword(std::string password);

    bool getSocketKeepAlive() const noexcept { return socketKeepAlive_; }
    void setSocketKeepAlive(bool on) noexcept { socketKeepAlive_ = on; }
    bool getTcpNoDelay() const noexcept { return tcpNoDelay_; }
    void setTcpNoDelay(bool on) noexcept { tcpNoDelay_ = on; }
    int getListenBacklog() const noexcept { return listenBacklog_; }
    void setListenBacklog(int backlog) noexcept { listenBacklog_ = backlog; }

  private:
    SocketConnectionFactory socketConnectionFactory_;
    ProxyType proxyType_ = ProxyType::NONE;
    std::string proxyHostname_;
    int proxyPort_ = 0;
    std::string proxyUsername_;
    std::string proxyPassword_;
    bool socketKeepAlive_ = false;
    bool tcpNoDelay_ = false;
    int listenBacklog_ = 50;
};

}  // namespace tarnwell::ssh
