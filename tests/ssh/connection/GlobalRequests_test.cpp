// Global requests both ways and the keep-alive ping.
#include <gtest/gtest.h>

#include "ssh/common/Properties.h"
#include "ssh/connection/InMemoryPeer.h"

namespace tarnwell::ssh::test {
namespace {

// Drives the connection protocol's global requests from both sides against an in-memory peer.
// Incoming requests are fed straight into the protocol and its answers are read from the
// transport; outgoing requests block a helper thread until the test feeds in a reply. Replies
// carry no identifier, so the tests rely on the protocol pairing them with requests in the order
// sent. The last tests cover the keep-alive ping, which depends on the context's idle time-out and
// a ping time-out property, and the idle log text.
class GlobalRequestsTest : public ::testing::Test {
  protected:
    void SetUp() override { peer.start(); }
    // Without a value for wantReply the message ends right after the name, so the protocol has to
    // cope with a missing flag.
    void incoming(const std::string& name, std::optional<bool> wantReply) {
        peer.send(80, [&](ByteArrayWriter& w) {
            w.writeString(name);
            if (wantReply) {
                w.writeBoolean(*wantReply);
            }
        });
    }
    // Message 81 is success and 82 is failure. The data follows the id directly, with no length in
    // front.
    void reply(bool success, std::vector<std::uint8_t> data = {}) {
        peer.send(success ? 81 : 82, [&](ByteArrayWriter& w) { w.write(data); });
    }
    Peer peer;
};

// Claims one request name and refuses it, which shows that a request with a handler is still
// answered by 82 when the handler returns false.
class Recording : public GlobalRequestHandler {
  public:
    std::vector<std::string> supportedRequests() const override { return {"hostkeys-00@openssh.com"}; }
    bool processGlobalRequest(GlobalRequest& request, ConnectionProtocol&, bool,
                              ByteArrayWriter&) override {
        seen.push_back(request.getName());
        return false;
    }
    std::vector<std::string> seen;
};

TEST_F(GlobalRequestsTest, IncomingRequestsAreAnsweredAsTheyAsk) {
    auto handler = std::make_shared<Recording>();
    peer.protocol->addGlobalRequestHandler(handler);
    struct Case {
        std::string name;
        std::optional<bool> wantReply;
        std::vector<int> answer;
    };
    const std::vector<Case> cases = {
        {"tcpip-forward", true, {82}},
        {"tcpip-forward", false, {}},
        {"streamlocal-forward@openssh.com", true, {82}},
        {ConnectionProtocol::KEEP_ALIVE_REQUEST, true, {81}},
        {"hostkeys-00@openssh.com", true, {82}},
        {"something-else", true, {82}},
        // A message that ends before the flag wants a reply.
        {"something-else", std::nullopt, {82}},
        {std::string(256, 'n'), true, {82}},
    };
    // The handler and the connection are shared by the whole table, so no row may end the
    // connection. The name of 256 characters is the longest accepted and gets an ordinary refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        incoming(c.name, c.wantReply);
        auto sent = peer.transport->take();
        std::vector<int> ids;
        for (auto& s : sent) {
            ids.push_back(s.id);
            // A reply is the message id alone, with no data after it.
            EXPECT_EQ(s.bytes.size(), 1u);
        }
        EXPECT_EQ(ids, c.answer);
    }
    // Only the name the handler listed reached it; the other rows were answered without it.
    EXPECT_EQ(handler->seen, std::vector<std::string>{"hostkeys-00@openssh.com"});
    // One character over the limit ends the connection instead of being answered, so this has to
    // come last.
    incoming(std::string(257, 'n'), true);
    EXPECT_EQ(peer.transport->sentCount(), 0u);
    EXPECT_EQ(peer.transport->disconnectText(), "global request name exceeds maximum length 256");
}

TEST_F(GlobalRequestsTest, ReplyCompletesTheRequestWithItsData) {
    auto request = std::make_shared<GlobalRequest>("tcpip-forward", nullptr, bytesOf("payload"));
    // The call blocks until the reply arrives or 5000 ms pass, so it needs its own thread. A
    // jthread also joins when a failed assertion returns early.
    std::jthread sender([&] { peer.protocol->sendGlobalRequestAndWait(request, 5000); });
    auto sent = peer.transport->waitFor(80);
    ASSERT_TRUE(sent);
    auto r = sent->reader();
    EXPECT_EQ(r.readString(), "tcpip-forward");
    EXPECT_EQ(r.read(), 1);
    // The payload is the rest of the message after the name and the flag, without a length prefix.
    EXPECT_EQ(std::string(r.remaining().begin(), r.remaining().end()), "payload");
    reply(true);
    sender.join();
    EXPECT_TRUE(request->isSuccess());
    // After the reply getData gives the reply's data, here none, and no longer the payload that
    // was sent.
    EXPECT_TRUE(request->getData().empty());
}

TEST_F(GlobalRequestsTest, LateReplyNeverCompletesTheNextRequest) {
    auto first = std::make_shared<GlobalRequest>("tcpip-forward", nullptr);
    // Nobody replies, so this returns after 50 ms with the request still not done.
    peer.protocol->sendGlobalRequestAndWait(first, 50);
    EXPECT_FALSE(first->isDone());

    auto second = std::make_shared<GlobalRequest>("cancel-tcpip-forward", nullptr);
    std::jthread sender([&] { peer.protocol->sendGlobalRequestAndWait(second, 5000); });
    // The count is 2 because the timed-out request keeps its place in the queue. That place
    // absorbs the late reply, which would otherwise complete the second request.
    ASSERT_TRUE(waitUntil([&] { return peer.protocol->outstandingGlobalRequests() == 2; }));
    reply(false);  // the late answer to the first
    // Leaves time for a wrong completion to show before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(second->isDone());
    reply(true, {0, 0, 0, 9});
    sender.join();
    EXPECT_TRUE(second->isSuccess());
    EXPECT_EQ(second->getData(), (std::vector<std::uint8_t>{0, 0, 0, 9}));
    reply(true);  // nothing waits: dropped
    EXPECT_FALSE(peer.transport->disconnectReason());
}

TEST_F(GlobalRequestsTest, WaitingRequestsDoNotBlockEachOther) {
    auto a = std::make_shared<GlobalRequest>("a@x", nullptr);
    auto b = std::make_shared<GlobalRequest>("b@x", nullptr);
    std::jthread first([&] { peer.protocol->sendGlobalRequestAndWait(a, 5000); });
    std::jthread second([&] { peer.protocol->sendGlobalRequestAndWait(b, 5000); });
    // Both requests are on the wire before either reply, so neither waits for the other's answer.
    ASSERT_TRUE(waitUntil([&] { return peer.transport->sentCount() == 2; }));
    auto sent = peer.transport->take();
    reply(true);
    reply(false);
    first.join();
    second.join();
    // The two threads race, so the first name on the wire tells which request the first reply
    // belongs to.
    auto firstName = sent[0].reader().readString();
    auto& firstReq = firstName == "a@x" ? a : b;
    auto& secondReq = firstName == "a@x" ? b : a;
    EXPECT_TRUE(firstReq->isSuccess());
    EXPECT_TRUE(secondReq->isDone());
    EXPECT_FALSE(secondReq->isSuccess());
}

TEST_F(GlobalRequestsTest, KeepAlivePingOnlyWithoutIdleDisconnect) {
    EXPECT_EQ(peer.protocol->getIdleTimeoutSeconds(), 30);
    EXPECT_FALSE(peer.protocol->idle());
    // Gives a ping time to show up. With the idle time-out at 30 seconds none may be sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.transport->sentCount(), 0u);

    // Zero turns the idle disconnect off, which is what lets idle send pings.
    peer.context->setIdleConnectionTimeout(0);
    Properties::set("tarnwell.PingTimeout", "300");
    // Answered by failure: the server is alive.
    peer.protocol->idle();
    auto ping = peer.transport->waitFor(80);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->reader().readString(), ConnectionProtocol::KEEP_ALIVE_REQUEST);
    reply(false);
    // 400 ms outlasts the ping time-out of 300 ms, so an unanswered ping would have killed the
    // transport by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(peer.transport->killed());

    // No answer: killed once the ping time-out has passed.
    peer.protocol->idle();
    ASSERT_TRUE(peer.transport->waitFor(80));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return peer.transport->killed(); }, std::chrono::seconds(5)));
    // The clock starts only once the ping has been seen, a little after it was sent, so the bound
    // is 250 ms and not the full 300.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250));
    // The property is set for the whole process, so it is removed for the tests that follow.
    Properties::remove("tarnwell.PingTimeout");
}

TEST_F(GlobalRequestsTest, IdleLogCountsChannels) {
    peer.openConfirmed(std::make_shared<PlainChannel>());
    EXPECT_EQ(peer.protocol->idleLogText(), "1 channels currently open");
}

}  // namespace
}  // namespace tarnwell::ssh::test
