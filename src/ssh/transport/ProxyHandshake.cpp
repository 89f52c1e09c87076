/*
 * Takes a connected socket through a SOCKS4, SOCKS5 or HTTP proxy to the target. The handshakes
 * are state machines without a socket: their constructors queue the opening request with send(),
 * receive() consumes the answer and may queue more, and setComplete() ends the exchange. The
 * driver at the end loops over them: it sends the queued output, stops if the handshake is
 * complete, peeks at what the proxy sent, offers that to receive() and removes just the consumed
 * count from the socket. Refusals, bad answers and timeouts leave as exceptions.
 */
#include "ssh/transport/ProxyHandshake.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Utils.h"
#include "ssh/transport/HttpHeader.h"
#include "ssh/transport/SocketChannel.h"
#include "ssh/transport/SshEngine.h"

namespace tarnwell::ssh {

namespace {

// The reply code is the index, so the order is fixed: code 5 gives "Connection refused". Codes
// from 9 up are printed as numbers.
constexpr std::array<const char*, 9> SOCKS5_REPLIES = {
    "Success",
    "General SOCKS server failure",
    "Connection not allowed by ruleset",
    "Network unreachable",
    "Host unreachable",
    "Connection refused",
    "TTL expired",
    "Command not supported",
    "Address type not supported",
};

// Indexed by reply code minus 91, so 92 gives the second text; receive() checks the range first.
constexpr std::array<const char*, 3> SOCKS4_REPLIES = {
    "Request rejected or failed",
    "SOCKS server cannot connect to identd on the client",
    "The client program and identd report different user-ids",
};

// Writes the port in network order, high byte first: 8080 is 0x1F90 and becomes 0x1F, 0x90.
void appendPort(std::vector<std::uint8_t>& out, int port) {
    out.push_back(static_cast<std::uint8_t>((port >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

void appendText(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

[[noreturn]] void disconnected() {
    throw EOFException(std::string("Socket disconnected whilst expecting data"));
}

}  // namespace

ProxyHandshake::~ProxyHandshake() {
    OPENSSL_cleanse(output_.data(), output_.size());
}

std::vector<std::uint8_t> ProxyHandshake::takeOutput() {
    std::vector<std::uint8_t> out;
    // The swap hands over the buffer itself, so the object keeps no second copy of the
    // credentials, and a further call returns nothing until send() queues more.
    out.swap(output_);
    return out;
}

void ProxyHandshake::send(std::vector<std::uint8_t> bytes) {
    if (output_.empty()) {
        output_ = std::move(bytes);
    } else {
        output_.insert(output_.end(), bytes.begin(), bytes.end());
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

std::unique_ptr<ProxyHandshake> ProxyHandshake::create(const ProtocolContext& context,
                                                       const std::string& host, int port) {
    switch (context.getProxyType()) {
        case ProxyType::SOCKS4:
            return std::make_unique<Socks4Handshake>(context, host, port);
        case ProxyType::SOCKS5:
            return std::make_unique<Socks5Handshake>(context, host, port);
        case ProxyType::HTTP:
            return std::make_unique<HttpConnectHandshake>(context, host, port);
        case ProxyType::NONE:
            break;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

Socks4Handshake::Socks4Handshake(const ProtocolContext& context, const std::string& host,
                                 int port)
    : context_(context) {
    Log::debug("Connecting via SOCKS4 proxy {}:{}", context.getProxyHostname(),
               context.getProxyPort());
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid. The lookup
    // blocks the constructing thread, before the driver sets its deadline.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
        // SOCKS4 carries an IPv4 address only, so a target without one cannot be reached.
        throw IOException("SOCKS4 cannot reach " + host + ": no IPv4 address (" +
                          ::gai_strerror(rc) + ")");
    }
    std::uint8_t address[4];
    // The address is already in network order, so its bytes go out as they are. They must be
    // copied before freeaddrinfo() releases the list that owns them.
    std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, 4);
    ::freeaddrinfo(found);

    std::vector<std::uint8_t> request{4, 1};
    appendPort(request, port);
    request.insert(request.end(), address, address + 4);
    appendText(request, context.getProxyUsername());
    request.push_back(0);
    send(std::move(request));
}

std::size_t Socks4Handshake::receive(std::span<const std::uint8_t> data) {
    // The reply is a fixed eight bytes and may arrive in parts. With 5 stored and 20 offered, 3
    // are taken and 17 stay with the caller.
    const std::size_t take = std::min<std::size_t>(8 - reply_.size(), data.size());
    reply_.insert(reply_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    if (reply_.size() < 8) {
        return take;
    }
    // The version byte of a reply is 0; some proxies echo 4.
    if (reply_[0] != 0 && reply_[0] != 4) {
        throw IOException("Invalid response from SOCKS4 server (" + std::to_string(reply_[0]) +
                          ") " + context_.getProxyHostname() + ":" +
                          std::to_string(context_.getProxyPort()));
    }
    const int code = reply_[1];
    if (code == 90) {
        setComplete();
        return take;
    }
    if (code >= 91 && code <= 93) {
        throw IOException(std::string("SOCKS4 server unable to connect, reason: ") +
                          SOCKS4_REPLIES[static_cast<std::size_t>(code - 91)]);
    }
    throw IOException("SOCKS4 server unable to connect, reason: " + std::to_string(code));
}

void Socks4Handshake::endOfStream() {
    disconnected();
}

// ---------------------------------------------------------------------------------------------

Socks5Handshake::Socks5Handshake(const ProtocolContext& context, const std::string& host,
                                 int port)
    : context_(context), host_(host), port_(port) {
    Log::debug("Connecting via SOCKS5 proxy {}:{}", context.getProxyHostname(),
               context.getProxyPort());
    // sendConnect() writes the length as one byte, which a longer name would overflow. Checking
    // here fails before anything is queued.
    if (host.size() > 255) {
        throw IOException("SOCKS5 cannot carry a host name of " + std::to_string(host.size()) +
                          " bytes (at most 255)");
    }
    // Version 5 and two offered methods: 0 for no authentication, 2 for user name with password.
    // Method 2 is offered even without a configured user name; onPiece() throws if the proxy then
    // picks it.
    send({5, 2, 0, 2});
}

// Collects the answer in pieces of wanted_ bytes, however the network splits it, and lets
// onPiece() act on a full piece and set the size of the next. A success reply with an IPv4 address
// comes as 4 + 4 + 2 bytes: offered 31 bytes from its start, this completes, returns 10 and leaves
// 21 to the caller.
std::size_t Socks5Handshake::receive(std::span<const std::uint8_t> data) {
    std::size_t used = 0;
    while (!isComplete() && used < data.size()) {
        const std::size_t take = std::min(wanted_ - piece_.size(), data.size() - used);
        piece_.insert(piece_.end(), data.begin() + static_cast<std::ptrdiff_t>(used),
                      data.begin() + static_cast<std::ptrdiff_t>(used + take));
        used += take;
        if (piece_.size() == wanted_) {
            onPiece();
        }
    }
    return used;
}

void Socks5Handshake::onPiece() {
    const auto invalid = [this](int version) {
        return IOException("Invalid response from SOCKS5 server (" + std::to_string(version) +
                           ") " + context_.getProxyHostname() + ":" +
                           std::to_string(context_.getProxyPort()));
    };
    std::vector<std::uint8_t> piece;
    piece.swap(piece_);
    switch (stage_) {
        case Stage::METHOD: {
            if (piece[0] != 5) {
                throw invalid(piece[0]);
            }
            if (piece[1] == 0) {
                sendConnect();
                return;
            }
            if (piece[1] != 2) {
                throw IOException(
                    std::string("SOCKS5 server does not support our authentication methods"));
            }
            const std::string& user = context_.getProxyUsername();
            const std::string& password = context_.getProxyPassword();
            if (Utils::isBlank(user)) {
                throw IOException(std::string(
                    "SOCKS5 server asks for a user name and password and none is configured"));
            }
            if (user.size() > 255 || password.size() > 255) {
                throw IOException(
                    std::string("SOCKS5 user name and password are limited to 255 bytes each"));
            }
            // This message has its own version, 1 rather than 5, and one-byte lengths, hence the
            // limit of 255. User "bob" with password "xy" gives 1, 3, b, o, b, 2, x, y.
            std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(user.size())};
            appendText(auth, user);
            auth.push_back(static_cast<std::uint8_t>(password.size()));
            appendText(auth, password);
            send(std::move(auth));
            stage_ = Stage::AUTH;
            wanted_ = 2;
            return;
        }
        case Stage::AUTH:
            // RFC 1929: any status but 0 is a refusal, and the proxy then closes.
            if (piece[1] != 0) {
                throw IOException(std::string("SOCKS5 server refused the user name and password"));
            }
            sendConnect();
            return;
        case Stage::REPLY_HEAD: {
            if (piece[0] != 5) {
                throw invalid(piece[0]);
            }
            const int code = piece[1];
            if (code != 0) {
                throw IOException(std::string("SOCKS5 server unable to connect, reason: ") +
                                  (code < static_cast<int>(SOCKS5_REPLIES.size())
                                       ? std::string(SOCKS5_REPLIES[static_cast<std::size_t>(code)])
                                       : std::to_string(code)));
            }
            // The address the proxy bound is not used, but it must be read to its end, or its
            // remaining bytes would pass for the target's first data. The type tells how long it
            // is.
            switch (piece[3]) {
                case 1:
                    stage_ = Stage::REPLY_ADDRESS;
                    wanted_ = 4;
                    return;
                case 3:
                    stage_ = Stage::REPLY_ADDRESS_LENGTH;
                    wanted_ = 1;
                    return;
                case 4:
                    // A proxy that bound an IPv6 socket for us says so; its address is skipped
                    // like the others.
                    stage_ = Stage::REPLY_ADDRESS;
                    wanted_ = 16;
                    return;
                default:
                    throw IOException("SOCKS5 gave unsupported address type: " +
                                      std::to_string(piece[3]));
            }
        }
        case Stage::REPLY_ADDRESS_LENGTH:
            stage_ = piece[0] == 0 ? Stage::REPLY_PORT : Stage::REPLY_ADDRESS;
            // A name of 11 bytes sets wanted_ to 11; an empty one goes straight to the port, so no
            // stage waits for a piece of zero bytes.
            wanted_ = piece[0] == 0 ? 2 : piece[0];
            return;
        case Stage::REPLY_ADDRESS:
            stage_ = Stage::REPLY_PORT;
            wanted_ = 2;
            return;
        case Stage::REPLY_PORT:
            setComplete();
            return;
    }
}

// Sends the target as a host name (type 3), which leaves the lookup to the proxy. Host "db1" and
// port 22 give 5, 1, 0, 3, 3, d, b, 1, 0, 22. Runs once authentication is settled, and sets up the
// wait for the four-byte reply head.
void Socks5Handshake::sendConnect() {
    std::vector<std::uint8_t> request{5, 1, 0, 3, static_cast<std::uint8_t>(host_.size())};
    appendText(request, host_);
    appendPort(request, port_);
    send(std::move(request));
    stage_ = Stage::REPLY_HEAD;
    wanted_ = 4;
}

void Socks5Handshake::endOfStream() {
    if (stage_ == Stage::REPLY_PORT) {
        throw IOException(std::string("SOCKS5 error reading port"));
    }
    disconnected();
}

// ---------------------------------------------------------------------------------------------

HttpConnectHandshake::HttpConnectHandshake(const ProtocolContext& context,
                                           const std::string& host, int port) {
    Log::debug("Connecting via HTTP proxy {}:{}", context.getProxyHostname(),
               context.getProxyPort());
    // An IPv6 literal needs its brackets, or its colons run into the port.
    const bool bracket = host.find(':') != std::string::npos && host.front() != '[';
    // "::1" with port 22 becomes "[::1]:22", while "[::1]" keeps the brackets it has. The request
    // line and the Host field share this text.
    const std::string authority =
        (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
    HttpRequest request;
    request.setStartLine("CONNECT " + authority + " HTTP/1.0");
    request.setHeaderField("User-Agent", "TarnwellOstrel/" + SshEngine::getVersion());
    request.setHeaderField("Pragma", "No-Cache");
    request.setHeaderField("Host", authority);
    request.setHeaderField("Proxy-Connection", "Keep-Alive");
    if (Utils::isNotBlank(context.getProxyUsername())) {
        request.setBasicAuthentication(context.getProxyUsername(), context.getProxyPassword());
    }
    std::string text = request.toString();
    send(std::vector<std::uint8_t>(text.begin(), text.end()));
    // The queued request is a copy, so this text, which can hold the credentials, needs its own
    // wipe.
    OPENSSL_cleanse(text.data(), text.size());
}

// Takes one byte at a time to stop right on the newline that ends the head. Given "HTTP/1.0 200
// OK", CR LF, CR LF and then "SSH-2.0", it takes 19 bytes and leaves the rest. The line state
// lives in members, so the head may be split between calls.
std::size_t HttpConnectHandshake::receive(std::span<const std::uint8_t> data) {
    std::size_t used = 0;
    while (!isComplete() && used < data.size()) {
        const std::uint8_t b = data[used++];
        head_.push_back(b);
        if (b == '\n') {
            // The head ends at the first empty line after the start line (the parser's rule:
            // CRs do not count); blank lines before the start line are skipped.
            if (sawStartLine_ && lineLength_ == 0) {
                onHead();
            }
            sawStartLine_ = sawStartLine_ || lineHasText_;
            lineHasText_ = false;
            lineLength_ = 0;
        } else if (b != '\r') {
            ++lineLength_;
            // A space adds to the length but is not text. After the start line, a line of one
            // space therefore does not end the head; before it, such a line is skipped as blank.
            lineHasText_ = lineHasText_ || b > 0x20;
        }
        // Bounds the memory used when the empty line does not come. Completion is tested first, so
        // a head that ends on byte 65536 is still accepted.
        if (!isComplete() && head_.size() >= MAX_HEAD) {
            throw IOException("HTTP proxy response head is longer than " +
                              std::to_string(MAX_HEAD) + " bytes");
        }
    }
    return used;
}

void HttpConnectHandshake::onHead() {
    HttpHeadBuffer buffer(head_);
    HttpResponse response;
    response.process(buffer);
    if (response.getStatus() != 200) {
        throw IOException("Invalid HTTP proxy response! " + response.getStartLine());
    }
    setComplete();
}

void HttpConnectHandshake::endOfStream() {
    // What arrived is parsed as it stands, so a cut head fails with the readers' EOF errors.
    HttpHeadBuffer buffer(head_);
    HttpResponse response;
    response.process(buffer);
    throw EOFException(std::string("Unexpected EOF whilst reading HTTP Headers"));
}

// ---------------------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// The time left is worked out anew on each pass, so signals do not stretch the wait. Polls are
// capped at a minute: with 90 seconds left it polls for 60, then for 30. A positive result can
// also mean an error or hang-up, which the caller's next send or recv reports.
void waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw IOException(std::string("Proxy handshake timed out"));
        }
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (rc > 0) {
            return;
        }
        if (rc < 0 && errno != EINTR) {
            throw IOException(std::string("Proxy handshake: ") + std::strerror(errno));
        }
    }
}

void sendAll(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The socket is blocking, so MSG_DONTWAIT keeps a full send buffer from holding the thread
        // past the deadline. MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
        // After EINTR the loop simply tries again.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitFor(fd, POLLOUT, deadline);
        } else if (n < 0 && errno != EINTR) {
            throw IOException(std::string(std::strerror(errno)));
        }
    }
}

}  // namespace

void performProxyHandshake(SocketChannel& channel, ProxyHandshake& handshake, int timeoutMs) {
    const int fd = channel.fd();
    // Set once, so the rounds of a SOCKS5 exchange share the time rather than each getting it in
    // full.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 30000);
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        // Output goes first because the proxy answers only once it has the request. The completion
        // test must come before the wait, which could otherwise stall until the target speaks.
        auto out = handshake.takeOutput();
        if (!out.empty()) {
            try {
                sendAll(fd, out, deadline);
            } catch (...) {
                OPENSSL_cleanse(out.data(), out.size());
                throw;
            }
            OPENSSL_cleanse(out.data(), out.size());
        }
        if (handshake.isComplete()) {
            return;
        }
        waitFor(fd, POLLIN, deadline);
        // Peek first: only the bytes the handshake takes are removed from the socket, so what
        // the target sent behind the proxy's answer is left for the transport.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            handshake.endOfStream();
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            throw IOException(std::string(std::strerror(errno)));
        }
        std::size_t used = handshake.receive(std::span(buffer.data(), static_cast<std::size_t>(n)));
        // Reads the consumed bytes again without MSG_PEEK to drop them from the socket; the buffer
        // can be overwritten, as the handshake is done with it. The bytes were just seen there, so
        // running dry is an error and not a reason to wait.
        while (used > 0) {
            const ssize_t r = ::recv(fd, buffer.data(), used, MSG_DONTWAIT);
            if (r <= 0) {
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                throw IOException(std::string("Proxy handshake: socket read failed"));
            }
            used -= static_cast<std::size_t>(r);
        }
    }
}

void performProxyHandshake(SocketChannel& channel, const ProtocolContext& context,
                           const std::string& host, int port, int timeoutMs) {
    auto handshake = ProxyHandshake::create(context, host, port);
    if (handshake) {
        performProxyHandshake(channel, *handshake, timeoutMs);
    }
}

}  // namespace tarnwell::ssh
