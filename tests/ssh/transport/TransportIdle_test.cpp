// A transport without a socket: its idle checks on a fake clock (time-outs, keep-alive
// messages) and what its TRACE dumps show.

#include <gtest/gtest.h>

#include <algorithm>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/ByteBuffer.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/common/Log.h"
#include "ssh/common/LoggerContext.h"
#include "ssh/transport/PacketCodec.h"
#include "ssh/transport/ConnectRequestFuture.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/TransportMessages.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {
namespace {

class PlainContext : public SshContext {
  public:
    PlainContext() : SshContext(nullptr, SecurityLevel::WEAK) { initialise(); }
    void configureKeyExchanges() override {}
    std::string getSupportedPublicKeys() override { return ""; }
    std::shared_ptr<ProtocolEngine> createEngine(std::shared_ptr<ConnectRequestFuture>) override {
        return nullptr;
    }
};

// A transport without a socket whose clock the test moves.
class ClockedTransport : public TransportProtocol {
  public:
    explicit ClockedTransport(std::shared_ptr<SshContext> context)
        : TransportProtocol(std::move(context), std::make_shared<ConnectRequestFuture>("h", 22)) {}
    void enter(int state) { setState(state); }
    void begin() { startProtocol(); }
};

// One packet of a write in the clear: its payload and its length on the wire.
struct Packet {
    std::vector<std::uint8_t> payload;
    std::size_t length;
};

std::vector<Packet> packetsOf(const ByteBuffer& buffer) {
    std::vector<Packet> packets;
    const std::uint8_t* p = buffer.array().data();
    std::size_t at = 0;
    while (at + 5 <= buffer.position()) {
        const std::uint32_t length = std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
                                     std::uint32_t{p[at + 2]} << 8 | std::uint32_t{p[at + 3]};
        const std::size_t padding = p[at + 4];
        packets.push_back({std::vector<std::uint8_t>(p + at + 5, p + at + 4 + length - padding),
                           4 + std::size_t{length}});
        at += 4 + length;
    }
    EXPECT_EQ(at, buffer.position()) << "a write ends inside a packet";
    return packets;
}

struct Fixture {
    std::shared_ptr<PlainContext> context = std::make_shared<PlainContext>();
    std::int64_t now = 1'000'000;
    std::shared_ptr<ClockedTransport> transport;

    void start() {
        transport = std::make_shared<ClockedTransport>(context);
        transport->setClock([this] { return now; });
        transport->resetIdleState();
    }
    // Writes our identification line and reads the peer's: our KEXINIT is queued next.
    void exchangeIdentifications() {
        transport->begin();
        auto buffer = ByteBuffer::allocate(69632);
        transport->onSocketWrite(*buffer)->completedWrite();
        const std::string peerLine = "SSH-2.0-peer\r\n";
        auto in = ByteBuffer::allocate(64);
        in->put(std::span(reinterpret_cast<const std::uint8_t*>(peerLine.data()), peerLine.size()));
        in->flip();
        transport->onSocketRead(*in);
    }
    // The message ids of the packets the transport writes now, write by write.
    std::vector<std::vector<int>> fills() {
        std::vector<std::vector<int>> result;
        auto buffer = ByteBuffer::allocate(69632);
        while (transport->wantsToWrite()) {
            buffer->clear();
            transport->onSocketWrite(*buffer);
            auto& ids = result.emplace_back();
            for (const auto& packet : packetsOf(*buffer)) {
                ids.push_back(packet.payload.at(0));
                lastLength_ = packet.length;
            }
        }
        return result;
    }
    std::vector<int> written() {
        std::vector<int> ids;
        for (const auto& fill : fills()) {
            ids.insert(ids.end(), fill.begin(), fill.end());
        }
        return ids;
    }
    std::size_t lastLength_ = 0;
};

TEST(TransportIdle, TheUnauthenticatedLimitEndsAStalledConnection) {
    Fixture f;
    f.start();
    f.now += 30'000;
    EXPECT_FALSE(f.transport->idle()) << "30 idle seconds do not exceed the limit of 30";
    EXPECT_NE(f.transport->getState(), TransportProtocol::DISCONNECTED);
    f.now += 1'000;
    EXPECT_TRUE(f.transport->idle());
    EXPECT_EQ(f.transport->getState(), TransportProtocol::DISCONNECTED);
    EXPECT_TRUE(f.transport->getDisconnectFuture()->isDone());
    EXPECT_TRUE(f.transport->idle()) << "a closed transport asks to be dropped";
}

TEST(TransportIdle, ALimitBelowOneIsOff) {
    Fixture f;
    f.context->setIdleAuthenticationTimeout(0);
    f.start();
    f.now += 3'600'000;
    EXPECT_FALSE(f.transport->idle());
    EXPECT_NE(f.transport->getState(), TransportProtocol::DISCONNECTED);
}

// A caller blocked on a channel (a silent command still inside its own time-out) keeps the
// connection from the authenticated idle limit; the limit counts again from the wait's end.
TEST(TransportIdle, ChannelWaitsSuspendTheConnectedLimit) {
    Fixture f;
    f.context->setIdleAuthenticationTimeout(0);
    f.context->setIdleConnectionTimeout(10);
    f.start();
    f.transport->enter(TransportProtocol::CONNECTED);
    f.transport->channelWaitStarted();
    f.transport->channelWaitStarted();
    f.now += 60'000;
    EXPECT_FALSE(f.transport->idle());
    f.transport->channelWaitEnded();
    f.now += 60'000;
    EXPECT_FALSE(f.transport->idle()) << "one wait still runs";
    f.transport->channelWaitEnded();
    EXPECT_EQ(f.transport->getChannelWaits(), 0);
    f.now += 10'000;
    EXPECT_FALSE(f.transport->idle()) << "10 seconds since the last wait ended";
    EXPECT_NE(f.transport->getState(), TransportProtocol::DISCONNECTED);
    f.now += 1'000;
    EXPECT_TRUE(f.transport->idle());
    EXPECT_EQ(f.transport->getState(), TransportProtocol::DISCONNECTED);
}

TEST(TransportIdle, KeepAlivesFollowTheIntervalAndDoNotResetTheClock) {
    Fixture f;
    f.context->setIdleAuthenticationTimeout(0);
    f.context->setSendIgnorePacketOnIdle(true);
    f.context->setKeepAliveInterval(30);
    f.context->setKeepAliveDataMaxLength(0);
    f.start();
    f.transport->enter(TransportProtocol::CONNECTED);
    f.now += 30'000;
    f.transport->idle();
    EXPECT_TRUE(f.written().empty());
    f.now += 1'000;
    f.transport->idle();
    EXPECT_EQ(f.written(), std::vector<int>{2});
    EXPECT_EQ(f.lastLength_, 16u) << "an empty IGNORE string: 4 + 1 + 5 + padding 6";
    f.now += 30'000;
    f.transport->idle();
    EXPECT_TRUE(f.written().empty()) << "30 seconds since the last keep-alive";
    f.now += 1'000;
    f.transport->idle();
    EXPECT_EQ(f.written(), std::vector<int>{2});
    EXPECT_EQ(f.transport->getLastActivity(), 1'000'000) << "keep-alives are not activity";
}

// The identification line is the one message written without framing. Once it is freed, a later
// message of the same size is commonly allocated at its address and must still be framed.
TEST(TransportWrite, OnlyTheIdentificationLineGoesOutUnframed) {
    Fixture f;
    f.start();
    f.transport->begin();
    auto buffer = ByteBuffer::allocate(69632);
    auto callback = f.transport->onSocketWrite(*buffer);
    const std::size_t lineLength = buffer->position();
    ASSERT_GT(lineLength, 8u);
    const std::string line(reinterpret_cast<const char*>(buffer->array().data()), lineLength);
    ASSERT_EQ(line.substr(0, 8), "SSH-2.0-");
    callback.reset();
    for (int i = 0; i < 4; ++i) {
        f.transport->postMessage(std::make_shared<IdentificationMessage>(f.transport, line));
        buffer->clear();
        f.transport->onSocketWrite(*buffer);
        ASSERT_GT(buffer->position(), lineLength) << "message " << i << " went out unframed";
        const auto p = buffer->array();
        const std::uint32_t length = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                     std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
        EXPECT_EQ(length + 4, buffer->position()) << "message " << i;
    }
}

TEST(TransportWrite, DisconnectGoesAfterWhatIsQueuedAndNothingFollowsIt) {
    Fixture f;
    f.start();
    f.exchangeIdentifications();
    EXPECT_EQ(f.written(), std::vector<int>{20});  // KEXINIT
    f.transport->enter(TransportProtocol::CONNECTED);
    f.transport->postMessage(std::make_shared<ByteArrayMessage>(std::vector<std::uint8_t>{96, 0, 0, 0, 0}));
    f.transport->postMessage(std::make_shared<ByteArrayMessage>(std::vector<std::uint8_t>{97, 0, 0, 0, 0}));
    f.transport->disconnect(TransportProtocol::PROTOCOL_ERROR, "Channel data received after EOF");
    // Neither a later message nor a key exchange started now takes its place or follows it.
    f.transport->postMessage(std::make_shared<ByteArrayMessage>(std::vector<std::uint8_t>{94, 0, 0, 0, 0}));
    f.transport->sendKeyExchangeInit();
    EXPECT_EQ(f.written(), (std::vector<int>{96, 97, 1}));
    EXPECT_EQ(f.transport->getDisconnectReason(), "Channel data received after EOF");
}

// Tells its index once its packet has been written. A placed one writes its payload straight
// into the packet, as bulk channel data does.
class CountedMessage : public ByteArrayMessage {
  public:
    CountedMessage(std::vector<std::uint8_t> payload, int index, std::vector<int>& sent,
                   bool placed = false)
        : ByteArrayMessage(std::move(payload)), index_(index), sent_(sent), placed_(placed) {}
    void messageSent() override { sent_.push_back(index_); }
    std::size_t placedLength() const override { return placed_ ? payload().size() : 0; }
    bool writeMessageInto(std::span<std::uint8_t> out) override {
        if (!placed_ || out.size() < payload().size() || writtenInPlace_) {
            return false;
        }
        std::copy(payload().begin(), payload().end(), out.begin());
        writtenInPlace_ = true;
        return true;
    }

  private:
    const int index_;
    std::vector<int>& sent_;
    const bool placed_;
    bool writtenInPlace_ = false;
};

// Messages queued together leave in as few writes as the buffer holds: every packet whole, in
// posting order, with consecutive sequence numbers; each message is told it was sent, in order,
// only when its write has completed. A message too big for the rest of a write opens the next,
// whether its payload goes through the writer or straight into the packet (or a mix).
class TransportWriteFills : public ::testing::TestWithParam<int> {};

TEST_P(TransportWriteFills, QueuedMessagesShareWritesInOrder) {
    const int placedEvery = GetParam();  // 0: none placed
    Fixture f;
    f.start();
    f.transport->enter(TransportProtocol::CONNECTED);
    std::vector<int> sent;
    std::vector<std::vector<std::uint8_t>> posted;
    for (int i = 0; i < 60; ++i) {
        // Small control messages among payloads of up to 30 KB.
        std::vector<std::uint8_t> payload(i % 3 == 0 ? 9 : 1 + (i * 7919) % 30000,
                                          static_cast<std::uint8_t>(i));
        payload[0] = 94;
        posted.push_back(payload);
        const bool placed = placedEvery > 0 && i % placedEvery == 0;
        f.transport->postMessage(std::make_shared<CountedMessage>(payload, i, sent, placed));
    }
    const std::uint32_t firstSequence = f.transport->getOutgoingSequence();
    std::vector<std::vector<std::uint8_t>> received;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> fillSizes;
    auto buffer = ByteBuffer::allocate(69632);
    while (f.transport->wantsToWrite() && fillSizes.size() < posted.size()) {
        buffer->clear();
        auto callback = f.transport->onSocketWrite(*buffer);
        ASSERT_TRUE(callback);
        const auto packets = packetsOf(*buffer);
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(sent.size(), received.size()) << "told before its write completed";
        for (const auto& packet : packets) {
            received.push_back(packet.payload);
            lengths.push_back(packet.length);
        }
        fillSizes.push_back(packets.size());
        callback->completedWrite();
    }
    ASSERT_EQ(received, posted);
    std::vector<int> order(posted.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<int>(i);
    }
    EXPECT_EQ(sent, order);
    EXPECT_EQ(f.transport->getOutgoingSequence() - firstSequence, posted.size());
    // No write ends while the next packet would still have fit.
    PacketEncoder clear;
    std::vector<std::size_t> expected;
    std::size_t room = 0;
    for (std::size_t i = 0; i < posted.size(); ++i) {
        if (expected.empty() || clear.maximumPacketSize(posted[i].size()) > room) {
            expected.push_back(0);
            room = buffer->capacity();
        }
        ++expected.back();
        room -= lengths[i];
    }
    EXPECT_EQ(fillSizes, expected);
    EXPECT_LT(fillSizes.size(), posted.size() / 3);
}

INSTANTIATE_TEST_SUITE_P(Payloads, TransportWriteFills, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0   ? std::string("throughTheWriter")
                                    : info.param == 1 ? std::string("allPlaced")
                                                      : std::string("everySecondPlaced");
                         });

// A write ends where the next packet depends on what this one's send does: NEWKEYS (the keys
// change once it is out) and the packet that makes a re-key due (its KEXINIT goes next).
TEST(TransportWrite, AWriteEndsAtNewKeysAndAtADueReKey) {
    Fixture f;
    f.context->setKeyExchangePacketLimit(100);
    f.start();
    f.exchangeIdentifications();
    ASSERT_EQ(f.fills(), std::vector<std::vector<int>>{{20}});  // KEXINIT, the first packet
    f.transport->enter(TransportProtocol::CONNECTED);
    const auto post = [&](int id) {
        f.transport->postMessage(
            std::make_shared<ByteArrayMessage>(std::vector<std::uint8_t>{static_cast<std::uint8_t>(id), 0, 0, 0, 0}));
    };
    post(94);
    post(21);
    post(94);
    post(94);
    EXPECT_EQ(f.fills(), (std::vector<std::vector<int>>{{94, 21}, {94, 94}}));
    // 5 packets are out since the exchange began; the 100th ends its write, and the re-key
    // starts before the next.
    for (int i = 0; i < 150; ++i) {
        post(2);
    }
    const auto fills = f.fills();
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].size(), 95u);
    EXPECT_EQ(fills[1].size(), 55u);
    EXPECT_EQ(f.transport->getState(), TransportProtocol::PERFORMING_KEYEXCHANGE);
}

// A sending thread's own write runs beside read events, so it takes only connection-layer
// messages, while connected; anything else (here an IGNORE, a NEWKEYS-numbered message, a
// DISCONNECT-numbered one) stops it and starts the socket task's next write, in queue order.
TEST(TransportWrite, ASendersOwnWriteTakesOnlyConnectionMessages) {
    struct Case {
        const char* name;
        int state;
        std::vector<int> queued;
        std::vector<int> byCaller;
        std::vector<int> bySocketTask;
    };
    const Case cases[] = {
        {"channel messages only", TransportProtocol::CONNECTED, {94, 93, 80, 94}, {94, 93, 80, 94},
         {}},
        {"an IGNORE among them", TransportProtocol::CONNECTED, {94, 2, 94}, {94}, {2, 94}},
        {"a NEWKEYS first", TransportProtocol::CONNECTED, {21, 94}, {}, {21}},
        {"a DISCONNECT after data", TransportProtocol::CONNECTED, {94, 1}, {94}, {1}},
        {"during a key exchange", TransportProtocol::PERFORMING_KEYEXCHANGE, {94}, {}, {94}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.start();
        f.transport->enter(c.state);
        for (int id : c.queued) {
            f.transport->postMessage(std::make_shared<ByteArrayMessage>(
                std::vector<std::uint8_t>{static_cast<std::uint8_t>(id), 0, 0, 0, 7}));
        }
        auto buffer = ByteBuffer::allocate(69632);
        std::vector<int> byCaller;
        for (int round = 0; round < 4; ++round) {
            buffer->clear();
            if (auto callback = f.transport->onSocketWriteFromCaller(*buffer)) {
                callback->completedWrite();
            }
            for (const auto& packet : packetsOf(*buffer)) {
                byCaller.push_back(packet.payload.at(0));
            }
        }
        EXPECT_EQ(byCaller, c.byCaller);
        EXPECT_EQ(f.transport->wantsToWrite(), !c.bySocketTask.empty());
        buffer->clear();
        f.transport->onSocketWrite(*buffer);
        std::vector<int> bySocketTask;
        for (const auto& packet : packetsOf(*buffer)) {
            bySocketTask.push_back(packet.payload.at(0));
        }
        EXPECT_EQ(bySocketTask, c.bySocketTask);
    }
}

TEST(TransportWrite, PacketLimitKeepsSixtyFourBits) {
    PlainContext context;
    context.setKeyExchangePacketLimit(4294967396LL);
    EXPECT_EQ(context.getMaxNumPacketsBeforeRekey(), 4294967396LL);
}

// Keeps every raw text (the packet dumps) of this thread.
class RawCapture : public LoggerContext {
  public:
    RawCapture() { Log::setupCurrentContext(*this); }
    ~RawCapture() override { Log::clearCurrentContext(); }
    void close() override {}
    bool isLogging(LogLevel) override { return true; }
    void log(LogLevel, std::string_view, const std::exception*, std::span<const std::string>) override {}
    void newline() override {}
    void raw(LogLevel, std::string_view text) override { dumps += text; }
    std::string dumps;
};

std::vector<std::uint8_t> message(int id, const std::string& text) {
    ByteArrayWriter w;
    w.write(id);
    w.writeString("user-name");
    w.writeString(text);
    return w.toByteArray();
}

// Channel data (94) or extended data (95, type 1) on channel 7.
std::vector<std::uint8_t> channelData(int id, const std::string& text) {
    ByteArrayWriter w;
    w.write(id);
    w.writeInt(7);
    if (id == 95) {
        w.writeInt(1);
    }
    w.writeString(text);
    return w.toByteArray();
}

TEST(TransportTrace, DumpsLeaveOutUserAuthenticationBodiesAndChannelData) {
    Fixture f;
    f.start();
    f.transport->enter(TransportProtocol::CONNECTED);
    RawCapture capture;
    f.transport->postMessage(std::make_shared<ByteArrayMessage>(message(50, "hunter2-password")));
    f.transport->postMessage(std::make_shared<ByteArrayMessage>(channelData(94, "typed-line")));
    f.transport->postMessage(std::make_shared<ByteArrayMessage>(message(98, "visible-payload")));
    f.written();
    // The peer's side: an info response body, channel data (a terminal's echo) and a channel
    // request, as packets in clear.
    PacketEncoder peer;
    auto buffer = ByteBuffer::allocate(4096);
    for (const auto& payload : {message(61, "typed-secret"), channelData(94, "echoed-secret"),
                                channelData(95, "stderr-secret"), message(98, "visible-reply")}) {
        buffer->advance(peer.encode(payload, buffer->writable()));
    }
    buffer->flip();
    f.transport->onSocketRead(*buffer);
    for (const char* shown :
         {"visible-paylo", "visible-reply", "SSH_MSG_CHANNEL_DATA channel=7 length=10",
          "SSH_MSG_CHANNEL_DATA channel=7 length=13",
          "SSH_MSG_CHANNEL_EXTENDED_DATA channel=7 type=1 length=13"}) {
        EXPECT_NE(capture.dumps.find(shown), std::string::npos) << shown << "\n" << capture.dumps;
    }
    for (const char* secret : {"hunter2", "typed-secret", "68 75 6e 74", "typed-li", "echoed",
                               "65 63 68 6f", "stderr", "73 74 64 65"}) {
        EXPECT_EQ(capture.dumps.find(secret), std::string::npos) << secret;
    }
}

// A read run on a thread that must not be held up (the selector) stops at a message that may
// take long to handle, and leaves it and everything after it, in order, to the next read.
TEST(TransportRead, ARunThatMustNotBeHeldUpLeavesSlowMessagesToTheNextRead) {
    struct Case {
        const char* name;
        int state;
        std::vector<std::vector<std::uint8_t>> packets;
        std::size_t stopsAt;  // index of the first packet left for the next read
    };
    ByteArrayWriter bye;
    bye.write(1);
    bye.writeInt(11);
    bye.writeString("bye");
    bye.writeString("");
    const std::vector<std::uint8_t> ignore = message(2, "padding");
    const std::vector<std::uint8_t> data = message(94, "data");
    const std::vector<Case> cases{
        {"disconnect after traffic", TransportProtocol::CONNECTED,
         {ignore, data, bye.toByteArray(), ignore}, 2},
        {"anything during a key exchange", TransportProtocol::PERFORMING_KEYEXCHANGE,
         {ignore, bye.toByteArray()}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.start();
        f.transport->enter(c.state);
        PacketEncoder peer;
        auto buffer = ByteBuffer::allocate(4096);
        std::vector<std::size_t> ends;
        for (const auto& payload : c.packets) {
            buffer->advance(peer.encode(payload, buffer->writable()));
            ends.push_back(buffer->position());
        }
        buffer->flip();
        for (int run = 0; run < 2; ++run) {
            const ExecutorOperationSupport::OneTaskScope oneTask;
            f.transport->onSocketRead(*buffer);
            EXPECT_TRUE(f.transport->hasDeferredInput());
            EXPECT_EQ(buffer->position(), ends[c.stopsAt]) << "run " << run;
            EXPECT_EQ(f.transport->getDisconnectReason(), "");
        }
        f.transport->onSocketRead(*buffer);
        EXPECT_FALSE(f.transport->hasDeferredInput());
        EXPECT_EQ(f.transport->getDisconnectReason(), "The server disconnected: bye");
        EXPECT_EQ(f.transport->getState(), TransportProtocol::DISCONNECTED);
    }
}

TEST(TransportWrite, ServiceNameInACharacterSet) {
    const std::string name = "ssh-userauth";
    const std::vector<std::uint8_t> plain(name.begin(), name.end());
    std::vector<std::uint8_t> utf16;
    for (char c : name) {
        utf16.push_back(static_cast<std::uint8_t>(c));
        utf16.push_back(0);
    }
    const struct {
        const char* charset;
        std::vector<std::uint8_t> bytes;
    } cases[] = {{"UTF-8", plain}, {"ISO-8859-1", plain}, {"UTF-16LE", utf16}};
    for (const auto& c : cases) {
        EXPECT_EQ(TransportProtocol::getBytes(c.charset), c.bytes) << c.charset;
    }
    try {
        TransportProtocol::getBytes("no-such-charset");
        ADD_FAILURE() << "encoded in an unknown character set";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "System does not support no-such-charset");
    }
}

}  // namespace
}  // namespace tarnwell::ssh
