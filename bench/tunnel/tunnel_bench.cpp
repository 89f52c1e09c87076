// Tunnels beside OpenSSH's client, through one loopback sshd with the same cipher: 256 MiB down
// and up through a local forward (ours `bindLocal`, OpenSSH `ssh -N -L`) and through a remote
// forward (ours `bindRemote`, OpenSSH `ssh -N -R`), and connections per second through each.
//
// What each side includes, so the rows compare like with like:
// - One sshd on 127.0.0.1 serves both, logging at INFO (the tests' DEBUG3 would make the server
//   the measure), with aes128-gcm@openssh.com both ways.
// - Both sides log in and set up the forwarding once, before the timed loop. OpenSSH's client is
//   `ssh -N -L` or `ssh -N -R` (run as a ControlMaster only so that the benchmark can tell when
//   it is logged in; the control socket stays idle).
// - Down means the bytes travel from sshd to the client, up the other way. Through a local
//   forward the destination (behind sshd) sends down and the user (at the client's listener)
//   sends up; through a remote forward the user connects to sshd's listener, so the user sends
//   down and the destination (the client connects to it) sends up.
// - One transfer is one TCP connection, so one channel, and 256 MiB through it; the receiving
//   end reads to the end of stream and checks count and content.
// - A connection round is 4 users, each connecting 250 times in turn: it writes 8 bytes, the
//   destination answers with those 8 bytes turned around and closes, and the user checks them.
// - Users and destinations run in a helper process of their own, forked before anything else
//   starts, the same code for both sides; so the client's CPU and context switches are those of
//   its whole process and nothing else: ours is getrusage(RUSAGE_SELF) of this process (the SSH
//   stack's threads, and the main thread waiting for the helper), OpenSSH's is its process's
//   /proc times. sshd is outside both.
// - The users and destinations of a stream are either that helper itself ("helper": 256 KiB
//   reads and writes, the bytes checked as they come) or two separate processes it starts, one
//   on each end ("python": python3 with 1 MiB reads and writes, the ends' SHA-256 compared), so
//   that a consumer that reads in its own rhythm is measured as well as the helper's.
// - "quiet" rows run on the machine as it is. "contended" rows hold the client (every thread of
//   this process for ours, the ssh process for OpenSSH's) to two CPUs, shared with two busy
//   loops pinned there; the endpoints and sshd stay unpinned. TARNWELL_BENCH_CPUS names the two
//   CPUs ("a,b"; by default the last two this process may use).
// - The rows run in alternating pairs (ours, OpenSSH; then OpenSSH, ours; ...), so that a load
//   that changes while the benchmark runs falls on both sides alike. The machine may be shared:
//   compare CPU per GiB first; each row records the load average when it started, and the summary
//   at the end gives the medians of the rounds and their ratios.
// - TARNWELL_BENCH_ROUNDS sets the rounds (3), TARNWELL_BENCH_TRANSFERS the streams per row (2),
//   TARNWELL_BENCH_WINDOW our tunnels' window (that of ssh_connect's tunnels); --benchmark_filter
//   picks rows, e.g. 'Down/python/contended'.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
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
#include "support/CpuUsage.h"
#include "support/OpenSshMaster.h"

using namespace tarnwell::ssh;
using namespace tarnwell::bench;

namespace {

constexpr std::size_t kSize = std::size_t{256} << 20;
constexpr std::size_t kChunk = 256 * 1024;
// The stream repeats random bytes with a period that is no power of two, so a lost, repeated or
// misplaced chunk shows as a mismatch.
constexpr std::size_t kPeriod = (std::size_t{1} << 20) + 4099;
// TARNWELL_BENCH_ROUNDS overrides it.
constexpr int kRounds = 3;
constexpr int kTransfersPerRow = 2;
constexpr int kUsers = 4;
constexpr int kConnectionsPerUser = 250;
constexpr const char* kCipher = "aes128-gcm@openssh.com";

enum class Tunnel { Local, Remote };
enum class Work { Down, Up, Connections };
enum class Peers { Helper, Python };
enum class Load { Quiet, Contended };

const char* nameOf(Tunnel t) {
    return t == Tunnel::Local ? "Local" : "Remote";
}
const char* nameOf(Work w) {
    return w == Work::Down ? "Down" : w == Work::Up ? "Up" : "Connections";
}
const char* nameOf(Peers p) {
    return p == Peers::Helper ? "helper" : "python";
}
const char* nameOf(Load l) {
    return l == Load::Quiet ? "quiet" : "contended";
}

extern "C" char** environ;

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// ---- the endpoints ----

// The stream's bytes from any offset: pattern()[offset % kPeriod], kChunk bytes contiguous.
const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kPeriod + kChunk);
        std::mt19937_64 rng(28);
        for (std::size_t i = 0; i < kPeriod; ++i)
            b[i] = static_cast<std::uint8_t>(rng());
        std::memcpy(b.data() + kPeriod, b.data(), kChunk);
        return b;
    }();
    return bytes;
}

void boundWaits(int fd, int seconds = 30) {
    timeval t{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Writes the stream's first kSize bytes; false on an error or time-out.
bool sendStream(int fd) {
    const auto& p = pattern();
    for (std::size_t sent = 0; sent < kSize;) {
        const std::size_t n = std::min(kChunk, kSize - sent);
        const ssize_t w = ::send(fd, p.data() + sent % kPeriod, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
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
        if (r == 0)
            return received == kSize;
        if (r < 0 || received + static_cast<std::size_t>(r) > kSize)
            return false;
        if (std::memcmp(buf.data(), p.data() + received % kPeriod, static_cast<std::size_t>(r)) !=
            0) {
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
    const bool ok = listening ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                                    ::listen(fd, 128) == 0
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

// A port nobody listens on now.
int freePort() {
    const int probe = loopbackSocket(0, true);
    const int port = portOf(probe);
    ::close(probe);
    return port;
}

// Whether something listens on 127.0.0.1:port, found without connecting (a connection to a
// remote forward would reach the destination and be taken for a transfer).
bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool taken =
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// One connection's exchange: the user's 8 bytes, answered reversed.
bool askOnce(int tunnelPort, std::uint64_t n) {
    const int fd = loopbackSocket(tunnelPort, false);
    if (fd < 0)
        return false;
    std::uint8_t out[8], in[8];
    std::memcpy(out, &n, 8);
    bool ok = ::send(fd, out, 8, MSG_NOSIGNAL) == 8;
    std::size_t got = 0;
    while (ok && got < 8) {
        const ssize_t r = ::recv(fd, in + got, 8 - got, 0);
        ok = r > 0;
        got += ok ? static_cast<std::size_t>(r) : 0;
    }
    char end;
    ok = ok && ::recv(fd, &end, 1, 0) == 0;
    ::close(fd);
    std::reverse(in, in + 8);
    return ok && std::memcmp(in, out, 8) == 0;
}

bool answerOnce(int c) {
    boundWaits(c, 10);
    std::uint8_t b[8];
    std::size_t got = 0;
    while (got < 8) {
        const ssize_t r = ::recv(c, b + got, 8 - got, 0);
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    std::reverse(b, b + 8);
    const bool ok = got == 8 && ::send(c, b, 8, MSG_NOSIGNAL) == 8;
    ::close(c);
    return ok;
}

// The tunnel's far end on the client's side of a local forward, or behind it on a remote one: a
// listener on 127.0.0.1, in the helper process.
class Destination {
  public:
    Destination() : fd_(loopbackSocket(0, true)) { ::fcntl(fd_, F_SETFL, O_NONBLOCK); }
    ~Destination() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return portOf(fd_); }

    // One stream through the tunnel at `tunnelPort`; the user sends when `userSends`.
    bool transfer(int tunnelPort, bool userSends) {
        auto far = std::async(std::launch::async, [this, userSends] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1)
                return false;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return false;
            boundWaits(c);
            const bool ok = userSends ? receiveStream(c) : sendStream(c);
            ::close(c);
            return ok;
        });
        bool ok = false;
        const int fd = loopbackSocket(tunnelPort, false);
        if (fd >= 0) {
            ok = userSends ? sendStream(fd) : receiveStream(fd);
            ::close(fd);
        }
        return far.get() && ok;
    }

    // The same stream between two python3 processes: one accepts on this listener, the other
    // connects to the tunnel; each prints the SHA-256 and count of what it sent or received.
    bool transferExternal(int tunnelPort, bool userSends) {
        const std::string size = std::to_string(kSize);
        const std::string accept = "fd:" + std::to_string(fd_);
        const std::string connect = std::to_string(tunnelPort);
        std::string farOut, nearOut;
        const pid_t far = startPython(userSends ? "receive" : "send", accept, size);
        const pid_t near = startPython(userSends ? "send" : "receive", connect, size);
        const bool farOk = finishPython(far, farOut);
        const bool nearOk = finishPython(near, nearOut);
        return farOk && nearOk && farOut == nearOut && farOut.find(' ' + size) != std::string::npos;
    }

    // kUsers users at once, each asking kConnectionsPerUser times in turn.
    bool connections(int tunnelPort) {
        const int total = kUsers * kConnectionsPerUser;
        std::atomic<int> served{0}, answered{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kUsers; ++i) {
            threads.emplace_back([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (served.load() < total && std::chrono::steady_clock::now() < until) {
                    pollfd p{fd_, POLLIN, 0};
                    if (::poll(&p, 1, 100) != 1)
                        continue;
                    // The listener does not block: another destination thread may have taken it.
                    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0)
                        continue;
                    ++served;
                    if (answerOnce(c))
                        ++answered;
                }
            });
        }
        std::atomic<bool> ok{true};
        for (int i = 0; i < kUsers; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < kConnectionsPerUser && ok.load(); ++k) {
                    if (!askOnce(tunnelPort, std::uint64_t(i) << 32 | std::uint64_t(k)))
                        ok.store(false);
                }
            });
        }
        for (auto& t : threads)
            t.join();
        return ok.load() && answered.load() == total;
    }

  private:
    // One end of a stream ("fd:<listener>" accepts, a port connects); -1 when it did not start.
    pid_t startPython(const char* role, const std::string& where, const std::string& size) {
        static const char* const script = R"(
import hashlib, os, socket, sys
role, where, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
if where.startswith('fd:'):
    listener = socket.socket(fileno=int(where[3:]))
    listener.settimeout(30)
    s, _ = listener.accept()
else:
    s = socket.create_connection(('127.0.0.1', int(where)), timeout=30)
s.settimeout(30)
h = hashlib.sha256()
done = 0
if role == 'send':
    period = (1 << 20) + 4099
    data = memoryview(os.urandom(period + (1 << 20)))
    while done < size:
        piece = data[done % period:done % period + min(1 << 20, size - done)]
        s.sendall(piece)
        h.update(piece)
        done += len(piece)
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536):
        pass
else:
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    while True:
        n = s.recv_into(buf)
        if n == 0:
            break
        h.update(view[:n])
        done += n
s.close()
print(h.hexdigest(), done)
)";
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        if (where.rfind("fd:", 0) == 0) {
            // The listener goes to the accepting end under its own number: dup2 onto itself
            // clears close-on-exec.
            posix_spawn_file_actions_adddup2(&actions, fd_, fd_);
        }
        std::vector<std::string> args = {"python3", "-c", script, role, where, size};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        if (pid < 0) {
            ::close(pipe[0]);
        } else {
            outputs_[pid] = pipe[0];
        }
        return pid;
    }
    bool finishPython(pid_t pid, std::string& out) {
        if (pid < 0)
            return false;
        const int fd = outputs_[pid];
        outputs_.erase(pid);
        char buf[256];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    int fd_;
    std::map<pid_t, int> outputs_;
};

// The helper process that runs the users and the destination, so that neither client's figures
// hold their work. Forked before any other thread exists; it serves one request at a time over
// a pair of pipes: "<Work> <tunnel port> <user sends> <Peers>" answered by "1" (done and checked)
// or "0".
class Endpoints {
  public:
    static Endpoints& instance() {
        static Endpoints e;
        return e;
    }
    // In the child, never returns.
    void start() {
        int toChild[2], toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0)
            return;
        const pid_t pid = ::fork();
        if (pid < 0)
            return;
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            serve(toChild[0], toParent[1]);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        pid_ = pid;
        out_ = ::fdopen(toChild[1], "w");
        in_ = ::fdopen(toParent[0], "r");
        if (std::fscanf(in_, "%d", &port_) != 1)
            port_ = 0;
    }
    ~Endpoints() {
        if (out_)
            std::fclose(out_);  // the child ends at end of input
        if (in_)
            std::fclose(in_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return port_ > 0; }
    int destinationPort() const { return port_; }
    bool run(Work work, int tunnelPort, bool userSends, Peers peers) {
        std::fprintf(out_, "%d %d %d %d\n", static_cast<int>(work), tunnelPort, userSends ? 1 : 0,
                     static_cast<int>(peers));
        std::fflush(out_);
        int ok = 0;
        return std::fscanf(in_, "%d", &ok) == 1 && ok == 1;
    }

  private:
    static void serve(int inFd, int outFd) {
        FILE* in = ::fdopen(inFd, "r");
        FILE* out = ::fdopen(outFd, "w");
        Destination destination;
        std::fprintf(out, "%d\n", destination.port());
        std::fflush(out);
        int work, port, userSends, peers;
        while (std::fscanf(in, "%d %d %d %d", &work, &port, &userSends, &peers) == 4) {
            const bool ok = static_cast<Work>(work) == Work::Connections
                                ? destination.connections(port)
                            : static_cast<Peers>(peers) == Peers::Python
                                ? destination.transferExternal(port, userSends != 0)
                                : destination.transfer(port, userSends != 0);
            std::fprintf(out, "%d\n", ok ? 1 : 0);
            std::fflush(out);
        }
    }

    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
    int port_ = 0;
};

// ---- the two clients ----

BulkTransferFixture& fixture() {
    static BulkTransferFixture f("tw-tunnel-bench", 0, {"LogLevel INFO"});
    return f;
}

// One side's tunnel, ready for the timed loop: the port users connect to, and the client's
// usage so far.
struct Side {
    virtual ~Side() = default;
    virtual bool ready() const = 0;
    virtual int tunnelPort() const = 0;
    virtual Usage usage() const = 0;
    // The process whose threads a contended row pins.
    virtual pid_t process() const = 0;
};

class OurSide : public Side {
  public:
    OurSide(const BulkTransferFixture& f, Tunnel tunnel, int destinationPort) {
        // The window of ssh_connect's tunnels, unless TARNWELL_BENCH_WINDOW gives another.
        const char* window = std::getenv("TARNWELL_BENCH_WINDOW");
        const std::int64_t maxWindow = window && std::atoll(window) > 0
                                           ? std::atoll(window)
                                           : ForwardingPolicy::TUNNEL_MAX_WINDOW;
        auto policy = std::make_shared<ForwardingPolicy>(
            ForwardingPolicy::ForwardingPolicyBuilder::create()
                .addPermissions({ForwardingPolicy::ForwardingPermission::TCP})
                .withWindow(UnsignedInteger32(maxWindow),
                            UnsignedInteger32(ForwardingPolicy::DEFAULT_MIN_WINDOW))
                .build());
        client_ =
            SshClientBuilder::create()
                .withTarget(f.server->host(), f.server->port())
                .withUsername(tarnwell::test::testAccount().user)
                .withPrivateKeyFile(f.key)
                .withPolicies({policy})
                .onConfiguration([](SshClientContext& c) {
                    c.setHostKeyVerification(std::make_shared<test::RecordingVerification>(true));
                    c.setPreferredCipherCS(kCipher);
                    c.setPreferredCipherSC(kCipher);
                })
                .build();
        if (!client_->isAuthenticated())
            return;
        const auto request = ForwardingRequest::builder()
                                 .withBindAddress("127.0.0.1")
                                 .withBindPort(0)
                                 .withDestination("127.0.0.1", destinationPort)
                                 .build();
        handle_ =
            tunnel == Tunnel::Local ? client_->bindLocal(request) : client_->bindRemote(request);
    }
    ~OurSide() override {
        try {
            if (handle_)
                handle_->close();
        } catch (const std::exception&) {
        }
        client_->close();
    }
    bool ready() const override { return handle_ && handle_->boundPort(); }
    int tunnelPort() const override { return *handle_->boundPort(); }
    Usage usage() const override { return usageOf(RUSAGE_SELF); }
    pid_t process() const override { return ::getpid(); }

  private:
    std::shared_ptr<DefaultSshClient> client_;
    std::shared_ptr<ForwardingHandle> handle_;
};

class OpenSshSide : public Side {
  public:
    OpenSshSide(const BulkTransferFixture& f, Tunnel tunnel, int destinationPort)
        : port_(freePort()),
          master_(f, kCipher,
                  std::string("-o ExitOnForwardFailure=yes ") +
                      (tunnel == Tunnel::Local ? "-L" : "-R") + " 127.0.0.1:" +
                      std::to_string(port_) + ":127.0.0.1:" + std::to_string(destinationPort)) {
        // The master is logged in; a remote listener comes with the server's reply to -R.
        for (int i = 0; master_.ready() && i < 200 && !listening(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    bool ready() const override { return master_.ready() && listening(port_); }
    int tunnelPort() const override { return port_; }
    Usage usage() const override { return usageOfProcess(master_.pid()); }
    pid_t process() const override { return master_.pid(); }

  private:
    int port_;
    OpenSshMaster master_;
};

// ---- contention ----

// The two CPUs of the contended rows: TARNWELL_BENCH_CPUS, else the last two this process may
// use.
std::vector<int> contendedCpus() {
    std::vector<int> cpus;
    if (const char* given = std::getenv("TARNWELL_BENCH_CPUS")) {
        std::stringstream in(given);
        for (std::string item; std::getline(in, item, ',');)
            cpus.push_back(std::atoi(item.c_str()));
        return cpus;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    for (int c = CPU_SETSIZE - 1; c >= 0 && cpus.size() < 2; --c) {
        if (CPU_ISSET(c, &set))
            cpus.insert(cpus.begin(), c);
    }
    return cpus;
}

cpu_set_t setOf(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    return set;
}

// For a contended row: every thread of the client's process on the two CPUs (threads it starts
// later inherit that), and two busy loops there; all undone at the end.
class Contention {
  public:
    Contention(pid_t process, const std::vector<int>& cpus) : process_(process) {
        const cpu_set_t pinned = setOf(cpus);
        for (int i = 0; i < 2; ++i) {
            const pid_t loop = ::fork();
            if (loop == 0) {
                ::sched_setaffinity(0, sizeof pinned, &pinned);
                volatile std::uint64_t spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            if (loop > 0)
                loops_.push_back(loop);
        }
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(process) + "/task", ignored)) {
            const pid_t tid = std::atoi(task.path().filename().c_str());
            cpu_set_t before;
            if (::sched_getaffinity(tid, sizeof before, &before) == 0 &&
                ::sched_setaffinity(tid, sizeof pinned, &pinned) == 0) {
                threads_.push_back({tid, before});
            }
        }
    }
    ~Contention() {
        for (const auto& [tid, before] : threads_)
            ::sched_setaffinity(tid, sizeof before, &before);
        // Threads started meanwhile inherited the pinning: back to what the process had.
        if (!threads_.empty()) {
            const cpu_set_t all = threads_.front().second;
            std::error_code ignored;
            for (const auto& task : std::filesystem::directory_iterator(
                     "/proc/" + std::to_string(process_) + "/task", ignored)) {
                const pid_t tid = std::atoi(task.path().filename().c_str());
                ::sched_setaffinity(tid, sizeof all, &all);
            }
        }
        for (pid_t loop : loops_) {
            ::kill(loop, SIGKILL);
            ::waitpid(loop, nullptr, 0);
        }
    }
    Contention(const Contention&) = delete;
    Contention& operator=(const Contention&) = delete;

  private:
    pid_t process_;
    std::vector<pid_t> loops_;
    std::vector<std::pair<pid_t, cpu_set_t>> threads_;
};

// ---- rows and the summary ----

struct Figures {
    double perSecond = 0;  // MB/s, or connections per second
    double cpu = 0;        // CPU seconds per GiB, or per 1000 connections
    double switches = 0;   // context switches per GiB, or per 1000 connections
};

struct Row {
    Tunnel tunnel;
    Work work;
    Peers peers;
    Load load;
    std::string name() const {
        return std::string(nameOf(tunnel)) + nameOf(work) + "/" + nameOf(peers) + "/" +
               nameOf(load);
    }
};

std::mutex g_resultsLock;
std::map<std::string, std::vector<Figures>> g_results;  // "<row name>/<ours|openssh>"

void BM_Tunnel(benchmark::State& state, Row row, bool ours) {
    auto& f = fixture();
    if (!f.error.empty())
        return state.SkipWithError(f.error.c_str());
    auto& endpoints = Endpoints::instance();
    if (!endpoints.ready())
        return state.SkipWithError("the endpoint process did not start");
    state.SetLabel(kCipher);
    state.counters["load1"] = loadAverage();
    std::unique_ptr<Side> side;
    if (ours) {
        side = std::make_unique<OurSide>(f, row.tunnel, endpoints.destinationPort());
    } else {
        side = std::make_unique<OpenSshSide>(f, row.tunnel, endpoints.destinationPort());
    }
    if (!side->ready())
        return state.SkipWithError("the tunnel did not come up");
    std::unique_ptr<Contention> contention;
    if (row.load == Load::Contended) {
        const auto cpus = contendedCpus();
        if (cpus.size() != 2)
            return state.SkipWithError("two CPUs are needed for a contended row");
        contention = std::make_unique<Contention>(side->process(), cpus);
    }
    const bool userSends = (row.work == Work::Up) == (row.tunnel == Tunnel::Local);
    const Usage before = side->usage();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!endpoints.run(row.work, side->tunnelPort(), userSends, row.peers)) {
            return state.SkipWithError("a transfer through the tunnel failed or differs");
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Usage used = side->usage() - before;
    contention.reset();
    Figures figures;
    if (row.work == Work::Connections) {
        const double n = double(state.iterations()) * kUsers * kConnectionsPerUser;
        state.SetItemsProcessed(std::int64_t(n));
        state.counters["cpu_s_per_1000_conns"] = used.cpuSeconds / n * 1000;
        figures = {n / seconds, used.cpuSeconds / n * 1000, used.switches / n * 1000};
    } else {
        reportPerGiB(state, used, kSize);
        const double bytes = double(state.iterations()) * double(kSize);
        const double gib = bytes / double(std::size_t{1} << 30);
        figures = {bytes / seconds / 1e6, used.cpuSeconds / gib, used.switches / gib};
    }
    std::lock_guard lock(g_resultsLock);
    g_results[row.name() + (ours ? "/ours" : "/openssh")].push_back(figures);
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const Tunnel tunnel : {Tunnel::Local, Tunnel::Remote}) {
        for (const Work work : {Work::Down, Work::Up, Work::Connections}) {
            for (const Peers peers : {Peers::Helper, Peers::Python}) {
                // Connections are the helper's short exchanges only.
                if (work == Work::Connections && peers == Peers::Python)
                    continue;
                for (const Load load : {Load::Quiet, Load::Contended})
                    out.push_back({tunnel, work, peers, load});
            }
        }
    }
    return out;
}

void printSummary() {
    const auto cpus = contendedCpus();
    std::printf(
        "\nMedians of the rounds (%s); load average now %.1f on %u CPUs; contended rows on CPUs "
        "%s\n",
        kCipher, loadAverage(), std::thread::hardware_concurrency(),
        cpus.size() == 2 ? (std::to_string(cpus[0]) + "," + std::to_string(cpus[1])).c_str() : "-");
    std::printf("%-34s %14s %14s %7s   %11s %11s %7s   %9s %9s\n", "row", "ours", "OpenSSH",
                "ratio", "ours CPU", "OpenSSH CPU", "ratio", "ours sw", "OpenSSH sw");
    for (const Row& row : rows()) {
        const auto& o = g_results[row.name() + "/ours"];
        const auto& s = g_results[row.name() + "/openssh"];
        if (o.empty() || s.empty())
            continue;
        auto pick = [](const std::vector<Figures>& v, double Figures::*m) {
            std::vector<double> out;
            for (const auto& x : v)
                out.push_back(x.*m);
            return median(out);
        };
        const double op = pick(o, &Figures::perSecond), sp = pick(s, &Figures::perSecond);
        const double oc = pick(o, &Figures::cpu), sc = pick(s, &Figures::cpu);
        const double ow = pick(o, &Figures::switches), sw = pick(s, &Figures::switches);
        const char* unit = row.work == Work::Connections ? "/s" : "MB/s";
        std::printf("%-34s %9.0f %-4s %9.0f %-4s %6.2fx   %9.3f s %9.3f s %6.2fx   %9.0f %9.0f\n",
                    row.name().c_str(), op, unit, sp, unit, sp > 0 ? op / sp : 0, oc, sc,
                    sc > 0 ? oc / sc : 0, ow, sw);
    }
    std::printf(
        "CPU and context switches (sw) of the client: per GiB for streams, per 1000 connections "
        "for "
        "Connections.\n");
}

const bool registered = [] {
    const char* rounds = std::getenv("TARNWELL_BENCH_ROUNDS");
    const int n = rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : kRounds;
    const char* transfers = std::getenv("TARNWELL_BENCH_TRANSFERS");
    const int perRow =
        transfers && std::atoi(transfers) > 0 ? std::atoi(transfers) : kTransfersPerRow;
    for (const Row& row : rows()) {
        for (int round = 1; round <= n; ++round) {
            // Ours first in odd rounds, OpenSSH's first in even ones.
            for (const bool ours : {round % 2 == 1, round % 2 == 0}) {
                const std::string name =
                    row.name() + (ours ? "/ours" : "/openssh") + "/round:" + std::to_string(round);
                benchmark::RegisterBenchmark(name.c_str(), BM_Tunnel, row, ours)
                    ->Iterations(row.work == Work::Connections ? 1 : perRow)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv) {
    Endpoints::instance().start();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::AddCustomContext("load_average_at_start", std::to_string(loadAverage()));
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    benchmark::Shutdown();
    return 0;
}
