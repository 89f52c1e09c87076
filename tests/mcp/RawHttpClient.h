/*
 * Sends caller-built bytes over one socket and turns what comes back into a status, a head and a
 * body. exchange() is send() followed by read(), and read() gets its bytes through fill(), which
 * appends them to buffer_. Bytes beyond the current answer stay in buffer_, so answers that arrive
 * together are returned by successive read() calls. closedByPeer() takes bytes straight from the
 * socket and drops them, so read an expected answer before calling it. mcpPost() builds a
 * well-formed request for tests that need no malformed one.
 */
#pragma once

// A deliberately plain HTTP/1.1 client over one loopback TCP connection: it sends bytes
// exactly as given (malformed ones included) and reads one answer, so tests can play a
// careless or hostile client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::testing {

struct RawAnswer {
    int status = 0;  // 0: no answer (closed or timed out)
    std::string head;
    std::string body;

    // The value of the first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const {
        // Starting at the first CRLF skips the status line. read() cuts the head before its final
        // CRLF pair, so the last header ends at head.size(). In "HTTP/1.1 200 OK\r\nA: b", at is
        // 15 and the last line has 21 - 15 - 2 = 4 characters.
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            std::string_view line(head.data() + at + 2,
                                  (end == std::string::npos ? head.size() : end) - at - 2);
            const auto colon = line.find(':');
            // A line without a colon gives npos and cannot match. Equal lengths also keep name[i]
            // in range below.
            if (colon == name.size()) {
                bool same = true;
                for (std::size_t i = 0; i < colon && same; ++i)
                    same = std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
                if (same) {
                    std::string_view v = line.substr(colon + 1);
                    while (!v.empty() && v.front() == ' ')
                        v.remove_prefix(1);
                    return std::string(v);
                }
            }
            at = end;
        }
        return std::nullopt;
    }
};

// Owns the descriptor; copying is deleted so that two objects cannot close the same one.
class RawHttpClient {
  public:
    explicit RawHttpClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect does not throw; it shows up as connected() being false.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Without TCP_NODELAY, small pieces sent one by one could be held back until earlier ones
        // are acknowledged.
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~RawHttpClient() { close(); }
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second close(), such as the destructor's, harmless: the number may by then
        // belong to another descriptor.
        fd_ = -1;
    }
    // Ends the request stream while answers can still be read.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // False once the server no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads one answer (head, then a Content-Length or chunked body, or up to the close).
    RawAnswer read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // One deadline covers head and body together, however many pieces they arrive in.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        RawAnswer answer;
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(deadline))
                return answer;
        }
        answer.head = buffer_.substr(0, headEnd);
        buffer_.erase(0, headEnd + 4);
        // "HTTP/1.1 " has 9 characters, so the code starts at offset 9 and atoi stops at the space
        // after it.
        if (answer.head.size() > 12)
            answer.status = std::atoi(answer.head.c_str() + 9);
        // An interim 100 has no body; the real answer follows on the same connection and gets the
        // full limit anew.
        if (answer.status == 100)
            return read(limit);
        if (auto length = answer.header("Content-Length")) {
            const std::size_t n = std::strtoull(length->c_str(), nullptr, 10);
            // If the bytes stop early, the status stays set and body holds what came, so a cut
            // answer shows in the body's size.
            while (buffer_.size() < n) {
                if (!fill(deadline))
                    break;
            }
            answer.body = buffer_.substr(0, n);
            buffer_.erase(0, std::min(n, buffer_.size()));
        } else if (answer.header("Transfer-Encoding")) {
            // The header's value is not looked at: its presence alone selects chunked reading. For
            // "5\r\nhello\r\n", line is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes are awaited, 5
            // are kept and 10 erased.
            while (true) {
                std::size_t line;
                while ((line = buffer_.find("\r\n")) == std::string::npos) {
                    if (!fill(deadline))
                        return answer;
                }
                // Parsing stops at the first character that is not a hex digit, be it the CR or
                // the semicolon of a chunk extension.
                const std::size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
                while (buffer_.size() < line + 2 + size + 2) {
                    if (!fill(deadline))
                        return answer;
                }
                answer.body += buffer_.substr(line + 2, size);
                buffer_.erase(0, line + 2 + size + 2);
                if (size == 0)
                    break;
            }
        } else if (answer.status != 204 && answer.status != 304) {
            // Without a stated length the body runs to the close, or to the deadline if the
            // connection stays open. 204 and 304 have no body, and waiting for one could use up
            // the whole limit.
            while (fill(deadline)) {
            }
            answer.body = std::move(buffer_);
            // A moved-from string has an unspecified value, so it is emptied for the next read().
            buffer_.clear();
        }
        return answer;
    }

    // True when the server closed the connection (within the limit).
    bool closedByPeer(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            // Running out of time counts as still open, as does a poll error.
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed.
            if (n <= 0)
                return true;
        }
    }

    RawAnswer exchange(std::string_view request,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The result of send() is ignored because a server may answer and close before it has
        // taken the whole request.
        send(request);
        return read(limit);
    }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
        // poll() takes a negative timeout as no limit, so an expired deadline must return first.
        if (left <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// A POST of a JSON body to the endpoint, with the headers an MCP client sends.
inline std::string mcpPost(std::string_view body, std::string_view extraHeaders = "",
                           std::string_view path = "/mcp") {
    std::string r = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Accept: application/json, text/event-stream\r\n";
    // Extra headers must bring their own trailing CRLF, since Content-Length is appended directly
    // after them.
    r += extraHeaders;
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

inline const char* INITIALIZE_BODY =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";

}  // namespace tarnwell::testing
