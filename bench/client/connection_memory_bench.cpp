// Resident memory of idle open connections: N logged-in connections to a loopback sshd, each
// after one exec (so buffers sized on use have been used once), then left idle. Reports the
// growth of this process's resident set per connection.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "SessionLogin.h"
#include "ssh/connection/ChannelInputStream.h"

using namespace tarnwell::ssh;
using namespace tarnwell::ssh::test;
using tarnwell::test::SshTestServer;

namespace {

double residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

void BM_IdleConnectionResident(benchmark::State& state) {
    if (auto reason = SshTestServer::unavailableReason()) {
        state.SkipWithError(reason->c_str());
        return;
    }
    const auto count = static_cast<std::size_t>(state.range(0));
    auto server = SshTestServer::sshd({"MaxStartups 1000:30:1000"});
    // One connection first, so what every connection shares (the engine, its threads, the
    // component tables) is in place before the baseline.
    auto warm = login(*server);
    for (auto _ : state) {
        const double before = residentKiB();
        std::vector<std::unique_ptr<Login>> open;
        for (std::size_t i = 0; i < count; ++i) {
            auto l = login(*server);
            if (!l) {
                state.SkipWithError("login failed");
                return;
            }
            auto s = l->session();
            std::vector<std::uint8_t> buf(4096);
            if (s && s->executeCommand("echo ok")->waitFor(10000).isSuccess()) {
                while (s->getInputStream().read(buf, std::chrono::seconds(10)) >= 0) {
                }
                s->close();
            }
            open.push_back(std::move(l));
        }
        // Let the pool's idle workers and the channels' closes settle.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["KiB_per_connection"] = (residentKiB() - before) / static_cast<double>(count);
    }
}

}  // namespace

BENCHMARK(BM_IdleConnectionResident)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
