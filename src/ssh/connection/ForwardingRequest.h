#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell::ssh {

// One forwarding to set up: its protocol, its bind side (a listener's address and port, or a
// socket path) and its destination side. Immutable; shared freely between threads.
//
// A TCP request always holds the four TCP values (defaults "127.0.0.1" and port 0) and no
// paths; a Unix-domain request holds at most the two paths.
class ForwardingRequest {
  public:
    // LOCAL: a listener on this side; REMOTE: a listener on the server.
    enum class ForwardingType { LOCAL, REMOTE };
    // What a policy validates: opening a listener, or connecting to a destination.
    enum class ForwardingRole { BIND, CONNECT };
    enum class Protocol { TCP, DOMAIN_SOCKETS };

    class ForwardingRequestBuilder {
      public:
        ForwardingRequestBuilder& withProtocol(Protocol protocol) {
            protocol_ = protocol;
            return *this;
        }
        ForwardingRequestBuilder& withBindAddress(std::string address) {
            bindAddress_ = std::move(address);
            return *this;
        }
        ForwardingRequestBuilder& withBindPort(std::int32_t port) {
            bindPort_ = port;
            return *this;
        }
        ForwardingRequestBuilder& withBindPath(std::string path) {
            bindPath_ = std::move(path);
            return *this;
        }
        ForwardingRequestBuilder& withDestinationAddress(std::string address) {
            destinationAddress_ = std::move(address);
            return *this;
        }
        ForwardingRequestBuilder& withDestinationPort(std::int32_t port) {
            destinationPort_ = port;
            return *this;
        }
        ForwardingRequestBuilder& withDestination(std::string host, std::int32_t port) {
            return withDestinationAddress(std::move(host)).withDestinationPort(port);
        }
        ForwardingRequestBuilder& withDestinationPath(std::string path) {
            destinationPath_ = std::move(path);
            return *this;
        }
        // IllegalStateException "No protocol set or derived." when neither a protocol nor any
        // value implies one.
        ForwardingRequest build() const;

      private:
        friend class ForwardingRequest;
        std::optional<Protocol> protocol_;
        std::optional<std::string> bindAddress_;
        std::optional<std::int32_t> bindPort_;
        std::optional<std::string> bindPath_;
        std::optional<std::string> destinationAddress_;
        std::optional<std::int32_t> destinationPort_;
        std::optional<std::string> destinationPath_;
    };

    static ForwardingRequestBuilder builder() { return {}; }
    explicit ForwardingRequest(const ForwardingRequestBuilder& builder);
    // A destination-only request, for a policy check.
    static ForwardingRequest ofTcpDestination(const std::string& host, std::int32_t port);
    static ForwardingRequest ofDomainSocketDestination(const std::string& path);

    Protocol protocol() const noexcept { return protocol_; }
    // Each raises IllegalStateException with its fixed message when the value is absent.
    const std::string& bindAddress() const;
    std::int32_t bindPort() const;
    const std::string& bindPath() const;
    const std::string& destinationAddress() const;
    std::int32_t destinationPort() const;
    const std::string& destinationPath() const;
    bool hasBindPath() const noexcept { return bindPath_.has_value(); }
    bool hasDestinationPath() const noexcept { return destinationPath_.has_value(); }

    // The bind path ("?" without one) or "address:port".
    std::string bindName() const;
    // Every Unix-domain request; a TCP one bound to exactly "0.0.0.0" or "::".
    bool bindAll() const;
    // "[TCP] 127.0.0.1:8080 -> 10.0.0.5:80" or "[UDS] /a.sock -> /b.sock" ("*" for a missing
    // path).
    std::string toString() const;

  private:
    Protocol protocol_ = Protocol::TCP;
    std::optional<std::string> bindAddress_;
    std::optional<std::int32_t> bindPort_;
    std::optional<std::string> bindPath_;
    std::optional<std::string> destinationAddress_;
    std::optional<std::int32_t> destinationPort_;
    std::optional<std::string> destinationPath_;
};

using ForwardingType = ForwardingRequest::ForwardingType;
using ForwardingRole = ForwardingRequest::ForwardingRole;

// The type's name ("LOCAL", "REMOTE") and its unique key among a connection's properties.
const char* forwardingTypeName(ForwardingType type) noexcept;
std::string forwardingTypeKey(ForwardingType type);

}  // namespace tarnwell::ssh
