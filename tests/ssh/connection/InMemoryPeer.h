#pragma once

// The connection layer against an in-memory peer: a transport that encodes every posted
// message at once (or holds it back), and helpers that build the peer's messages and feed them
// through processMessage as the transport's active-service task would.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/ChannelOpenException.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/connection/ConnectionProtocol.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/SshEngine.h"
#include "ssh/transport/EngineTestSupport.h"
#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh::test {

using ChannelTestContext = TestContext;

// A message as the peer received it.
struct Sent {
    int id = -1;
    std::vector<std::uint8_t> bytes;
    ByteArrayReader reader() const {
        return ByteArrayReader(std::span<const std::uint8_t>(bytes).subspan(1));
    }
    std::int64_t u32(std::size_t index) const {
        return ByteArrayReader::readInt(bytes, 1 + 4 * index);
    }
};

class InMemoryTransport : public ConnectionTransport {
  public:
    explicit InMemoryTransport(std::shared_ptr<SshContext> context)
        : context_(std::move(context)), connection_(std::make_shared<Connection>(context_)) {}

    void postMessage(std::shared_ptr<SshMessage> message) override {
        if (onPost) {
            onPost();
        }
        {
            std::lock_guard lock(mutex_);
            if (!connected_) {
                return;
            }
            if (hold_) {
                held_.push_back(std::move(message));
                return;
            }
        }
        write(*message);
    }
    void disconnect(int reason, const std::string& description) override {
        std::lock_guard lock(mutex_);
        if (connected_) {
            disconnectReason_ = reason;
            disconnectText_ = description;
        }
        connected_ = false;
        cv_.notify_all();
    }
    void kill() override {
        std::lock_guard lock(mutex_);
        killed_ = true;
        connected_ = false;
        cv_.notify_all();
    }
    bool isConnected() const override {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    bool isSelectorThread() const override { return selectorThread_ == std::this_thread::get_id(); }
    std::shared_ptr<SshContext> getSshContext() const override { return context_; }
    std::shared_ptr<Connection> getConnectionEntry() const override { return connection_; }
    void channelWaitStarted() override { ++channelWaits_; }
    void channelWaitEnded() override { --channelWaits_; }
    // Blocking channel waits running now.
    int channelWaits() const { return channelWaits_.load(); }

    // Called at the start of every post, on the posting thread (set before the traffic starts).
    std::function<void()> onPost;

    // Posted messages are held (not written) until release().
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::deque<std::shared_ptr<SshMessage>> held;
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
            held.swap(held_);
        }
        for (auto& m : held) {
            write(*m);
        }
    }
    std::size_t heldCount() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void markSelectorThread() { selectorThread_ = std::this_thread::get_id(); }

    // Every message written so far, in order, taken out.
    std::vector<Sent> take() {
        std::lock_guard lock(mutex_);
        std::vector<Sent> out(sent_.begin(), sent_.end());
        sent_.clear();
        return out;
    }
    std::vector<int> takeIds() {
        std::vector<int> ids;
        for (auto& s : take()) {
            ids.push_back(s.id);
        }
        return ids;
    }
    // Waits for the first written message with the id and takes it (and those before it).
    std::optional<Sent> waitFor(int id, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = sent_.begin(); it != sent_.end(); ++it) {
                if (it->id == id) {
                    Sent s = std::move(*it);
                    sent_.erase(sent_.begin(), it + 1);
                    return s;
                }
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return std::nullopt;
            }
        }
    }
    std::size_t sentCount() const {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }

    std::optional<int> disconnectReason() const {
        std::lock_guard lock(mutex_);
        return disconnectReason_;
    }
    std::string disconnectText() const {
        std::lock_guard lock(mutex_);
        return disconnectText_;
    }
    bool killed() const {
        std::lock_guard lock(mutex_);
        return killed_;
    }
    const std::shared_ptr<Connection>& connection() const { return connection_; }

  private:
    void write(SshMessage& message) {
        ByteArrayWriter w;
        message.writeMessageIntoBuffer(w);
        Sent s{w.size() ? int(w.view()[0]) : -1, w.toByteArray()};
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(std::move(s));
        }
        message.messageSent();
        cv_.notify_all();
    }

    std::shared_ptr<SshContext> context_;
    std::shared_ptr<Connection> connection_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Sent> sent_;
    std::deque<std::shared_ptr<SshMessage>> held_;
    bool hold_ = false;
    bool connected_ = true;
    bool killed_ = false;
    std::optional<int> disconnectReason_;
    std::string disconnectText_;
    std::thread::id selectorThread_{};
    std::atomic<int> channelWaits_{0};
};

// A protocol whose peer may open only channels that the test's factory makes.
class TestConnectionProtocol : public ConnectionProtocol {
  public:
    using Factory = std::function<ChannelPtr(const std::string&)>;
    using ConnectionProtocol::ConnectionProtocol;
    Factory factory;

  protected:
    ChannelPtr createChannel(const std::string& type, const std::shared_ptr<Connection>&) override {
        if (!factory) {
            throw UnsupportedChannelException(type + " is not a supported channel type");
        }
        return factory(type);
    }
};

// A channel that keeps nothing special: the base's behaviour.
class PlainChannel : public ChannelNG {
  public:
    explicit PlainChannel(std::int64_t window = 1024000, std::int64_t minimum = 131072,
                          std::int32_t packet = 32768, std::string type = "session")
        : ChannelNG(std::move(type), packet, UnsignedInteger32(window), UnsignedInteger32(window),
                    UnsignedInteger32(minimum)) {}
    std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> onOpen;
    std::vector<std::uint8_t> openChannel(std::span<const std::uint8_t> data) override {
        if (onOpen) {
            return onOpen(data);
        }
        return {};
    }
};

// An engine of the test's own (one transfer thread), shut down as its scope ends, a failed
// assertion's return too: a selector thread that a late socket registration starts in the
// default engine would outlive the statics it reads while the process exits.
struct OwnEngine {
    OwnEngine()
        : engine(SshEngine::create()),
          started(engine->startup({{"tarnwell.config.transfer.threads", "1"}})) {}
    ~OwnEngine() { engine->shutdownNow(false, 0); }
    OwnEngine(const OwnEngine&) = delete;
    OwnEngine& operator=(const OwnEngine&) = delete;
    const std::shared_ptr<SshEngine> engine;
    const bool started;
};

// The wire side of the peer: builds its messages and delivers them as the transport would
// (an IOException or SshException out of processMessage ends the connection with reason 2).
class Peer {
  public:
    Peer() {
        context = std::make_shared<ChannelTestContext>();
        transport = std::make_shared<InMemoryTransport>(context);
    }
    // Waits (bounded) for the protocol's queued work to end: a task still running on a pool
    // thread when the test process exits races the teardown of static state.
    ~Peer() {
        if (!protocol) {
            return;
        }
        const std::int32_t queues[] = {
            ExecutorOperationSupport::IN,        ExecutorOperationSupport::OUT,
            ExecutorOperationSupport::EVENTS,    ExecutorOperationSupport::CALLBACKS,
            ConnectionProtocol::CHANNEL_DATA_IN, ConnectionProtocol::KEEP_ALIVE};
        waitUntil(
            [&] {
                return std::none_of(std::begin(queues), std::end(queues),
                                    [&](std::int32_t q) { return protocol->isRunning(q); });
            },
            std::chrono::seconds(5));
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // Builds the protocol (after the test has changed context settings).
    std::shared_ptr<TestConnectionProtocol> start() {
        protocol = std::make_shared<TestConnectionProtocol>(transport, "tester");
        return protocol;
    }

    bool deliver(std::vector<std::uint8_t> message) {
        try {
            return protocol->processMessage(std::move(message));
        } catch (const IOException& e) {
            transport->disconnect(2, e.what());
        } catch (const SshException& e) {
            transport->disconnect(2, e.what());
        }
        return true;
    }
    template <class F>
    bool send(int id, F&& fill) {
        ByteArrayWriter w;
        w.write(id);
        fill(w);
        return deliver(w.toByteArray());
    }

    void confirm(std::int32_t local, std::int32_t remote, std::int64_t window = 2097152,
                 std::int64_t packet = 32768) {
        send(91, [&](ByteArrayWriter& w) {
            w.writeInt(local);
            w.writeInt(remote);
            w.writeInt(window);
            w.writeInt(packet);
        });
    }
    void openFailure(std::int32_t local) {
        send(92, [&](ByteArrayWriter& w) {
            w.writeInt(local);
            w.writeInt(2);
            w.writeString("no");
            w.writeString("");
        });
    }
    void open(const std::string& type, std::int32_t sender, std::int64_t window = 2097152,
              std::int64_t packet = 32768) {
        send(90, [&](ByteArrayWriter& w) {
            w.writeString(type);
            w.writeInt(sender);
            w.writeInt(window);
            w.writeInt(packet);
        });
    }
    void data(std::int32_t local, std::span<const std::uint8_t> bytes) {
        send(94, [&](ByteArrayWriter& w) {
            w.writeInt(local);
            w.writeBinaryString(bytes);
        });
    }
    void data(std::int32_t local, const std::string& text) {
        data(local, std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void extended(std::int32_t local, int type, const std::string& text) {
        send(95, [&](ByteArrayWriter& w) {
            w.writeInt(local);
            w.writeInt(type);
            w.writeString(text);
        });
    }
    void windowAdjust(std::int32_t local, std::int64_t amount) {
        send(93, [&](ByteArrayWriter& w) {
            w.writeInt(local);
            w.writeInt(amount);
        });
    }
    void eof(std::int32_t local) {
        send(96, [&](ByteArrayWriter& w) { w.writeInt(local); });
    }
    void close(std::int32_t local) {
        send(97, [&](ByteArrayWriter& w) { w.writeInt(local); });
    }
    void request(std::int32_t local, const std::string& type, bool wantReply,
                 std::span<const std::uint8_t> data = {}) {
        send(98, [&](ByteArrayWriter& w) {
            w.writeInt(local);
            w.writeString(type);
            w.writeBoolean(wantReply);
            w.write(data);
        });
    }
    void reply(std::int32_t local, bool success) {
        send(success ? 99 : 100, [&](ByteArrayWriter& w) { w.writeInt(local); });
    }

    // Opens a channel of ours and confirms it as the peer; the channel is open afterwards.
    template <class C>
    std::shared_ptr<C> openConfirmed(std::shared_ptr<C> channel, std::int32_t remote = 7,
                                     std::int64_t window = 2097152, std::int64_t packet = 32768) {
        protocol->openChannel(channel);
        auto open = transport->waitFor(90);
        EXPECT_TRUE(open.has_value());
        confirm(channel->getLocalId(), remote, window, packet);
        EXPECT_EQ(channel->getState(), ChannelNG::CHANNEL_OPEN);
        return channel;
    }

    std::shared_ptr<ChannelTestContext> context;
    std::shared_ptr<InMemoryTransport> transport;
    std::shared_ptr<TestConnectionProtocol> protocol;
};

inline std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace tarnwell::ssh::test
