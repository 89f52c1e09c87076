// Bulk transfer of 1 GiB over one exec channel to a loopback sshd, next to OpenSSH's client on
// the same server with the same cipher.
//
// What each side includes, so the rows compare like with like:
// - Both sides log in once, before the timed loop: ours keeps one authenticated connection,
//   OpenSSH keeps a ControlMaster (`ssh -M -N`) and every iteration runs `ssh -S <socket>`, a
//   multiplexed session over that master. Each iteration opens a session channel, runs the
//   command and closes the channel.
// - Download: the remote command is `cat <file>`; both sides discard what arrives (ours counts
//   the bytes, OpenSSH's output goes to /dev/null and its remote cat must exit 0).
// - Upload: the remote command is `wc -c`, fed from the local file; both sides read the file
//   from disk (page cache) and the remote count must equal the size.
// - CPU per GiB is user+system time of the whole client: ours is getrusage(RUSAGE_SELF) of this
//   process (every thread); OpenSSH's is the master's /proc times plus every waited child (the
//   shell and the mux client). Context switches are counted the same way. sshd is outside both.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SessionLogin.h"
#include "support/BulkTransferFixture.h"
#include "support/CpuUsage.h"
#include "support/OpenSshMaster.h"
#include "ssh/common/PayloadPool.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"

using namespace tarnwell::ssh;
using namespace tarnwell::ssh::test;
using tarnwell::test::SshTestServer;

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;
using tarnwell::bench::Usage;
using tarnwell::bench::usageOf;
using tarnwell::bench::usageOfProcess;

void report(benchmark::State& state, const Usage& used) { tarnwell::bench::reportPerGiB(state, used, kSize); }

using Fixture = tarnwell::bench::BulkTransferFixture;

// Ours only, beside CPU: payload copies into pooled buffers (made only for a packet that had to
// wait for its turn) and minor page faults (memory given back to the kernel and touched again).
struct PathCounts {
    double copies = 0;
    double faults = 0;
};

PathCounts pathCounts() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return {double(PayloadPool::shared().copies()), double(r.ru_minflt)};
}

void reportPath(benchmark::State& state, const PathCounts& before) {
    const PathCounts now = pathCounts();
    const double gib = double(state.iterations()) * double(kSize) / double(std::size_t{1} << 30);
    state.counters["pool_copies_per_GiB"] = (now.copies - before.copies) / gib;
    state.counters["minor_faults_per_GiB"] = (now.faults - before.faults) / gib;
}

Fixture& fixture() {
    static Fixture f("tw-cat-bench", kSize);
    return f;
}

const char* cipherOf(int index) {
    return index == 0 ? "aes128-gcm@openssh.com" : "chacha20-poly1305@openssh.com";
}

using tarnwell::bench::OpenSshMaster;

// The row's fixture, with the row labelled by its cipher; null, the row skipped, when the
// fixture could not be prepared.
const Fixture* startRow(benchmark::State& state, std::string& cipher) {
    auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return nullptr;
    }
    cipher = cipherOf(static_cast<int>(state.range(0)));
    state.SetLabel(cipher);
    return &f;
}

// Our login with the cipher; null, the row skipped, when it fails.
std::unique_ptr<Login> ourLogin(benchmark::State& state, const Fixture& f, const std::string& cipher) {
    auto l = login(*f.server, [&](SshClientContext& c) {
        c.setPreferredCipherCS(cipher);
        c.setPreferredCipherSC(cipher);
    });
    if (!l) state.SkipWithError("login failed");
    return l;
}

void BM_OursDownload(benchmark::State& state) {
    std::string cipher;
    const Fixture* row = startRow(state, cipher);
    if (!row) return;
    const Fixture& f = *row;
    auto l = ourLogin(state, f, cipher);
    if (!l) return;
    std::vector<std::uint8_t> buf(256 * 1024);
    const PathCounts pathBefore = pathCounts();
    const Usage before = usageOf(RUSAGE_SELF);
    for (auto _ : state) {
        auto s = l->session();
        if (!s->executeCommand("cat " + f.file)->waitFor(10000).isSuccess()) {
            state.SkipWithError("exec refused");
            break;
        }
        std::size_t total = 0;
        for (;;) {
            const int n = s->getInputStream().read(buf, std::chrono::seconds(30));
            if (n < 0) {
                break;
            }
            total += static_cast<std::size_t>(n);
        }
        if (total != kSize) {
            state.SkipWithError("short transfer");
            break;
        }
        s->close();
    }
    reportPath(state, pathBefore);
    report(state, usageOf(RUSAGE_SELF) - before);
}

void BM_OursUpload(benchmark::State& state) {
    std::string cipher;
    const Fixture* row = startRow(state, cipher);
    if (!row) return;
    const Fixture& f = *row;
    auto l = ourLogin(state, f, cipher);
    if (!l) return;
    std::vector<std::uint8_t> buf(256 * 1024);
    const PathCounts pathBefore = pathCounts();
    const Usage before = usageOf(RUSAGE_SELF);
    for (auto _ : state) {
        auto s = l->session();
        if (!s->executeCommand("wc -c")->waitFor(10000).isSuccess()) {
            state.SkipWithError("exec refused");
            break;
        }
        const int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
        bool failed = fd < 0;
        for (ssize_t n; !failed && (n = ::read(fd, buf.data(), buf.size())) > 0;) {
            try {
                s->getOutputStream().write(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            } catch (const std::exception&) {
                failed = true;
            }
        }
        if (fd >= 0) ::close(fd);
        s->getOutputStream().close();
        std::string answer;
        for (;;) {
            const int n = s->getInputStream().read(buf, std::chrono::seconds(30));
            if (n < 0) break;
            answer.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        }
        if (failed || std::strtoull(answer.c_str(), nullptr, 10) != kSize) {
            state.SkipWithError("remote count differs from the size sent");
            break;
        }
        s->close();
    }
    reportPath(state, pathBefore);
    report(state, usageOf(RUSAGE_SELF) - before);
}

void BM_OpenSshDownload(benchmark::State& state) {
    std::string cipher;
    const Fixture* row = startRow(state, cipher);
    if (!row) return;
    const Fixture& f = *row;
    OpenSshMaster master(f, cipher);
    if (!master.ready()) {
        state.SkipWithError("ControlMaster did not start");
        return;
    }
    const Usage before = usageOfProcess(master.pid()) + usageOf(RUSAGE_CHILDREN);
    for (auto _ : state) {
        if (master.run("cat " + f.file, ">/dev/null") != 0) {
            state.SkipWithError("ssh transfer failed");
            break;
        }
    }
    report(state, usageOfProcess(master.pid()) + usageOf(RUSAGE_CHILDREN) - before);
}

void BM_OpenSshUpload(benchmark::State& state) {
    std::string cipher;
    const Fixture* row = startRow(state, cipher);
    if (!row) return;
    const Fixture& f = *row;
    OpenSshMaster master(f, cipher);
    if (!master.ready()) {
        state.SkipWithError("ControlMaster did not start");
        return;
    }
    const std::string answer = (f.dir / "wc.out").string();
    const Usage before = usageOfProcess(master.pid()) + usageOf(RUSAGE_CHILDREN);
    for (auto _ : state) {
        if (master.run("wc -c", "<" + f.file + " >" + answer) != 0) {
            state.SkipWithError("ssh transfer failed");
            break;
        }
        std::ifstream in(answer);
        unsigned long long n = 0;
        in >> n;
        if (n != kSize) {
            state.SkipWithError("remote count differs from the size sent");
            break;
        }
    }
    report(state, usageOfProcess(master.pid()) + usageOf(RUSAGE_CHILDREN) - before);
}

}  // namespace

BENCHMARK(BM_OursDownload)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshDownload)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursUpload)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshUpload)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
