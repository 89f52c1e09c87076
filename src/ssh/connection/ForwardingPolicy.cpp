/*
 * Decides whether a listener may be opened or a destination connected to, from a set of granted
 * permissions and a list of allowed destinations. The general check first refuses everything when
 * no permission is held, then splits by role: CONNECT goes to the destination validator, while
 * BIND is judged by socket kind and address. TCP binds end in one loopback test, on an address
 * resolved here or by the caller. The permissions are fixed at construction, but the destination
 * list can change later and has its own lock.
 */
#include "ssh/connection/ForwardingPolicy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ssh/common/Log.h"
#include "ssh/transport/SocketChannel.h"

namespace tarnwell::ssh {

namespace {

using FP = ForwardingPolicy::ForwardingPermission;

bool isLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

ForwardingPolicy::ForwardingPolicyBuilder& ForwardingPolicy::ForwardingPolicyBuilder::allowAll() {
    AbstractPermissionBuilder::addPermissions(FP::TCP, FP::GATEWAY, FP::UNIX_DOMAIN_SOCKET);
    return *this;
}

ForwardingPolicy ForwardingPolicy::ForwardingPolicyBuilder::build() const {
    return ForwardingPolicy(*this);
}

ForwardingPolicy::ForwardingPolicy(const ForwardingPolicyBuilder& builder)
    : Permissions([&] {
          // Works on a copy because the builder is const, and runs before the base is constructed
          // so that the base receives the final set. A builder holding only GATEWAY yields GATEWAY
          // and TCP; an empty one stays empty.
          AbstractPermissionBuilder granted = builder;
          if (!granted.getPermissions().empty()) {
              granted.addPermissions(FP::TCP);
          }
          return Permissions(granted);
      }()),
      maxWindow_(builder.maxWindow_),
      minWindow_(builder.minWindow_),
      maxPacket_(builder.maxPacket_) {}

bool ForwardingPolicy::allowsTcpBind(const std::string& bindAddress) const {
    bool tcp = check(FP::TCP);
    bool gateway = check(FP::GATEWAY);
    // Without TCP the address makes no difference, so the name lookup is skipped.
    if (!tcp) {
        return gateway;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(bindAddress.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        Log::error("Failed to determine local forwarding originators interface {}: {}",
                   bindAddress, std::string(gai_strerror(rc)));
        return false;
    }
    bool loopback = isLoopback(list->ai_addr);
    freeaddrinfo(list);
    return loopback || gateway;
}

bool ForwardingPolicy::allowsTcpBind(const SocketAddress& resolved) const {
    const bool gateway = check(FP::GATEWAY);
    if (!check(FP::TCP)) {
        return gateway;
    }
    return (!resolved.empty() && isLoopback(resolved.data())) || gateway;
}

bool ForwardingPolicy::DefaultForwardingValidator::validate(ForwardingType /*type*/,
                                                           const ForwardingRequest& request,
                                                           ForwardingRole role) {
    if (role != ForwardingRole::CONNECT) {
        return true;
    }
    std::lock_guard lock(lock_);
    // The first destination added turns "everything allowed" into "only what is listed", also for
    // copies of the policy, which share this validator.
    if (allowed_.empty()) {
        return true;
    }
    if (request.protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS) {
        return allowed_.contains(request.destinationPath());
    }
    const std::string& host = request.destinationAddress();
    // For db:5432, either the entry "db:5432" or "db:*" is enough.
    return allowed_.contains(host + ":" + std::to_string(request.destinationPort())) ||
           allowed_.contains(host + ":*");
}

void ForwardingPolicy::DefaultForwardingValidator::addAllowedDestination(std::string destination) {
    std::lock_guard lock(lock_);
    allowed_.insert(std::move(destination));
}

std::set<std::string> ForwardingPolicy::DefaultForwardingValidator::allowedDestinations() const {
    std::lock_guard lock(lock_);
    return allowed_;
}

bool ForwardingPolicy::validate(ForwardingRole role, ForwardingType type,
                                const ForwardingRequest& request,
                                const SocketAddress* resolved) const {
    if (!check(FP::TCP) && !check(FP::GATEWAY) && !check(FP::UNIX_DOMAIN_SOCKET)) {
        return false;
    }
    if (role == ForwardingRole::CONNECT) {
        return validator_->validate(type, request, role);
    }
    if (request.protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS) {
        return allowsDomainSocket() && validator_->validate(type, request, role);
    }
    // Judging the caller's resolved address avoids a second lookup, which could give a different
    // answer from the address being bound.
    if (resolved != nullptr) {
        return allowsTcpBind(*resolved);
    }
    return allowsTcpBind(request.bindAddress());
}

}  // namespace tarnwell::ssh
