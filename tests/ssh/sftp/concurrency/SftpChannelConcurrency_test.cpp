// Many threads and pipelined transfers on one channel against a peer that answers out of
// order; closes that race the waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "../ScriptedSftpServer.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/SshException.h"
#include "ssh/sftp/SftpChannel.h"
#include "ssh/sftp/SftpFileHandle.h"

using namespace tarnwell::ssh;
using tarnwell::test::requestIdOf;
using tarnwell::test::ScriptedTransport;
using tarnwell::test::versionBody;
namespace M = SftpMessageType;

namespace {

// Answers STATs with the id as the size, OPEN with a handle, READs with bytes derived from the
// offset; holds replies back and sends them shuffled, in batches.
class ShufflingPeer {
  public:
    // The batch is the number of held replies that releases them together; with 6, five replies
    // stay back and the sixth sends all six. The INIT reply is exempt, see onMessage.
    explicit ShufflingPeer(size_t batch) : batch_(batch) {}

    // Building and shuffling happen under the lock because client threads and the flusher both
    // touch held_ and rng_. The pushes run after the lock is released, on a local list, so a push
    // does not hold up other threads that are queuing answers.
    void onMessage(ScriptedTransport& t, const std::vector<uint8_t>& m) {
        std::vector<std::vector<uint8_t>> out;
        {
            std::lock_guard lock(lock_);
            held_.push_back(answer(m));
            // INIT goes through at once whatever the batch size. Opening the channel needs the
            // version reply, and with a batch of 1000000 it would otherwise stay held.
            if (held_.size() < batch_ && m[0] != M::SSH_FXP_INIT) return;
            std::shuffle(held_.begin(), held_.end(), rng_);
            out.swap(held_);
        }
        for (auto& r : out) t.push(r);
    }
    // Sends whatever is held (a client waiting on fewer requests than a batch).
    void flush(ScriptedTransport& t) {
        std::vector<std::vector<uint8_t>> out;
        {
            std::lock_guard lock(lock_);
            out.swap(held_);
        }
        for (auto& r : out) t.push(r);
    }

  private:
    static std::vector<uint8_t> frame(int type, std::optional<uint32_t> id, const ByteArrayWriter& body) {
        ByteArrayWriter w;
        // The length counts the type byte, the id if there is one, and the body, but not its own
        // four bytes. A STAT answer has a 12-byte body (flags 4, size 8), so the length is 1 + 4 +
        // 12 = 17.
        w.writeInt(int64_t(1 + (id ? 4 : 0) + body.size()));
        w.write(type);
        // A VERSION reply carries no request id, so its caller passes nullopt and both the field
        // and its four bytes in the length drop out.
        if (id) w.writeInt(*id);
        w.write(body.view());
        return w.toByteArray();
    }
    std::vector<uint8_t> answer(const std::vector<uint8_t>& m) {
        ByteArrayWriter body;
        if (m[0] == M::SSH_FXP_INIT) {
            body.write(versionBody(3));
            return frame(M::SSH_FXP_VERSION, std::nullopt, body);
        }
        const uint32_t id = requestIdOf(m);
        ByteArrayReader r(m);
        // Skips the type byte and the four-byte request id, which leaves the reader at the first
        // field of the request.
        r.skip(5);
        switch (m[0]) {
            case M::SSH_FXP_STAT:
                // Attribute flag 1 announces a size and nothing else, so the eight bytes that
                // follow complete the body.
                body.writeInt(1);
                body.writeUINT64(int64_t(id));
                return frame(M::SSH_FXP_ATTRS, id, body);
            case M::SSH_FXP_OPEN:
                body.writeString("h");
                return frame(M::SSH_FXP_HANDLE, id, body);
            case M::SSH_FXP_READ: {
                r.readBinaryString();
                // Each byte depends on its absolute offset, so a reply given to the wrong request
                // shows in the data. The modulus 251 is prime and does not line up with
                // power-of-two blocks: a block misplaced by 8192 bytes is off by 8192 % 251 = 160.
                const uint64_t off = r.readUINT64().longValue();
                const uint32_t len = uint32_t(r.readInt());
                std::vector<uint8_t> data(len);
                for (uint32_t i = 0; i < len; ++i) data[i] = uint8_t((off + i) % 251);
                body.writeBinaryString(data);
                return frame(M::SSH_FXP_DATA, id, body);
            }
            // Other requests, such as the CLOSE of a file handle, get status 0 (OK) with a message
            // and an empty language tag.
            default:
                body.writeInt(0);
                body.writeString("ok");
                body.writeString("");
                return frame(M::SSH_FXP_STATUS, id, body);
        }
    }

    std::mutex lock_;
    std::vector<std::vector<uint8_t>> held_;
    size_t batch_;
    std::mt19937 rng_{42};
};

// The channel takes over the transport, so the pointer left in raw is borrowed and must not be
// used once the transport is gone. The handler refers to the peer, which therefore has to outlive
// the channel; the tests declare the peer first.
std::shared_ptr<SftpChannel> open(ShufflingPeer& peer, ScriptedTransport** raw) {
    auto t = std::make_unique<ScriptedTransport>();
    *raw = t.get();
    t->onMessage = [&peer](ScriptedTransport& tr, const std::vector<uint8_t>& m) { peer.onMessage(tr, m); };
    SftpChannelOptions options;
    options.maxRequestsInFlight = 16;
    // 16 * 8192 = 131072 bytes, above the largest read in these tests (100039 bytes).
    options.maxBytesInFlight = 16 * 8192;
    return SftpChannel::open(std::move(t), options);
}

}  // namespace

TEST(SftpChannelConcurrency, ThreadsAndPipelinesGetTheirOwnReplies) {
    ShufflingPeer peer(6);
    ScriptedTransport* transport = nullptr;
    auto channel = open(peer, &transport);
    std::atomic<bool> done{false};
    // Without the flusher the test could stall: if the threads together wait on five replies, a
    // batch of 6 does not fill and nobody sends a further request. It uses the raw transport, so
    // it has to be joined while the channel still exists.
    std::thread flusher([&] {
        while (!done) {
            peer.flush(*transport);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::future<bool>> results;
    for (int t = 0; t < 6; ++t) {
        results.push_back(std::async(std::launch::async, [&, t] {
            bool ok = true;
            for (int i = 0; i < 40; ++i) {
                // Even threads send single STATs while odd ones open, read and close, so short
                // replies mix with pipelined data in the same batches.
                if (t % 2 == 0) {
                    auto a = channel->getAttributes("/x");
                    ok = ok && a.size() > 0;
                } else {
                    auto h = channel->openFile("/f", SftpChannel::OPEN_READ);
                    std::vector<uint8_t> buf(100000 + size_t(i));
                    // The offsets differ per thread, so swapped replies do not match. At i = 0
                    // threads 1, 3 and 5 expect 247, 239 and 231 as their first byte (1000, 3000
                    // and 5000 modulo 251).
                    const uint64_t off = uint64_t(t * 1000 + i);
                    ok = ok && h->read(off, buf) == long(buf.size());
                    for (size_t k = 0; ok && k < buf.size(); ++k) ok = buf[k] == uint8_t((off + k) % 251);
                    h->close();
                }
            }
            return ok;
        }));
    }
    for (auto& r : results) EXPECT_TRUE(r.get());
    // Set after the last result is in, because until then a worker may depend on a flush.
    done = true;
    flusher.join();
}

TEST(SftpChannelConcurrency, CloseRacingWaitersEndsEveryWait) {
    for (int round = 0; round < 20; ++round) {
        ShufflingPeer peer(1000000);  // never answers on its own
        ScriptedTransport* transport = nullptr;
        auto channel = open(peer, &transport);
        std::vector<std::future<std::string>> waiters;
        for (int t = 0; t < 4; ++t) {
            waiters.push_back(std::async(std::launch::async, [&, t] {
                try {
                    // The first waiter blocks in an OPEN and the others in a STAT, so the close
                    // has to release both kinds of request.
                    if (t == 0) {
                        auto h = channel->openFile("/f", 1);
                    }
                    channel->getAttributes("/x");
                    return std::string("answered");
                } catch (const SshException& e) {
                    return std::string(e.what());
                }
            }));
        }
        // Odd rounds give the threads time to send and start waiting; even rounds close at once,
        // which lets the close overtake some of the sends.
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        channel->close();
        for (auto& w : waiters) {
            ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            // A request that was waiting ends as terminated; one that the close beat to the
            // send is refused as closed. Neither may be answered or hang.
            const std::string outcome = w.get();
            EXPECT_TRUE(outcome == "The channel unexpectedly terminated" ||
                        outcome == "Channel has been closed")
                << outcome;
        }
    }
}

TEST(SftpChannelConcurrency, AFramingFaultFailsEveryWaiterWithItsOwnText) {
    for (int round = 0; round < 20; ++round) {
        auto t = std::make_unique<ScriptedTransport>();
        ScriptedTransport* transport = t.get();
        std::atomic<int> stats{0};
        // The counter is atomic since the handler may run on several sending threads at once;
        // exactly one of them sees the value 4 and pushes the fault.
        t->onMessage = [&](ScriptedTransport& tr, const std::vector<uint8_t>& m) {
            if (m[0] == M::SSH_FXP_INIT) {
                tr.reply(M::SSH_FXP_VERSION, std::nullopt, versionBody(3));
            } else if (++stats == 4) {
                tr.push({0x80, 0, 0, 0});  // a negative length once all four wait
            }
        };
        auto channel = SftpChannel::open(std::move(t));
        // As a session channel's close listener does, from another thread.
        std::mutex closersLock;
        std::vector<std::thread> closers;
        // The transport belongs to the channel, so a shared_ptr in its listener would form a cycle
        // that keeps both alive. With a weak_ptr a closer that starts late finds nothing and
        // returns.
        transport->onClose = [&, weak = std::weak_ptr<SftpChannel>(channel)] {
            std::lock_guard lock(closersLock);
            closers.emplace_back([weak] {
                if (auto c = weak.lock()) c->close();
            });
        };
        std::vector<std::future<std::string>> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.push_back(std::async(std::launch::async, [&] {
                try {
                    channel->getAttributes("/x");
                    return std::string("answered");
                } catch (const SshException& e) {
                    return std::string(e.what());
                }
            }));
        }
        for (auto& w : waiters) {
            ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            // The closers race the waiters here too, yet the text must be that of the framing
            // fault and not the one a plain close gives.
            EXPECT_EQ(w.get(), "Negative message length in SFTP protocol.");
        }
        channel.reset();
        // A closer's own close runs the listener again: join without holding the list.
        for (;;) {
            // A closer adds its successor before it finishes, so after a join the list may hold
            // new threads. Joining under the lock would deadlock with a listener waiting to add
            // one; a pass that finds the list empty ends the loop.
            std::vector<std::thread> done;
            {
                std::lock_guard lock(closersLock);
                done.swap(closers);
            }
            if (done.empty()) break;
            for (auto& c : done) c.join();
        }
    }
}

TEST(SftpChannelConcurrency, EachCallTimesOutFromItsOwnStartWhoeverReads) {
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds timeout(400);
    auto t = std::make_unique<ScriptedTransport>();
    // Only INIT is answered, so the STATs below run into their time-outs.
    t->onMessage = [](ScriptedTransport& tr, const std::vector<uint8_t>& m) {
        if (m[0] == M::SSH_FXP_INIT) tr.reply(M::SSH_FXP_VERSION, std::nullopt, versionBody(3));
    };
    SftpChannelOptions options;
    options.responseTimeout = timeout;
    auto channel = SftpChannel::open(std::move(t), options);
    // The clock starts after the delay, so the measured time covers the call alone.
    auto wait = [&](std::chrono::milliseconds delay) {
        std::this_thread::sleep_for(delay);
        const auto start = Clock::now();
        std::string text;
        try {
            channel->getAttributes("/x");
        } catch (const SshException& e) {
            text = e.what();
        }
        return std::make_pair(text, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    };
    // The early call reads the channel first: it must not cut the late one short, nor wait for
    // the late one's deadline (700 ms after its own start).
    auto early = std::async(std::launch::async, wait, std::chrono::milliseconds(0));
    auto late = std::async(std::launch::async, wait, std::chrono::milliseconds(300));
    for (auto* f : {&early, &late}) {
        const auto [text, took] = f->get();
        EXPECT_EQ(text, "No SFTP reply within 400 ms");
        EXPECT_GE(took, timeout);
        // Counted from the common start, the early call is due at 400 ms and the late one at 700
        // ms. The early bound of 650 ms lies below 700, so waiting for the other's deadline fails;
        // a late call cut short at 400 ms would have taken about 100 ms and fails the lower bound
        // above.
        EXPECT_LT(took, f == &early ? timeout + std::chrono::milliseconds(250) : timeout * 2);
    }
    // A time-out ends the call but leaves the channel open.
    EXPECT_FALSE(channel->isClosed());
}
