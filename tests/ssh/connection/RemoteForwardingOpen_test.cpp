// The server's opens of forwarded channels: matched, read whole and checked against the
// forwarding policy's destinations before anything is connected; a destination that connects at
// once is confirmed within the open's own message, one in progress by the engine's connect
// selector, within the connect's time-out.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ssh/connection/ForwardingManager.h"
#include "ssh/connection/ForwardingPolicy.h"
#include "ssh/connection/InMemoryPeer.h"
#include "ssh/connection/SocketForwardingChannel.h"
#include "ssh/transport/SshEngine.h"

namespace tarnwell::ssh::test {
namespace {

// Plays the server opening forwarded channels towards listeners that the tests hold on this
// machine, and checks what is answered and on which thread. A stub forwarding handle is attached
// to the connection, so the channel under test can match the opened path or port and learn its
// destination. The peer's open is delivered on the test's own thread; the transport's post hook
// records who posts each answer. Unix-domain and literal TCP destinations are answered on that
// thread, a host name from another one, and a connect in progress from the connect selector.
class RemoteForward : public ForwardingHandle {
  public:
    explicit RemoteForward(ForwardingRequest request)
        : request_(std::make_shared<const ForwardingRequest>(std::move(request))) {}
    void close() override {}
    std::optional<std::string> boundPath() const override { return request_->bindPath(); }
    std::optional<std::int32_t> boundPort() const override {
        if (request_->protocol() != ForwardingRequest::Protocol::TCP) {
            return std::nullopt;
        }
        return request_->bindPort();
    }
    std::shared_ptr<const ForwardingRequest> request() const override { return request_; }
    ForwardingType type() const override { return ForwardingType::REMOTE; }

  private:
    std::shared_ptr<const ForwardingRequest> request_;
};

// A listening Unix-domain socket in a fresh folder.
class Destination {
  public:
    // Makes the folder, then binds and listens, so the path can be connected to as soon as the
    // object exists. Nothing accepts: the backlog of 8 is enough for a connect to complete.
    Destination() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fwd-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string.
        folder_ = ::mkdtemp(pattern.data());
        path_ = folder_ + "/destination.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and at most size minus one bytes are copied, so the path stays
        // zero-terminated.
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~Destination() {
        ::close(fd_);
        // Closing a Unix-domain socket leaves its file behind, so the folder is removed with
        // everything in it.
        std::filesystem::remove_all(folder_);
    }
    const std::string& path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

// The names of the threads that posted messages to the peer, in order.
class PostingThreads {
  public:
    // Has to be constructed on the test's thread, since that is the thread later reported as
    // "caller", and before any traffic, since it sets the transport's hook. The hook keeps a
    // pointer to this object.
    explicit PostingThreads(InMemoryTransport& transport) {
        transport.onPost = [this] {
            char name[32] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            // Posts may come from several threads at once while the test takes the names.
            std::lock_guard lock(mutex_);
            // The caller is recognised by thread id, so its system name does not matter.
            names_.push_back(std::this_thread::get_id() == caller_ ? "caller" : name);
        };
    }
    std::vector<std::string> take() {
        // Hands out the names and leaves the list empty, so each take covers only the posts since
        // the last one.
        std::lock_guard lock(mutex_);
        return std::exchange(names_, {});
    }

  private:
    const std::thread::id caller_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::vector<std::string> names_;
};

// Each row changes one thing about a valid open: the trailing string, the destination or the
// opened path. Reason 1 goes with a refusal by policy or by matching, reason 2 with a failed open,
// whose text stays general.
TEST(RemoteForwardingOpenTest, StreamLocalOpensAreReadWholeAndCheckedAgainstTheDestinations) {
    Destination allowed;
    Destination other;
    struct Case {
        const char* name;
        std::string openedPath;
        bool withReserved;
        std::string destination;
        int answer;  // 91, or the open failure's reason
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a forwarding of ours", "/srv/app.sock", true, allowed.path(), 91, ""},
        // The reserved string is part of the request: without it the request is malformed.
        {"the reserved string missing", "/srv/app.sock", false, allowed.path(), 2,
         "Connection failed."},
        {"a destination outside the allowed set", "/srv/app.sock", true, other.path(), 1,
         "User does not have permission"},
        {"a path we never asked for", "/srv/unknown.sock", true, allowed.path(), 1,
         "Remote forwarding not available"},
    };
    // Declared outside the loop, so every peer is gone before the engine shuts down.
    OwnEngine own;
    ASSERT_TRUE(own.started);
    const auto& engine = own.engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.context->setEngine(engine);
        auto policy = std::make_shared<ForwardingPolicy>(
            ForwardingPolicy::ForwardingPolicyBuilder::create().allowAll().build());
        // The policy grants every permission, but this one entry makes the destination set
        // non-empty. That is why the second listener is refused although it is really listening.
        policy->getValidator()->addAllowedDestination(allowed.path());
        peer.context->setPolicy<ForwardingPolicy>(policy);
        PostingThreads posters(*peer.transport);
        peer.start();
        const auto connection = peer.transport->connection();
        // Captures the connection and not the peer, which owns the protocol that stores this
        // factory.
        peer.protocol->factory = [connection](const std::string& type) -> ChannelPtr {
            return std::make_shared<UnixDomainSocketRemoteForwardingChannel>(connection, type);
        };
        ForwardingManager::attachToConnection(
            *connection, std::make_shared<RemoteForward>(ForwardingRequest::builder()
                                                             .withBindPath("/srv/app.sock")
                                                             .withDestinationPath(c.destination)
                                                             .build()));
        // The fields are the channel type, the peer's channel number 5, its window, its packet
        // size and then the socket path. The path is what the open is matched by.
        peer.send(90, [&](ByteArrayWriter& w) {
            w.writeString("forwarded-streamlocal@openssh.com");
            w.writeInt(5);
            w.writeInt(2097152);
            w.writeInt(32768);
            w.writeString(c.openedPath);
            if (c.withReserved) {
                w.writeString("");
            }
        });
        // A Unix-domain connect is done or refused at once: answered within the open's message.
        EXPECT_EQ(posters.take(), std::vector<std::string>{"caller"});
        if (c.answer == 91) {
            // A zero wait suffices: the open was handled inside send, so the confirmation must
            // already be there.
            auto confirmation = peer.transport->waitFor(91, std::chrono::milliseconds(0));
            ASSERT_TRUE(confirmation);
            // The first number in the confirmation is the recipient's channel, so it repeats the 5
            // from the open.
            EXPECT_EQ(confirmation->u32(0), 5);
            // The confirmation goes out before the socket's registration, which runs on.
            const auto channels = peer.protocol->channels();
            ASSERT_EQ(channels.size(), 1u);
            auto forwarding =
                std::dynamic_pointer_cast<UnixDomainSocketRemoteForwardingChannel>(channels[0]);
            ASSERT_TRUE(forwarding);
            // Registration finishes on another thread, so the test waits for it before it closes
            // the channel.
            EXPECT_TRUE(waitUntil([&] { return forwarding->getSelectorThread() != nullptr; },
                                  std::chrono::seconds(5)));
        } else {
            auto failure = peer.transport->waitFor(92);
            ASSERT_TRUE(failure);
            auto r = failure->reader();
            EXPECT_EQ(r.readInt(), 5);
            EXPECT_EQ(r.readInt(), c.answer);
            EXPECT_EQ(r.readString(), c.text);
        }
        EXPECT_FALSE(peer.transport->disconnectReason());
        for (const auto& channel : peer.protocol->channels()) {
            channel->close(true);
        }
    }
}

// One connection of ours with the server's side in memory, and a "forwarded-tcpip" forwarding
// of 0.0.0.0:2222 to the destination.
class TcpForwarding {
  public:
    // The connect time-out is handed to each channel the factory makes, so a test can shorten it
    // before the open arrives. The policy has no destination entries, so every destination passes
    // and only the connect decides the outcome.
    TcpForwarding(const std::shared_ptr<SshEngine>& engine, const std::string& host, int port,
                  int connectTimeoutMs = AbstractRemoteSocketForwardingChannel::CONNECT_TIMEOUT_MS)
        : posters(*peer.transport) {
        peer.context->setEngine(engine);
        peer.context->setPolicy<ForwardingPolicy>(std::make_shared<ForwardingPolicy>(
            ForwardingPolicy::ForwardingPolicyBuilder::create().allowAll().build()));
        peer.start();
        const auto connection = peer.transport->connection();
        peer.protocol->factory = [connection,
                                  connectTimeoutMs](const std::string& type) -> ChannelPtr {
            auto channel = std::make_shared<RemoteForwardingChannel>(connection, type);
            channel->setConnectTimeout(connectTimeoutMs);
            return channel;
        };
        ForwardingManager::attachToConnection(
            *connection, std::make_shared<RemoteForward>(ForwardingRequest::builder()
                                                             .withBindAddress("0.0.0.0")
                                                             .withBindPort(2222)
                                                             .withDestination(host, port)
                                                             .build()));
    }
    // Closes what is still open while the peer and the posting hook exist, since closing may post
    // messages.
    ~TcpForwarding() {
        for (const auto& channel : peer.protocol->channels()) {
            channel->close(true);
        }
    }
    void open() {
        peer.send(90, [&](ByteArrayWriter& w) {
            w.writeString("forwarded-tcpip");
            w.writeInt(5);
            w.writeInt(2097152);
            w.writeInt(32768);
            w.writeString("0.0.0.0");
            w.writeInt(2222);
            w.writeString("192.0.2.1");
            w.writeInt(40000);
        });
    }
    // Null unless the table holds exactly one channel of the expected type, so callers can assert
    // on the result.
    std::shared_ptr<RemoteForwardingChannel> channel() {
        const auto channels = peer.protocol->channels();
        return channels.size() == 1 ? std::dynamic_pointer_cast<RemoteForwardingChannel>(channels[0])
                                    : nullptr;
    }

    Peer peer;
    // Declared after the peer, because its constructor needs the transport that the peer creates.
    PostingThreads posters;
};

// The reason and text of an open failure.
std::pair<std::int64_t, std::string> refusal(const Sent& failure) {
    auto r = failure.reader();
    EXPECT_EQ(r.readInt(), 5);
    // Read into a variable first: the reader only moves forward, and the reason precedes the text.
    const auto reason = r.readInt();
    return {reason, r.readString()};
}

TEST(RemoteForwardingOpenTest, TcpDestinationsGivenAsAddressesAreAnsweredWithinTheOpen) {
    auto listener = ServerSocketChannel::bind("127.0.0.1", 0, 16);
    // Non-blocking, so that accept returns null while nothing is queued and can be polled below.
    listener->configureBlocking(false);
    const int open = listener->localAddress().port();
    std::shared_ptr<ServerSocketChannel> listener6;
    try {
        listener6 = ServerSocketChannel::bind("::1", 0, 16);
        listener6->configureBlocking(false);
    } catch (const IOException&) {
        // No IPv6 loopback here: that case is left out.
    }
    // Binds a port chosen by the system and closes it again, which yields a port number that
    // nobody listens on.
    const int closed = [] {
        auto gone = ServerSocketChannel::bind("127.0.0.1", 0, 1);
        const int port = gone->localAddress().port();
        gone->close();
        return port;
    }();
    struct Case {
        const char* name;
        std::string host;
        int port;
        int answer;  // 91, or the open failure's reason
        // Who answers: the open's own message ("caller"), or a pool thread after a name lookup.
        bool withinTheOpen;
    };
    // Without an IPv6 listener the port becomes 0, which the loop takes as the sign to skip that
    // row.
    const std::vector<Case> cases = {
        {"a listener on the loopback address", "127.0.0.1", open, 91, true},
        {"a listener on the IPv6 loopback address", "::1",
         listener6 ? listener6->localAddress().port() : 0, 91, true},
        // The peer learns only that it failed, not our error text.
        {"a port nobody listens on", "127.0.0.1", closed, 2, true},
        {"a host name", "localhost", open, 91, false},
    };
    OwnEngine own;
    ASSERT_TRUE(own.started);
    const auto& engine = own.engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.port == 0) {
            continue;
        }
        auto& destination = c.host == "::1" ? listener6 : listener;
        TcpForwarding forwarding(engine, c.host, c.port);
        forwarding.open();
        // Checked before any waiting: the answer must have been posted by the time the open
        // returns. For a host name this cannot be asked, since the lookup goes on elsewhere.
        if (c.withinTheOpen) {
            EXPECT_EQ(forwarding.posters.take(), std::vector<std::string>{"caller"});
        }
        const auto answer = forwarding.peer.transport->waitFor(c.answer == 91 ? 91 : 92);
        ASSERT_TRUE(answer);
        if (c.answer == 91) {
            EXPECT_EQ(answer->u32(0), 5);
            auto channel = forwarding.channel();
            ASSERT_TRUE(channel);
            EXPECT_TRUE(waitUntil([&] { return channel->getSelectorThread() != nullptr; },
                                  std::chrono::seconds(5)));
            // Proves that the connection reached the listener, and takes it from the queue that
            // several rows share.
            EXPECT_TRUE(waitUntil([&] { return destination->accept() != nullptr; },
                                  std::chrono::seconds(5)));
        } else {
            EXPECT_EQ(refusal(*answer), std::make_pair(std::int64_t{c.answer},
                                                       std::string("Connection failed.")));
            // The channel may leave the table a moment after the refusal is seen, so this is
            // polled.
            EXPECT_TRUE(waitUntil([&] { return forwarding.peer.protocol->channels().empty(); },
                                  std::chrono::seconds(5)));
        }
        if (!c.withinTheOpen) {
            // The name is recorded before the message is written, so once the answer has been
            // received the list cannot be empty.
            EXPECT_NE(forwarding.posters.take().front(), "caller");
        }
        EXPECT_FALSE(forwarding.peer.transport->disconnectReason());
    }
}

// A listener whose accept queue is full drops the connect's SYN: the connect stays in progress
// until the queue has room again and the SYN is sent again (about a second later).
class FullListener {
  public:
    // With a backlog of 0 Linux still queues one connection. The filler takes that place, so the
    // next connect finds the queue full.
    FullListener() : listener_(ServerSocketChannel::bind("127.0.0.1", 0, 0)) {
        filler_ = SocketChannel::connect("127.0.0.1", port(), 5000);
    }
    int port() const { return listener_->localAddress().port(); }
    // Takes the queued connections, which makes room for the next.
    void drain() {
        listener_->configureBlocking(false);
        // Accepts until the queue is empty, which works only because the listener was made
        // non-blocking just before. The accepted sockets are kept, so they stay open as long as
        // this object.
        while (auto accepted = listener_->accept()) {
            accepted_.push_back(std::move(accepted));
        }
    }

  private:
    std::shared_ptr<ServerSocketChannel> listener_;
    std::shared_ptr<SocketChannel> filler_;
    std::vector<std::shared_ptr<SocketChannel>> accepted_;
};

// Both halves hold a connect in progress with a full listener. The first makes room and expects a
// confirmation, the second never does and expects the time-out to refuse the open.
TEST(RemoteForwardingOpenTest, AConnectInProgressIsAnsweredByTheConnectSelectorWithinItsTimeOut) {
    OwnEngine own;
    ASSERT_TRUE(own.started);
    const auto& engine = own.engine;
    {
        SCOPED_TRACE("completes once the listener has room");
        FullListener destination;
        TcpForwarding forwarding(engine, "127.0.0.1", destination.port());
        forwarding.open();
        // Nothing is answered while the connect is in progress.
        EXPECT_TRUE(forwarding.posters.take().empty());
        destination.drain();
        // The connect completes only when the system sends the SYN again, so the limit is far
        // above the usual second.
        auto confirmation = forwarding.peer.transport->waitFor(91, std::chrono::seconds(10));
        ASSERT_TRUE(confirmation);
        EXPECT_EQ(confirmation->u32(0), 5);
        // Position 4 means that exactly four characters stand before the marker in the thread's
        // name. This is how the test tells the connect selector from other pool threads.
        EXPECT_EQ(forwarding.posters.take().front().find("-CONNECT-"), 4u);
        auto channel = forwarding.channel();
        ASSERT_TRUE(channel);
        EXPECT_TRUE(waitUntil([&] { return channel->getSelectorThread() != nullptr; },
                              std::chrono::seconds(5)));
        EXPECT_FALSE(forwarding.peer.transport->disconnectReason());
    }
    {
        SCOPED_TRACE("never completes");
        FullListener destination;
        // A time-out of 100 ms, and a queue that is not drained, so only the time-out can end this
        // connect.
        TcpForwarding forwarding(engine, "127.0.0.1", destination.port(), 100);
        const auto started = std::chrono::steady_clock::now();
        forwarding.open();
        // Fetched before the refusal, because the channel then leaves the table; the pointer keeps
        // it available for the socket check.
        auto channel = forwarding.channel();
        ASSERT_TRUE(channel);
        auto failure = forwarding.peer.transport->waitFor(92, std::chrono::seconds(10));
        ASSERT_TRUE(failure);
        // Checked by the connect selector's idle service, once a second.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(refusal(*failure), std::make_pair(std::int64_t{2}, std::string("Connection failed.")));
        // A timed-out connect must also close its socket, or the descriptor would stay in use
        // after the refusal.
        EXPECT_FALSE(channel->socket()->isOpen());
        // The refusal is written before the channel leaves the table.
        EXPECT_TRUE(waitUntil([&] { return forwarding.peer.protocol->channels().empty(); },
                              std::chrono::seconds(5)));
        EXPECT_FALSE(forwarding.peer.transport->disconnectReason());
    }
}

}  // namespace
}  // namespace tarnwell::ssh::test
