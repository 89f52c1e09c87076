/*
 * Drives the SOCKS5, SOCKS4 and HTTP CONNECT handshakes in memory, with no socket. A test takes
 * the bytes a handshake wants to send, hands it a scripted proxy answer and compares the output,
 * the leftover bytes or the exception text. Answers are cut into pieces of chosen sizes, so a
 * handshake must keep its state between reads and stop at the last byte of the proxy's reply. What
 * follows that byte belongs to the tunnelled protocol and has to come back untouched. The last
 * tests parse HTTP response heads directly, without a handshake.
 */
#include "ssh/transport/ProxyHandshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/transport/HttpHeader.h"

namespace tarnwell::ssh {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tests stop at the proxy handshake, so no protocol engine is needed and createEngine can
// return null.
class ProxyContext : public ProtocolContext {
  public:
    std::shared_ptr<ProtocolEngine> createEngine(std::shared_ptr<ConnectRequestFuture>) override {
        return nullptr;
    }
};

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Feeds `answer` in pieces of `step` bytes, as reads of that size would; returns the bytes the
// handshake left over.
Bytes feed(ProxyHandshake& handshake, const Bytes& answer, std::size_t step) {
    // Counts the bytes the handshake consumed, not those offered, so the tail from here is what it
    // left over.
    std::size_t at = 0;
    while (at < answer.size() && !handshake.isComplete()) {
        const std::size_t n = std::min(step, answer.size() - at);
        const std::size_t used = handshake.receive(std::span(answer.data() + at, n));
        EXPECT_LE(used, n);
        at += used;
        // A short count means the handshake ended inside this piece. Leaving here also keeps a
        // receive that consumes nothing from looping for ever.
        if (used < n) {
            break;
        }
    }
    return Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at), answer.end());
}

// Turns the outcome into text, so one comparison checks both that the action threw and what it
// said. Only IOException is caught; another exception type escapes and fails the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const IOException& e) {
        return e.what();
    }
    return "no failure";
}

class ProxyHandshakeTest : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so a user name set in one test does not reach the
    // next. Some expected messages contain this host and port as "proxy.test:1080".
    ProxyHandshakeTest() {
        context.setProxyHostname("proxy.test");
        context.setProxyPort(1080);
    }
    ProxyContext context;
};

TEST_F(ProxyHandshakeTest, Socks5WithoutAuthenticationSendsTheDocumentedBytesAndStopsAtItsReply) {
    const Bytes banner = bytes("SSH-2.0-Server\r\n");
    // One byte at a time splits each multi-byte field, three puts the cuts at odd places, and 4096
    // delivers the reply and the banner in a single read.
    for (std::size_t step : {1u, 3u, 4096u}) {
        Socks5Handshake handshake(context, "example", 2222);
        // Version 5, then two methods: 0 (none) and 2 (user name and password). Method 2 is
        // offered even with no user name set, so a proxy may still choose it.
        EXPECT_EQ(handshake.takeOutput(), (Bytes{5, 2, 0, 2}));
        EXPECT_TRUE(feed(handshake, {5, 0}, step).empty());
        // Address type 3 is a host name with its length in front, here 7 for "example".
        Bytes connect{5, 1, 0, 3, 7};
        connect = cat(connect, bytes("example"));
        // The port goes high byte first: 2222 is 8 * 256 + 174, which is 0x08 0xAE.
        connect.insert(connect.end(), {0x08, 0xAE});
        EXPECT_EQ(handshake.takeOutput(), connect);
        // Type 1 is followed by four address bytes and two port bytes, so the reply ends after ten
        // bytes and the banner starts at the eleventh.
        const Bytes reply{5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90};
        EXPECT_EQ(feed(handshake, cat(reply, banner), step), banner) << step;
        EXPECT_TRUE(handshake.isComplete());
    }
}

TEST_F(ProxyHandshakeTest, Socks5ReplyAddressTypes) {
    // Domain and IPv6 bound addresses are skipped to the port; the banner behind stays.
    const Bytes banner = bytes("SSH-2.0-x\r\n");
    // The lengths are 11, 7 (an empty name, so the port follows at once) and 22 (16 address
    // bytes). With pieces of 5 the second reply ends inside the second piece, together with the
    // first banner bytes.
    const std::vector<Bytes> replies = {
        {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 22},
        {5, 0, 0, 3, 0, 0, 22},
        {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22},
    };
    for (const auto& reply : replies) {
        Socks5Handshake handshake(context, "h", 22);
        handshake.takeOutput();
        feed(handshake, {5, 0}, 2);
        handshake.takeOutput();
        EXPECT_EQ(feed(handshake, cat(reply, banner), 5), banner);
        EXPECT_TRUE(handshake.isComplete());
    }
}

TEST_F(ProxyHandshakeTest, Socks5Refusals) {
    struct Case {
        Bytes method;
        Bytes reply;
        std::string message;
    };
    // `method` answers the greeting and `reply` answers the connect request; it is empty where the
    // first answer already fails. Four reply bytes are enough because the status and address type
    // are judged before an address is read. Status 5 has a text, while 9 has none and is shown as
    // a number.
    const std::vector<Case> cases = {
        {{5, 0xFF}, {}, "SOCKS5 server does not support our authentication methods"},
        {{4, 0}, {}, "Invalid response from SOCKS5 server (4) proxy.test:1080"},
        {{5, 0}, {5, 5, 0, 1}, "SOCKS5 server unable to connect, reason: Connection refused"},
        {{5, 0}, {5, 9, 0, 1}, "SOCKS5 server unable to connect, reason: 9"},
        {{5, 0}, {4, 0, 0, 1}, "Invalid response from SOCKS5 server (4) proxy.test:1080"},
        {{5, 0}, {5, 0, 0, 7}, "SOCKS5 gave unsupported address type: 7"},
        {{5, 2}, {}, "SOCKS5 server asks for a user name and password and none is configured"},
    };
    for (const auto& c : cases) {
        Socks5Handshake handshake(context, "host", 22);
        handshake.takeOutput();
        // Both answers are fed inside one action, so a throw from the first skips the second and
        // is still compared.
        EXPECT_EQ(failure([&] {
                      feed(handshake, c.method, 2);
                      feed(handshake, c.reply, 4);
                  }),
                  c.message);
    }
}

TEST_F(ProxyHandshakeTest, Socks5UserNameAndPassword) {
    context.setProxyUsername("alice");
    context.setProxyPassword("pw");
    Socks5Handshake handshake(context, "h", 22);
    handshake.takeOutput();
    feed(handshake, {5, 2}, 2);
    // The login message is version 1, then the name and the password, each after its own length
    // byte.
    EXPECT_EQ(handshake.takeOutput(), (Bytes{1, 5, 'a', 'l', 'i', 'c', 'e', 2, 'p', 'w'}));
    // Status 0 accepts the login, and only then does the connect request come out. Below, status 1
    // is a refusal.
    feed(handshake, {1, 0}, 2);
    EXPECT_EQ(handshake.takeOutput(), (Bytes{5, 1, 0, 3, 1, 'h', 0, 22}));

    Socks5Handshake refused(context, "h", 22);
    refused.takeOutput();
    feed(refused, {5, 2}, 2);
    EXPECT_EQ(failure([&] { feed(refused, {1, 1}, 2); }),
              "SOCKS5 server refused the user name and password");
}

TEST_F(ProxyHandshakeTest, Socks5EndOfStream) {
    Socks5Handshake early(context, "h", 22);
    EXPECT_EQ(failure([&] { early.endOfStream(); }), "Socket disconnected whilst expecting data");
    Socks5Handshake inPort(context, "h", 22);
    // The eleven bytes are the two of the method answer and nine of a ten-byte reply, so one port
    // byte is missing. They arrive as one piece, so receive must go on from the first answer into
    // the second within a single call.
    feed(inPort, {5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0}, 11);
    EXPECT_EQ(failure([&] { inPort.endOfStream(); }), "SOCKS5 error reading port");
    // The name's length travels in one byte, so 256 does not fit and the constructor refuses it
    // before anything is sent.
    EXPECT_EQ(failure([&] { Socks5Handshake(context, std::string(256, 'a'), 22); }),
              "SOCKS5 cannot carry a host name of 256 bytes (at most 255)");
}

TEST_F(ProxyHandshakeTest, Socks4) {
    context.setProxyUsername("bob");
    Socks4Handshake handshake(context, "127.0.0.1", 22);
    // SOCKS4 puts the port before the address, the reverse of SOCKS5, and ends the user name with
    // a zero byte.
    EXPECT_EQ(handshake.takeOutput(), (Bytes{4, 1, 0, 22, 127, 0, 0, 1, 'b', 'o', 'b', 0}));
    // The reply is eight bytes, so the third piece of three holds its last two bytes and the "S".
    // The handshake must take two of them and leave all of "SSH".
    EXPECT_EQ(feed(handshake, cat({0, 90, 0, 0, 0, 0, 0, 0}, bytes("SSH")), 3), bytes("SSH"));
    EXPECT_TRUE(handshake.isComplete());

    const std::vector<std::pair<std::uint8_t, std::string>> refusals = {
        {91, "SOCKS4 server unable to connect, reason: Request rejected or failed"},
        {92, "SOCKS4 server unable to connect, reason: SOCKS server cannot connect to identd on "
             "the client"},
        {93, "SOCKS4 server unable to connect, reason: The client program and identd report "
             "different user-ids"},
        {17, "SOCKS4 server unable to connect, reason: 17"},
    };
    for (const auto& [code, message] : refusals) {
        Socks4Handshake refused(context, "127.0.0.1", 22);
        EXPECT_EQ(failure([&] { feed(refused, {0, code, 0, 0, 0, 0, 0, 0}, 8); }), message);
    }
    // A reply starts with 0 here. A 5 is refused even though code 90 would grant the request.
    Socks4Handshake badVersion(context, "127.0.0.1", 22);
    EXPECT_EQ(failure([&] { feed(badVersion, {5, 90, 0, 0, 0, 0, 0, 0}, 8); }),
              "Invalid response from SOCKS4 server (5) proxy.test:1080");
}

std::string requestText(ProxyHandshake& handshake) {
    const auto out = handshake.takeOutput();
    return std::string(out.begin(), out.end());
}

TEST_F(ProxyHandshakeTest, HttpConnectRequest) {
    HttpConnectHandshake plain(context, "server.test", 22);
    const std::string text = requestText(plain);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(text.rfind("CONNECT server.test:22 HTTP/1.0\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nHost: server.test:22\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nPragma: No-Cache\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nProxy-Connection: Keep-Alive\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nUser-Agent: TarnwellOstrel/"), std::string::npos);
    EXPECT_EQ(text.find("Proxy-Authorization"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");

    // An IPv6 address is put in brackets, which keeps its colons apart from the one before the
    // port.
    HttpConnectHandshake v6(context, "::1", 2222);
    EXPECT_EQ(requestText(v6).rfind("CONNECT [::1]:2222 HTTP/1.0\r\n", 0), 0u);

    // A user name of blanks alone counts as none, so no credentials are sent.
    context.setProxyUsername(" \t");
    HttpConnectHandshake blankUser(context, "h", 22);
    EXPECT_EQ(requestText(blankUser).find("Proxy-Authorization"), std::string::npos);
    context.setProxyUsername("Aladdin");
    context.setProxyPassword("open sesame");
    HttpConnectHandshake withAuth(context, "h", 22);
    EXPECT_NE(requestText(withAuth).find("\r\nProxy-Authorization: Basic "
                                         "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
              std::string::npos);
}

TEST_F(ProxyHandshakeTest, HttpConnectAnswerIsReadToTheEndOfItsHeadOnly) {
    const Bytes banner = bytes("SSH-2.0-OpenSSH_9.2\r\n");
    // The second head has a folded field. The third starts with an empty line and ends its lines
    // with a bare line feed.
    const std::vector<std::string> heads = {
        "HTTP/1.0 200 Connection established\r\n\r\n",
        "HTTP/1.1 200 OK\r\nProxy-Agent: test\r\nX-Folded: a\r\n  b\r\n\r\n",
        "\r\nHTTP/1.1 200 OK\n\n",
    };
    for (const auto& head : heads) {
        for (std::size_t step : {1u, 7u, 4096u}) {
            HttpConnectHandshake handshake(context, "h", 22);
            handshake.takeOutput();
            EXPECT_EQ(feed(handshake, cat(bytes(head), banner), step), banner) << head << step;
            EXPECT_TRUE(handshake.isComplete());
        }
    }
}

TEST_F(ProxyHandshakeTest, HttpConnectFailures) {
    // A status line needs a numeric code and a reason, so "HTTP/1.0 200" alone fails. The expected
    // texts must match the thrown ones letter for letter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
         "Invalid HTTP proxy response! HTTP/1.0 407 Proxy Authentication Required"},
        {"HTTP/1.0 abc OK\r\n\r\n", "Failed to read HTTP resposne header"},
        {"HTTP/1.0\r\n\r\n", "Failed to read HTTP repsonse header"},
        {"HTTP/1.0 200\r\n\r\n", "Failed to read HTTP repsonse header"},
        {"HTTP/1.0 200 OK\r\nno colon here\r\n\r\n",
         "HTTP Header encoutered a corrupt field: 'no colon here'"},
    };
    for (const auto& [answer, message] : cases) {
        HttpConnectHandshake handshake(context, "h", 22);
        EXPECT_EQ(failure([&] { feed(handshake, bytes(answer), 4096); }), message) << answer;
    }
    HttpConnectHandshake nothing(context, "h", 22);
    EXPECT_EQ(failure([&] { nothing.endOfStream(); }), "Unexpected EOF during HTTP header read");
    // Once the status line has been read, the end of the stream gives a different message from an
    // end before it.
    HttpConnectHandshake cut(context, "h", 22);
    feed(cut, bytes("HTTP/1.0 200 OK\r\nVia: x\r\n"), 4096);
    EXPECT_EQ(failure([&] { cut.endOfStream(); }), "Unexpected EOF whilst reading HTTP Headers");
    HttpConnectHandshake endless(context, "h", 22);
    // The head passes the limit with no blank line, so the handshake must give up on size instead
    // of waiting for the end.
    const Bytes big = cat(bytes("HTTP/1.0 200 OK\r\n"),
                          bytes("X: " + std::string(HttpConnectHandshake::MAX_HEAD, 'a')));
    EXPECT_EQ(failure([&] { feed(endless, big, 4096); }),
              "HTTP proxy response head is longer than 65536 bytes");
}

TEST(HttpHeaderTest, Fields) {
    HttpResponse response;
    const Bytes head = bytes(
        "HTTP/1.1 200 Connection established\r\nContent-Length: 0\r\nX-A: one\r\n\ttwo  \r\n"
        "x-a: three\r\n\r\n");
    HttpHeadBuffer buffer(head);
    response.process(buffer);
    EXPECT_EQ(response.getVersion(), "HTTP/1.1");
    EXPECT_EQ(response.getStatus(), 200);
    // Only the first word of "Connection established" is kept as the reason.
    EXPECT_EQ(response.getReason(), "Connection");
    EXPECT_EQ(response.getHeaderField("CONTENT-LENGTH"), "0");
    EXPECT_EQ(response.fields().front().first, "content-length");
    // Names are compared without case and a later field replaces an earlier one, so "three"
    // displaces the folded value and two fields remain.
    EXPECT_EQ(response.getHeaderField("x-a"), "three");
    EXPECT_EQ(response.fields().size(), 2u);
    EXPECT_FALSE(response.getHeaderField("missing"));

    HttpResponse folded;
    const Bytes foldedHead = bytes("HTTP/1.1 200 OK\r\nX-A: one\r\n\ttwo  \r\n\r\n");
    HttpHeadBuffer foldedBuffer(foldedHead);
    folded.process(foldedBuffer);
    EXPECT_EQ(folded.getHeaderField("x-a"), "one two");

    HttpResponse noFields;
    const Bytes bare = bytes("HTTP/1.1 200 OK\n\n");
    HttpHeadBuffer bareBuffer(bare);
    noFields.process(bareBuffer);
    EXPECT_TRUE(noFields.fields().empty());

    EXPECT_TRUE(isHTTPResponseComplete(bytes("H\r\n\r\n")));
    // A blank line ends a head only when something stands before it.
    EXPECT_FALSE(isHTTPResponseComplete(bytes("\r\n\r\n")));
    EXPECT_FALSE(isHTTPResponseComplete(bytes("HTTP/1.0 200 OK\r\n")));
}

TEST(HttpHeaderTest, EveryPrefixOfAHeadFailsWithAnEndOfFileError) {
    const std::string head = "HTTP/1.0 200 OK\r\nVia: p\r\n\r\n";
    // The loop stops short of the whole head. The longest prefix lacks just the final line feed
    // and must still throw.
    for (std::size_t n = 0; n < head.size(); ++n) {
        const Bytes prefix = bytes(head.substr(0, n));
        HttpHeadBuffer buffer(prefix);
        HttpResponse response;
        EXPECT_THROW(response.process(buffer), EOFException) << n;
    }
}

}  // namespace
}  // namespace tarnwell::ssh
