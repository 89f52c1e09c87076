/*
 * Holds the out-of-line parts of the connection settings: proxy names for display, a default
 * factory making plain SocketConnection objects, and the wiping of the proxy password.
 */
#include "ssh/transport/ProtocolContext.h"

#include <openssl/crypto.h>

#include "ssh/transport/SocketConnection.h"

namespace tarnwell::ssh {

const char* proxyTypeName(ProxyType type) noexcept {
    switch (type) {
        case ProxyType::NONE:
            return "NONE";
        case ProxyType::SOCKS4:
            return "SOCKS4";
        case ProxyType::SOCKS5:
            return "SOCKS5";
        case ProxyType::HTTP:
            return "HTTP";
    }
    return "NONE";
}

ProtocolContext::ProtocolContext()
    : socketConnectionFactory_([] { return std::make_shared<SocketConnection>(); }) {}

ProtocolContext::~ProtocolContext() {
    OPENSSL_cleanse(proxyPassword_.data(), proxyPassword_.size());
}

void ProtocolContext::setSocketConnectionFactory(SocketConnectionFactory factory) {
    socketConnectionFactory_ = std::move(factory);
}

void ProtocolContext::setProxyPassword(std::string password) {
    // The old bytes must be wiped before the assignment, which may free or reuse their storage and
    // put them out of reach.
    OPENSSL_cleanse(proxyPassword_.data(), proxyPassword_.size());
    proxyPassword_ = std::move(password);
}

}  // namespace tarnwell::ssh
