// The messages of open channels: data and its window, EOF and CLOSE in both orders, channel
// requests and replies, the output stream and the send path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"
#include "ssh/components/TestSupport.h"
#include "ssh/connection/InMemoryPeer.h"

namespace tarnwell::ssh::test {
namespace {

// Gives each test a started in-memory peer and one confirmed channel. The peer addresses that
// channel by its local number 0, while messages sent to the peer carry the remote number 7.
class ChannelMessagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        peer.start();
        channel = peer.openConfirmed(std::make_shared<PlainChannel>(), 7);
        // Drops the messages of the opening exchange, so that the tests see and count only what
        // they cause themselves.
        peer.transport->take();
    }
    // Reads until count bytes have arrived or the stream ends, in which case the result is
    // shorter. No read asks for more than is still missing, so bytes beyond count stay in the
    // stream for the caller's next check.
    std::string readAll(ChannelInputStream& in, std::size_t count) {
        std::string out;
        std::vector<std::uint8_t> buf(65536);
        while (out.size() < count) {
            int n = in.read(std::span<std::uint8_t>(buf.data(), std::min(buf.size(), count - out.size())),
                            std::chrono::seconds(5));
            if (n < 0) {
                break;
            }
            out.append(buf.begin(), buf.begin() + n);
        }
        return out;
    }
    // Declared before the channel, so the fixture's reference to the channel is dropped before the
    // peer is destroyed.
    Peer peer;
    std::shared_ptr<PlainChannel> channel;
};

TEST_F(ChannelMessagesTest, DataReachesTheStreamInOrderAndEOFAfterIt) {
    peer.data(0, "hello ");
    peer.data(0, "world");
    peer.eof(0);
    auto& in = channel->getInputStream();
    EXPECT_EQ(readAll(in, 11), "hello world");
    std::uint8_t b;
    // The EOF was received before anything was read, yet -1 may appear only after all eleven bytes
    // have been taken.
    EXPECT_EQ(in.read(std::span<std::uint8_t>(&b, 1), std::chrono::seconds(5)), -1);
    EXPECT_TRUE(channel->isRemoteEOF());
}

TEST_F(ChannelMessagesTest, DataLengthLimits) {
    struct Case {
        const char* name;
        // Writes what follows the channel number: the declared length and then the payload, which
        // may deliberately disagree. The 0xFFFFFFFF case is reported as -1 because the length is
        // read as a signed 32-bit value.
        std::function<void(ByteArrayWriter&)> body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"zero", [](ByteArrayWriter& w) { w.writeInt(0); },
         "Invalid channel data length 0 (available=0, maximum=32768)"},
        {"beyond message", [](ByteArrayWriter& w) { w.writeInt(10); w.write(std::vector<std::uint8_t>(4)); },
         "Invalid channel data length 10 (available=4, maximum=32768)"},
        {"beyond packet",
         [](ByteArrayWriter& w) { w.writeInt(40000); w.write(std::vector<std::uint8_t>(40000)); },
         "Invalid channel data length 40000 (available=40000, maximum=32768)"},
        {"negative", [](ByteArrayWriter& w) { w.writeInt(0xFFFFFFFFLL); },
         "Invalid channel data length -1 (available=0, maximum=32768)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused length ends the connection, so every case needs a peer of its own. This also
        // leaves the fixture's connection up for the accepted length at the end.
        Peer p;
        p.start();
        p.openConfirmed(std::make_shared<PlainChannel>());
        // 94 is SSH_MSG_CHANNEL_DATA. It is built by hand because the length field has to differ
        // from the payload in some cases.
        p.send(94, [&](ByteArrayWriter& w) {
            w.writeInt(0);
            c.body(w);
        });
        // Reason 2 is SSH_DISCONNECT_PROTOCOL_ERROR, the code expected for every malformed or
        // misplaced message in these tests.
        EXPECT_EQ(p.transport->disconnectReason(), 2);
        EXPECT_EQ(p.transport->disconnectText(), c.text);
    }
    // The largest accepted length is the local maximum packet.
    peer.data(0, std::vector<std::uint8_t>(32768, 1));
    EXPECT_FALSE(peer.transport->disconnectReason());
}

TEST_F(ChannelMessagesTest, StateViolationsEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> act;
        std::string text;
    };
    // Leaves the channel waiting for the peer's confirmation. Its number 0 is already assigned, so
    // a message for it is refused for the channel's state and not as one for an unknown channel.
    auto opening = [](Peer& p) {
        p.protocol->openChannel(std::make_shared<PlainChannel>());
    };
    auto open = [](Peer& p) { p.openConfirmed(std::make_shared<PlainChannel>()); };
    // Each entry brings a new connection into one state and sends the message that state forbids.
    // Two test limits instead: a request type of 257 bytes is one over the maximum, and an
    // adjustment of 2^32 - 1 on top of a window that already has space exceeds what SSH allows a
    // window to hold.
    const std::vector<Case> cases = {
        {"data after EOF", [&](Peer& p) { open(p); p.eof(0); p.data(0, "x"); },
         "Channel data received after EOF on channel 0"},
        {"data before open", [&](Peer& p) { opening(p); p.data(0, "x"); },
         "Channel data received before channel open for id 0"},
        {"second EOF", [&](Peer& p) { open(p); p.eof(0); p.eof(0); }, "Unexpected channel EOF"},
        {"EOF before open", [&](Peer& p) { opening(p); p.eof(0); }, "Unexpected channel EOF"},
        {"CLOSE before open", [&](Peer& p) { opening(p); p.close(0); },
         "Unexpected duplicate channel close"},
        {"adjust before open", [&](Peer& p) { opening(p); p.windowAdjust(0, 10); },
         "Channel window adjustment before channel open"},
        {"request before open", [&](Peer& p) { opening(p); p.request(0, "x", true); },
         "Channel request before channel open"},
        {"long request type", [&](Peer& p) { open(p); p.request(0, std::string(257, 'r'), true); },
         "channel request type exceeds maximum length 256"},
        {"unknown channel", [&](Peer& p) { p.eof(3); }, "Message received for unknown channel id 3"},
        {"adjust overflow", [&](Peer& p) { open(p); p.windowAdjust(0, 4294967295LL); },
         "Window adjustment of 4294967295 bytes overflows the window of channel 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer p;
        p.start();
        c.act(p);
        EXPECT_EQ(p.transport->disconnectReason(), 2);
        EXPECT_EQ(p.transport->disconnectText(), c.text);
    }
}

TEST_F(ChannelMessagesTest, DataBeyondTheGrantedWindowIsAProtocolError) {
    Peer p;
    p.start();
    p.openConfirmed(std::make_shared<PlainChannel>(40000, 1000, 32768));
    p.data(0, std::vector<std::uint8_t>(32768, 1));
    // 32768 + 7232 = 40000 uses up the window exactly, which is still allowed. Nothing reads the
    // stream, so no space is granted back and the single byte that follows is one too many.
    p.data(0, std::vector<std::uint8_t>(7232, 1));
    EXPECT_FALSE(p.transport->disconnectReason());
    p.data(0, "x");
    EXPECT_EQ(p.transport->disconnectReason(), 2);
    EXPECT_EQ(p.transport->disconnectText(),
              "Channel data of 1 bytes exceeds the window granted on channel 0");
}

// The window counts down as data is read, not as it arrives. Reading 892928 of 1024000 bytes
// leaves 131072, which is still enough; one more byte leaves 131071 and triggers an adjustment of
// 892929, which restores the full 1024000.
TEST_F(ChannelMessagesTest, ReadingReopensTheWindowOnceItFallsBelowTheMinimum) {
    // 900000 bytes in: nothing is adjusted until more than 892928 have been read.
    std::vector<std::uint8_t> chunk(30000, 7);
    for (int i = 0; i < 30; ++i) {
        peer.data(0, chunk);
    }
    auto& in = channel->getInputStream();
    // Waits until everything is in the stream, so the window figures below depend on the reads
    // alone.
    ASSERT_TRUE(waitUntil([&] { return in.available() == 900000; }));
    std::vector<std::uint8_t> buf(892928);
    std::size_t got = 0;
    // A read may return less than was asked for, so the loop goes on until exactly 892928 bytes
    // have been taken.
    while (got < buf.size()) {
        got += in.read(std::span<std::uint8_t>(buf.data() + got, buf.size() - got));
    }
    EXPECT_EQ(peer.transport->sentCount(), 0u);
    EXPECT_EQ(channel->getLocalWindow().getWindowSpace(), 1024000 - 892928);
    std::uint8_t one;
    in.read(std::span<std::uint8_t>(&one, 1));
    auto adjust = peer.transport->take();
    ASSERT_EQ(adjust.size(), 1u);
    // 93 is SSH_MSG_CHANNEL_WINDOW_ADJUST; its two fields are the peer's channel number and the
    // bytes added.
    EXPECT_EQ(adjust[0].id, 93);
    EXPECT_EQ(adjust[0].u32(0), 7);
    EXPECT_EQ(adjust[0].u32(1), 892929);
    EXPECT_EQ(channel->getLocalWindow().getWindowSpace(), 1024000);
}

// At TRACE every line of the receive path and of a message's sent notice is written by a thread
// that may hold the local window's lock (the in-memory transport writes inside the post, as a
// sent notice may): none of them waits for it.
TEST_F(ChannelMessagesTest, TraceLinesNeverWaitForALockTheirThreadHolds) {
    // Bound first, so that the channel's own binding of its connection keeps the capture.
    ConnectionBindingScope bound(peer.transport->getConnectionEntry());
    LogCapture capture;
    std::vector<std::uint8_t> chunk(30000, 7);
    // 31 * 30000 = 930000 bytes fit the window of 1024000 but exceed the 892928 that can be read
    // without an adjustment, so reading them all makes the adjustment lines appear.
    for (int i = 0; i < 31; ++i) {
        peer.data(0, chunk);
    }
    EXPECT_EQ(readAll(channel->getInputStream(), 930000).size(), 930000u);
    channel->sendChannelRequest("env", false, {}, nullptr);
    // Looks for a fragment in any captured line, because the full lines also hold values that this
    // test does not fix.
    const auto logged = [&](std::string_view text) {
        return std::any_of(capture.lines.begin(), capture.lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged(" bytes local window space before="));
    EXPECT_TRUE(logged("DEBUG Increasing window space by "));
    EXPECT_TRUE(logged("DEBUG Sent SSH_MSG_CHANNEL_WINDOW_ADJUST count="));
    EXPECT_TRUE(logged("DEBUG Sent SSH_MSG_CHANNEL_REQUEST request=env"));
}

TEST_F(ChannelMessagesTest, StreamEdgeCases) {
    auto& in = channel->getInputStream();
    EXPECT_EQ(&in, &channel->getInputStream());
    peer.data(0, "0123456789");
    ASSERT_TRUE(waitUntil([&] { return in.available() == 10; }));
    std::uint8_t four[4];
    EXPECT_EQ(in.read(std::span<std::uint8_t>(four)), 4);
    // Ten bytes have arrived but only the four that were read are charged to the window.
    EXPECT_EQ(channel->getLocalWindow().getWindowSpace(), 1024000 - 4);
    in.close();
    // Closing the stream makes available() throw, but the six bytes already buffered can still be
    // read before -1 is returned.
    EXPECT_THROW(in.available(), IOException);
    EXPECT_EQ(readAll(in, 6), "456789");
    EXPECT_EQ(in.read(), -1);
}

TEST_F(ChannelMessagesTest, CloseOrders) {
    // The peer closes first: one CLOSE from us, one completion, the number freed.
    int closes = 0;
    struct Counter : ChannelEventListener {
        explicit Counter(int& n) : count(n) {}
        void onChannelClose(ChannelNG&) override { ++count; }
        int& count;
    };
    channel->addEventListener(std::make_shared<Counter>(closes));
    // Sent ahead of the CLOSE and read only after the channel has been removed: received data must
    // outlive the channel's place in the connection.
    peer.data(0, "tail");
    peer.close(0);
    ASSERT_TRUE(channel->waitForClose(std::chrono::seconds(5)));
    // 97 is SSH_MSG_CHANNEL_CLOSE. A single one is expected, as the answer to the peer's own.
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{97});
    EXPECT_EQ(closes, 1);
    // The close future completes just after the waiters of the close are woken.
    EXPECT_TRUE(channel->getCloseFuture()->waitFor(std::chrono::seconds(5)).isSuccess());
    EXPECT_EQ(peer.protocol->channelCount(), 0u);
    EXPECT_EQ(readAll(channel->getInputStream(), 4), "tail");

    // We close first: data and EOF under way still arrive; the answering CLOSE completes it;
    // a second CLOSE before the completion is a duplicate.
    auto second = peer.openConfirmed(std::make_shared<PlainChannel>(), 8);
    peer.transport->take();
    second->close();
    // A repeated close sends nothing, and the close stays incomplete until the peer has answered.
    second->close();
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{97});
    EXPECT_FALSE(second->isCompletedClose());
    peer.data(0, "late");
    peer.eof(0);
    // Makes sure the data and the EOF have been handled before the CLOSE messages follow, so that
    // they are shown to be accepted after our own CLOSE.
    ASSERT_TRUE(waitUntil([&] { return second->isRemoteEOF(); }));
    peer.close(0);
    peer.close(0);
    // Refused as a duplicate, or as unknown when the first one has completed the close already.
    EXPECT_EQ(peer.transport->disconnectReason(), 2);
    const auto text = peer.transport->disconnectText();
    EXPECT_TRUE(text == "Unexpected duplicate channel close" ||
                text == "Message received for unknown channel id 0")
        << text;
    EXPECT_TRUE(second->waitForClose(std::chrono::seconds(5)));
}

TEST_F(ChannelMessagesTest, ForcedCloseCompletesAtOnceAndTellsTheListeners) {
    std::string error;
    struct Listener : ChannelEventListener {
        explicit Listener(std::string& e) : text(e) {}
        void onChannelError(ChannelNG&, const std::exception& e) override { text = e.what(); }
        std::string& text;
    };
    channel->addEventListener(std::make_shared<Listener>(error));
    // A forced close does not wait for the peer, which never answers in this test. The CLOSE is
    // still sent, the number is freed, and listeners learn of the force through onChannelError.
    channel->close(true);
    EXPECT_TRUE(channel->waitForClose(std::chrono::seconds(5)));
    EXPECT_EQ(error, "Channel has been forced to close");
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{97});
    EXPECT_EQ(peer.protocol->channelCount(), 0u);
}

// Data handled on the selector thread can lead to a close; its listeners may wait, so the close
// runs on a pool thread instead, after the channel's queued data.
TEST_F(ChannelMessagesTest, ACloseOnAThreadThatMustNotWaitRunsOnAPoolThread) {
    // The listener records the thread it was called on. The closing flag is set last, so a test
    // that has seen it true can also read the plain thread member written before it.
    struct Listener : ChannelEventListener {
        explicit Listener(std::thread::id closer) : closer(closer) {}
        const std::thread::id closer;
        std::atomic<bool> closing{false};
        std::atomic<bool> onCloser{false};
        std::thread::id thread;
        void onChannelClosing(ChannelNG&) override {
            thread = std::this_thread::get_id();
            onCloser = thread == closer;
            closing = true;
        }
    };
    auto listener = std::make_shared<Listener>(std::this_thread::get_id());
    channel->addEventListener(listener);
    {
        // Marks this thread as one that must not wait, for this block only. The close is requested
        // inside it, while the waiting below happens after the mark is gone.
        const ExecutorOperationSupport::OneTaskScope oneTask;
        channel->close();
        // The pool thread may already have run it, but not this one.
        EXPECT_FALSE(listener->onCloser.load());
    }
    ASSERT_TRUE(waitUntil([&] { return listener->closing.load(); }, std::chrono::seconds(5)));
    EXPECT_NE(listener->thread, std::this_thread::get_id());
    // takeIds empties the record on each poll. An early empty result loses nothing, but the CLOSE
    // has to turn up alone in one of the polls.
    EXPECT_TRUE(waitUntil([&] { return peer.transport->takeIds() == std::vector<int>{97}; },
                          std::chrono::seconds(5)));
}

// An exception from a listener must not interrupt the rest of the close: waiters are still woken,
// the future still succeeds and the channel number is still freed.
TEST_F(ChannelMessagesTest, ThrowingListenerCannotLeakTheChannelOrItsNumber) {
    struct Throwing : ChannelEventListener {
        void onChannelClose(ChannelNG&) override { throw std::runtime_error("listener"); }
    };
    channel->addEventListener(std::make_shared<Throwing>());
    channel->close();
    peer.close(0);
    EXPECT_TRUE(channel->waitForClose(std::chrono::seconds(5)));
    EXPECT_TRUE(channel->getCloseFuture()->waitFor(std::chrono::seconds(5)).isSuccess());
    EXPECT_EQ(peer.protocol->channelCount(), 0u);
}

// With the connection gone no CLOSE can be answered, so the close has to complete by itself and
// without sending.
TEST_F(ChannelMessagesTest, CloseWhileTheConnectionIsDownSendsNothing) {
    peer.transport->disconnect(11, "down");
    channel->close();
    EXPECT_TRUE(channel->waitForClose(std::chrono::seconds(5)));
    EXPECT_EQ(peer.transport->sentCount(), 0u);
    EXPECT_EQ(peer.protocol->channelCount(), 0u);
}

TEST_F(ChannelMessagesTest, RequestsAndTheirRepliesMatchInOrder) {
    auto first = std::make_shared<ChannelRequestFuture>();
    auto second = std::make_shared<ChannelRequestFuture>();
    const std::string type = "\xc3\xa9tat";  // two bytes for one character
    channel->sendChannelRequest(type, true, {}, first);
    channel->sendChannelRequest("exec", true, bytesOf("abc"), second);
    auto sent = peer.transport->take();
    ASSERT_EQ(sent.size(), 2u);
    auto r = sent[0].reader();
    EXPECT_EQ(r.readInt(), 7);
    // The length counts UTF-8 bytes, five for these four characters. A count of characters would
    // make the peer cut the type short.
    EXPECT_EQ(r.readInt(), 5);
    // Goes back to just after the 4-byte channel number, so that the type is read again as a whole
    // string with its length. The 1 after it is the want-reply flag, and no request data follows.
    r.setPosition(4);
    EXPECT_EQ(r.readString(), type);
    EXPECT_EQ(r.read(), 1);
    EXPECT_EQ(r.available(), 0u);
    // Replies carry no request identifier, only the channel number, so they are assigned in the
    // order the requests were sent: success to the first, failure to the second.
    peer.reply(0, true);
    peer.reply(0, false);
    EXPECT_TRUE(first->isSuccess());
    EXPECT_TRUE(second->isDone());
    EXPECT_FALSE(second->isSuccess());
    // Unsolicited: logged, the connection stays.
    peer.reply(0, true);
    EXPECT_FALSE(peer.transport->disconnectReason());
}

TEST_F(ChannelMessagesTest, IncomingRequestsReachTheChannel) {
    peer.request(0, "env", true);
    // 100 is SSH_MSG_CHANNEL_FAILURE, the answer to a request this channel does not accept. The
    // same request without the want-reply flag gets no answer at all.
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{100});
    peer.request(0, "env", false);
    EXPECT_EQ(peer.transport->sentCount(), 0u);
}

// A request whose reply never came must not leave its caller waiting: the close completes the
// future as a failure.
TEST_F(ChannelMessagesTest, OutstandingRequestsFailWhenTheChannelCloses) {
    auto future = std::make_shared<ChannelRequestFuture>();
    channel->sendChannelRequest("exec", true, bytesOf("x"), future);
    channel->close();
    peer.close(0);
    EXPECT_TRUE(channel->waitForClose(std::chrono::seconds(5)));
    EXPECT_TRUE(future->isDone());
    EXPECT_FALSE(future->isSuccess());
}

TEST_F(ChannelMessagesTest, OutputStream) {
    auto& out = channel->getOutputStream();
    out.write('A');
    auto sent = peer.transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 94);
    // In a data message the field after the channel number is the payload length, here the one
    // byte written.
    EXPECT_EQ(sent[0].u32(1), 1);
    EXPECT_EQ(sent[0].bytes.back(), 'A');
    out.close();
    out.close();
    // 96 is SSH_MSG_CHANNEL_EOF. Closing the stream sends it once, and later writes are refused.
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{96});
    EXPECT_THROW(out.write('B'), IOException);

    auto second = peer.openConfirmed(std::make_shared<PlainChannel>(), 9);
    peer.transport->take();
    second->close();
    // No EOF may follow a CLOSE, so closing the stream of a channel that is already closing sends
    // nothing and only the 97 is seen.
    second->getOutputStream().close();
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{97});
}

TEST_F(ChannelMessagesTest, EOFIsSentOnceAndNeverAfterClose) {
    channel->sendEOF();
    channel->sendEOF();
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{96});
    try {
        std::vector<std::uint8_t> data(10);
        channel->sendChannelDataAndBlock(data);
        // Reached only if the send went through; without it the test would pass when nothing is
        // thrown.
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Channel has been closed");
    }
}

// Window and packet are the limits the peer states when it confirms the channel; slices are the
// payload lengths expected for a send of size bytes.
struct SendCase {
    std::int64_t window, packet, size;
    std::vector<std::int64_t> slices;
};

TEST_F(ChannelMessagesTest, SendSlicesFitWindowPacketAndBuffer) {
    // The first case splits 100000 bytes into 3 * 32768 + 1696. The last one states a packet limit
    // of 2^32 - 1, which has to be taken as a large unsigned value and not as -1.
    const std::vector<SendCase> cases = {
        {1000000, 32768, 100000, {32768, 32768, 32768, 1696}},
        // The peer allows bigger packets, but no slice carries more than 32768 bytes.
        {1000000, 1048576, 70000, {32768, 32768, 4464}},
        {2000000, 4294967295LL, 40000, {32768, 7232}},
    };
    int remote = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto ch = peer.openConfirmed(std::make_shared<PlainChannel>(), remote++, c.window, c.packet);
        peer.transport->take();
        std::vector<std::uint8_t> data(static_cast<std::size_t>(c.size));
        std::iota(data.begin(), data.end(), 0);
        ch->sendChannelDataAndBlock(data);
        std::vector<std::int64_t> slices;
        std::vector<std::uint8_t> joined;
        for (auto& s : peer.transport->take()) {
            EXPECT_EQ(s.id, 94);
            slices.push_back(s.u32(1));
            // Skips the 9 bytes before the payload: message number, channel number (4) and length
            // (4).
            joined.insert(joined.end(), s.bytes.begin() + 9, s.bytes.end());
        }
        EXPECT_EQ(slices, c.slices);
        EXPECT_EQ(joined, data);
        // Only payload counts against the window: after 100000 bytes a window of 1000000 has
        // 900000 left.
        EXPECT_EQ(ch->getRemoteWindow()->getWindowSpace(), c.window - c.size);
    }
}

TEST_F(ChannelMessagesTest, SendWaitsForWindowAndAdjustLetsItContinue) {
    auto ch = peer.openConfirmed(std::make_shared<PlainChannel>(), 30, 40000, 32768);
    peer.transport->take();
    std::vector<std::uint8_t> data(100000, 3);
    std::atomic<bool> done{false};
    std::jthread sender([&] {
        ch->sendChannelDataAndBlock(data);
        done = true;
    });
    // The window of 40000 is spent by two messages, 32768 + 7232, after which the sender has to
    // block.
    ASSERT_TRUE(waitUntil([&] { return peer.transport->sentCount() == 2; }));
    // Gives a sender that wrongly goes on time to show itself before the flag is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    std::vector<std::int64_t> slices;
    for (auto& s : peer.transport->take()) {
        slices.push_back(s.u32(1));
    }
    EXPECT_EQ(slices, (std::vector<std::int64_t>{32768, 7232}));
    peer.windowAdjust(ch->getLocalId(), 100000);
    sender.join();
    slices.clear();
    for (auto& s : peer.transport->take()) {
        slices.push_back(s.u32(1));
    }
    // The 60000 bytes still to go fit into the new grant and leave as 32768 + 27232.
    EXPECT_EQ(slices, (std::vector<std::int64_t>{32768, 27232}));
    // A zero adjustment changes nothing and is accepted.
    peer.windowAdjust(ch->getLocalId(), 0);
    EXPECT_FALSE(peer.transport->disconnectReason());
}

// A peer that stops granting window space fails the send after the send time-out counted from
// its last grant (not from the start of the call), with a text that says so.
TEST_F(ChannelMessagesTest, SendGivesUpAfterTheSendTimeoutWithoutAGrant) {
    peer.context->setChannelSendTimeoutMs(400);
    // Opened with an empty window, so the send blocks before its first byte.
    auto ch = peer.openConfirmed(std::make_shared<PlainChannel>(), 31, 0, 32768);
    peer.transport->take();
    std::vector<std::uint8_t> data(100, 5);
    std::string failure;
    const auto start = std::chrono::steady_clock::now();
    std::jthread sender([&] {
        try {
            ch->sendChannelDataAndBlock(data);
        } catch (const IOException& e) {
            failure = e.what();
        }
    });
    ASSERT_TRUE(waitUntil([&] { return peer.transport->channelWaits() == 1; }))
        << "a send waiting for window space holds the connection in use";
    // Spends 300 of the 400 ms before the small grant arrives. A clock counted from the start
    // would expire about 100 ms after the grant, one restarted by it after about 400 ms, and the
    // 390 ms bound below tells the two apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.windowAdjust(ch->getLocalId(), 10);
    const auto granted = std::chrono::steady_clock::now();
    // The sender writes failure without a lock, so it is read only after the join.
    sender.join();
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(failure, "Timeout whilst waiting for window space on channel session id=" +
                           std::to_string(ch->getLocalId()) +
                           ": the server granted no window space for 400 ms");
    EXPECT_GE(end - granted, std::chrono::milliseconds(390)) << "the grant restarted the clock";
    EXPECT_LT(end - start, std::chrono::milliseconds(3000));
    auto sent = peer.transport->take();
    // The grant of 10 lets the first 10 of the 100 bytes leave, although the call as a whole then
    // fails.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].u32(1), 10) << "the granted bytes went out";
    EXPECT_EQ(peer.transport->channelWaits(), 0);
}

// A close from another thread ends a send blocked on a shut window at once, as a close.
TEST_F(ChannelMessagesTest, CloseWakesASendWaitingForWindowSpace) {
    auto ch = peer.openConfirmed(std::make_shared<PlainChannel>(), 32, 0, 32768);
    peer.transport->take();
    std::vector<std::uint8_t> data(100, 6);
    std::string failure;
    std::jthread sender([&] {
        try {
            ch->sendChannelDataAndBlock(data);
        } catch (const IOException& e) {
            failure = e.what();
        }
    });
    // The close must come when the sender is already blocked; otherwise the test would only show
    // that a closed channel refuses a send.
    ASSERT_TRUE(waitUntil([&] { return peer.transport->channelWaits() == 1; }));
    const auto closed = std::chrono::steady_clock::now();
    ch->close();
    sender.join();
    EXPECT_EQ(failure, "Channel has been closed");
    // Well inside the send time-out (30 s) the sender would otherwise wait out.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
    EXPECT_EQ(peer.transport->channelWaits(), 0);
}

// Every blocking wait on a channel holds the connection in use until it ends, however it ends.
TEST_F(ChannelMessagesTest, BlockingWaitsHoldTheConnectionInUse) {
    auto& in = channel->getInputStream();
    std::vector<std::uint8_t> buf(16);
    // The buffer has room for 16 bytes, but the read returns as soon as the two that arrive are
    // there.
    std::jthread reader([&] { EXPECT_EQ(in.read(buf, std::chrono::seconds(5)), 2); });
    ASSERT_TRUE(waitUntil([&] { return peer.transport->channelWaits() == 1; }));
    peer.data(0, "hi");
    reader.join();
    EXPECT_EQ(peer.transport->channelWaits(), 0);

    // No data comes, so this read ends by its time-out. The hold on the connection has to be
    // released on this path as well.
    EXPECT_THROW(in.read(buf, std::chrono::milliseconds(20)), SshException);
    EXPECT_EQ(peer.transport->channelWaits(), 0) << "released by a timed-out read";

    std::atomic<int> most{0};
    std::jthread closer([&] {
        // Holds back the peer's CLOSE until the main thread is waiting. If it came earlier, the
        // close could complete before waitForClose had anything to wait for, and no hold would be
        // seen.
        ASSERT_TRUE(waitUntil([&] { return peer.transport->channelWaits() == 1; }));
        most = peer.transport->channelWaits();
        peer.close(0);
    });
    channel->close();
    EXPECT_TRUE(channel->waitForClose(std::chrono::seconds(5)));
    closer.join();
    EXPECT_EQ(most.load(), 1) << "waitForClose holds the connection in use";
    EXPECT_EQ(peer.transport->channelWaits(), 0);
}

TEST_F(ChannelMessagesTest, SendTypesAndCompletion) {
    std::vector<std::uint8_t> data(5, 1);
    channel->sendExtendedData(data, 1);
    // A type of -1 stands for ordinary data and goes out as message 94, whereas the call above
    // sends message 95 with its type code 1 in the field after the channel number.
    channel->sendChannelDataAndBlock(data, -1);
    auto sent = peer.transport->take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, 95);
    EXPECT_EQ(sent[0].u32(1), 1);
    EXPECT_EQ(sent[1].id, 94);
    std::atomic<bool> ran{false};
    // With nothing to send, no message goes out, but the completion callback must still run.
    channel->sendChannelDataAndBlock({}, 0, [&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
    EXPECT_EQ(peer.transport->sentCount(), 0u);
}

TEST_F(ChannelMessagesTest, SendFailsWhenTheChannelClosesBeforeTheLastSliceIsWritten) {
    // Keeps messages queued in the transport unwritten, so the send stays blocked although the
    // window had room for all its bytes.
    peer.transport->hold();
    auto data = std::make_unique<std::vector<std::uint8_t>>(50000, 9);
    std::string failure;
    std::jthread sender([&] {
        try {
            channel->sendChannelDataAndBlock(*data);
        } catch (const IOException& e) {
            failure = e.what();
        }
    });
    // 50000 bytes make two slices, 32768 + 17232. Once both are held, the sender is waiting for
    // them to be written and no longer for window space.
    ASSERT_TRUE(waitUntil([&] { return peer.transport->heldCount() == 2; }));
    channel->close();
    sender.join();
    // The close is what ended the wait, as for a wait for window space.
    EXPECT_EQ(failure, "Channel has been closed");
    // The slices still queued carry their own copy of the bytes.
    data->assign(data->size(), 0);
    data.reset();
    peer.transport->release();
    auto sent = peer.transport->take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].bytes.back(), 9);
    // The CLOSE was queued after the two slices and must leave after them, because no data may
    // follow it.
    EXPECT_EQ(sent[2].id, 97);
}

TEST_F(ChannelMessagesTest, SendOnTheSelectorThreadIsRefused) {
    // Makes the transport treat the current thread as its selector thread. A blocking send is
    // refused there before anything is sent, even when the window has room and it would not need
    // to wait.
    peer.transport->markSelectorThread();
    std::vector<std::uint8_t> data(3);
    EXPECT_THROW(channel->sendChannelDataAndBlock(data), IllegalStateException);
    EXPECT_EQ(peer.transport->sentCount(), 0u);
}

}  // namespace
}  // namespace tarnwell::ssh::test
