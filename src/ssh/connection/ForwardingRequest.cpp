/*
 * Turns a builder's optional values into a request of exactly one protocol and answers questions
 * about it. The constructor settles the protocol first, then fills in either the TCP values or the
 * paths, never both. The naming methods rely on that and read the TCP values unchecked, whereas
 * the public getters check and throw.
 */
#include "ssh/connection/ForwardingRequest.h"

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

// Returns a reference into the optional itself, so a string obtained through a getter is valid
// only as long as its request.
template <class T>
const T& require(const std::optional<T>& value, const char* message) {
    if (!value) {
        throw IllegalStateException(std::string(message));
    }
    return *value;
}

}  // namespace

ForwardingRequest ForwardingRequest::ForwardingRequestBuilder::build() const {
    return ForwardingRequest(*this);
}

ForwardingRequest::ForwardingRequest(const ForwardingRequestBuilder& b) {
    // An explicit protocol wins over whatever values were set. Otherwise a path outranks TCP
    // values: a bind path together with bind port 8080 gives DOMAIN_SOCKETS, and the port is
    // dropped below.
    if (b.protocol_) {
        protocol_ = *b.protocol_;
    } else if (b.bindPath_ || b.destinationPath_) {
        protocol_ = Protocol::DOMAIN_SOCKETS;
    } else if (b.bindAddress_ || b.bindPort_ || b.destinationAddress_ || b.destinationPort_) {
        protocol_ = Protocol::TCP;
    } else {
        throw IllegalStateException(std::string("No protocol set or derived."));
    }
    if (protocol_ == Protocol::TCP) {
        bindAddress_ = b.bindAddress_.value_or("127.0.0.1");
        bindPort_ = b.bindPort_.value_or(0);
        destinationAddress_ = b.destinationAddress_.value_or("127.0.0.1");
        destinationPort_ = b.destinationPort_.value_or(0);
    } else {
        // Paths get no default; a missing one stays empty and its getter throws.
        bindPath_ = b.bindPath_;
        destinationPath_ = b.destinationPath_;
    }
}

ForwardingRequest ForwardingRequest::ofTcpDestination(const std::string& host, std::int32_t port) {
    return builder().withProtocol(Protocol::TCP).withDestination(host, port).build();
}

ForwardingRequest ForwardingRequest::ofDomainSocketDestination(const std::string& path) {
    return builder().withProtocol(Protocol::DOMAIN_SOCKETS).withDestinationPath(path).build();
}

const std::string& ForwardingRequest::bindAddress() const {
    return require(bindAddress_, "This forward has no address to bind.");
}
std::int32_t ForwardingRequest::bindPort() const {
    return require(bindPort_, "This forward has no port to bind.");
}
const std::string& ForwardingRequest::bindPath() const {
    return require(bindPath_, "This forward has no local path.");
}
const std::string& ForwardingRequest::destinationAddress() const {
    return require(destinationAddress_, "This forward has no local address.");
}
std::int32_t ForwardingRequest::destinationPort() const {
    return require(destinationPort_, "This forward has no destination port.");
}
const std::string& ForwardingRequest::destinationPath() const {
    return require(destinationPath_, "This forward has no remote path.");
}

std::string ForwardingRequest::bindName() const {
    if (protocol_ == Protocol::DOMAIN_SOCKETS) {
        return bindPath_.value_or("?");
    }
    // Dereferencing is valid here because the constructor fills all four values for TCP.
    return *bindAddress_ + ":" + std::to_string(*bindPort_);
}

bool ForwardingRequest::bindAll() const {
    if (protocol_ == Protocol::DOMAIN_SOCKETS) {
        return true;
    }
    // Compares text only, so another spelling of the wildcard, such as "0:0:0:0:0:0:0:0", gives
    // false.
    return *bindAddress_ == "0.0.0.0" || *bindAddress_ == "::";
}

std::string ForwardingRequest::toString() const {
    if (protocol_ == Protocol::DOMAIN_SOCKETS) {
        return "[UDS] " + bindPath_.value_or("*") + " -> " + destinationPath_.value_or("*");
    }
    return "[TCP] " + *bindAddress_ + ":" + std::to_string(*bindPort_) + " -> " +
           *destinationAddress_ + ":" + std::to_string(*destinationPort_);
}

const char* forwardingTypeName(ForwardingType type) noexcept {
    return type == ForwardingType::LOCAL ? "LOCAL" : "REMOTE";
}

// The type name is part of the key, for example "tarnwell.ForwardingRequest.ForwardingType.LOCAL",
// so changing a name also changes the property under which forwardings are looked up.
std::string forwardingTypeKey(ForwardingType type) {
    return std::string("tarnwell.ForwardingRequest.ForwardingType.") + forwardingTypeName(type);
}

}  // namespace tarnwell::ssh
