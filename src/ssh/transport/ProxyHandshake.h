#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ssh/transport/ProtocolContext.h"

namespace tarnwell::ssh {

class SocketChannel;

// One proxy handshake as bytes in and bytes out, with no socket of its own: the caller sends
// what takeOutput() gives, offers what the proxy sends to receive(), and stops once
// isComplete(). receive() takes only the bytes that belong to the proxy's answer and says how
// many, so whatever the target sent right behind it (the SSH identification line, say) stays
// with the caller for the transport.
//
// A handshake reads the proxy settings from the context it was made with; the context must
// outlive it. Failures are IOException with the texts the handshakes document.
class ProxyHandshake {
  public:
    virtual ~ProxyHandshake();

    // The bytes to send now (empty when there are none); the caller wipes them once sent, as
    // they may carry the proxy credentials.
    std::vector<std::uint8_t> takeOutput();
    // Consumes the leading bytes of `data` that belong to the proxy's answer and returns their
    // count; the rest is not the handshake's. Throws IOException when the proxy refuses or
    // answers badly.
    virtual std::size_t receive(std::span<const std::uint8_t> data) = 0;
    // The proxy closed the connection before the handshake completed: throws the handshake's
    // end-of-stream error.
    [[noreturn]] virtual void endOfStream() = 0;
    bool isComplete() const noexcept { return complete_; }

    // The handshake for the context's proxy type (null for NONE).
    static std::unique_ptr<ProxyHandshake> create(const ProtocolContext& context,
                                                  const std::string& host, int port);

  protected:
    void send(std::vector<std::uint8_t> bytes);
    void setComplete() noexcept { complete_ = true; }

  private:
    std::vector<std::uint8_t> output_;
    bool complete_ = false;
};

// SOCKS4 CONNECT: the target resolved here to its first IPv4 address, the proxy user name as
// the user id. Answers 91 to 93 are refused with their texts.
class Socks4Handshake final : public ProxyHandshake {
  public:
    Socks4Handshake(const ProtocolContext& context, const std::string& host, int port);

    std::size_t receive(std::span<const std::uint8_t> data) override;
    [[noreturn]] void endOfStream() override;

  private:
    const ProtocolContext& context_;
    std::vector<std::uint8_t> reply_;
};

// SOCKS5 CONNECT by host name (RFC 1928), offering no authentication and user name with
// password (RFC 1929).
class Socks5Handshake final : public ProxyHandshake {
  public:
    Socks5Handshake(const ProtocolContext& context, const std::string& host, int port);

    std::size_t receive(std::span<const std::uint8_t> data) override;
    [[noreturn]] void endOfStream() override;

  private:
    enum class Stage { METHOD, AUTH, REPLY_HEAD, REPLY_ADDRESS_LENGTH, REPLY_ADDRESS, REPLY_PORT };

    // Acts on a completed piece of the answer; throws on a refusal.
    void onPiece();
    void sendConnect();

    const ProtocolContext& context_;
    const std::string host_;
    const int port_;
    Stage stage_ = Stage::METHOD;
    std::size_t wanted_ = 2;
    std::vector<std::uint8_t> piece_;
};

// HTTP CONNECT. The answer's head is read to its end (its empty line) and no further.
class HttpConnectHandshake final : public ProxyHandshake {
  public:
    // Heads longer than this are refused.
    static constexpr std::size_t MAX_HEAD = 65536;

    HttpConnectHandshake(const ProtocolContext& context, const std::string& host, int port);

    std::size_t receive(std::span<const std::uint8_t> data) override;
    [[noreturn]] void endOfStream() override;

  private:
    void onHead();

    std::vector<std::uint8_t> head_;
    std::size_t lineLength_ = 0;
    bool lineHasText_ = false;
    bool sawStartLine_ = false;
};

// Runs the handshake the context asks for over a connected blocking socket on the calling
// thread, within `timeoutMs` (below 1: 30 seconds) for the whole exchange. Nothing past the
// proxy's answer is read from the socket. Throws IOException.
void performProxyHandshake(SocketChannel& channel, const ProtocolContext& context,
                           const std::string& host, int port, int timeoutMs);
// The same with a handshake of the caller's.
void performProxyHandshake(SocketChannel& channel, ProxyHandshake& handshake, int timeoutMs);

}  // namespace tarnwell::ssh
