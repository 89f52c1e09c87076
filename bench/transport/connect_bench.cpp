// Connects per second of the client transport: TCP connect, identification, curve25519 key exchange with the host-key check,
// NEWKEYS, "ssh-userauth" accepted and one "none" authentication answered, then close; next to
// the OpenSSH client doing the same against the same sshd (its process start included: it has
// no way to keep a warm process between connects). OpenSSH is held to curve25519-sha256, the
// method ours negotiates with sshd: its default, sntrup761x25519, costs far more per connect.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>

#include "ssh/client/HostKeyVerification.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Log.h"
#include "ssh/keys/SshPublicKey.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"

// Times a whole connect up to the answer to a "none" authentication, in one row through this
// library's engine and in the other through a spawned ssh process, both against one shared sshd.
// In our row a factory on the context creates the NoneAuth service, which posts the request when
// started and wakes the benchmark thread when the reply arrives; the thread then disconnects. The
// OpenSSH row reads the outcome from the exit status instead. An iteration that does not get that
// far turns its row into an error rather than a time.
extern char** environ;

namespace {

using namespace tarnwell::ssh;

// --- connects --------------------------------------------------------------------------------

class AcceptAll : public HostKeyVerification {
  public:
    // Accepts whatever key the server shows, so no known-hosts lookup enters the timing.
    bool verifyHost(const std::string&, const SshPublicKey&) override { return true; }
};

// Sends a "none" authentication once the service is accepted; done at its answer.
class NoneAuth : public Service {
  public:
    // Held weakly, so this service neither prolongs the transport's life nor forms an ownership
    // cycle with it.
    NoneAuth(TransportProtocolClient& t, std::string user)
        : transport_(t.weak_from_this()), user_(std::move(user)) {}
    bool getIdleLog() override { return false; }
    int getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    // Wakes a waiter at once when the service ends without an answer; waitAnswered() then returns
    // false instead of sitting out its time-out.
    void stop() override { finish(); }
    // Builds the user authentication request of RFC 4252: message number 50, user, service and
    // method. "none" has no further fields. If the transport is already gone, nothing is sent.
    void start() override {
        ByteArrayWriter w;
        w.write(50);
        w.writeString(user_);
        w.writeString("ssh-connection");
        w.writeString("none");
        if (auto t = transport_.lock()) {
            t->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
        }
    }
    bool processMessage(std::vector<std::uint8_t>&& m) override {
        // 51 is failure and 52 success; either one completes the round trip being timed. answered_
        // is set before finish() takes the mutex, so a waiter woken by that call sees it.
        if (m[0] == 51 || m[0] == 52) {
            answered_ = true;
            finish();
        }
        return true;
    }
    bool waitAnswered() {
        std::unique_lock lock(mutex_);
        // The predicate covers an answer that came before the wait began, as well as spurious
        // wake-ups. After 10 seconds without one the result is false.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
        return answered_;
    }

  private:
    // May run twice, for the answer and then for stop(); the second call changes nothing. The lock
    // is released before notifying, so the woken thread need not block on it.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
    }
    std::weak_ptr<TransportProtocol> transport_;
    std::string user_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Means that waiting is over for whatever reason; answered_ tells a reply from a mere stop.
    bool done_ = false;
    bool answered_ = false;
};

tarnwell::test::SshTestServer* server() {
    // Started on the first call and shared by both rows, so its start-up falls outside their
    // loops. Null when sshd is unavailable, which callers must check.
    static std::unique_ptr<tarnwell::test::SshTestServer> s = [] {
        return tarnwell::test::SshTestServer::unavailableReason()
                   ? nullptr
                   : tarnwell::test::SshTestServer::sshd({"MaxStartups 1000:30:1000"});
    }();
    return s.get();
}

void BM_ConnectToServiceAccept(benchmark::State& state) {
    auto* s = server();
    if (!s) {
        state.SkipWithError("sshd unavailable");
        return;
    }
    const std::string user = tarnwell::test::testAccount().user;
    for (auto _ : state) {
        auto context = SshClientContext::create();
        context->setHostKeyVerification(std::make_shared<AcceptAll>());
        std::shared_ptr<NoneAuth> auth;
        // `auth` is captured by reference because that is how the loop gets hold of the service
        // the factory creates.
        context->setAuthenticationServiceFactory([&auth, user](TransportProtocolClient& t) {
            auth = std::make_shared<NoneAuth>(t, user);
            return auth;
        });
        SshEngine::getDefaultInstance()->connect(s->host(), s->port(), context, 10000);
        auto transport = context->getTransport();
        transport->getDisconnectFuture()->waitFor(std::chrono::milliseconds(0));
        // Waits for the factory to run, at most 1000 steps of 10 ms, so about 10 seconds, and
        // gives up early if the transport disconnects.
        for (int i = 0; i < 1000 && !auth && !transport->getDisconnectFuture()->isDone(); ++i) {
            transport->getDisconnectFuture()->waitFor(std::chrono::milliseconds(10));
        }
        if (!auth || !auth->waitAnswered()) {
            state.SkipWithError("no answer to the none authentication");
            break;
        }
        transport->disconnect(TransportProtocol::BY_APPLICATION, "By Application");
        // The close belongs to the timed iteration, with the wait for it limited to 5 seconds.
        transport->getDisconnectFuture()->waitFor(std::chrono::milliseconds(5000));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSshClientToSameServer(benchmark::State& state) {
    auto* s = server();
    if (!s) {
        state.SkipWithError("sshd unavailable");
        return;
    }
    const std::string port = std::to_string(s->port());
    const std::string target = tarnwell::test::testAccount().user + "@" + s->host();
    // The full path is needed because posix_spawn does not search PATH. Offering only "none" makes
    // ssh give up once it is refused, and BatchMode keeps it from prompting.
    std::vector<std::string> args = {"/usr/bin/ssh", "-o", "BatchMode=yes", "-o",
                                     "PreferredAuthentications=none", "-o",
                                     "KexAlgorithms=curve25519-sha256", "-o",
                                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "LogLevel=QUIET", "-p", port, target, "true"};
    std::vector<char*> argv;
    for (auto& a : args) {
        // These pointers refer into the strings of `args`, which must stay unchanged for as long
        // as argv is used.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("ssh could not start");
            break;
        }
        int status = 0;
        // Reaps the child and makes the iteration span the whole life of the process.
        waitpid(pid, &status, 0);
        // 255: the "none" method was refused, which is the point it stops at.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 255) {
            // An exit status of 0 ends up here too: it would mean that "none" was accepted and the
            // remote `true` ran.
            state.SkipWithError("ssh did not stop at the refused none authentication");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Real time is used because much of the work happens outside the benchmark thread, which mostly
// waits. Each row runs for at least 3 seconds.
BENCHMARK(BM_ConnectToServiceAccept)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpenSshClientToSameServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
