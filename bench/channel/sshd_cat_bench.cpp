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
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SessionLogin.h"
#include "support/BulkTransferFixture.h"
#include "support/CpuUsage.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"

extern char** environ;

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

Fixture& fixture() {
    static Fixture f("tw-cat-bench", kSize);
    return f;
}

const char* cipherOf(int index) {
    return index == 0 ? "aes128-gcm@openssh.com" : "chacha20-poly1305@openssh.com";
}

std::string sshOptions(const Fixture& f, const std::string& cipher) {
    return "-F /dev/null -i " + f.key +
           " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
           " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o Compression=no -c " +
           cipher + " -p " + std::to_string(f.server->port());
}

std::string target() { return tarnwell::test::testAccount().user + "@127.0.0.1"; }

// A ControlMaster as our child, logged in before the timed loop; stopped at destruction.
class OpenSshMaster {
  public:
    OpenSshMaster(const Fixture& f, const std::string& cipher)
        : socket_((f.dir / ("ctl-" + std::to_string(counter_++))).string()), options_(sshOptions(f, cipher)) {
        const std::string command = "exec ssh " + options_ + " -M -N -S " + socket_ + " " + target();
        std::vector<std::string> args = {"/bin/sh", "-c", command};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        const std::string check = "ssh -S " + socket_ + " -O check x 2>/dev/null";
        for (int i = 0; i < 200; ++i) {
            if (std::system(check.c_str()) == 0) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~OpenSshMaster() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Runs `ssh -S <socket> host <remote>` through the shell with the given redirections.
    int run(const std::string& remote, const std::string& redirections) const {
        const std::string command = "ssh " + options_ + " -S " + socket_ + " " + target() + " '" +
                                    remote + "' " + redirections;
        return std::system(command.c_str());
    }

  private:
    static inline int counter_ = 0;
    std::string socket_, options_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::unique_ptr<Login> ourLogin(const Fixture& f, const std::string& cipher) {
    return login(*f.server, [&](SshClientContext& c) {
        c.setPreferredCipherCS(cipher);
        c.setPreferredCipherSC(cipher);
    });
}

void BM_OursDownload(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const std::string cipher = cipherOf(static_cast<int>(state.range(0)));
    state.SetLabel(cipher);
    auto l = ourLogin(f, cipher);
    if (!l) {
        state.SkipWithError("login failed");
        return;
    }
    std::vector<std::uint8_t> buf(256 * 1024);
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
    report(state, usageOf(RUSAGE_SELF) - before);
}

void BM_OursUpload(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const std::string cipher = cipherOf(static_cast<int>(state.range(0)));
    state.SetLabel(cipher);
    auto l = ourLogin(f, cipher);
    if (!l) {
        state.SkipWithError("login failed");
        return;
    }
    std::vector<std::uint8_t> buf(256 * 1024);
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
    report(state, usageOf(RUSAGE_SELF) - before);
}

void BM_OpenSshDownload(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const std::string cipher = cipherOf(static_cast<int>(state.range(0)));
    state.SetLabel(cipher);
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
    auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const std::string cipher = cipherOf(static_cast<int>(state.range(0)));
    state.SetLabel(cipher);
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
