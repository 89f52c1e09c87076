// The start and end of session channels against a real sshd: requests asked for before the
// open's confirmation, and the end (the peer's EOF and CLOSE, our close and its completion) of
// many commands at once on one connection, with and without listeners, and while the channel's
// data still waits at its queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/client/ConnectionProtocolClient.h"
#include "ssh/client/SessionLogin.h"
#include "ssh/common/ExecutorOperationSupport.h"
#include "ssh/connection/ChannelEventListener.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"
#include "ssh/transport/EngineTestSupport.h"

namespace tarnwell::ssh::test {
namespace {

using namespace std::chrono_literals;
using tarnwell::test::SshTestServer;
using Clock = std::chrono::steady_clock;

struct Output {
    std::string out, err;
    bool ended = false;
};

// Both streams read on one thread, whichever has bytes, waiting on the channel's output count
// in between (as the exec tool reads them) until both have ended or the time is up.
Output readBoth(SessionChannelNG& s, Clock::time_point deadline) {
    Output o;
    ChannelInputStream* streams[2] = {&s.getInputStream(), &s.getStderrStream()};
    std::string* into[2] = {&o.out, &o.err};
    bool open[2] = {true, true};
    std::vector<std::uint8_t> buf(32768);
    while (open[0] || open[1]) {
        const auto seen = s.outputEvents();
        bool moved = false;
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) {
                continue;
            }
            const int n = streams[i]->readNow(buf);
            if (n < 0) {
                open[i] = false;
                moved = true;
            } else if (n > 0) {
                into[i]->append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
                moved = true;
            }
        }
        if (!moved && !s.waitForOutput(seen, deadline)) {
            return o;
        }
    }
    o.ended = true;
    return o;
}

// Until the peer's CLOSE has been handled (it moves the output count on), or the time is up.
bool waitForPeerClose(SessionChannelNG& s, Clock::time_point deadline) {
    for (;;) {
        const auto seen = s.outputEvents();
        if (s.isReceivedClose()) {
            return true;
        }
        if (!s.waitForOutput(seen, deadline)) {
            return s.isReceivedClose();
        }
    }
}

// What a listener sees of a channel's end, and on which kind of thread.
class EndListener : public ChannelEventListener {
  public:
    void onChannelDataIn(ChannelNG&, std::span<const std::uint8_t> data) override {
        bytes += static_cast<long>(data.size());
    }
    void onChannelEOF(ChannelNG& channel) override {
        std::lock_guard lock(mutex);
        events += "eof ";
        bytesAtEOF = bytes.load();
        note(channel);
    }
    void onChannelClose(ChannelNG& channel) override {
        std::lock_guard lock(mutex);
        events += "close ";
        note(channel);
    }
    std::mutex mutex;
    std::string events;
    std::atomic<long> bytes{0};
    long bytesAtEOF = -1;
    // A listener may wait: it never runs on a selector thread, nor as a socket task's one task.
    bool ranInPlace = false;

  private:
    void note(ChannelNG& channel) {
        auto protocol = channel.getConnectionProtocol();
        ranInPlace = ranInPlace || ExecutorOperationSupport::runsOneTaskOnly() ||
                     (protocol && protocol->isSelectorThread());
    }
};

// Commands with and without output end at the same time on several threads: each reader gets
// both streams whole, then the exit status and the peer's CLOSE; each close completes and
// frees its number. Channels with listeners have their end told to them off the selector,
// after all their data, EOF before close.
TEST(ChannelEndConcurrency, ManyCommandsEndWholeAndCloseWithAndWithoutListeners) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd({"MaxSessions 64"});
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    std::shared_ptr<ConnectionProtocol> protocol;
    {
        auto probe = l->session();
        protocol = probe->getConnectionProtocol();
        probe->close();
        ASSERT_TRUE(probe->waitForClose(10s));
    }
    ASSERT_TRUE(protocol);
    const std::vector<long> sizes = {0, 1, 70000, 400000};
    struct Case {
        const char* name;
        bool listener;
    };
    for (const Case c : {Case{"no listener", false}, Case{"listener", true}}) {
        SCOPED_TRACE(c.name);
        constexpr int threads = 8;
        constexpr int perThread = 6;
        std::atomic<int> failures{0};
        std::mutex reportLock;
        std::string report;
        auto fail = [&](const std::string& what) {
            ++failures;
            std::lock_guard lock(reportLock);
            report += what + "\n";
        };
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    const long size = sizes[static_cast<std::size_t>((t + i) % sizes.size())];
                    const int code = (t * perThread + i) % 7;
                    const std::string tag = std::to_string(t) + "/" + std::to_string(i);
                    try {
                        auto s = std::make_shared<SessionChannelNG>();
                        auto listener = std::make_shared<EndListener>();
                        if (c.listener) {
                            s->addEventListener(listener);
                        }
                        s = openSessionChannel(*l->connection, s, 10000);
                        const auto deadline = Clock::now() + 20s;
                        auto reply = s->executeCommand("head -c " + std::to_string(size) +
                                                       " /dev/zero; printf e" + tag + " >&2; exit " +
                                                       std::to_string(code));
                        s->getOutputStream().close();
                        const Output o = readBoth(*s, deadline);
                        if (!o.ended || static_cast<long>(o.out.size()) != size ||
                            o.err != "e" + tag) {
                            fail(tag + ": output ended=" + std::to_string(o.ended) + " out=" +
                                 std::to_string(o.out.size()) + " err=" + o.err);
                        }
                        if (!reply->isDone() || !reply->isSuccess()) {
                            fail(tag + ": exec not accepted");
                        }
                        if (!waitForPeerClose(*s, deadline) || !s->hasExitStatus() ||
                            s->getExitCode() != code) {
                            fail(tag + ": no close or status " + std::to_string(s->getExitCode()));
                        }
                        s->close();
                        if (!s->waitForClose(10s)) {
                            fail(tag + ": the close did not complete");
                        }
                        if (c.listener) {
                            waitUntil([&] {
                                std::lock_guard lock(listener->mutex);
                                return listener->events == "eof close ";
                            }, 5s);
                            std::lock_guard lock(listener->mutex);
                            if (listener->events != "eof close " || listener->bytesAtEOF != size ||
                                listener->ranInPlace) {
                                fail(tag + ": listener saw '" + listener->events + "' after " +
                                     std::to_string(listener->bytesAtEOF) + " bytes, in place " +
                                     std::to_string(listener->ranInPlace));
                            }
                        }
                    } catch (const std::exception& e) {
                        fail(tag + ": " + e.what());
                    }
                }
            });
        }
        workers.clear();
        EXPECT_EQ(failures.load(), 0) << report;
        EXPECT_EQ(protocol->channelCount(), 0u);
    }
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

// The channel's data queue is held while the command's whole output, its EOF and its CLOSE
// arrive: the end waits behind the data (the reader gets every byte, then the end), and the
// close completes once the queue goes on.
TEST(ChannelEndConcurrency, AnEndBehindHeldDataWaitsForIt) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    auto s = l->session();
    auto protocol = s->getConnectionProtocol();
    ASSERT_TRUE(protocol);
    ASSERT_TRUE(s->executeCommand("read go; seq 1 30000; exit 5")->waitFor(10000).isSuccess());
    std::atomic<bool> held{false};
    protocol->addConnectionTask(ConnectionProtocol::CHANNEL_DATA_IN, [&] {
        held = waitUntil([&] { return s->isRemoteCloseValidated(); });
    });
    const std::uint8_t go[] = {'g', 'o', '\n'};
    s->getOutputStream().write(go);
    s->getOutputStream().close();

    const auto deadline = Clock::now() + 20s;
    const Output o = readBoth(*s, deadline);
    std::string expected;
    for (int i = 1; i <= 30000; ++i) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_TRUE(held.load());
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.out.size(), expected.size());
    EXPECT_TRUE(o.out == expected);
    EXPECT_TRUE(waitForPeerClose(*s, deadline));
    EXPECT_EQ(s->getExitCode(), 5);
    s->close();
    EXPECT_TRUE(s->waitForClose(10s));
    EXPECT_TRUE(waitUntil([&] { return protocol->channelCount() == 0; }, 5s));
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

// Holds the transport's service queue (where the open's answer is handled) until released.
class ServiceHold {
  public:
    explicit ServiceHold(Login& l) {
        l.transport->addTask(TransportProtocol::ACTIVE_SERVICE_IN,
                             std::make_shared<ConnectionTaskWrapper>(l.connection, [released = released_] {
                                 waitUntil([&] { return released->load(); }, 10s);
                             }));
    }
    ~ServiceHold() { *released_ = true; }

  private:
    // Shared with the task, which may look once more after this hold has gone.
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// The command's request and the EOF are asked for before the server's confirmation has been
// handled: they go out with it, in order, and the command runs with its input ended.
TEST(ChannelStartConcurrency, RequestsAskedForBeforeTheConfirmationGoOutWithIt) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    std::shared_ptr<SessionChannelNG> s;
    std::shared_ptr<ChannelRequestFuture> env, exec;
    {
        ServiceHold hold(*l);
        s = startSessionChannel(*l->connection, 10000);
        const std::uint8_t var[] = {0, 0, 0, 4, 'L', 'A', 'N', 'G', 0, 0, 0, 1, 'C'};
        env = std::make_shared<ChannelRequestFuture>();
        // sshd refuses variables it does not accept: the reply still matches this request.
        s->sendChannelRequest("env", true, var, env);
        exec = s->executeCommand("cat; echo read-$?; exit 6");
        s->getOutputStream().close();
        EXPECT_FALSE(s->getOpenFuture()->isDone());
    }
    requireSessionOpened(*l->connection, *s, 10000, 10000);
    const Output o = readBoth(*s, Clock::now() + 20s);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.out, "read-0\n");
    EXPECT_TRUE(env->isDone());
    EXPECT_TRUE(exec->waitFor(5000).isSuccess());
    EXPECT_TRUE(waitForPeerClose(*s, Clock::now() + 10s));
    EXPECT_EQ(s->getExitCode(), 6);
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

// What was asked for before the open's answer fails with an open that does not happen: the
// server refuses the channel, or we close it before the confirmation is handled. The close
// completes, and the open's failure reads as that of a session that was waited for.
TEST(ChannelStartConcurrency, RequestsAskedForBeforeAFailedOpenFailWithIt) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd({"MaxSessions 1"});
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    struct Case {
        const char* name;
        bool closeFirst;
        const char* failure;
    };
    for (const Case c : {Case{"refused by the server", false, "The server refused to open the session channel: "},
                         Case{"closed by us first", true, "The connection ended before"}}) {
        SCOPED_TRACE(c.name);
        // Takes the one session sshd allows, so that a second is refused.
        auto busy = c.closeFirst ? nullptr : l->session();
        std::shared_ptr<SessionChannelNG> s;
        std::shared_ptr<ChannelRequestFuture> exec;
        {
            ServiceHold hold(*l);
            s = startSessionChannel(*l->connection, 10000);
            exec = s->executeCommand("true");
            s->getOutputStream().close();
            if (c.closeFirst) {
                s->close();
            }
        }
        EXPECT_TRUE(exec->waitFor(10000).isDone());
        EXPECT_FALSE(exec->isSuccess());
        std::string failure;
        try {
            requireSessionOpened(*l->connection, *s, 10000, 10000);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!c.closeFirst) {
            EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
        } else {
            EXPECT_FALSE(failure.empty());
        }
        EXPECT_TRUE(s->waitForClose(10s));
        if (busy) {
            busy->close();
            EXPECT_TRUE(busy->waitForClose(10s));
        }
        EXPECT_TRUE(waitUntil([&] { return s->getConnectionProtocol() == nullptr ||
                                           s->getConnectionProtocol()->channelCount() == 0; }, 5s));
    }
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

}  // namespace
}  // namespace tarnwell::ssh::test
