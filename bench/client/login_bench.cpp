// Connect and authenticate with an ed25519 key against a loopback sshd, per second: our client
// next to `ssh -o BatchMode=yes host true` with the same server and key. Both sides check that
// each login succeeded (ours: authenticated; OpenSSH's: exit status 0 of the remote `true`);
// OpenSSH's figure also includes its process start and the session it opens for `true`.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/HostKeyVerification.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/keys/SshPublicKey.h"
#include "support/Shell.h"
#include "support/SshTestServer.h"

using namespace tarnwell::ssh;
using tarnwell::test::SshTestServer;

namespace {

class AcceptAll : public HostKeyVerification {
  public:
    bool verifyHost(const std::string&, const SshPublicKey&) override { return true; }
};

struct Fixture {
    Fixture() {
        if (auto reason = SshTestServer::unavailableReason()) {
            error = *reason;
            return;
        }
        dir = std::filesystem::temp_directory_path() / ("tw-login-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        key = dir / "id";
        tarnwell::test::shell("ssh-keygen -q -t ed25519 -N '' -C '' -f " + key.string());
        // MaxStartups: back-to-back logins must not be throttled by the server.
        server = SshTestServer::sshd({"MaxStartups 1000", "LogLevel ERROR"});
        std::string pub = tarnwell::test::readText(key.string() + ".pub");
        server->authorizeKey(pub.substr(0, pub.find('\n')));
    }
    ~Fixture() {
        server.reset();
        std::filesystem::remove_all(dir);
    }
    std::string error;
    std::filesystem::path dir, key;
    std::unique_ptr<SshTestServer> server;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SshClientKeyLogin(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    for (auto _ : state) {
        auto context = SshClientContext::create();
        context->setHostKeyVerification(std::make_shared<AcceptAll>());
        auto b = SshClientBuilder::create();
        b.withSshContext(context)
            .withTarget(f.server->host(), f.server->port())
            .withUsername(tarnwell::test::testAccount().user)
            .withPrivateKeyFile(f.key);
        auto client = b.build();
        if (!client->isAuthenticated()) {
            state.SkipWithError("not authenticated");
            return;
        }
        client->close();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSshKeyLogin(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const std::string command =
        "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
        " -o LogLevel=ERROR -o IdentitiesOnly=yes -i " + f.key.string() + " -p " +
        std::to_string(f.server->port()) + " " + tarnwell::test::testAccount().user + "@" +
        f.server->host() + " true";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ssh login failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_SshClientKeyLogin)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_OpenSshKeyLogin)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

BENCHMARK_MAIN();
