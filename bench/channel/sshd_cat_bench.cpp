// `cat` of a 512 MiB file over one exec channel to a loopback sshd, next to OpenSSH's
// `ssh host cat file >/dev/null` against the same server with the same cipher. Both sides read
// the same file and discard what they receive; each run checks the byte count (ours) or the
// exit status of the remote cat (OpenSSH's).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "SessionLogin.h"
#include "ssh/connection/ChannelInputStream.h"

using namespace tarnwell::ssh;
using namespace tarnwell::ssh::test;
using tarnwell::test::SshTestServer;

namespace {

constexpr std::size_t kSize = 512u << 20;

struct Fixture {
    Fixture() {
        if (auto reason = SshTestServer::unavailableReason()) {
            error = *reason;
            return;
        }
        dir = std::filesystem::temp_directory_path() / ("tw-cat-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        file = (dir / "data.bin").string();
        key = (dir / "id").string();
        const std::string make = "head -c " + std::to_string(kSize) + " /dev/urandom > " + file +
                                 " && chmod 644 " + file + " && ssh-keygen -q -t ed25519 -N '' -f " +
                                 key + " >/dev/null";
        if (std::system(make.c_str()) != 0) {
            error = "cannot prepare the data file or key";
            return;
        }
        server = SshTestServer::sshd();
        std::string pub;
        if (FILE* f = std::fopen((key + ".pub").c_str(), "r")) {
            char line[512];
            if (std::fgets(line, sizeof line, f)) {
                pub = line;
            }
            std::fclose(f);
        }
        while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) {
            pub.pop_back();
        }
        server->authorizeKey(pub);
    }
    ~Fixture() {
        server.reset();
        std::filesystem::remove_all(dir);
    }
    std::string error, file, key;
    std::filesystem::path dir;
    std::unique_ptr<SshTestServer> server;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

const char* cipherOf(int index) {
    return index == 0 ? "aes128-gcm@openssh.com" : "chacha20-poly1305@openssh.com";
}

void BM_ChannelCat(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const std::string cipher = cipherOf(static_cast<int>(state.range(0)));
    state.SetLabel(cipher);
    auto l = login(*f.server, [&](SshClientContext& c) {
        c.setPreferredCipherCS(cipher);
        c.setPreferredCipherSC(cipher);
    });
    if (!l) {
        state.SkipWithError("login failed");
        return;
    }
    std::vector<std::uint8_t> buf(256 * 1024);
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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_OpenSshCat(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    const std::string cipher = cipherOf(static_cast<int>(state.range(0)));
    state.SetLabel(cipher);
    const std::string command =
        "ssh -F /dev/null -i " + f.key +
        " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
        " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -c " + cipher + " -p " +
        std::to_string(f.server->port()) + " " + tarnwell::test::testAccount().user +
        "@127.0.0.1 'cat " + f.file + "' >/dev/null";
    for (auto _ : state) {
        // Discarded as our side discards it; a complete cat is what exit status 0 says.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ssh transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(BM_ChannelCat)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSshCat)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
