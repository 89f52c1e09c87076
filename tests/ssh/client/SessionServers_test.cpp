// Session channels over the real transport against sshd and dropbear: commands with both
// streams, exit status and signal, a pty shell, the sftp subsystem, many channels on one
// connection, back-pressure, keep-alive and lost servers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ClientTestSupport.h"
#include "SessionLogin.h"
#include "ssh/client/ConnectionProtocolClient.h"
#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/ShellPolicy.h"
#include "ssh/client/SessionChannelNG.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/Properties.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh::test {
namespace {

using tarnwell::test::SshTestServer;
using namespace std::chrono_literals;

// Reads a stream to its end on its own thread.
class Drain {
  public:
    // The limit covers the whole stream, not each read: the deadline is fixed once when the thread
    // starts. The thread begins inside the initializer, which works because thread_ is declared
    // last: data and error are already constructed, and on destruction the thread is joined before
    // they go.
    explicit Drain(ChannelInputStream& in, std::chrono::milliseconds limit = 60s)
        : thread_([this, &in, limit](std::stop_token stop) {
              std::vector<std::uint8_t> buf(65536);
              const auto deadline = std::chrono::steady_clock::now() + limit;
              try {
                  for (;;) {
                      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now());
                      // The remaining time can be zero or negative once the deadline has passed;
                      // the floor of 1 ms keeps the time-out positive. A negative result is the
                      // end of the stream, and an exception ends the loop with its text in error.
                      const int n = in.read(buf, std::max(left, 1ms), stop);
                      if (n < 0) {
                          return;
                      }
                      data.append(buf.begin(), buf.begin() + n);
                  }
              } catch (const std::exception& e) {
                  error = e.what();
              }
          }) {}
    // Call this once, and before reading data or error: the thread writes both without a lock, and
    // joining a second time throws.
    std::string join() {
        thread_.join();
        return data;
    }
    std::string data, error;

  private:
    std::jthread thread_;
};

// A world-readable file of `size` random bytes; its content is the oracle.
struct DataFile {
    // The generator is seeded with the size, so the same size gives the same bytes on each run.
    // Process id and counter keep the directories of parallel processes and of several files in
    // one process apart. The directory is opened to all because the login account may differ from
    // the one running the tests.
    explicit DataFile(std::size_t size) {
        dir = std::filesystem::temp_directory_path() / ("tw-session-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter++));
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        path = dir / "data.bin";
        std::mt19937_64 rng(size);
        content.resize(size);
        for (auto& c : content) {
            c = static_cast<char>(rng());
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its permissions change and before a command reads it.
        std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
        std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
    }
    ~DataFile() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir, path;
    std::string content;
    static inline int counter = 0;
};

struct Result {
    std::string out, err;
    std::int32_t exit;
};

// Runs one command on a new channel and collects everything it produces. Both drains start before
// the command, so neither stream can fill its window and block the command while the other is
// being read. The drains' errors are looked at after join(), when their threads have finished
// writing them.
Result run(Login& l, const std::string& command) {
    auto s = l.session();
    Drain out(s->getInputStream()), err(s->getStderrStream());
    auto exec = s->executeCommand(command);
    exec->waitFor(10000);
    EXPECT_TRUE(exec->isSuccess()) << command;
    Result r{out.join(), err.join(), 0};
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(err.error, "");
    // The exit status travels as a channel request of its own, apart from the stream data, so the
    // end of both streams does not prove that it has arrived.
    s->waitForExitStatus(10s);
    r.exit = s->getExitCode();
    s->close();
    return r;
}

// User plus system time of the whole process, all threads together, in seconds. The difference of
// two calls shows work done by background threads as well as by the caller.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The test parameter picks the server, so each body runs once against sshd and once against
// dropbear unless it skips itself. A missing server or test account skips the test in SetUp(),
// before the body runs.
class SessionServersTest : public ::testing::TestWithParam<SshTestServer::Kind> {
  protected:
    void SetUp() override {
        auto reason = GetParam() == SshTestServer::Kind::Sshd ? SshTestServer::unavailableReason()
                                                              : SshTestServer::dropbearUnavailableReason();
        if (reason) {
            GTEST_SKIP() << *reason;
        }
        try {
            tarnwell::test::testAccount();
        } catch (const std::exception& e) {
            GTEST_SKIP() << e.what();
        }
    }
    // The configuration lines apply to sshd only; for dropbear they are dropped. A test that
    // depends on them has to check isSshd() first.
    std::unique_ptr<SshTestServer> start(std::vector<std::string> sshdConfig = {}) {
        return GetParam() == SshTestServer::Kind::Sshd ? SshTestServer::sshd(std::move(sshdConfig))
                                                       : SshTestServer::dropbear();
    }
    bool isSshd() const { return GetParam() == SshTestServer::Kind::Sshd; }
};

TEST_P(SessionServersTest, CommandStreamsArriveWhole) {
    auto server = start();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    DataFile file(8u << 20);
    const std::string f = file.path.string();
    const std::string head = file.content.substr(0, 1000);
    struct Case {
        std::string command, out, err;
    };
    // The first two cases send 8 MiB on one stream and 1000 bytes on the other, in both
    // directions, so a mix-up of the streams shows. In the third, "wait" keeps the shell alive
    // until the dd in the background has finished too.
    const std::vector<Case> cases = {
        {"cat " + f + "; head -c 1000 " + f + " >&2", file.content, head},
        {"cat " + f + " >&2; head -c 1000 " + f, head, file.content},
        // Both streams at once in odd write sizes.
        {"dd if=" + f + " bs=997 status=none & dd if=" + f + " bs=997 status=none >&2; wait",
         file.content, file.content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = run(*l, c.command);
        EXPECT_EQ(r.out.size(), c.out.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data;
        // the size checks beside it give the readable hint.
        EXPECT_TRUE(r.out == c.out);
        EXPECT_EQ(r.err.size(), c.err.size());
        EXPECT_TRUE(r.err == c.err);
        EXPECT_EQ(r.exit, 0);
    }
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

TEST_P(SessionServersTest, ExitStatusAndSignal) {
    auto server = start();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    EXPECT_EQ(run(*l, "exit 3").exit, 3);
    auto s = l->session();
    Drain out(s->getInputStream()), err(s->getStderrStream());
    // $$ is the shell's own process id: the shell dies by the signal, so the server has a signal
    // to report instead of an exit code.
    ASSERT_TRUE(s->executeCommand("kill -TERM $$")->waitFor(10000).isSuccess());
    out.join();
    err.join();
    ASSERT_TRUE(s->waitForExitStatus(10s));
    ASSERT_TRUE(s->getExitSignal());
    // rfind() with position 0 is a prefix test, so whatever text follows the core dump flag does
    // not matter.
    EXPECT_EQ(s->getExitSignal()->rfind("Signal=TERM CoreDump=false", 0), 0u) << *s->getExitSignal();
}

TEST_P(SessionServersTest, PtyShellHasTheRequestedSize) {
    auto server = start();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    auto s = l->session();
    // The terminal has to be requested before the shell starts. Width comes first: 120 columns and
    // 40 rows, which stty reports below as "rows 40" and "columns 120".
    ASSERT_TRUE(s->allocatePseudoTerminal("xterm", 120, 40, 0, 0)->waitFor(10000).isSuccess());
    ASSERT_TRUE(s->startShell()->waitFor(10000).isSuccess());
    Drain out(s->getInputStream(), 20s);
    // The "exit" ends the shell and with it the stream, so join() returns without waiting for the
    // 20 s limit.
    const std::string input = "stty -a; exit\n";
    s->getOutputStream().write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    const std::string text = out.join();
    EXPECT_NE(text.find("rows 40"), std::string::npos) << text;
    EXPECT_NE(text.find("columns 120"), std::string::npos) << text;
}

TEST_P(SessionServersTest, SftpSubsystemAnswersInit) {
    if (!isSshd()) {
        GTEST_SKIP() << "the dropbear fixture has no sftp server";
    }
    auto server = start();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    auto s = l->session();
    ASSERT_TRUE(s->startSubsystem("sftp")->waitFor(10000).isSuccess());
    // An SSH_FXP_INIT packet: the four-byte length 5, then type 1 and the four-byte version 3,
    // which makes 1 + 4 = 5 bytes after the length.
    const std::uint8_t init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    s->getOutputStream().write(init);
    std::vector<std::uint8_t> reply(5);
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop collects until four length bytes
    // and the type byte are there. The end of the stream gives a negative count and fails the
    // assertion instead of looping forever.
    while (got < reply.size()) {
        const int n = s->getInputStream().read(std::span<std::uint8_t>(reply).subspan(got), 10s);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(reply[4], 2);  // SSH_FXP_VERSION
}

TEST_P(SessionServersTest, FiftyChannelsOnOneConnection) {
    // sshd allows 10 sessions on a connection by default, too few for the 50 opened here.
    auto server = start({"MaxSessions 60"});
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    const int count = 50;
    // Every channel is open and its command running before any of them ends: each command
    // waits for a line on its standard input.
    std::vector<std::shared_ptr<SessionChannelNG>> sessions(count);
    {
        // Leaving this block destroys the jthreads and so joins them, which makes sessions
        // complete before it is counted. Each opener writes only its own slot, so the vector needs
        // no lock. A slot that stays null marks an opener that failed.
        std::vector<std::jthread> openers;
        for (int i = 0; i < count; ++i) {
            openers.emplace_back([&, i] {
                try {
                    auto s = l->session();
                    auto exec = s->executeCommand("read line; echo channel-" + std::to_string(i) +
                                                  "-$line; head -c 100000 /dev/zero");
                    if (exec->waitFor(10000).isSuccess()) {
                        sessions[static_cast<std::size_t>(i)] = s;
                    }
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            });
        }
    }
    ASSERT_EQ(std::count(sessions.begin(), sessions.end(), nullptr), 0);
    // The readers are up before any command gets its line, so output from all channels can be
    // taken in while the writers are still at work.
    std::vector<std::unique_ptr<Drain>> drains;
    for (auto& s : sessions) {
        drains.push_back(std::make_unique<Drain>(s->getInputStream()));
    }
    std::vector<std::jthread> writers;
    for (auto& s : sessions) {
        writers.emplace_back([s] {
            const std::string go = "go\n";
            s->getOutputStream().write(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(go.data()), go.size()));
        });
    }
    // Destroying the jthreads joins them: every "go" has been handed over before the results are
    // collected.
    writers.clear();
    for (int i = 0; i < count; ++i) {
        // For channel 7 the shell reads "go" and prints "channel-7-go" with a newline, 13 bytes,
        // followed by 100000 zero bytes: 100013 in all. A line delivered to the wrong channel or
        // lost data would break the match.
        const std::string head = "channel-" + std::to_string(i) + "-go\n";
        const std::string out = drains[static_cast<std::size_t>(i)]->join();
        EXPECT_EQ(out.substr(0, head.size()), head);
        EXPECT_EQ(out.size(), head.size() + 100000);
        EXPECT_TRUE(sessions[static_cast<std::size_t>(i)]->waitForExitStatus(10s));
        EXPECT_EQ(sessions[static_cast<std::size_t>(i)]->getExitCode(), 0);
    }
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

TEST_P(SessionServersTest, StoppedReaderStopsTheServerWithoutSpinning) {
    auto server = start();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    auto slow = l->session();
    ASSERT_TRUE(slow->executeCommand("head -c 67108864 /dev/zero")->waitFor(10000).isSuccess());
    // Gives the window time to fill first, so the measurement below covers the stalled state and
    // not the initial transfer.
    std::this_thread::sleep_for(500ms);
    // Nobody reads: the window fills and everything waits.
    const double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(2s);
    const double cpu = cpuSeconds() - cpu0;
    // 0.2 s of processor time in 2 s is a tenth of one core; a thread polling in a tight loop
    // would use close to the full 2 s.
    EXPECT_LT(cpu, 0.2);
    EXPECT_LE(slow->getInputStream().available(), 1024000u);

    // A fast channel beside it keeps moving.
    const auto t0 = std::chrono::steady_clock::now();
    // 32 MiB pass over the same connection while the first channel is stalled. This needs a
    // transport that goes on handling other channels' packets when one channel has no reader.
    auto r = run(*l, "head -c 33554432 /dev/zero");
    EXPECT_EQ(r.out.size(), 33554432u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

    // Reading at last reopens the window. The count covers what was buffered during the stall plus
    // the rest, so a total of 64 MiB means that nothing was dropped.
    Drain rest(slow->getInputStream());
    EXPECT_EQ(rest.join().size(), 67108864u);
}

TEST_P(SessionServersTest, RefusedSessionOpen) {
    if (!isSshd()) {
        GTEST_SKIP() << "MaxSessions is an sshd setting";
    }
    auto server = start({"MaxSessions 1"});
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    auto first = l->session();
    // This shell takes the single permitted session, and first keeps its channel open while the
    // second one is tried.
    ASSERT_TRUE(first->startShell()->waitFor(10000).isSuccess());
    try {
        openSessionChannel(*l->connection, 5000);
        FAIL() << "opened";
    } catch (const SshException& e) {
        // sshd refuses at once, with its reason: the text says so rather than a time-out.
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_OPEN_TIMEOUT);
        EXPECT_STREQ(e.what(),
                     "The server refused to open the session channel: open failed (reason 2)");
    }
    // A refusal concerns the one channel; the connection under it has to survive.
    EXPECT_TRUE(l->transport->isConnected());
}

TEST_P(SessionServersTest, KeepAliveKeepsALiveConnectionAndDropsAStoppedOne) {
    auto server = start();
    Properties::set("tarnwell.PingTimeout", "2000");
    auto setup = [](SshClientContext& c) {
        c.setIdleConnectionTimeout(0);
        c.setKeepAliveInterval(1);
    };
    auto l = login(*server, setup);
    ASSERT_TRUE(l);
    // Long enough for keep-alive to act several times on a server that does answer; that traffic
    // must not cost the connection or disturb the command that follows.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(l->transport->isConnected());
    EXPECT_EQ(run(*l, "echo up").out, "up\n");

    // The connection's server process stops answering.
    auto pid = std::stoi(run(*l, "echo $PPID").out);
    // A stopped process leaves its TCP connection open in the kernel, so neither an end of stream
    // nor a reset reaches the client. Only the missing answers can reveal the loss. The process id
    // came from $PPID, the parent of the remote shell.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(l->transport->getDisconnectFuture()->waitFor(15000).isDone());
    // The lower bound shows that the server was given time to answer, and was not dropped at the
    // first sign of silence.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1500ms);
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
    Properties::remove("tarnwell.PingTimeout");
}

TEST_P(SessionServersTest, KilledServerEndsReadersAndSenders) {
    auto server = start();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    auto pid = std::stoi(run(*l, "echo $PPID").out);
    auto s = l->session();
    // 1 GiB is far more than can pass in the 300 ms before the kill, so the server dies in the
    // middle of the transfer.
    ASSERT_TRUE(s->executeCommand("head -c 1073741824 /dev/zero")->waitFor(10000).isSuccess());
    Drain out(s->getInputStream(), 30s);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto t0 = std::chrono::steady_clock::now();
    out.join();
    // Well below the drain's own limit of 30 s: the stream ended because the connection was lost,
    // not because the reader ran out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_LT(out.data.size(), 1073741824u);
    // The write below is tried only after the channel has closed, so it must throw at once and not
    // wait for window space.
    EXPECT_TRUE(s->waitForClose(10s));
    std::vector<std::uint8_t> data(100);
    EXPECT_THROW(s->getOutputStream().write(data), IOException);
}

TEST_P(SessionServersTest, ClientOpensSessionsWithItsPolicies) {
    auto server = start();
    auto policy = std::make_shared<ShellPolicy>();
    policy->setSessionMaxWindowSize(UnsignedInteger32(500000));
    auto client = SshClientBuilder::create()
                      .withTarget(server->host(), server->port())
                      .withUsername(tarnwell::test::testAccount().user)
                      .withPassword(platform::SecureString(tarnwell::test::testAccount().password))
                      .withPolicies({policy})
                      .onConfiguration([](SshClientContext& c) {
                          c.setHostKeyVerification(std::make_shared<RecordingVerification>(true));
                      })
                      .build();
    ASSERT_TRUE(client->isAuthenticated());
    auto s = client->openSessionChannel(5000);
    // The value set on the policy has reached the window of a channel opened through the client.
    EXPECT_EQ(s->getLocalWindow().getMaximumWindowSpace(), 500000);
    Drain out(s->getInputStream());
    ASSERT_TRUE(s->executeCommand("echo hello")->waitFor(10000).isSuccess());
    EXPECT_EQ(out.join(), "hello\n");
    EXPECT_TRUE(s->waitForExitStatus(10s));
    EXPECT_EQ(s->getExitCode(), 0);
    client->close();
    EXPECT_FALSE(client->isConnected());
    // After close() a request for a channel has to fail with an exception and not hand out a dead
    // channel.
    EXPECT_THROW(client->openSessionChannel(1000), std::exception);
}

// The generated names become part of the test name, such as
// "Servers/SessionServersTest.RefusedSessionOpen/dropbear", and can be used in a filter. They must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, SessionServersTest,
                         ::testing::Values(SshTestServer::Kind::Sshd, SshTestServer::Kind::Dropbear),
                         [](const auto& info) {
                             return info.param == SshTestServer::Kind::Sshd ? "sshd" : "dropbear";
                         });

}  // namespace
}  // namespace tarnwell::ssh::test
