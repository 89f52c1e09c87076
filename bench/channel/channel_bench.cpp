// Channel throughput without sockets or ciphers: the peer's CHANNEL_DATA messages through the
// connection protocol's validation, the data queue and the receive cache to a reading thread,
// with the window re-opened as it reads; and our sends through the slicing path into encoded
// messages. The memcpy line is the floor: the receive path copies every byte twice (into the
// cache and out of it), as the two-copy baseline does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <thread>

#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/InMemoryPeer.h"

using namespace tarnwell::ssh;
using namespace tarnwell::ssh::test;

namespace {

// Times three loops: a plain copy loop and two that drive a channel opened against an in-process
// Peer. In the receive case the benchmark thread plays the remote sender, feeding messages to the
// protocol and keeping its own tally of the window, while a second thread drains the input stream.
// In the send case one thread sends, tops up the remote window and checks the messages collected
// by the transport. The first two move 8192 slices per iteration; the send case takes its size
// from the benchmark argument.
constexpr std::size_t kSlice = 32768;
constexpr std::size_t kTotal = 256u << 20;

void BM_TwoCopyBaseline(benchmark::State& state) {
    // The 9 extra bytes stand for the header of a CHANNEL_DATA message: one for the id, four for
    // the channel number and four for the data length.
    std::vector<std::uint8_t> message(kSlice + 9, 1), cache(1024000), out(65536);
    for (auto _ : state) {
        std::size_t done = 0, pos = 0;
        while (done < kTotal) {
            std::vector<std::uint8_t> fresh(message);  // the transport's array per message
            if (fresh.size() < kSlice + 9) {
                break;
            }
            // A slice is not split at the end of the cache. 31 slices fill 1015808 of the 1024000
            // bytes; a 32nd would end at 1048576, so it goes back to offset 0.
            if (pos + kSlice > cache.size()) {
                pos = 0;
            }
            std::memcpy(cache.data() + pos, fresh.data() + 9, kSlice);
            std::memcpy(out.data(), cache.data() + pos, kSlice);
            pos += kSlice;
            done += kSlice;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_ChannelReceive(benchmark::State& state) {
    Peer peer;
    peer.start();
    auto channel = peer.openConfirmed(std::make_shared<PlainChannel>(1024000, 131072, 32768), 1);
    std::vector<std::uint8_t> payload(kSlice);
    std::iota(payload.begin(), payload.end(), 0);
    ByteArrayWriter w;
    w.write(94);
    w.writeInt(0);
    w.writeBinaryString(payload);
    const std::vector<std::uint8_t> message = w.toByteArray();
    std::uint64_t expected = 0;
    for (auto b : payload) {
        expected += b;
    }

    for (auto _ : state) {
        std::uint64_t sum = 0;
        std::size_t received = 0;
        // The reader writes sum and received without synchronisation, so the sending loop must not
        // look at them before the join.
        std::jthread reader([&] {
            std::vector<std::uint8_t> buf(65536);
            auto& in = channel->getInputStream();
            while (received < kTotal) {
                const int n = in.read(buf, std::chrono::seconds(10));
                if (n < 0) {
                    return;
                }
                for (int i = 0; i < n; i += 4096) {
                    sum += buf[static_cast<std::size_t>(i)];
                }
                received += static_cast<std::size_t>(n);
            }
        });
        // Starts from the channel's own figure. The previous round drained its leftover adjust
        // messages, so they are not added on top of it.
        std::int64_t window = channel->getLocalWindow().getWindowSpace();
        std::size_t sent = 0;
        while (sent < kTotal) {
            for (auto& s : peer.transport->take()) {
                if (s.id == 93) {
                    window += s.u32(1);
                }
            }
            // Sending beyond the window would break the protocol, so the loop yields until the
            // reader has earned more credit. From a window of 1024000, for example, 31 slices go
            // out and 8192 bytes remain, too few for the next.
            if (window < static_cast<std::int64_t>(kSlice)) {
                std::this_thread::yield();
                continue;
            }
            // The message is encoded once and copied for each call, which matches the fresh vector
            // per message in the baseline.
            peer.protocol->processMessage(std::vector<std::uint8_t>(message));
            window -= kSlice;
            sent += kSlice;
        }
        reader.join();
        if (received != kTotal) {
            state.SkipWithError("not everything arrived");
            break;
        }
        benchmark::DoNotOptimize(sum);
        // Re-open the window fully for the next round.
        for (auto& s : peer.transport->take()) {
            (void)s;
        }
    }
    (void)expected;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_ChannelSend(benchmark::State& state) {
    Peer peer;
    peer.start();
    auto channel = peer.openConfirmed(std::make_shared<PlainChannel>(), 1, 4294967295LL, 32768);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 7);
    std::size_t total = 0;
    for (auto _ : state) {
        channel->sendChannelDataAndBlock(data);
        total += data.size();
        // Refilling below 2^30 by 2^30 keeps the window under 2^31, well inside the protocol's
        // 32-bit limit. Starting at 4294967295 with 1 MiB sends, the first refill comes after 3072
        // of them.
        if (channel->getRemoteWindow()->getWindowSpace() < (1 << 30)) {
            peer.windowAdjust(0, 1 << 30);
        }
        // Draining and checking the messages is kept off the clock; the drain also stops them from
        // piling up across iterations.
        state.PauseTiming();
        auto sent = peer.transport->take();
        std::size_t bytes = 0;
        for (auto& s : sent) {
            bytes += static_cast<std::size_t>(s.u32(1));
        }
        if (bytes != data.size()) {
            state.SkipWithError("sent bytes differ");
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

}  // namespace

BENCHMARK(BM_TwoCopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelReceive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelSend)->Arg(32768)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
