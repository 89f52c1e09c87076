#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ssh/common/Permissions.h"
#include "ssh/common/UnsignedInteger32.h"
#include "ssh/connection/ForwardingRequest.h"

namespace tarnwell::ssh {

// The forwarding permissions of a connection and the window sizes of its forwarding channels.
// Immutable once built, so every thread of the connection reads it without a lock.
//
// TCP allows listeners on loopback addresses only, GATEWAY on any address, UNIX_DOMAIN_SOCKET
// Unix-domain socket forwarding. The default policy grants nothing.
class SocketAddress;

class ForwardingPolicy : public Permissions {
  public:
    enum class ForwardingPermission : std::int32_t { TCP = 1, GATEWAY = 2, UNIX_DOMAIN_SOCKET = 8 };

    // Decides whether a forwarding may go ahead as far as its destination is concerned.
    class ForwardingValidator {
      public:
        virtual ~ForwardingValidator() = default;
        virtual bool validate(ForwardingType type, const ForwardingRequest& request,
                              ForwardingRole role) = 0;
    };

    // The set of destinations a forwarded channel may connect to: "host:port", "host:*" (any
    // port of that host) or a socket path, compared as exact text. An empty set allows every
    // destination; only CONNECT is checked. Safe for concurrent use.
    class DefaultForwardingValidator : public ForwardingValidator {
      public:
        bool validate(ForwardingType type, const ForwardingRequest& request,
                      ForwardingRole role) override;
        void addAllowedDestination(std::string destination);
        std::set<std::string> allowedDestinations() const;

      private:
        mutable std::mutex lock_;
        std::set<std::string> allowed_;
    };
    static constexpr std::int64_t DEFAULT_MAX_WINDOW = 327680;
    static constexpr std::int64_t DEFAULT_MIN_WINDOW = 32768;
    static constexpr std::int32_t DEFAULT_MAX_PACKET = 65536;
    // The window the tunnels of an MCP connection open with: a peer may send this much ahead of
    // what the local socket took, so a bulk flow does not wait for each adjustment's round trip,
    // nor, on a busy machine, for our reading thread's turn (a forwarding channel re-opens it
    // once half is used). The receive cache grows to it only while data waits.
    static constexpr std::int64_t TUNNEL_MAX_WINDOW = 4 * 1024 * 1024;

    class ForwardingPolicyBuilder : public AbstractPermissionBuilder {
      public:
        // No permissions, the default window sizes.
        static ForwardingPolicyBuilder create() { return {}; }
        ForwardingPolicyBuilder& addPermissions(std::initializer_list<Permission> flags) {
            AbstractPermissionBuilder::addPermissions(flags);
            return *this;
        }
        // TCP, GATEWAY and UNIX_DOMAIN_SOCKET.
        ForwardingPolicyBuilder& allowAll();
        // The window the forwarding channels open with and re-open to, and the level below
        // which it is re-opened at the latest.
        ForwardingPolicyBuilder& withWindow(UnsignedInteger32 maxWindow,
                                            UnsignedInteger32 minWindow) {
            maxWindow_ = maxWindow;
            minWindow_ = minWindow;
            return *this;
        }
        ForwardingPolicy build() const;

      private:
        friend class ForwardingPolicy;
        UnsignedInteger32 maxWindow_{DEFAULT_MAX_WINDOW};
        UnsignedInteger32 minWindow_{DEFAULT_MIN_WINDOW};
        std::int32_t maxPacket_ = DEFAULT_MAX_PACKET;
    };

    ForwardingPolicy() = default;
    // Grants the builder's permissions, and TCP as well whenever it grants anything.
    explicit ForwardingPolicy(const ForwardingPolicyBuilder& builder);

    UnsignedInteger32 getMaxWindow() const noexcept { return maxWindow_; }
    UnsignedInteger32 getMinWindow() const noexcept { return minWindow_; }
    std::int32_t getMaxPacket() const noexcept { return maxPacket_; }
    // The destination check; shared by the copies of this policy.
    const std::shared_ptr<DefaultForwardingValidator>& getValidator() const noexcept {
        return validator_;
    }

    // Whether a TCP listener may be bound on this address: with TCP, when the address's first
    // resolved address is a loopback one; otherwise (or for any address) with GATEWAY. An
    // address that does not resolve is refused (logged at ERROR).
    bool allowsTcpBind(const std::string& bindAddress) const;
    // The same for an address resolved already: the one that will be bound.
    bool allowsTcpBind(const SocketAddress& resolved) const;
    // Whether a Unix-domain socket may be bound or connected.
    bool allowsDomainSocket() const { return check(ForwardingPermission::UNIX_DOMAIN_SOCKET); }

    // Whether this forwarding may go ahead: nothing without any permission; CONNECT asks the
    // validator; BIND needs UNIX_DOMAIN_SOCKET for paths and allowsTcpBind for TCP
    // (with the bind address resolved here, or `resolved` when the caller resolved it).
    bool validate(ForwardingRole role, ForwardingType type, const ForwardingRequest& request,
                  const SocketAddress* resolved = nullptr) const;

  private:
    UnsignedInteger32 maxWindow_{DEFAULT_MAX_WINDOW};
    UnsignedInteger32 minWindow_{DEFAULT_MIN_WINDOW};
    std::int32_t maxPacket_ = DEFAULT_MAX_PACKET;
    std::shared_ptr<DefaultForwardingValidator> validator_ =
        std::make_shared<DefaultForwardingValidator>();
};

}  // namespace tarnwell::ssh
