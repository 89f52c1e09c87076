// Channels under concurrent readers, senders and the connection's queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ssh/common/DeferredWakeups.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/common/PayloadPool.h"
#include "ssh/connection/CachingDataWindow.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/InMemoryPeer.h"

namespace tarnwell::ssh::test {
namespace {

TEST(ChannelConcurrencyTest, SlowReaderStopsOnlyItsOwnChannel) {
    Peer peer;
    peer.start();
    auto slow = peer.openConfirmed(std::make_shared<PlainChannel>(65536, 8192, 32768), 1);
    auto fast = peer.openConfirmed(std::make_shared<PlainChannel>(65536, 8192, 32768), 2);
    // The slow channel's whole window sits unread in its cache.
    std::vector<std::uint8_t> chunk(32768, 1);
    peer.data(slow->getLocalId(), chunk);
    peer.data(slow->getLocalId(), chunk);

    std::atomic<std::size_t> received{0};
    std::jthread reader([&](std::stop_token stop) {
        std::vector<std::uint8_t> buf(16384);
        while (!stop.stop_requested()) {
            try {
                int n = fast->getInputStream().read(buf, std::chrono::milliseconds(200), stop);
                if (n < 0) {
                    return;
                }
                received += static_cast<std::size_t>(n);
            } catch (const std::exception&) {
            }
        }
    });
    // 4 MiB on the fast channel, its window re-opened by its reader as it goes.
    const std::size_t total = 4u << 20;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::int64_t window = 65536;  // what the peer may still send on the fast channel
    while (sent < total && std::chrono::steady_clock::now() < deadline) {
        for (auto& s : peer.transport->take()) {
            if (s.id == 93 && s.u32(0) == 2) {
                window += s.u32(1);
            }
        }
        if (window >= 32768) {
            peer.data(fast->getLocalId(), chunk);
            sent += chunk.size();
            window -= 32768;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return received.load() == total; }));
    EXPECT_EQ(slow->getInputStream().available(), 65536u);
    EXPECT_FALSE(peer.transport->disconnectReason());
}

TEST(ChannelConcurrencyTest, BlockedReadWakesOnCloseStopAndTimeOut) {
    Peer peer;
    peer.start();
    auto channel = peer.openConfirmed(std::make_shared<PlainChannel>(), 1);
    auto& in = channel->getInputStream();
    std::vector<std::uint8_t> buf(16);

    // Time-out.
    const auto t0 = std::chrono::steady_clock::now();
    try {
        in.read(buf, std::chrono::milliseconds(100));
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_READ_TIMEOUT);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

    // Stop request.
    std::stop_source stop;
    std::atomic<bool> interrupted{false};
    std::jthread reader([&] {
        try {
            in.read(buf, std::chrono::seconds(30), stop.get_token());
        } catch (const InterruptedException&) {
            interrupted = true;
        }
    });
    // The reader is waiting once it holds the connection's wait count.
    EXPECT_TRUE(waitUntil([&] { return peer.transport->channelWaits() == 1; }));
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    reader.join();
    EXPECT_TRUE(interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(500));

    // Close by the peer while a reader waits without a time-out.
    std::atomic<int> result{0};
    std::jthread waiting([&] { result = in.read(buf); });
    EXPECT_TRUE(waitUntil([&] { return peer.transport->channelWaits() == 1; }));
    const auto closed = std::chrono::steady_clock::now();
    peer.close(0);
    waiting.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(500));
}

TEST(ChannelConcurrencyTest, ConcurrentSendersAgainstWindowAdjustments) {
    Peer peer;
    peer.start();
    auto channel = peer.openConfirmed(std::make_shared<PlainChannel>(), 1, 100000, 32768);
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> granted{0};
    // The peer re-opens what it has received.
    std::jthread peerThread([&] {
        std::int64_t pending = 0;
        while (!stop) {
            for (auto& s : peer.transport->take()) {
                if (s.id == 94) {
                    pending += s.u32(1);
                }
            }
            if (pending > 0) {
                peer.windowAdjust(0, pending);
                granted += pending;
                pending = 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::vector<std::jthread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&, i] {
            std::vector<std::uint8_t> data(150000, static_cast<std::uint8_t>(i));
            for (int k = 0; k < 5; ++k) {
                channel->sendChannelDataAndBlock(data);
            }
        });
    }
    for (auto& s : senders) {
        s.join();
    }
    ASSERT_TRUE(waitUntil([&] { return granted.load() == 4 * 5 * 150000; }));
    stop = true;
    peerThread.join();
    EXPECT_FALSE(peer.transport->disconnectReason());
}

// A sender that drained the window waits for a good part of it to come back rather than for
// each adjustment; whatever the peer's way of granting, a long send still moves at the pace
// the peer grants and arrives whole and in order (a sender left waiting for a batch that never
// comes would take its half-second slices for every grant and miss the bound by far).
TEST(ChannelConcurrencyTest, SendersWaitingForWindowKeepPaceWithEveryWayOfGranting) {
    struct Case {
        const char* name;
        std::int64_t initialWindow;
        // What the peer grants, given what it has received and not yet granted back and what
        // it has granted that is still unused.
        std::function<std::int64_t(std::int64_t received, std::int64_t unused)> grant;
    };
    const Case cases[] = {
        {"restores the window in small adjustments", 256 * 1024,
         [](std::int64_t received, std::int64_t) {
             return std::min<std::int64_t>(received, 4096);
         }},
        {"never grants more than a sixteenth of its first window", 1024 * 1024,
         [](std::int64_t received, std::int64_t unused) {
             return unused == 0 ? std::min<std::int64_t>(received, 65536) : 0;
         }},
        {"opens empty and grants its window later", 0,
         [](std::int64_t received, std::int64_t unused) {
             return unused == 0 && received == 0 ? 2 * 1024 * 1024 : received;
         }},
    };
    constexpr std::size_t kSize = 6 * 1024 * 1024 + 17;
    std::vector<std::uint8_t> data(kSize);
    for (std::size_t i = 0; i < kSize; ++i) {
        data[i] = patternByte(i);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.start();
        auto channel =
            peer.openConfirmed(std::make_shared<PlainChannel>(), 1, c.initialWindow, 32768);
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> arrived{0};
        std::atomic<bool> inOrder{true};
        std::jthread peerThread([&] {
            std::int64_t received = 0;
            std::int64_t unused = c.initialWindow;
            std::size_t at = 0;
            while (!stop) {
                for (auto& s : peer.transport->take()) {
                    if (s.id != 94) {
                        continue;
                    }
                    auto r = s.reader();
                    r.readInt();
                    const auto bytes = r.readBinaryString();
                    for (std::size_t k = 0; k < bytes.size(); ++k) {
                        if (bytes[k] != patternByte(at + k)) {
                            inOrder = false;
                        }
                    }
                    at += bytes.size();
                    received += static_cast<std::int64_t>(bytes.size());
                    unused -= static_cast<std::int64_t>(bytes.size());
                }
                arrived = at;
                if (const std::int64_t n = c.grant(received, unused); n > 0) {
                    peer.windowAdjust(0, n);
                    received = std::max<std::int64_t>(0, received - n);
                    unused += n;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        const auto started = std::chrono::steady_clock::now();
        const std::string failure = failureOf([&] { channel->sendChannelDataAndBlock(data); });
        EXPECT_EQ(failure, "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_TRUE(waitUntil([&] { return arrived.load() == kSize; }));
        stop = true;
        peerThread.join();
        EXPECT_TRUE(inOrder.load());
        EXPECT_FALSE(peer.transport->disconnectReason());
    }
}

TEST(ChannelConcurrencyTest, CloseRacingDataAndReadersCompletesOnce) {
    for (int round = 0; round < 20; ++round) {
        Peer peer;
        peer.start();
        auto channel = peer.openConfirmed(std::make_shared<PlainChannel>(), 1);
        std::atomic<int> closes{0};
        struct Counter : ChannelEventListener {
            explicit Counter(std::atomic<int>& n) : count(n) {}
            void onChannelClose(ChannelNG&) override { ++count; }
            std::atomic<int>& count;
        };
        channel->addEventListener(std::make_shared<Counter>(closes));
        std::jthread reader([&] {
            std::vector<std::uint8_t> buf(100);
            while (channel->getInputStream().read(buf, std::chrono::seconds(5)) >= 0) {
            }
        });
        std::jthread closer([&] { channel->close(); });
        peer.data(0, "abc");
        peer.close(0);
        ASSERT_TRUE(channel->waitForClose(std::chrono::seconds(5)));
        reader.join();
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(peer.protocol->channelCount(), 0u);
    }
}

// The transport's active-service queue, as handOverToService uses it for channel data: an idle
// queue reads the packet in place; a busy one queues a pooled copy, lent to the service.
class ServiceQueue : public ExecutorOperationSupport {
  public:
    explicit ServiceQueue(SshContextBase& context)
        : ExecutorOperationSupport("service"), context_(context) {}
    SshContextBase& getContext() override { return context_; }

    void handOver(Service& service, std::span<const std::uint8_t> packet) {
        runOrAddTask(
            IN, [&] { service.processMessageView(packet); },
            [&] {
                ++copies;
                auto run = [&service, bytes = PayloadPool::shared().copyOf(packet)]() mutable {
                    Service::LentPayload lend(bytes);
                    service.processMessageView(bytes.view());
                };
                return std::make_shared<OwningConnectionTask<decltype(run)>>(nullptr,
                                                                             std::move(run));
            });
    }
    int copies = 0;  // producer thread only

  private:
    SshContextBase& context_;
};

// Now and then a queue is busy: packets wait at the service queue, at the channel-data queue,
// or at both, the service queue's copy then passing on to the data queue. Every packet that
// waited is copied once, and every packet reaches the reader once, in order, with its own
// bytes, although the producer reuses one packet buffer as the read path does.
// Opens given up on user threads while the peer's answers arrive: whichever comes first, every
// confirmation of a given-up open is answered with one CLOSE, every number comes back once the
// peer has answered, and no answer ever reaches another channel (which would end the
// connection).
TEST(ChannelConcurrencyTest, GivingUpOpensRacingTheirAnswersLosesNoNumber) {
    constexpr int rounds = 200;
    Peer peer;
    peer.context->setChannelLimit(4);
    peer.start();
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::shared_ptr<PlainChannel>> opened;
        for (int i = 0; i < 4; ++i) {
            opened.push_back(std::make_shared<PlainChannel>());
            peer.protocol->openChannel(opened.back());
            ASSERT_GE(opened.back()->getLocalId(), 0);
        }
        peer.transport->take();
        std::jthread closer([&] {
            for (auto& c : opened) {
                c->close(false);
            }
        });
        for (std::size_t i = 0; i < opened.size(); ++i) {
            const std::int32_t local = opened[i]->getLocalId();
            if ((round + i) % 2 == 0) {
                peer.confirm(local, 1000 + static_cast<std::int32_t>(i));
            } else {
                peer.openFailure(local);
            }
        }
        closer.join();
        // The peer answers each of our CLOSEs; a channel confirmed before it was given up closes
        // the ordinary way and gets the same answer. A CLOSE may still be on its way from a queue
        // task once the closer is done, so they are gathered until both have come.
        int closes = 0;
        const auto answerCloses = [&] {
            for (auto& sent : peer.transport->take()) {
                if (sent.id == 97) {
                    ++closes;
                    peer.close(opened[sent.u32(0) - 1000]->getLocalId());
                }
            }
        };
        waitUntil([&] {
            answerCloses();
            return closes >= 2;
        });
        ASSERT_TRUE(waitUntil([&] {
            return peer.protocol->channelCount() == 0 && peer.protocol->abandonedCount() == 0 &&
                   std::all_of(opened.begin(), opened.end(),
                               [](const auto& c) { return c->isCompletedClose(); });
        })) << "round "
            << round;
        answerCloses();
        EXPECT_EQ(closes, 2) << "round " << round;
        ASSERT_FALSE(peer.transport->disconnectReason()) << peer.transport->disconnectText();
    }
    // Every number is back: a full table's worth opens again, with the lowest numbers.
    for (int i = 0; i < 4; ++i) {
        auto again = std::make_shared<PlainChannel>();
        peer.protocol->openChannel(again);
        EXPECT_EQ(again->getLocalId(), i);
    }
}

TEST(ChannelConcurrencyTest, DataThatWaitsIsCopiedOnceWhereverItWaitsAndArrivesInOrder) {
    Peer peer;
    peer.start();
    auto channel = peer.openConfirmed(std::make_shared<PlainChannel>(1 << 20, 131072, 32768), 1);
    ServiceQueue service(*peer.context);
    constexpr int kPackets = 480;
    constexpr std::size_t kSize = 1000;
    constexpr int kSpell = 16;
    constexpr int kWaiting = 4;  // packets that wait in each spell
    constexpr int kSpells = kPackets / kSpell;
    enum Busy { BOTH, SERVICE, DATA };
    const auto dataQueue = ConnectionProtocol::CHANNEL_DATA_IN;
    std::atomic<int> posted{0};
    std::atomic<int> dataWaits{0};  // spells in which kWaiting packets waited at the data queue

    std::vector<std::uint8_t> received;
    std::jthread reader([&] {
        std::vector<std::uint8_t> buf(7001);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received.size() < kPackets * kSize && std::chrono::steady_clock::now() < deadline) {
            try {
                const int n = channel->getInputStream().read(buf, std::chrono::milliseconds(200));
                if (n < 0) {
                    return;
                }
                received.insert(received.end(), buf.begin(), buf.begin() + n);
            } catch (const SshException&) {
            }
        }
    });

    const std::size_t copiesBefore = PayloadPool::shared().copies();
    std::vector<std::uint8_t> packet;
    for (int n = 0; n < kPackets; ++n) {
        const Busy busy = static_cast<Busy>((n / kSpell) % 3);
        if (n % kSpell == 0) {
            // The data queue waits until the spell's packets queue behind it; the service queue
            // until they have arrived.
            if (busy != SERVICE) {
                peer.protocol->addConnectionTask(dataQueue, [&] {
                    auto queued = [&] {
                        return peer.protocol->pendingTasks(dataQueue) >= kWaiting;
                    };
                    if (waitUntil(queued)) {
                        ++dataWaits;
                    }
                });
            }
            if (busy != DATA) {
                auto arrived = [&, n] { return posted.load() >= n + kWaiting; };
                service.addTask(
                    ExecutorOperationSupport::IN,
                    std::make_shared<ConnectionTaskWrapper>(peer.transport->connection(),
                                                            [arrived] { waitUntil(arrived); }));
            }
        } else if (n % kSpell == kWaiting) {
            // The rest of the spell finds both queues idle and runs in place.
            ASSERT_TRUE(waitUntil([&] {
                return !service.isRunning(ExecutorOperationSupport::IN) &&
                       !peer.protocol->isRunning(dataQueue);
            }));
        }
        ByteArrayWriter w;
        w.write(94);
        w.writeInt(channel->getLocalId());
        std::vector<std::uint8_t> data(kSize);
        data[0] = static_cast<std::uint8_t>(n);
        data[1] = static_cast<std::uint8_t>(n >> 8);
        for (std::size_t i = 2; i < kSize; ++i) {
            data[i] = static_cast<std::uint8_t>(n + i);
        }
        w.writeBinaryString(data);
        packet = w.toByteArray();
        service.handOver(*peer.protocol, packet);
        posted.fetch_add(1);
        // The next packet reuses this one's bytes.
        std::fill(packet.begin(), packet.end(), 0xEE);
    }
    reader.join();

    ASSERT_EQ(received.size(), kPackets * kSize);
    int wrong = -1;
    for (int n = 0; n < kPackets && wrong < 0; ++n) {
        const std::uint8_t* p = received.data() + static_cast<std::size_t>(n) * kSize;
        bool own = (p[0] | (p[1] << 8)) == n;
        for (std::size_t i = 2; i < kSize && own; ++i) {
            own = p[i] == static_cast<std::uint8_t>(n + i);
        }
        if (!own) {
            wrong = n;
        }
    }
    EXPECT_EQ(wrong, -1) << "the first packet out of order or holding another's bytes";
    EXPECT_EQ(dataWaits.load(), kSpells * 2 / 3);
    EXPECT_EQ(service.copies, kSpells * 2 / 3 * kWaiting);
    // Two copies for a packet that waited at both queues would make this 4/3 as many.
    EXPECT_EQ(PayloadPool::shared().copies() - copiesBefore, std::size_t{kSpells * kWaiting});
    EXPECT_FALSE(peer.transport->disconnectReason());
}

// The cache copies outside its lock: a writer into reserved room (the end of a chunk and fresh
// chunks), a reader out of the unread run (across chunks it hands back). A small odd capacity
// makes nearly every copy cross into the next chunk; a capacity of several chunks, with puts and
// reads larger than a chunk, has copies spanning several; batches defer the readers' wake-ups.
// Capacities are whole words: a reader of a full cache takes all it holds, and checks words.
TEST(ChannelConcurrencyTest, CacheCopiesOutsideItsLockKeepEveryByteOnceAndInOrder) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::uint32_t words;    // in all
        std::uint32_t mostPut;  // words in one put at most
        std::size_t readBytes[2];
    };
    constexpr std::size_t chunk = CachingDataWindow::CHUNK_SIZE;
    for (const Case c :
         {Case{"one small chunk", 4 * 4099, 400000, 3000, {4 * 1000, 4 * 7001}},
          Case{"several chunks", 3 * chunk + 4 * 1025, 2000000, 90000, {4 * 1000, 4 * 70001}}}) {
        SCOPED_TRACE(c.name);
        const std::uint32_t kWords = c.words;
        CachingDataWindow cache(c.capacity, nullptr);
        std::thread writer([&] {
            std::vector<std::uint32_t> chunkWords(c.mostPut);
            std::uint32_t next = 0;
            for (int round = 0; next < kWords; ++round) {
                // Every third batch runs like a socket event: its readers are woken at its end.
                std::optional<deferred_wakeups::Scope> batch;
                if (round % 3 == 0) {
                    batch.emplace();
                }
                for (int put = 0; put < 4 && next < kWords; ++put) {
                    const std::uint32_t n =
                        std::min<std::uint32_t>(1 + (next * 13) % c.mostPut, kWords - next);
                    for (std::uint32_t i = 0; i < n; ++i) {
                        chunkWords[i] = next + i;
                    }
                    try {
                        cache.put(std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(chunkWords.data()), n * 4));
                    } catch (const EOFException&) {
                        return;  // a reader failed and gave up; the count below says so
                    }
                    next += n;
                }
            }
        });
        // Two readers: each run one takes is contiguous, and together they take every word once.
        std::mutex seenLock;
        std::vector<std::uint32_t> seen;
        std::atomic<std::uint32_t> taken{0};
        auto reader = [&](std::size_t bytes) {
            // However this reader ends (a failed assertion too), the writer does not wait on.
            struct Closes {
                CachingDataWindow& cache;
                ~Closes() { cache.close(); }
            } closes{cache};
            std::vector<std::uint32_t> buf(bytes / 4);
            std::vector<std::uint32_t> mine;
            while (taken.load() < kWords) {
                std::size_t n = 0;
                try {
                    n = cache.get(std::span<std::uint8_t>(
                        reinterpret_cast<std::uint8_t*>(buf.data()), buf.size() * 4));
                } catch (const EOFException&) {
                    break;
                }
                ASSERT_EQ(n % 4, 0u);
                for (std::size_t i = 1; i < n / 4; ++i) {
                    ASSERT_EQ(buf[i], buf[0] + i);
                }
                mine.insert(mine.end(), buf.begin(),
                            buf.begin() + static_cast<std::ptrdiff_t>(n / 4));
                if (taken.fetch_add(static_cast<std::uint32_t>(n / 4)) + n / 4 >= kWords) {
                    cache.close();
                }
            }
            std::lock_guard lock(seenLock);
            seen.insert(seen.end(), mine.begin(), mine.end());
        };
        std::thread first(reader, c.readBytes[0]);
        std::thread second(reader, c.readBytes[1]);
        writer.join();
        first.join();
        second.join();
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), kWords);
        for (std::uint32_t i = 0; i < kWords; ++i) {
            ASSERT_EQ(seen[i], i);
        }
        EXPECT_EQ(cache.residentBytes(), 0u);
    }
}

// A close while a writer waits for room or copies in, and while a reader copies out: the writer
// ends with EOFException, bytes already in can still be read, and the buffer is released only
// once no copy uses it.
TEST(ChannelConcurrencyTest, CacheCloseRacingCopiesEndsEveryWaiter) {
    for (int round = 0; round < 50; ++round) {
        CachingDataWindow cache(64 * 1024, nullptr);
        std::vector<std::uint8_t> block(48 * 1024, 0x5a);
        std::atomic<bool> writerEnded{false};
        std::thread writer([&] {
            try {
                for (;;) {
                    cache.put(block);
                }
            } catch (const EOFException&) {
            }
            writerEnded = true;
        });
        std::thread reader([&] {
            std::vector<std::uint8_t> out(16 * 1024);
            try {
                for (;;) {
                    const std::size_t n = cache.get(out);
                    for (std::size_t i = 0; i < n; ++i) {
                        ASSERT_EQ(out[i], 0x5a);
                    }
                }
            } catch (const EOFException&) {
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        cache.close();
        writer.join();
        reader.join();
        EXPECT_TRUE(writerEnded);
        EXPECT_EQ(cache.remaining(), 0u);
    }
}

}  // namespace
}  // namespace tarnwell::ssh::test
