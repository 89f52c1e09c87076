// Bulk transfer of 1 GiB through a local port forward to a loopback destination, both
// directions, next to OpenSSH's `ssh -L` on the same sshd with the same cipher.
//
// What each side includes, so the rows compare like with like:
// - Both sides log in and set up the forwarding once, before the timed loop: ours binds the
//   local port with `DefaultSshClient::bindLocal`; OpenSSH keeps a ControlMaster (`ssh -M -N`)
//   and adds the forwarding to it with `ssh -O forward -L`, so the master carries the tunnel.
// - Each iteration is one TCP connection to the forwarded port, so one direct-tcpip channel, and
//   1 GiB through it. Download: the destination writes the bytes and closes; the user reads to
//   the end and checks count and content. Upload: the user writes and closes; the destination
//   reads to the end and checks count and content.
// - The user and the destination are threads of this process on both sides, the same code.
//   Client CPU and context switches are of the whole SSH client process: ours is
//   getrusage(RUSAGE_SELF) less what the user and destination threads used (RUSAGE_THREAD);
//   OpenSSH's is the master's /proc times. sshd is outside both.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/connection/ForwardingHandle.h"
#include "ssh/connection/ForwardingPolicy.h"
#include "ssh/connection/ForwardingRequest.h"
#include "support/BulkTransferFixture.h"
#include "support/OpenSshMaster.h"
#include "support/CpuUsage.h"

using namespace tarnwell::ssh;
using namespace tarnwell::bench;

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;
constexpr std::size_t kChunk = 256 * 1024;
// The stream repeats random bytes with a period that is no power of two, so a lost, repeated or
// misplaced chunk shows as a mismatch.
constexpr std::size_t kPeriod = (std::size_t{1} << 20) + 4099;

const char* cipherOf(int index) {
    return index == 0 ? "aes128-gcm@openssh.com" : "chacha20-poly1305@openssh.com";
}

// The stream's bytes from any offset: pattern()[offset % kPeriod], kChunk bytes contiguous.
const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kPeriod + kChunk);
        std::mt19937_64 rng(28);
        for (std::size_t i = 0; i < kPeriod; ++i) b[i] = static_cast<std::uint8_t>(rng());
        std::memcpy(b.data() + kPeriod, b.data(), kChunk);
        return b;
    }();
    return bytes;
}

void boundWaits(int fd) {
    timeval t{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Writes the stream's first kSize bytes; false on an error or time-out.
bool sendStream(int fd) {
    const auto& p = pattern();
    for (std::size_t sent = 0; sent < kSize;) {
        const std::size_t n = std::min(kChunk, kSize - sent);
        const ssize_t w = ::send(fd, p.data() + sent % kPeriod, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += static_cast<std::size_t>(w);
    }
    return true;
}

// Reads to the end of stream; true when exactly kSize bytes arrived, each the stream's.
bool receiveStream(int fd) {
    const auto& p = pattern();
    std::vector<std::uint8_t> buf(kChunk);
    std::size_t received = 0;
    for (;;) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r == 0) return received == kSize;
        if (r < 0 || received + static_cast<std::size_t>(r) > kSize) return false;
        if (std::memcmp(buf.data(), p.data() + received % kPeriod, static_cast<std::size_t>(r)) != 0) {
            return false;
        }
        received += static_cast<std::size_t>(r);
    }
}

int loopbackSocket(int port, bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = listening ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0
                              : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    boundWaits(fd);
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The tunnel's far end: a listener on 127.0.0.1 that serves one connection per transfer.
class Destination {
  public:
    Destination() : fd_(loopbackSocket(0, true)) {}
    ~Destination() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return portOf(fd_); }

    // One transfer through the tunnel at `tunnelPort`. `used` receives what the user and
    // destination threads spent, to be taken out of the client's figures.
    bool transfer(int tunnelPort, bool download, Usage& used) {
        auto far = std::async(std::launch::async, [this, download] {
            const Usage start = usageOf(RUSAGE_THREAD);
            bool ok = false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30000) == 1) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    boundWaits(c);
                    ok = download ? sendStream(c) : receiveStream(c);
                    ::close(c);
                }
            }
            return std::make_pair(ok, usageOf(RUSAGE_THREAD) - start);
        });
        const Usage start = usageOf(RUSAGE_THREAD);
        bool ok = false;
        const int fd = loopbackSocket(tunnelPort, false);
        if (fd >= 0) {
            ok = download ? receiveStream(fd) : sendStream(fd);
            ::close(fd);
        }
        used = used + (usageOf(RUSAGE_THREAD) - start);
        const auto [farOk, farUsed] = far.get();
        used = used + farUsed;
        return ok && farOk;
    }

  private:
    int fd_;
};

BulkTransferFixture& fixture() {
    static BulkTransferFixture f("tw-tunnel-bench", 0);
    return f;
}

void run(benchmark::State& state, int tunnelPort, const std::function<Usage()>& clientUsage,
         Destination& destination, bool download, bool ours) {
    Usage endpoints;
    const Usage before = clientUsage();
    for (auto _ : state) {
        if (!destination.transfer(tunnelPort, download, endpoints)) {
            state.SkipWithError("the transfer through the tunnel failed or differs");
            return;
        }
    }
    const Usage used = clientUsage() - before;
    reportPerGiB(state, ours ? used - endpoints : used, kSize);
}

void BM_Ours(benchmark::State& state, bool download) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const std::string cipher = cipherOf(static_cast<int>(state.range(0)));
    state.SetLabel(cipher);
    auto policy = std::make_shared<ForwardingPolicy>(
        ForwardingPolicy::ForwardingPolicyBuilder::create()
            .addPermissions({ForwardingPolicy::ForwardingPermission::TCP})
            .build());
    auto client = SshClientBuilder::create()
                      .withTarget(f.server->host(), f.server->port())
                      .withUsername(tarnwell::test::testAccount().user)
                      .withPrivateKeyFile(f.key)
                      .withPolicies({policy})
                      .onConfiguration([&](SshClientContext& c) {
                          c.setHostKeyVerification(std::make_shared<test::RecordingVerification>(true));
                          c.setPreferredCipherCS(cipher);
                          c.setPreferredCipherSC(cipher);
                      })
                      .build();
    if (!client->isAuthenticated()) return state.SkipWithError("login failed");
    Destination destination;
    auto handle = client->bindLocal(ForwardingRequest::builder()
                                        .withBindAddress("127.0.0.1")
                                        .withBindPort(0)
                                        .withDestination("127.0.0.1", destination.port())
                                        .build());
    run(state, *handle->boundPort(), [] { return usageOf(RUSAGE_SELF); }, destination, download, true);
    handle->close();
    client->close();
}

void BM_OpenSsh(benchmark::State& state, bool download) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const std::string cipher = cipherOf(static_cast<int>(state.range(0)));
    state.SetLabel(cipher);
    OpenSshMaster master(f, cipher);
    if (!master.ready()) return state.SkipWithError("ControlMaster did not start");
    Destination destination;
    // A free port for the forwarding: bound and released here, then taken by the master.
    const int probe = loopbackSocket(0, true);
    const int port = portOf(probe);
    ::close(probe);
    const std::string forward = "ssh -S " + master.socket() + " -o ExitOnForwardFailure=yes -O forward -L 127.0.0.1:" +
                                std::to_string(port) + ":127.0.0.1:" + std::to_string(destination.port()) +
                                " x >/dev/null";
    if (std::system(forward.c_str()) != 0) return state.SkipWithError("ssh -O forward failed");
    const pid_t pid = master.pid();
    run(state, port, [pid] { return usageOfProcess(pid); }, destination, download, false);
}

// Ours and OpenSSH's in turn for each direction; argument 0 is aes128-gcm, 1 chacha20-poly1305.
const bool registered = [] {
    for (const bool download : {true, false}) {
        const std::string way = download ? "Download" : "Upload";
        for (auto* b : {benchmark::RegisterBenchmark(("BM_Ours" + way).c_str(), BM_Ours, download),
                        benchmark::RegisterBenchmark(("BM_OpenSsh" + way).c_str(), BM_OpenSsh, download)}) {
            b->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
