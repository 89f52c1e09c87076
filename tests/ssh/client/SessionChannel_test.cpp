// Session channels against an in-memory peer: the requests they send, the ones they take, and
// standard error with its window.
#include "ssh/client/SessionChannelNG.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ssh/client/ShellPolicy.h"
#include "ssh/connection/ForwardingPolicy.h"
#include "ssh/connection/InMemoryPeer.h"

namespace tarnwell::ssh::test {
namespace {

// Gives each test one open session channel on an in-memory peer. The peer addresses it as channel
// 0, while the channel puts the peer's number, 5, into what it sends. Tests act as the server
// through `peer` and read what the client sent from its transport.
class SessionChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        peer.start();
        session = peer.openConfirmed(std::make_shared<SessionChannelNG>(*peer.transport->connection()), 5);
        // Throws away what opening the channel sent, so that later counts and takes cover only the
        // test's own messages.
        peer.transport->take();
    }
    // Takes 64 bits so that a test can pass 4294967295, the largest value of the unsigned field on
    // the wire.
    void exitStatus(std::int64_t value) {
        ByteArrayWriter w;
        w.writeInt(value);
        peer.request(0, "exit-status", false, w.view());
    }
    // `core` is an int so that a test can send a boolean byte other than 0 or 1. The last string
    // is the language tag.
    void exitSignal(const std::string& name, int core, const std::string& message) {
        ByteArrayWriter w;
        w.writeString(name);
        w.write(core);
        w.writeString(message);
        w.writeString("en");
        peer.request(0, "exit-signal", false, w.view());
    }
    // Returns only once read reports the end with a negative count, so the peer's EOF has to be
    // sent before or while this runs.
    std::string drain(ChannelInputStream& in) {
        std::string out;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            int n = in.read(buf, std::chrono::seconds(5));
            if (n < 0) {
                return out;
            }
            out.append(buf.begin(), buf.begin() + n);
        }
    }
    // Declared before the session because members are destroyed in reverse: the fixture lets go of
    // the channel before the peer whose connection it was built on.
    Peer peer;
    std::shared_ptr<SessionChannelNG> session;
};

TEST_F(SessionChannelTest, UsesTheShellPolicySizes) {
    // Needs its own peer: the policy has to be in the context before the channel is built, and the
    // fixture's channel already exists.
    Peer p;
    auto policy = std::make_shared<ShellPolicy>();
    policy->setSessionMaxWindowSize(UnsignedInteger32(500000));
    p.context->setPolicy(policy);
    p.start();
    SessionChannelNG custom(*p.transport->connection());
    EXPECT_EQ(custom.getLocalWindow().getWindowSpace(), 500000);
    EXPECT_EQ(custom.getLocalWindow().getMaximumPacketSize(), 65536);
    // Built without a connection, so there is no context to ask for a policy and the default sizes
    // apply.
    SessionChannelNG defaults;
    EXPECT_EQ(defaults.getChannelType(), "session");
    EXPECT_EQ(defaults.getLocalWindow().getWindowSpace(), 1024000);
    EXPECT_EQ(defaults.getLocalWindow().getMinimumWindowSpace(), 131072);
    // Until a status arrives the exit code holds a marker value, so a missing status can be told
    // from exit code 0.
    EXPECT_EQ(defaults.getExitCode(), AbstractSessionChannel::EXIT_CODE_NOT_RECEIVED);
}

TEST_F(SessionChannelTest, PoliciesOfMixedTypesAreStoredUnderTheirOwnTypes) {
    auto shell = std::make_shared<ShellPolicy>();
    auto forwarding = std::make_shared<ForwardingPolicy>();
    // The loop passes each policy as a pointer to the base type. If the context filed them by that
    // static type, both would land under Policy and the second would replace the first.
    for (const std::shared_ptr<Policy>& policy :
         std::vector<std::shared_ptr<Policy>>{shell, forwarding}) {
        peer.context->setPolicy(policy);
    }
    EXPECT_EQ(peer.context->getPolicy<ShellPolicy>(), shell);
    EXPECT_EQ(peer.context->getPolicy<ForwardingPolicy>(), forwarding);
}

TEST_F(SessionChannelTest, RequestEncodings) {
    // All four requests go out without waiting for an answer; the replies are sent further down.
    auto pty = session->allocatePseudoTerminal("xterm", 120, 40, 0, 0);
    auto exec = session->executeCommand("ls -l");
    auto shell = session->startShell();
    auto sub = session->startSubsystem("sftp");
    auto sent = peer.transport->take();
    ASSERT_EQ(sent.size(), 4u);
    struct Expect {
        std::string type;
        std::vector<std::uint8_t> data;
    };
    ByteArrayWriter ptyData;
    ptyData.writeString("xterm");
    for (int v : {120, 40, 0, 0}) {
        ptyData.writeInt(v);
    }
    // The terminal modes close the pty request and are empty here, but the string still has to be
    // present.
    ptyData.writeString("");
    ByteArrayWriter execData;
    execData.writeString("ls -l");
    ByteArrayWriter subData;
    subData.writeString("sftp");
    const std::vector<Expect> expected = {{"pty-req", ptyData.toByteArray()},
                                          {"exec", execData.toByteArray()},
                                          {"shell", {}},
                                          {"subsystem", subData.toByteArray()}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Each request starts with the peer's channel number, then its type, then a byte of 1
        // asking for a reply. What remains is the data for that type, which is nothing at all for
        // a shell.
        auto r = sent[i].reader();
        EXPECT_EQ(r.readInt(), 5);
        EXPECT_EQ(r.readString(), expected[i].type);
        EXPECT_EQ(r.read(), 1);
        auto rest = r.remaining();
        EXPECT_EQ(std::vector<std::uint8_t>(rest.begin(), rest.end()), expected[i].data);
    }
    // Replies carry no request name and are matched by order. The success belongs to the pty and
    // the failure to the command, while the shell is still pending.
    peer.reply(0, true);
    peer.reply(0, false);
    EXPECT_TRUE(pty->isSuccess());
    EXPECT_TRUE(exec->isDone());
    EXPECT_FALSE(exec->isSuccess());
    EXPECT_FALSE(shell->isDone());
}

TEST_F(SessionChannelTest, ExitStatusValues) {
    struct Case {
        std::int64_t wire;
        std::int32_t code;
    };
    // The four bytes are read as a signed number, so 4294967295 (all bits set) becomes -1. Each
    // new status replaces the one before.
    for (auto c : {Case{255, 255}, Case{4294967295LL, -1}, Case{0, 0}}) {
        exitStatus(c.wire);
        EXPECT_EQ(session->getExitCode(), c.code);
    }
    // Without data, or with fewer than four bytes, the code stays.
    peer.request(0, "exit-status", false);
    const std::uint8_t two[] = {0, 1};
    peer.request(0, "exit-status", false, two);
    EXPECT_EQ(session->getExitCode(), 0);
    // None of these requests asked for a reply, and even the malformed ones must not cause one.
    EXPECT_EQ(peer.transport->sentCount(), 0u);
}

TEST_F(SessionChannelTest, ExitSignalText) {
    exitStatus(3);
    exitSignal("TERM", 1, "killed");
    EXPECT_EQ(session->getExitSignal(), "Signal=TERM CoreDump=true Message=killed");
    exitSignal("KILL", 0, "");
    EXPECT_EQ(session->getExitSignal(), "Signal=KILL CoreDump=false Message=");
    // Any byte other than 0 counts as true, so 2 reads as a core dump.
    exitSignal("HUP", 2, "x");
    EXPECT_EQ(session->getExitSignal(), "Signal=HUP CoreDump=true Message=x");
    // A signal is kept apart from the exit code, so the status sent earlier is still there.
    EXPECT_EQ(session->getExitCode(), 3);
    // Truncated: nothing changes, the connection stays.
    const std::uint8_t cut[] = {0, 0, 0, 9, 'A'};
    // The length field announces 9 bytes but only one follows.
    peer.request(0, "exit-signal", false, cut);
    EXPECT_EQ(session->getExitSignal(), "Signal=HUP CoreDump=true Message=x");
    EXPECT_FALSE(peer.transport->disconnectReason());
}

TEST_F(SessionChannelTest, OtherRequests) {
    // This type gets no answer even when the peer asks for one.
    peer.request(0, "xon-xoff", true);
    EXPECT_EQ(peer.transport->sentCount(), 0u);
    peer.request(0, "keepalive@example.org", true);
    // 100 is the channel failure message: a request of unknown type is answered with it, but only
    // if a reply was wanted.
    EXPECT_EQ(peer.transport->takeIds(), std::vector<int>{100});
    peer.request(0, "keepalive@example.org", false);
    EXPECT_EQ(peer.transport->sentCount(), 0u);
}

TEST_F(SessionChannelTest, StandardErrorHasItsOwnStreamAndIsChargedOnce) {
    peer.data(0, "out");
    peer.extended(0, 1, std::string(1000, 'e'));
    peer.extended(0, 2, "dropped");
    // What the peer sends may still be on its way into the stream, so the test waits for the bytes
    // before it looks at the window.
    ASSERT_TRUE(waitUntil([&] { return session->getStderrStream().available() == 1000; }));
    // Type 2 is charged on arrival (nobody will read it); type 1 when it is read.
    EXPECT_EQ(session->getLocalWindow().getWindowSpace(), 1024000 - 7);
    peer.eof(0);
    EXPECT_EQ(drain(session->getStderrStream()), std::string(1000, 'e'));
    EXPECT_EQ(drain(session->getInputStream()), "out");
    // After both drains each byte has been charged exactly once, which leaves 1022990.
    EXPECT_EQ(session->getLocalWindow().getWindowSpace(), 1024000 - 7 - 1000 - 3);
}

TEST_F(SessionChannelTest, StandardErrorFillsTheWindowWithoutOverrunningItsCache) {
    // A whole window of standard error with nobody reading: accepted, and one more byte is
    // beyond the window.
    std::vector<std::uint8_t> chunk(32000, 'x');
    // 32 chunks of 32000 bytes make 1024000, exactly the default window.
    for (int i = 0; i < 32; ++i) {
        // 95 is the extended data message; the two numbers are our channel and data type 1,
        // standard error.
        peer.send(95, [&](ByteArrayWriter& w) {
            w.writeInt(0);
            w.writeInt(1);
            w.writeBinaryString(chunk);
        });
    }
    ASSERT_TRUE(waitUntil([&] { return session->getStderrStream().available() == 1024000; }));
    EXPECT_FALSE(peer.transport->disconnectReason());
    // Unread standard error has not been charged yet, so the limit has to count the stored bytes
    // too. Otherwise this byte would still seem to fit.
    peer.extended(0, 1, "y");
    // Reason 2 is a protocol error, which ends the whole connection and not just the channel.
    EXPECT_EQ(peer.transport->disconnectReason(), 2);
}

TEST_F(SessionChannelTest, OneThreadReadsBothStreamsAsTheyArrive) {
    ChannelInputStream* streams[] = {&session->getInputStream(), &session->getStderrStream()};
    std::vector<std::uint8_t> buf(8192);
    // readNow does not wait: 0 means nothing is there yet, while a negative count means the stream
    // has ended.
    EXPECT_EQ(streams[0]->readNow(buf), 0);
    // With no new output the wait runs until its time is up and returns false.
    EXPECT_FALSE(session->waitForOutput(session->outputEvents(),
                                        std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));

    // Nearly a window of both, interleaved: reading it all must re-open the window.
    constexpr int CHUNKS = 450;
    std::string expected[2];
    std::jthread server([&] {
        for (int i = 0; i < CHUNKS; ++i) {
            // The letter changes with each chunk, and case tells the streams apart, so lost,
            // swapped or mixed chunks show up in the comparison.
            const std::string out(1000, static_cast<char>('a' + i % 26));
            const std::string err(1000, static_cast<char>('A' + i % 26));
            peer.data(0, out);
            peer.extended(0, 1, err);
        }
        peer.eof(0);
    });
    for (int i = 0; i < CHUNKS; ++i) {
        expected[0] += std::string(1000, static_cast<char>('a' + i % 26));
        expected[1] += std::string(1000, static_cast<char>('A' + i % 26));
    }
    std::string got[2];
    bool open[2] = {true, true};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
        // The count has to be taken before the reads. Output that arrives after a stream was read
        // then makes the count differ from `seen`, and the wait below returns instead of missing
        // it.
        const auto seen = session->outputEvents();
        bool progressed = false;
        for (int s = 0; s < 2; ++s) {
            if (!open[s]) {
                continue;
            }
            const int n = streams[s]->readNow(buf);
            if (n < 0) {
                open[s] = false;
            } else if (n > 0) {
                got[s].append(buf.begin(), buf.begin() + n);
            }
            // Reaching the end of a stream also counts as progress, so the loop condition is
            // looked at again before any wait.
            progressed = progressed || n != 0;
        }
        if (!progressed) {
            session->waitForOutput(seen, deadline);
        }
    }
    EXPECT_FALSE(open[0] || open[1]);
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], expected[1]);
    // 93 is the window adjust message. Two streams of 450000 bytes leave 124000 of 1024000, which
    // is below the default minimum of 131072, so the window has to be topped up.
    EXPECT_TRUE(peer.transport->waitFor(93));
}

TEST_F(SessionChannelTest, ExitStatusAfterEOFIsWaitedFor) {
    peer.data(0, "done");
    peer.eof(0);
    EXPECT_EQ(drain(session->getInputStream()), "done");
    // The EOF alone does not end the wait, as a server may send the status after it; here the time
    // simply runs out.
    EXPECT_FALSE(session->waitForExitStatus(std::chrono::milliseconds(50)));
    // The status is sent from a second thread while this one is already waiting.
    std::jthread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        exitStatus(7);
    });
    EXPECT_TRUE(session->waitForExitStatus(std::chrono::seconds(5)));
    EXPECT_EQ(session->getExitCode(), 7);
    // The peer's close also ends the wait, with no status.
    Peer p;
    p.start();
    auto other = p.openConfirmed(std::make_shared<SessionChannelNG>(), 2);
    std::jthread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.close(0);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(other->waitForExitStatus(std::chrono::seconds(5)));
    // False would also be the answer after the full five seconds. The elapsed time shows that the
    // close ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

// A reader blocked on the output count must learn of the command's end whichever of the exit
// status and the EOF comes first (the status alone wakes no one while the streams are open).
TEST_F(SessionChannelTest, AReaderWaitingForOutputSeesTheStatusAndTheEOFInEitherOrder) {
    for (const bool statusFirst : {true, false}) {
        SCOPED_TRACE(statusFirst ? "status, then EOF" : "EOF, then status");
        // Each order needs a new channel, because an EOF or a status cannot be taken back.
        Peer p;
        p.start();
        auto channel = p.openConfirmed(std::make_shared<SessionChannelNG>(*p.transport->connection()), 2);
        std::atomic<bool> ended{false};
        std::atomic<int> passes{0};
        std::jthread reader([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (;;) {
                ++passes;
                // Taken before the two flags are tested, so an event that comes between the test
                // and the wait is not missed.
                const auto seen = channel->outputEvents();
                if (channel->isRemoteEOF() && channel->hasExitStatus()) {
                    // Not by a wait that ran out (that also looks at the count once more).
                    ended = std::chrono::steady_clock::now() < deadline;
                    return;
                }
                // A false return means the deadline passed. The reader then leaves with `ended`
                // still false, and the test fails rather than hangs.
                if (!channel->waitForOutput(seen, deadline)) {
                    return;
                }
            }
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Gives up at the time limit without failing; a missed condition shows in the checks after
        // the join.
        const auto awaitUntil = [&](const auto& done) {
            while (!done() && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
        };
        const auto readerBlocked = [&] { return p.transport->channelWaits() > 0; };
        ByteArrayWriter status;
        status.writeInt(3);
        // The order of events matters only to a reader that is already waiting, so nothing is sent
        // before that.
        awaitUntil(readerBlocked);
        if (statusFirst) {
            p.request(0, "exit-status", false, status.view());
            p.eof(0);
        } else {
            // The EOF is handled on a pool thread: the status follows once the reader has been
            // woken by it and waits again.
            p.eof(0);
            // More than one pass shows that the EOF woke the reader. The second condition makes
            // sure it is waiting again, so that the status has to wake it by itself.
            awaitUntil([&] { return passes.load() > 1 && readerBlocked(); });
            p.request(0, "exit-status", false, status.view());
        }
        // Joined before the checks, so the reader's result is final when it is read.
        reader.join();
        EXPECT_TRUE(ended.load());
        EXPECT_EQ(channel->getExitCode(), 3);
    }
}

}  // namespace
}  // namespace tarnwell::ssh::test
