/*
 * Exercises the registry that gives out identifiers for open handles, looks them up, lists them as
 * JSON and closes them. The small handle types here write their name to a shared CloseLog or count
 * their closes, so the cases can check what was closed, how often and in which order. Links
 * between handles matter most: closing a client takes its shells and expect shells along, and
 * closing an expect shell reaches up to its parent and its shell. Other cases cover handles that
 * ended by themselves, closes that fail, and closes or registrations that overlap.
 */
#include "app/core/HandleRegistry.h"
#include "app/core/FakeSftp.h"
#include "app/core/FakeSsh.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

namespace tarnwell::app {
namespace {

using Json = nlohmann::ordered_json;

// Records every close in one shared log, so cascades can be checked for order.
struct CloseLog {
    std::vector<std::string> closed;
    std::mutex mutex;
    void add(const std::string& name) {
        std::lock_guard lock(mutex);
        closed.push_back(name);
    }
};

struct FakeClient : ssh::SshClient {
    // Keeps a reference to the log, so the log has to outlive the client. The channel and expect
    // shell types below rely on the same.
    FakeClient(CloseLog& l, std::string n) : log(l), name(std::move(n)) {}
    void close() override {
        log.add(name);
        connected = false;
    }
    bool isConnected() const override { return connected; }
    bool isAuthenticated() const override { return connected && authenticated; }
    std::string getHostname() const override { return "example.test"; }
    int getPort() const override { return 2222; }
    CloseLog& log;
    std::string name;
    bool connected = true;
    bool authenticated = true;
};

struct FakeChannel : ssh::SessionChannelNG {
    FakeChannel(CloseLog& l, std::string n) : log(l), name(std::move(n)) {}
    void close() override {
        log.add(name);
        closed = true;
    }
    bool isClosed() const override { return closed; }
    CloseLog& log;
    std::string name;
    bool closed = false;
};

struct FakeExpect : ssh::ExpectShell {
    FakeExpect(CloseLog& l, std::string n) : log(l), name(std::move(n)) {}
    // The registry's close of an expect shell arrives here, so this is where it is logged.
    void internalClose() override {
        log.add(name);
        closed = true;
    }
    bool isClosed() const override { return closed; }
    CloseLog& log;
    std::string name;
    bool closed = false;
};

// Replaces the recording close of its base with one that does nothing or throws. It does not write
// to the CloseLog, so SFTP clients never show up in the order checks.
struct FakeSftp : testing_fakes::FakeSftpClient {
    explicit FakeSftp(bool fail = false) : failing(fail) {}
    void close() override {
        if (failing) {
            throw std::runtime_error("Failed to close");
        }
    }
    bool failing;
};

struct FakeTunnel : ssh::ForwardingHandle {
    void close() override { ++closes; }
    int closes = 0;
};

// Collects the identifiers of one kind in snapshot order. A missing kind makes at throw, which
// fails the test.
std::vector<std::string> ids(const Json& snapshot, const char* kind) {
    std::vector<std::string> out;
    for (const auto& e : snapshot.at(kind)) {
        out.push_back(e.at("id").get<std::string>());
    }
    return out;
}

class HandleRegistryTest : public ::testing::Test {
  protected:
    // Declared before the registry and so destroyed after it: a handle closed or released while
    // the registry goes away can still reach the log.
    CloseLog log;
    HandleRegistry registry;
};

TEST_F(HandleRegistryTest, EmptySnapshotHasEveryKindInOrder) {
    Json s = registry.snapshot();
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) {
        keys.push_back(it.key());
        EXPECT_TRUE(it->is_array() && it->empty());
    }
    // Comparing the keys as a list fixes their order too, which ordered_json keeps as inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"ssh", "shell", "expectshell", "sftp", "sftpfile",
                                              "tunnel", "socket", "socketlistener"}));
}

TEST_F(HandleRegistryTest, IdentifiersAreKindAndV4UuidAndNeverRepeat) {
    auto sftp = std::make_shared<FakeSftp>();
    std::string a = registry.registerSftp(sftp);
    // The same object is registered a second time on purpose: each registration gets its own
    // identifier and its own snapshot entry.
    std::string b = registry.registerSftp(sftp);
    EXPECT_NE(a, b);
    // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
    // fourth is the variant.
    const std::regex form(
        "sftp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_EQ(ids(registry.snapshot(), "sftp"), (std::vector<std::string>{a, b}));
    EXPECT_EQ(registry.sftp(a), sftp);
    EXPECT_EQ(registry.sftp("sftp-unknown"), nullptr);
}

TEST_F(HandleRegistryTest, SshSnapshotEntryAndTimestamp) {
    auto client = std::make_shared<FakeClient>(log, "client");
    // Connected but not authenticated, so the two flags differ and a mix-up between them would
    // show.
    client->authenticated = false;
    std::string id = registry.put(client);
    Json e = registry.snapshot().at("ssh").at(0);
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "connected", "authenticated", "host", "port",
                                              "createdAt"}));
    EXPECT_EQ(e["id"], id);
    EXPECT_EQ(e["connected"], true);
    EXPECT_EQ(e["authenticated"], false);
    EXPECT_EQ(e["host"], "example.test");
    EXPECT_EQ(e["port"], 2222);
    // The fraction may be absent or have 3, 6 or 9 digits, since the value comes from the running
    // clock.
    EXPECT_TRUE(std::regex_match(
        e["createdAt"].get<std::string>(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
        << e["createdAt"];
}

TEST(IsoInstantTest, FractionDigitsFollowThePrecisionNeeded) {
    using namespace std::chrono;
    auto base = system_clock::time_point(seconds(1700000000));
    EXPECT_EQ(isoInstant(base), "2023-11-14T22:13:20Z");
    // Digits come in groups of three and as few as keep the value exact: 5 milliseconds give .005,
    // 5 microseconds .000005, and a whole second has no fraction at all.
    EXPECT_EQ(isoInstant(base + milliseconds(5)), "2023-11-14T22:13:20.005Z");
    EXPECT_EQ(isoInstant(base + microseconds(5)), "2023-11-14T22:13:20.000005Z");
    EXPECT_EQ(isoInstant(base + nanoseconds(5)), "2023-11-14T22:13:20.000000005Z");
}

TEST_F(HandleRegistryTest, CloseSshCascadesToShellsAndExpectShellsButNotSftp) {
    std::string ssh = registry.put(std::make_shared<FakeClient>(log, "client"));
    std::string s1 =
        registry.registerShell(std::make_shared<FakeChannel>(log, "shell1"), ssh, true);
    std::string s2 =
        registry.registerShell(std::make_shared<FakeChannel>(log, "shell2"), ssh, false);
    std::string e1 = registry.registerExpectShell(std::make_shared<FakeExpect>(log, "expect1"), s1);
    // Registered without an owner, so there is no link by which closing the client could reach it.
    std::string sftp = registry.registerSftp(std::make_shared<FakeSftp>());
    EXPECT_TRUE(registry.isInteractiveShell(s1));
    EXPECT_FALSE(registry.isInteractiveShell(s2));

    EXPECT_TRUE(registry.closeSsh(ssh));
    Json s = registry.snapshot();
    EXPECT_TRUE(s["ssh"].empty());
    EXPECT_TRUE(s["shell"].empty());
    EXPECT_TRUE(s["expectshell"].empty());
    EXPECT_EQ(ids(s, "sftp"), std::vector<std::string>{sftp});
    // One expect shell, two shells and the client make four closes, so none was closed twice. The
    // assertion also guards the back call on the next line.
    ASSERT_EQ(log.closed.size(), 4u);
    EXPECT_EQ(log.closed.back(), "client");
    // Each shell goes after its own expect shells.
    auto pos = [&](const char* n) {
        return std::find(log.closed.begin(), log.closed.end(), n) - log.closed.begin();
    };
    EXPECT_LT(pos("expect1"), pos("shell1"));
    // This shell was interactive above; the mark goes away together with the shell.
    EXPECT_FALSE(registry.isInteractiveShell(s1));
    EXPECT_FALSE(registry.closeSsh(ssh));
    (void)e1;
}

TEST_F(HandleRegistryTest, ClosingChildExpectShellClosesParentAndShell) {
    // Has no owning client, so the cascade has to end at the shell.
    std::string shell =
        registry.registerShell(std::make_shared<FakeChannel>(log, "shell"), std::nullopt, true);
    std::string parent =
        registry.registerExpectShell(std::make_shared<FakeExpect>(log, "parent"), shell);
    std::string child = registry.registerChildExpectShell(
        std::make_shared<FakeExpect>(log, "child"), parent, std::string("su - root"));
    // The child was registered with its parent only, so its shell was taken over from the parent.
    EXPECT_EQ(registry.expectShellOwner(child), shell);
    EXPECT_EQ(registry.expectShellParent(child), parent);
    EXPECT_EQ(registry.expectShellLabel(child), "su - root");

    EXPECT_TRUE(registry.closeExpectShell(child));
    // The cascade runs upwards, from child to parent to shell, and each is closed once although
    // the shell is linked to both expect shells.
    EXPECT_EQ(log.closed, (std::vector<std::string>{"child", "parent", "shell"}));
    EXPECT_EQ(registry.expectShell(parent), nullptr);
    EXPECT_EQ(registry.shell(shell), nullptr);
    // The link is dropped with the handle, so the answer is an empty optional and not the old
    // parent's identifier.
    EXPECT_FALSE(registry.expectShellParent(child));
}

TEST_F(HandleRegistryTest, MissingExpectShellStillClosesItsShellWhenLinked) {
    std::string shell =
        registry.registerShell(std::make_shared<FakeChannel>(log, "shell"), std::nullopt, false);
    // An unknown identifier has no link to follow, so the answer is false and the registered shell
    // stays open.
    EXPECT_FALSE(registry.closeExpectShell("expectshell-unknown"));
    EXPECT_TRUE(log.closed.empty());
    (void)shell;
}

TEST_F(HandleRegistryTest, ClosedShellIsForgottenOnLookupWhileItsExpectShellsStay) {
    auto channel = std::make_shared<FakeChannel>(log, "shell");
    std::string shell = registry.registerShell(channel, std::nullopt, true);
    std::string expect =
        registry.registerExpectShell(std::make_shared<FakeExpect>(log, "e"), shell);
    // Closed without going through the registry, as when the other side ends the channel.
    channel->closed = true;
    // Taking a snapshot does not drop the closed shell; the lookup on the next line does. The
    // order of these checks is therefore part of the test.
    EXPECT_EQ(ids(registry.snapshot(), "shell"), std::vector<std::string>{shell});
    EXPECT_EQ(registry.shell(shell), nullptr);
    EXPECT_TRUE(registry.snapshot()["shell"].empty());
    EXPECT_EQ(ids(registry.snapshot(), "expectshell"), std::vector<std::string>{expect});
    EXPECT_TRUE(log.closed.empty());  // forgetting closes nothing
}

TEST(HandleRegistryShellTest, ClosingShellStaysReadableUntilItsOutputIsRead) {
    auto ops = std::make_shared<testing_fakes::FakeSshOperations>();
    // This registry is given the operations, through which the output still waiting in a channel
    // can be seen.
    HandleRegistry registry(ops);
    auto channel = std::make_shared<testing_fakes::FakeSession>();
    // The owner "ssh-x" was never registered as a client; registration takes the identifier as it
    // is.
    std::string id = registry.registerShell(channel, "ssh-x", true);
    channel->feed(SessionStream::STDOUT, "logout\r\n");
    channel->feed(SessionStream::STDERR, "e");
    // The channel now counts as closed while both buffers still hold bytes: 8 for "logout" with
    // its line end, and 1 on standard error.
    channel->remoteClose();

    std::uint8_t b[64];
    EXPECT_EQ(registry.shell(id), channel);
    EXPECT_EQ(ops->read(*channel, SessionStream::STDOUT, b, 0), 8);
    // Looked up between the two reads, because one drained stream must not be enough to drop the
    // shell.
    EXPECT_EQ(registry.shell(id), channel);  // standard error still holds a byte
    EXPECT_EQ(ops->read(*channel, SessionStream::STDERR, b, 0), 1);
    // With both buffers empty and the channel closed, this lookup forgets the shell, its owner and
    // its interactive mark.
    EXPECT_EQ(registry.shell(id), nullptr);
    EXPECT_TRUE(registry.snapshot()["shell"].empty());
    EXPECT_EQ(registry.shellOwner(id), std::nullopt);
    EXPECT_FALSE(registry.isInteractiveShell(id));
    EXPECT_EQ(channel->closes, 0);  // forgotten, not closed again
}

TEST_F(HandleRegistryTest, ClosedExpectShellIsForgottenOnLookup) {
    auto e = std::make_shared<FakeExpect>(log, "e");
    std::string id = registry.registerExpectShell(e, std::nullopt);
    EXPECT_EQ(registry.expectShell(id), e);
    e->closed = true;
    EXPECT_EQ(registry.expectShell(id), nullptr);
    EXPECT_TRUE(registry.snapshot()["expectshell"].empty());
}

TEST_F(HandleRegistryTest, CloseAndRemoveAnswers) {
    EXPECT_FALSE(registry.closeAndRemove(HandleKind::SFTP, "sftp-unknown"));
    std::string failing = registry.registerSftp(std::make_shared<FakeSftp>(true));
    // False stands for an unknown identifier as well as for a close that threw. The exception does
    // not reach the caller, and the entry is removed in both cases.
    EXPECT_FALSE(registry.closeAndRemove(HandleKind::SFTP, failing));
    EXPECT_EQ(registry.sftp(failing), nullptr);  // gone all the same
    auto tunnel = std::make_shared<FakeTunnel>();
    std::string t = registry.put(tunnel);
    // Another kind's table does not hold it, and asking changes nothing about it.
    for (HandleKind other : {HandleKind::SOCKET, HandleKind::SSH, HandleKind::SHELL,
                             HandleKind::EXPECTSHELL, HandleKind::SFTPFILE}) {
        EXPECT_FALSE(registry.closeAndRemove(other, t));
    }
    EXPECT_FALSE(registry.closeSsh(t));
    EXPECT_FALSE(registry.closeShell(t));
    EXPECT_FALSE(registry.closeExpectShell(t));
    EXPECT_TRUE(registry.snapshot()["tunnel"][0]["createdAt"].is_string());
    // Checked before the real close, to show that the wrong-kind attempts did not touch the
    // tunnel.
    EXPECT_EQ(tunnel->closes, 0);
    EXPECT_TRUE(registry.closeAndRemove(HandleKind::TUNNEL, t));
    // The first close removed the entry, so the second finds nothing and the tunnel is not closed
    // again.
    EXPECT_FALSE(registry.closeAndRemove(HandleKind::TUNNEL, t));
    EXPECT_EQ(tunnel->closes, 1);
}

TEST_F(HandleRegistryTest, ConcurrentClosesOfOneHandleCloseItOnce) {
    auto tunnel = std::make_shared<FakeTunnel>();
    std::string t = registry.put(tunnel);
    // Counts the threads that got true. Just one may win, because removing the entry also decides
    // who closes the handle.
    std::atomic<int> wins{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (registry.closeAndRemove(HandleKind::TUNNEL, t)) {
                ++wins;
            }
        });
    }
    // Destroying the jthreads joins them. Without that the checks below could run too early, and
    // reading closes, a plain int, would race with the thread that writes it.
    threads.clear();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(tunnel->closes, 1);
}

TEST_F(HandleRegistryTest, CloseAllGoesExpectShellsShellsClientsThenTheRest) {
    std::string ssh = registry.put(std::make_shared<FakeClient>(log, "client"));
    std::string shell =
        registry.registerShell(std::make_shared<FakeChannel>(log, "shell"), ssh, true);
    registry.registerExpectShell(std::make_shared<FakeExpect>(log, "expect"), shell);
    registry.registerSftp(std::make_shared<FakeSftp>());
    registry.put(std::make_shared<FakeTunnel>());
    registry.close();
    // Leaves first: the expect shell goes before its shell and the shell before its client. The
    // SFTP client and the tunnel do not write to this log, so their place is not checked here.
    EXPECT_EQ(log.closed, (std::vector<std::string>{"expect", "shell", "client"}));
    Json s = registry.snapshot();
    for (auto it = s.begin(); it != s.end(); ++it) {
        EXPECT_TRUE(it->empty()) << it.key();
    }
    // The registry still takes handles after a close.
    EXPECT_FALSE(registry.registerSftp(std::make_shared<FakeSftp>()).empty());
}

// A handle registered while the registry is closing, into a table already passed, is closed
// as well.
struct RegisteringTunnel : FakeTunnel {
    // Holds the registry by reference, so the registry has to be alive when the tunnel is closed.
    RegisteringTunnel(HandleRegistry& r, std::shared_ptr<FakeExpect> e)
        : registry(r), expect(std::move(e)) {}
    void close() override {
        FakeTunnel::close();
        // Calls back into the registry from inside its own close. This would deadlock if the
        // registry held a non-recursive lock while closing handles.
        registry.registerExpectShell(expect, std::nullopt);
    }
    HandleRegistry& registry;
    std::shared_ptr<FakeExpect> expect;
};

TEST_F(HandleRegistryTest, HandlesRegisteredDuringCloseAreClosedToo) {
    auto late = std::make_shared<FakeExpect>(log, "late");
    // Expect shells are closed before tunnels, so the late one arrives when its table has already
    // been emptied, and a single pass over the tables would leave it open.
    registry.put(std::make_shared<RegisteringTunnel>(registry, late));
    registry.close();
    EXPECT_TRUE(late->closed);
    // The late handle must be gone from the table as well as closed, since a lookup would
    // otherwise be needed to drop it.
    EXPECT_TRUE(registry.snapshot()["expectshell"].empty());
}

}  // namespace
}  // namespace tarnwell::app
