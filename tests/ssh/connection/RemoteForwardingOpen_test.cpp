// The server's opens of forwarded Unix-domain channels: matched by path, read whole, and checked
// against the forwarding policy's destinations before anything is connected.
#include <gtest/gtest.h>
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

class RemoteForward : public ForwardingHandle {
  public:
    explicit RemoteForward(ForwardingRequest request)
        : request_(std::make_shared<const ForwardingRequest>(std::move(request))) {}
    void close() override {}
    std::optional<std::string> boundPath() const override { return request_->bindPath(); }
    std::shared_ptr<const ForwardingRequest> request() const override { return request_; }
    ForwardingType type() const override { return ForwardingType::REMOTE; }

  private:
    std::shared_ptr<const ForwardingRequest> request_;
};

// A listening Unix-domain socket in a fresh folder.
class Destination {
  public:
    Destination() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fwd-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        path_ = folder_ + "/destination.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~Destination() {
        ::close(fd_);
        std::filesystem::remove_all(folder_);
    }
    const std::string& path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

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
    // An engine of the test's own, shut down before the process exits: a selector thread that a
    // late registration starts in the default engine would outlive the statics it reads.
    auto engine = SshEngine::create();
    ASSERT_TRUE(engine->startup({{"tarnwell.config.transfer.threads", "1"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.context->setEngine(engine);
        auto policy = std::make_shared<ForwardingPolicy>(
            ForwardingPolicy::ForwardingPolicyBuilder::create().allowAll().build());
        policy->getValidator()->addAllowedDestination(allowed.path());
        peer.context->setPolicy<ForwardingPolicy>(policy);
        peer.start();
        const auto connection = peer.transport->connection();
        peer.protocol->factory = [connection](const std::string& type) -> ChannelPtr {
            return std::make_shared<UnixDomainSocketRemoteForwardingChannel>(connection, type);
        };
        ForwardingManager::attachToConnection(
            *connection, std::make_shared<RemoteForward>(ForwardingRequest::builder()
                                                             .withBindPath("/srv/app.sock")
                                                             .withDestinationPath(c.destination)
                                                             .build()));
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
        if (c.answer == 91) {
            auto confirmation = peer.transport->waitFor(91);
            ASSERT_TRUE(confirmation);
            EXPECT_EQ(confirmation->u32(0), 5);
            // The confirmation goes out before the socket's registration, which runs on.
            const auto channels = peer.protocol->channels();
            ASSERT_EQ(channels.size(), 1u);
            auto forwarding =
                std::dynamic_pointer_cast<UnixDomainSocketRemoteForwardingChannel>(channels[0]);
            ASSERT_TRUE(forwarding);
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
    engine->shutdownNow(false, 0);
}

}  // namespace
}  // namespace tarnwell::ssh::test
