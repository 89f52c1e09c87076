// Channel table and channel opens both ways.
#include "ssh/connection/ConnectionProtocol.h"

#include <gtest/gtest.h>

#include "ssh/common/ChannelOpenException.h"
#include "ssh/common/PermissionDeniedException.h"
#include "ssh/common/SshException.h"
#include "ssh/connection/WriteOperationRequest.h"
#include "ssh/connection/InMemoryPeer.h"

namespace tarnwell::ssh::test {
namespace {

// Drives a ConnectionProtocol from the far end of an in-memory connection. A test plays the remote
// side through the peer's helpers (open, confirm, openFailure, close) and then reads what the
// protocol sent back from the peer's transport. GoogleTest builds a new fixture per test, so the
// channel table starts empty and the first number handed out is 0, which many tests rely on.
// Message ids are the SSH ones: 90 open, 91 confirmation, 92 open failure, 97 close.
class ConnectionProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override { peer.start(); }
    Peer peer;
};

TEST_F(ConnectionProtocolTest, OpenWritesTheRequestAndConfirmationOpensTheChannel) {
    // The first argument goes out as the initial window and the third as the maximum packet size;
    // the middle one does not appear in the message. Three different values make a mix-up visible.
    auto channel = std::make_shared<PlainChannel>(1024000, 131072, 65536);
    peer.protocol->openChannel(channel);
    auto open = peer.transport->waitFor(90);
    ASSERT_TRUE(open);
    // The reader consumes fields in wire order, so these checks cannot be reordered. The closing
    // available() check proves that a session open carries no extra data after the packet size.
    auto r = open->reader();
    EXPECT_EQ(r.readString(), "session");
    EXPECT_EQ(r.readInt(), 0);
    EXPECT_EQ(r.readInt(), 1024000);
    EXPECT_EQ(r.readInt(), 65536);
    EXPECT_EQ(r.available(), 0u);
    EXPECT_FALSE(channel->getOpenFuture()->isDone());

    // Arguments are our number, the peer's number, its window and its packet size. The peer's 42
    // differs from our 0, so swapping the two would fail the test.
    peer.confirm(0, 42, 5000, 16384);
    EXPECT_TRUE(channel->getOpenFuture()->isSuccess());
    EXPECT_EQ(channel->getRemoteId(), 42);
    EXPECT_EQ(channel->getRemoteWindow()->getWindowSpace(), 5000);
    EXPECT_EQ(channel->getRemoteWindow()->getMaximumPacketSize(), 16384);
}

TEST_F(ConnectionProtocolTest, NumbersAreTheLowestFreeOnes) {
    std::vector<std::shared_ptr<PlainChannel>> channels;
    for (int i = 0; i < 3; ++i) {
        channels.push_back(peer.openConfirmed(std::make_shared<PlainChannel>(), 10 + i));
        EXPECT_EQ(channels.back()->getLocalId(), i);
    }
    // A number is released only after both sides have closed, hence our close() followed by the
    // peer's. The count is polled because the removal need not be finished when these calls
    // return.
    channels[1]->close();
    peer.close(1);
    ASSERT_TRUE(waitUntil([&] { return peer.protocol->channelCount() == 2; }));
    auto next = std::make_shared<PlainChannel>();
    peer.protocol->openChannel(next);
    // With 0 and 2 still in use, the gap at 1 is filled instead of moving on to 3. The number is
    // assigned by openChannel itself, so no confirmation is needed to check it.
    EXPECT_EQ(next->getLocalId(), 1);
}

TEST_F(ConnectionProtocolTest, ChannelLimitRefusesBothDirections) {
    peer.context->setChannelLimit(2);
    // SetUp has already started this peer under the earlier limit, so start() is called again once
    // the limit is 2.
    peer.start();
    peer.protocol->factory = [](const std::string&) { return std::make_shared<PlainChannel>(); };
    peer.openConfirmed(std::make_shared<PlainChannel>(), 1);
    peer.openConfirmed(std::make_shared<PlainChannel>(), 2);
    // Empties the record of the two opens just sent, so that the zero count below proves the third
    // open wrote nothing.
    peer.transport->take();

    auto third = std::make_shared<PlainChannel>();
    peer.protocol->openChannel(third);
    EXPECT_TRUE(third->getOpenFuture()->isDone());
    EXPECT_FALSE(third->getOpenFuture()->isSuccess());
    EXPECT_EQ(peer.transport->sentCount(), 0u);
    // Its own reason, not a closed connection's.
    try {
        // The cause is held as an exception pointer, so it is rethrown to get at its type and
        // text.
        std::rethrow_exception(third->getOpenFuture()->getFailureCause());
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The connection has 2 channels open and none is free (ChannelLimit 2)");
    } catch (...) {
        ADD_FAILURE() << "no failure cause";
    }

    // The refused open never gets a number of ours; the failure is addressed to the peer's own
    // number, 77, with reason 4, resource shortage.
    peer.open("session", 77);
    auto failure = peer.transport->waitFor(92);
    ASSERT_TRUE(failure);
    auto r = failure->reader();
    EXPECT_EQ(r.readInt(), 77);
    EXPECT_EQ(r.readInt(), 4);
    EXPECT_EQ(r.readString(), "Maximum number of open channels exceeded");
}

TEST_F(ConnectionProtocolTest, PeerOpenPacketSizes) {
    peer.protocol->factory = [](const std::string&) { return std::make_shared<PlainChannel>(); };
    struct Case {
        // Wider than 32 bits signed: 4294967295 read as a signed int would be -1 and would wrongly
        // fall below the 4096 minimum.
        std::int64_t packet;
        bool accepted;
    };
    // 2^31 and more are valid uint32 packet sizes.
    for (auto c : {Case{4095, false}, Case{4096, true}, Case{2147483648LL, true},
                   Case{4294967295LL, true}}) {
        SCOPED_TRACE(c.packet);
        peer.open("session", 5, 65536, c.packet);
        auto answer = peer.transport->take();
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].id, c.accepted ? 91 : 92);
        if (!c.accepted) {
            auto r = answer[0].reader();
            // Skips the recipient number so that the next integer read is the reason code.
            r.readInt();
            EXPECT_EQ(r.readInt(), 1);
            EXPECT_EQ(r.readString(), "Maximum remote packet size must be >= 4096 bytes");
        }
    }
    // A packet size that is too small costs the peer that one channel, not the connection.
    EXPECT_FALSE(peer.transport->disconnectReason());
}

TEST_F(ConnectionProtocolTest, PeerOpenTypeNameLimit) {
    peer.protocol->factory = [](const std::string&) { return std::make_shared<PlainChannel>(); };
    // 256 is the last accepted length. One character more is treated as a protocol error that
    // disconnects, unlike an unknown type of legal length, which only gets an open failure.
    peer.open(std::string(256, 'a'), 1);
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{91});
    peer.open(std::string(257, 'a'), 2);
    EXPECT_EQ(peer.transport->disconnectReason(), 2);
    EXPECT_EQ(peer.transport->disconnectText(), "channel type exceeds maximum length 256");
}

TEST_F(ConnectionProtocolTest, PeerOpenRefusalsByFactory) {
    struct Case {
        std::function<ChannelPtr(const std::string&)> factory;
        int reason;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[](const std::string& t) -> ChannelPtr {
             // This text stays local: the peer is sent "Unknown channel type x11" instead. The
             // permission case likewise replaces "no", while ChannelOpenException passes both its
             // code and its text through unchanged.
             throw UnsupportedChannelException(t + " is not a supported channel type");
         },
         3, "Unknown channel type x11"},
        {[](const std::string&) -> ChannelPtr { throw PermissionDeniedException("no"); }, 1,
         "No permission for x11"},
        {[](const std::string&) -> ChannelPtr { throw ChannelOpenException("busy", 4); }, 4, "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        peer.protocol->factory = c.factory;
        peer.open("x11", 9);
        auto sent = peer.transport->take();
        ASSERT_EQ(sent.size(), 1u);
        auto r = sent[0].reader();
        EXPECT_EQ(r.readInt(), 9);
        EXPECT_EQ(r.readInt(), c.reason);
        EXPECT_EQ(r.readString(), c.text);
        // A refusal leaves no entry behind, so the cases can share one peer without affecting each
        // other.
        EXPECT_EQ(peer.protocol->channelCount(), 0u);
    }
}

TEST_F(ConnectionProtocolTest, RefusedIncomingOpenGetsOnlyTheFailure) {
    peer.protocol->factory = [](const std::string&) {
        auto c = std::make_shared<PlainChannel>();
        // Here the factory succeeds and the refusal comes from the channel's own open step. The
        // channel must then be dropped from the table without a CLOSE, since the peer was never
        // told it was open.
        c->onOpen = [](std::span<const std::uint8_t>) -> std::vector<std::uint8_t> {
            throw ChannelOpenException("Connection failed.", 2);
        };
        return c;
    };
    peer.open("forwarded-tcpip", 3);
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{92});
    EXPECT_EQ(peer.protocol->channelCount(), 0u);
}

TEST_F(ConnectionProtocolTest, DeferredOpenAnswersLater) {
    std::shared_ptr<PlainChannel> made;
    peer.protocol->factory = [&](const std::string&) {
        made = std::make_shared<PlainChannel>();
        made->onOpen = [](std::span<const std::uint8_t>) -> std::vector<std::uint8_t> {
            // Thrown from the open step, this means "no answer yet": nothing is sent and the
            // channel stays in the opening state until sendChannelOpenConfirmation or
            // sendChannelOpenFailure is called for it.
            throw WriteOperationRequest{};
        };
        return made;
    };
    peer.open("forwarded-tcpip", 3, 4000, 8192);
    EXPECT_EQ(peer.transport->sentCount(), 0u);
    EXPECT_EQ(made->getState(), ChannelNG::CHANNEL_OPENING);
    // The peer may send data as soon as it has the confirmation: the channel must be open by then.
    std::atomic<int> stateAtPost{-1};
    // Samples the state at the moment a message is posted. The initial -1 would survive if the
    // hook never ran, so a missing message fails the check too.
    peer.transport->onPost = [&] { stateAtPost = made->getState(); };
    peer.protocol->sendChannelOpenConfirmation(made);
    // Stops later messages from overwriting the sample.
    peer.transport->onPost = nullptr;
    EXPECT_EQ(stateAtPost.load(), ChannelNG::CHANNEL_OPEN);
    auto confirmation = peer.transport->waitFor(91);
    ASSERT_TRUE(confirmation);
    // The first integer is the peer's number and the second is ours, which the peer needs to
    // address this channel.
    EXPECT_EQ(confirmation->u32(0), 3);
    EXPECT_EQ(confirmation->u32(1), made->getLocalId());
    EXPECT_EQ(made->getState(), ChannelNG::CHANNEL_OPEN);

    peer.open("forwarded-tcpip", 4);
    // The factory assigns a new channel to `made` on each open, so by now it refers to the second
    // one.
    auto second = made;
    peer.protocol->sendChannelOpenFailure(second, 2, "Connection failed.");
    auto failure = peer.transport->waitFor(92);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->u32(0), 4);
    EXPECT_EQ(failure->u32(1), 2);
    // Only the first, confirmed channel remains; the failure released the second.
    EXPECT_EQ(peer.protocol->channelCount(), 1u);
}

TEST_F(ConnectionProtocolTest, ConfirmationWithSmallPacketIsAnsweredByCloseAlone) {
    auto channel = std::make_shared<PlainChannel>();
    peer.protocol->openChannel(channel);
    peer.transport->take();
    // 4095 is one below the minimum. The peer already regards the channel as open, so an open
    // failure can no longer be used; a CLOSE to its number 55 is the way to end it.
    peer.confirm(0, 55, 65536, 4095);
    EXPECT_FALSE(channel->getOpenFuture()->isSuccess());
    auto sent = peer.transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 97);
    EXPECT_EQ(sent[0].u32(0), 55);
    // The number stays taken until the peer's CLOSE answers, so that answer is not an unknown
    // channel.
    EXPECT_EQ(peer.protocol->channelCount(), 1u);
    peer.close(0);
    ASSERT_TRUE(waitUntil([&] { return peer.protocol->channelCount() == 0; }));
    EXPECT_FALSE(peer.transport->disconnectReason());
}

TEST_F(ConnectionProtocolTest, CloseBeforeConfirmationSendsCloseWhenConfirmed) {
    auto channel = std::make_shared<PlainChannel>();
    peer.protocol->openChannel(channel);
    peer.transport->take();
    channel->close();
    EXPECT_TRUE(channel->isClosed());
    // A CLOSE must carry the peer's number, which is unknown until the confirmation arrives. The
    // channel counts as closed locally at once, and the message follows when 31 is learned.
    EXPECT_EQ(peer.transport->sentCount(), 0u);
    peer.confirm(0, 31);
    auto sent = peer.transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 97);
    EXPECT_EQ(sent[0].u32(0), 31);
    peer.close(0);
    EXPECT_TRUE(channel->waitForClose(std::chrono::seconds(5)));
    EXPECT_FALSE(peer.transport->disconnectReason());
}

// An open the peer never answers must not keep its number in the table for good: given up (a
// time-out or a closed local socket closes the channel, a connection's end forces it), the
// channel is gone at once and its number waits aside, outside the limit, for the answer that
// may still come, so that the answer never reaches a channel that took the number since.
TEST_F(ConnectionProtocolTest, AGivenUpOpenFreesItsPlaceAndItsNumberOnceAnswered) {
    enum class Answer { CONFIRMED, REFUSED, NONE };
    struct Case {
        const char* name;
        bool force;
        Answer answer;
    };
    const Case cases[] = {
        {"closed, then confirmed", false, Answer::CONFIRMED},
        {"closed, then refused", false, Answer::REFUSED},
        {"forced, then confirmed", true, Answer::CONFIRMED},
        {"closed, never answered", false, Answer::NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer p;
        // With a limit of 1, opening `next` below can succeed only if the given-up channel no
        // longer counts.
        p.context->setChannelLimit(1);
        p.start();
        auto given = std::make_shared<PlainChannel>();
        p.protocol->openChannel(given);
        // Waiting also takes the open out of the sent messages, so the zero count below holds and
        // the later wait finds the open of `next`.
        ASSERT_TRUE(p.transport->waitFor(90));
        given->close(c.force);
        EXPECT_TRUE(given->waitForClose(std::chrono::seconds(5)));
        EXPECT_FALSE(given->getOpenFuture()->isSuccess());
        EXPECT_EQ(p.transport->sentCount(), 0u) << "nothing is owed before the answer";
        EXPECT_EQ(p.protocol->channelCount(), 0u);
        EXPECT_EQ(p.protocol->abandonedCount(), 1u);

        // The limit counts live channels only; the number waiting aside is not reused.
        auto next = std::make_shared<PlainChannel>();
        p.protocol->openChannel(next);
        ASSERT_TRUE(p.transport->waitFor(90));
        // Number 0 is still waiting for its answer, so the lowest usable one is 1.
        EXPECT_EQ(next->getLocalId(), 1);

        switch (c.answer) {
            case Answer::CONFIRMED: {
                p.confirm(0, 55);
                auto sent = p.transport->take();
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].id, 97);
                EXPECT_EQ(sent[0].u32(0), 55);
                EXPECT_EQ(given->getRemoteId(), 0) << "the answer reached the given-up channel";
                // What the peer sends before our CLOSE reaches it goes nowhere; its CLOSE frees
                // the number.
                p.data(0, "late");
                p.eof(0);
                EXPECT_EQ(p.protocol->abandonedCount(), 1u);
                p.close(0);
                break;
            }
            case Answer::REFUSED:
                p.openFailure(0);
                // A refused open left nothing on the peer's side, so no CLOSE is owed and the
                // number is released at once.
                EXPECT_EQ(p.transport->sentCount(), 0u);
                break;
            case Answer::NONE:
                break;
        }
        EXPECT_FALSE(p.transport->disconnectReason()) << p.transport->disconnectText();
        EXPECT_EQ(p.protocol->abandonedCount(), c.answer == Answer::NONE ? 1u : 0u);
        // The live channel is untouched, and confirmed as its own.
        p.confirm(1, 77);
        EXPECT_EQ(next->getState(), ChannelNG::CHANNEL_OPEN);
        EXPECT_EQ(next->getRemoteId(), 77);
        if (c.answer != Answer::NONE) {
            // The limit of 1 leaves no room for another open until `next` has been closed by both
            // sides.
            next->close();
            p.close(1);
            ASSERT_TRUE(waitUntil([&] { return p.protocol->channelCount() == 0; }));
            auto again = std::make_shared<PlainChannel>();
            p.protocol->openChannel(again);
            EXPECT_EQ(again->getLocalId(), 0) << "the answered number is free again";
        }
    }
}

TEST_F(ConnectionProtocolTest, OpenFailureFailsTheFutureAndFreesTheNumber) {
    auto channel = std::make_shared<PlainChannel>();
    peer.protocol->openChannel(channel);
    // A refusal needs no exchange of CLOSE messages: the entry goes at once and 0 is handed out
    // again.
    peer.openFailure(0);
    EXPECT_TRUE(channel->getOpenFuture()->isDone());
    EXPECT_FALSE(channel->getOpenFuture()->isSuccess());
    EXPECT_EQ(peer.protocol->channelCount(), 0u);
    auto next = std::make_shared<PlainChannel>();
    peer.protocol->openChannel(next);
    EXPECT_EQ(next->getLocalId(), 0);
}

TEST_F(ConnectionProtocolTest, ProtocolViolationsEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> act;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"unknown confirmation", [](Peer& p) { p.confirm(12, 1); },
         "Message received for unknown channel id 12"},
        {"unknown failure", [](Peer& p) { p.openFailure(13); },
         "Message received for unknown channel id 13"},
        {"duplicate confirmation",
         [](Peer& p) {
             p.openConfirmed(std::make_shared<PlainChannel>());
             p.confirm(0, 8);
         },
         "Duplicate channel open confirmation for channel 0"},
        {"second confirmation of a closing channel",
         [](Peer& p) {
             // After our close() the entry stays until the peer's CLOSE, so the second
             // confirmation still finds channel 0 and is reported as a duplicate, not as an
             // unknown channel.
             auto channel = std::make_shared<PlainChannel>();
             p.openConfirmed(channel);
             channel->close(false);
             p.confirm(0, 8);
         },
         "Duplicate channel open confirmation for channel 0"},
        {"failure after open",
         [](Peer& p) {
             p.openConfirmed(std::make_shared<PlainChannel>());
             p.openFailure(0);
         },
         "Channel open failure after channel was opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends its connection, so each needs a peer of its own.
        Peer p;
        p.start();
        c.act(p);
        EXPECT_EQ(p.transport->disconnectReason(), 2);
        EXPECT_EQ(p.transport->disconnectText(), c.text);
    }
}

TEST_F(ConnectionProtocolTest, MessagesOutsideTheConnectionRangeAreNotHandled) {
    // The SSH connection protocol defines messages 80 to 82 and 90 to 100. The values 79, 83, 89
    // and 101 sit just outside those ranges; false tells the caller that the message was not
    // handled here.
    for (int id : {50, 79, 83, 89, 101, 120}) {
        EXPECT_FALSE(peer.protocol->processMessage({static_cast<std::uint8_t>(id)})) << id;
    }
}

TEST_F(ConnectionProtocolTest, FreeChannelRemovesOnlyItsOwnEntry) {
    auto first = peer.openConfirmed(std::make_shared<PlainChannel>(), 1);
    auto impostor = std::make_shared<PlainChannel>();
    // Shares number 0 with `first` but was never entered in the table. Freeing must compare the
    // channel itself, not just its number, or a stale channel could evict the one that now holds
    // that number.
    impostor->setLocalId(first->getLocalId());
    peer.protocol->freeChannel(*impostor);
    EXPECT_EQ(peer.protocol->findChannel(0), first);
    auto next = std::make_shared<PlainChannel>();
    peer.protocol->openChannel(next);
    // Number 0 is still taken, which confirms that the entry survived.
    EXPECT_EQ(next->getLocalId(), 1);
}

TEST_F(ConnectionProtocolTest, StopForcesEveryChannelClosed) {
    auto a = peer.openConfirmed(std::make_shared<PlainChannel>(), 1);
    auto b = peer.openConfirmed(std::make_shared<PlainChannel>(), 2);
    // With the connection gone, no CLOSE will come from the peer, so stop() has to finish both
    // channels without waiting for one.
    peer.transport->disconnect(11, "gone");
    peer.protocol->stop();
    EXPECT_TRUE(a->waitForClose(std::chrono::seconds(5)));
    EXPECT_TRUE(b->waitForClose(std::chrono::seconds(5)));
    EXPECT_EQ(peer.protocol->channelCount(), 0u);
}

}  // namespace
}  // namespace tarnwell::ssh::test
