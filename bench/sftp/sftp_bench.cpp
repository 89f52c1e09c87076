// Sequential read and write of 1 GiB through an SFTP file handle to a loopback sshd
// (internal-sftp), next to OpenSSH's sftp get and put on the same server and cipher.
//
// What each side includes, so the rows compare like with like:
// - Both sides log in once, before the timed loop: ours keeps one authenticated connection,
//   OpenSSH keeps a ControlMaster (`ssh -M -N`) that every iteration's sftp is multiplexed over
//   (`-o ControlPath`). Each iteration opens a session channel with the sftp subsystem (ours:
//   SftpChannel::open; OpenSSH: one sftp run with a batch file), opens the file, moves it and
//   closes both.
// - Read: ours in 4 MiB calls (each a pipeline of READs) into one buffer; OpenSSH's "get" into
//   /dev/null. Write: both read the local file from the page cache; ours in 4 MiB calls, OpenSSH's
//   "put". Every iteration checks the size moved (the remote file's size for writes).
// - CPU and context switches per GiB are of the whole client: ours getrusage(RUSAGE_SELF) of this
//   process (every thread); OpenSSH's the master's /proc times plus every waited child (the shell,
//   sftp and its mux client ssh). sshd is outside both.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SessionLogin.h"
#include "support/BulkTransferFixture.h"
#include "support/CpuUsage.h"
#include "support/OpenSshMaster.h"
#include "ssh/sftp/SftpChannel.h"
#include "ssh/sftp/SftpFileHandle.h"

using namespace tarnwell::ssh;
using namespace tarnwell::ssh::test;
using tarnwell::test::SshTestServer;

namespace {

constexpr size_t kSize = size_t{1} << 30;
constexpr size_t kCall = size_t{4} << 20;
constexpr const char* kCipher = "aes128-gcm@openssh.com";

using tarnwell::bench::usageOf;
using tarnwell::bench::usageOfProcess;

void report(benchmark::State& state, const tarnwell::bench::Usage& used) {
    tarnwell::bench::reportPerGiB(state, used, kSize);
    state.SetLabel(kCipher);
}

// The remote file the write rows create, removed with the fixture.
struct Fixture : tarnwell::bench::BulkTransferFixture {
    Fixture() : BulkTransferFixture("tw-sftp-bench", kSize) {
        remote = tarnwell::test::testAccount().home + "/tw-sftp-bench.bin";
    }
    ~Fixture() {
        if (!remote.empty()) std::filesystem::remove(remote);
    }
    std::string remote;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::unique_ptr<Login> ourLogin(const Fixture& f) {
    return login(*f.server, [](SshClientContext& c) {
        c.setPreferredCipherCS(kCipher);
        c.setPreferredCipherSC(kCipher);
    });
}

using tarnwell::bench::OpenSshMaster;

// One sftp run of a one-line batch, multiplexed over the master.
int openSsh(const Fixture& f, const OpenSshMaster& master, const std::string& batchLine) {
    const std::string batch = (f.dir / "batch").string();
    std::ofstream(batch) << batchLine << "\n";
    const std::string command = "sftp -q " + tarnwell::bench::openSshOptions(f, kCipher, "-P") +
                                " -o ControlMaster=no -o ControlPath=" + master.socket() + " -b " +
                                batch + " " + tarnwell::bench::openSshTarget() + " >/dev/null";
    return std::system(command.c_str());
}

void BM_OursRead(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    auto l = ourLogin(f);
    if (!l) return state.SkipWithError("login failed");
    std::vector<uint8_t> buf(kCall);
    const auto before = usageOf(RUSAGE_SELF);
    for (auto _ : state) {
        auto channel = SftpChannel::open(l->connection);
        auto h = channel->openFile(f.file, SftpChannel::OPEN_READ);
        uint64_t total = 0;
        for (long n; (n = h->read(total, buf)) > 0;) total += uint64_t(n);
        h->close();
        if (total != kSize) return state.SkipWithError("short read");
    }
    report(state, usageOf(RUSAGE_SELF) - before);
}

void BM_OursWrite(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    auto l = ourLogin(f);
    if (!l) return state.SkipWithError("login failed");
    std::vector<uint8_t> buf(kCall);
    const auto before = usageOf(RUSAGE_SELF);
    for (auto _ : state) {
        auto channel = SftpChannel::open(l->connection);
        auto h = channel->openFile(f.remote, SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE |
                                                 SftpChannel::OPEN_TRUNCATE);
        const int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0; total += uint64_t(n)) {
            h->write(total, std::span<const uint8_t>(buf.data(), size_t(n)));
        }
        ::close(fd);
        h->close();
        if (total != kSize || std::filesystem::file_size(f.remote) != kSize) {
            return state.SkipWithError("short write");
        }
    }
    report(state, usageOf(RUSAGE_SELF) - before);
}

void BM_OpenSshGet(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    OpenSshMaster master(f, kCipher);
    if (!master.ready()) return state.SkipWithError("ControlMaster did not start");
    const auto usage = [&] { return usageOfProcess(master.pid()) + usageOf(RUSAGE_CHILDREN); };
    const auto before = usage();
    for (auto _ : state) {
        if (openSsh(f, master, "get " + f.file + " /dev/null") != 0) return state.SkipWithError("sftp failed");
    }
    report(state, usage() - before);
}

void BM_OpenSshPut(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    OpenSshMaster master(f, kCipher);
    if (!master.ready()) return state.SkipWithError("ControlMaster did not start");
    const auto usage = [&] { return usageOfProcess(master.pid()) + usageOf(RUSAGE_CHILDREN); };
    const auto before = usage();
    for (auto _ : state) {
        std::filesystem::remove(f.remote);
        if (openSsh(f, master, "put " + f.file + " " + f.remote) != 0 ||
            std::filesystem::file_size(f.remote) != kSize) {
            return state.SkipWithError("sftp put failed or short");
        }
    }
    report(state, usage() - before);
}

}  // namespace

BENCHMARK(BM_OursRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshGet)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursWrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshPut)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
