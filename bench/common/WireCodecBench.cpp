// Cost of building and parsing typical SSH messages with the wire reader and writer, and of
// the socket buffer pool, the per-packet operations of the transport.
#include <benchmark/benchmark.h>

#include <vector>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/ByteBufferPool.h"

using namespace tarnwell::ssh;

namespace {

// Times encoding and decoding of in-memory messages, and one get and add on a buffer pool. This
// helper encodes the channel data message that the read benchmark parses, with the same fields in
// the same order as the write benchmark, so both sides measure one layout. Inputs are prepared
// before the timed loops, and results go through DoNotOptimize so the compiler cannot drop the
// work.
std::vector<uint8_t> channelData(size_t n) {
    Packet p;
    p.write(94);
    p.writeInt(7);
    std::vector<uint8_t> data(n, 0x61);
    p.writeBinaryString(data);
    p.finish();
    return p.toByteArray();
}

void BM_WriteChannelData(benchmark::State& state) {
    std::vector<uint8_t> data(size_t(state.range(0)), 0x61);
    // One Packet serves all iterations, so reset must come first or the messages would pile up
    // behind each other.
    Packet p;
    for (auto _ : state) {
        p.reset();
        p.write(94);
        p.writeInt(7);
        p.writeBinaryString(data);
        p.finish();
        benchmark::DoNotOptimize(p.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteChannelData)->Arg(64)->Arg(32768);

void BM_ReadChannelDataView(benchmark::State& state) {
    auto msg = channelData(size_t(state.range(0)));
    for (auto _ : state) {
        ByteArrayReader r(msg);
        // A finished Packet begins with a 4-byte length ahead of the message id, hence an int is
        // read before the id byte.
        r.readInt();
        r.read();
        r.readInt();
        auto view = r.readBinaryStringView();
        benchmark::DoNotOptimize(view.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadChannelDataView)->Arg(64)->Arg(32768);

void BM_ReadKexInitNameLists(benchmark::State& state) {
    ByteArrayWriter w;
    w.write(20);
    // The 16 cookie bytes go in without a length prefix, which is why the parser skips exactly 16.
    w.write(std::vector<uint8_t>(16, 1));
    for (int i = 0; i < 10; ++i) {
        w.writeString(
            "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
            "diffie-hellman-group16-sha512,ext-info-c");
    }
    // Ten lists of 125 characters, each with a 4-byte length, follow 17 leading bytes: 1307 in
    // total.
    auto msg = w.toByteArray();
    for (auto _ : state) {
        ByteArrayReader r(msg);
        r.read();
        r.skip(16);
        for (int i = 0; i < 10; ++i) {
            benchmark::DoNotOptimize(r.readString());
        }
    }
}
BENCHMARK(BM_ReadKexInitNameLists);

void BM_MpintRoundTrip(benchmark::State& state) {
    // 0xA5 has its top bit set, so the mpint needs a leading zero byte to stay positive: 32 bytes
    // encode as 4 + 33 = 37, and 512 as 517, below the 600 given to the writer.
    std::vector<uint8_t> bytes(size_t(state.range(0)), 0xA5);
    BigInteger v = BigInteger::fromUnsigned(bytes);
    for (auto _ : state) {
        ByteArrayWriter w(600);
        w.writeBigInteger(v);
        ByteArrayReader r(w.view());
        benchmark::DoNotOptimize(r.readBigInteger());
    }
}
BENCHMARK(BM_MpintRoundTrip)->Arg(32)->Arg(512);

void BM_BufferPoolGetAdd(benchmark::State& state) {
    ByteBufferPool pool(69632);
    for (auto _ : state) {
        auto b = pool.get();
        benchmark::DoNotOptimize(b.get());
        // The buffer goes back before the next get, so this loop holds one at a time.
        pool.add(std::move(b));
    }
}
BENCHMARK(BM_BufferPoolGetAdd);

}  // namespace

BENCHMARK_MAIN();
