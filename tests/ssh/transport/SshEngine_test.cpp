/*
 * Takes an engine through start-up, connecting, direct registration with its selector threads and
 * shutdown, using real loopback sockets and the process's own exit hooks. Many tests use an
 * EngineFixture, which accepts properties and reports in its started flag whether the engine came
 * up. Where a test needs its own transport, it sets the context's factory, which the engine calls
 * once a socket has connected. Work on the engine's threads is observed through futures or
 * waitUntil(). The default instance and the exit hooks belong to the whole process, so tests that
 * touch them stop their engine again or run in a child process.
 */
#include "ssh/transport/SshEngine.h"

#include <gtest/gtest.h>

#include <thread>

#include <filesystem>
#include <fstream>
#include <future>

#include "ssh/common/Exceptions.h"
#include "ssh/common/ExitHooks.h"
#include "ssh/common/Log.h"
#include "ssh/transport/ConnectRequestFuture.h"
#include "ssh/transport/EngineTestSupport.h"

namespace tarnwell::ssh::test {
namespace {

TEST(SshEngine, DefaultStartupCreatesTheThreePools) {
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    struct Expect {
        std::shared_ptr<SelectorThreadPool> pool;
        std::vector<std::string> names;
    };
    // One connect, two transfer and one accept thread by default. Comparing whole name lists
    // checks the number of threads as well as their numbering, which starts at 1 in each pool.
    const Expect expects[] = {
        {fx.engine->getConnectPool(), {"SSHD-CONNECT-1"}},
        {fx.engine->getTransferPool(), {"SSHD-TRANSFER-1", "SSHD-TRANSFER-2"}},
        {fx.engine->getAcceptPool(), {"SSHD-ACCEPT-1"}},
    };
    for (const auto& e : expects) {
        ASSERT_TRUE(e.pool);
        std::vector<std::string> names;
        for (const auto& thread : e.pool->threads()) {
            names.push_back(thread->getName());
            EXPECT_EQ(thread->getMaximumChannels(), 1000);
            EXPECT_EQ(thread->getIdleStates().getIdlePeriod(), 1);
            EXPECT_EQ(thread->getIdleStates().getIdleEvents(), 1);
        }
        EXPECT_EQ(names, e.names);
    }
}

// Properties override the pools' settings, not the context's; text that is not a number keeps
// the default.
TEST(SshEngine, PropertiesOverrideThePools) {
    struct Case {
        const char* value;
        std::size_t threads;
    };
    // The default is 2 transfer threads, which both abc and the empty text fall back to. A leading
    // plus sign is still a number, so +3 gives 3.
    const Case cases[] = {{"4", 4}, {"abc", 2}, {"", 2}, {"+3", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EngineFixture fx({{"tarnwell.config.transfer.threads", c.value},
                          {"tarnwell.config.channelsPerThread", "7"}});
        ASSERT_TRUE(fx.started);
        EXPECT_EQ(fx.engine->getTransferPool()->threads().size(), c.threads);
        EXPECT_EQ(fx.engine->getTransferPool()->getMaximumChannels(), 7);
        // Still 2 even in the round where the pool has 4 threads: the property is applied to the
        // pool and not written back to the context.
        EXPECT_EQ(fx.engine->getContext().getPermanentTransferThreads(), 2);
    }
}

TEST(SshEngine, BooleanPropertiesAreTrueOnlyForTrue) {
    // Case does not matter, but no other word or digit counts as true.
    const std::pair<const char*, bool> cases[] = {{"true", true}, {"TRUE", true}, {"True", true},
                                                  {"yes", false}, {"1", false},   {"", false}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(SshEngine::getBooleanValue({{"p", value}}, "p", false), expected) << value;
    }
    // The default is for a property that is absent; here it comes back as true.
    EXPECT_TRUE(SshEngine::getBooleanValue({}, "p", true));
}

TEST(SshEngine, ShutdownRunsTheTasksEveryTimeInOrder) {
    auto engine = SshEngine::create();
    std::vector<int> ran;
    engine->addShutdownHook([&] { ran.push_back(1); });
    // The failure must not keep the later task from running, which is why 3 still follows 1 in
    // each round.
    engine->addShutdownHook([] { throw std::runtime_error("ignored"); });
    engine->addShutdownHook([&] { ran.push_back(3); });
    engine->shutdownNow(false, 0);
    // Tasks stay in the list after they have run, so a second shutdown, even with other arguments
    // and on an engine that was never started, repeats them.
    engine->shutdownNow(true, 100);
    EXPECT_EQ((std::vector<int>{1, 3, 1, 3}), ran);
    EXPECT_FALSE(engine->isStarted());
}

// The engine's exit hook joins the process's hooks while it runs and leaves them at shutdown.
TEST(SshEngine, ExitHookIsRegisteredWhileStarted) {
    // The logging's own hooks join at its first use.
    Log::getDefaultContext();
    // Sizes are compared rather than particular hooks, so anything else that joined the registry
    // between these readings would upset the count.
    const std::size_t before = ExitHooks::registry().size();
    auto engine = SshEngine::create();
    ASSERT_TRUE(engine->startup({}));
    EXPECT_EQ(ExitHooks::registry().size(), before + 1);
    engine->shutdownNow(false, 0);
    EXPECT_EQ(ExitHooks::registry().size(), before);
    // A stopped engine starts again with new pools.
    auto oldPool = engine->getTransferPool();
    ASSERT_TRUE(engine->startup({}));
    // Holding oldPool keeps the first pool alive, so the new one cannot be allocated at the same
    // address and be mistaken for it.
    EXPECT_NE(engine->getTransferPool(), oldPool);
    engine->shutdownNow(false, 0);
}

TEST(SshEngine, DefaultInstanceIsStartedAndRestartedAfterAStop) {
    auto engine = SshEngine::getDefaultInstance();
    ASSERT_TRUE(engine->isStarted());
    EXPECT_EQ(SshEngine::getDefaultInstance(), engine);
    engine->shutdownNow(false, 0);
    EXPECT_FALSE(engine->isStarted());
    // Asking again restarts the stopped engine and returns the same object, so holders of the
    // earlier pointer see it running too.
    EXPECT_EQ(SshEngine::getDefaultInstance(), engine);
    EXPECT_TRUE(engine->isStarted());
    // Left running, the default engine's threads would carry on into the tests that follow.
    engine->shutdownNow(false, 0);
}

// At exit the engine's hook stops it; once the hooks have begun, a stopped default engine is
// not started again: its threads would outlive every hook that could stop them.
TEST(SshEngineDeathTest, RefusesToStartOnceExitHasBegun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 3 is a refusal with the expected message and 4 one with another message. Code 5
    // means the engine started again after the hooks, and 6 that the hooks left it running.
    EXPECT_EXIT(
        {
            // The engine's own hook stops it (its refused self-removal is no failure).
            auto engine = SshEngine::getDefaultInstance();
            ExitHooks::runAll(std::chrono::milliseconds(5000));
            if (engine->isStarted()) {
                std::exit(6);
            }
            try {
                SshEngine::getDefaultInstance();
            } catch (const IOException& e) {
                std::exit(std::string(e.what()) == "Failed to start SSH engine" ? 3 : 4);
            }
            std::exit(5);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(SshEngine, ThreadDumpPropertyStartsTheMonitor) {
    // Linux lists each thread of the process under /proc/self/task with its name in comm. Such
    // names are cut at 15 characters, so the 13 of ThreadMonitor fit whole. A thread that ends
    // during the walk leaves an empty name, which does not match.
    auto monitorRunning = [] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "ThreadMonitor") {
                return true;
            }
        }
        return false;
    };
    for (const auto& [value, expected] : {std::pair{"TRUE", true}, std::pair{"yes", false}}) {
        SCOPED_TRACE(value);
        EngineFixture fx(SshEngine::Properties{{"tarnwell.threadDump", value}});
        ASSERT_TRUE(fx.started);
        // When the monitor is expected, the wait ends as soon as it appears, so 5 seconds is just
        // a ceiling. When it is not, the whole wait has to pass, hence the short 200 ms.
        EXPECT_EQ(waitUntil(monitorRunning, std::chrono::milliseconds(expected ? 5000 : 200)),
                  expected);
        fx.engine->shutdownNow(false, 0);
        // The monitor must be gone before the next round, which would otherwise find this round's
        // thread and take it for its own.
        EXPECT_TRUE(waitUntil([&] { return !monitorRunning(); }));
    }
}

TEST(SshEngine, ConnectToAClosedPortFailsAndRegistersNothing) {
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    int port = 0;
    {
        // Borrows a free port and gives it up at the end of the block, so that nothing listens
        // there when the engine connects.
        Listener probe;
        port = probe.port();
    }
    bool created = false;
    // The flag shows that no transport is asked for when the socket itself fails to connect.
    fx.context->factory = [&](std::shared_ptr<ConnectRequestFuture>) {
        created = true;
        return nullptr;
    };
    EXPECT_EQ(failureOf([&] { fx.engine->connect("127.0.0.1", port, fx.context, 2000); }),
              "Connection refused");
    EXPECT_FALSE(created);
    for (const auto& thread : fx.engine->getTransferPool()->threads()) {
        EXPECT_EQ(thread->getThreadLoad(), 0);
    }
}

// A listener whose backlog is full drops new connection requests, so the connect waits for
// its time-out on loopback.
TEST(SshEngine, ConnectTimesOut) {
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    Listener listener(0);
    std::vector<int> fillers;
    // Nobody accepts these connections, so they fill the queue. Even a backlog of 0 admits a
    // connection on Linux, hence several attempts. They are non-blocking because the ones that
    // find no room would otherwise hang here, and their results do not matter.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { fx.engine->connect("127.0.0.1", listener.port(), fx.context, 300); }),
              "Connect timed out");
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound sits a little under the 300 ms asked for, to allow for timer rounding. The
    // upper one shows that the given time-out ended the wait, since the system's own connection
    // attempts go on far longer.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
    for (int fd : fillers) {
        ::close(fd);
    }
}

// A transport that leaves its connection unregistered cannot run socket tasks: its socket is
// closed as soon as it connects.
TEST(SshEngine, TransportWithoutAConnectionIsClosed) {
    struct Unregistered : PlainProtocol {
        using PlainProtocol::PlainProtocol;

      protected:
        void onConnected() override {}
    };
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    Listener listener;
    std::shared_ptr<Unregistered> made;
    fx.context->factory = [&](std::shared_ptr<ConnectRequestFuture> future) {
        // Keeping a pointer here lets the test read closes() after the engine has let go of the
        // transport.
        made = std::make_shared<Unregistered>(fx.context, std::move(future),
                                              PlainProtocol::Mode::Echo);
        return made;
    };
    fx.engine->connect("127.0.0.1", listener.port(), fx.context, 2000);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    std::uint8_t byte = 0;
    // The connect call itself succeeds; the failure shows at the other end, which receives no
    // byte. The transport learns of its close on another thread, so its count is waited for, and
    // it must be told once.
    EXPECT_EQ(readFully(fd, &byte, 1, 5000), 0u);
    EXPECT_TRUE(waitUntil([&] { return made->closes() == 1; }));
    ::close(fd);
}

TEST(SshEngine, AProxiedConnectReachesTheProxyAndFailsWithItsHandshake) {
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    Listener target;
    Listener proxy;
    // The proxy is a setting of the context, while connect() is still given the target's address.
    fx.context->setProxyType(ProxyType::SOCKS5);
    fx.context->setProxyHostname("127.0.0.1");
    fx.context->setProxyPort(proxy.port());
    // The proxy answers from its own thread because connect() holds this one until the handshake
    // has ended.
    std::thread answer([&] {
        const int fd = proxy.accept();
        std::uint8_t greeting[4] = {};
        // The whole greeting is read before the socket is closed. Closing with unread input makes
        // Linux reset the connection, which could cost the client the answer.
        EXPECT_EQ(readFully(fd, greeting, 4, 5000), 4u);
        EXPECT_EQ(greeting[0], 5);
        // SOCKS version 5, then 0xFF, the protocol's reply that none of the offered authentication
        // methods is acceptable.
        const std::uint8_t refuse[2] = {5, 0xFF};
        ::send(fd, refuse, 2, MSG_NOSIGNAL);
        ::close(fd);
    });
    EXPECT_EQ(failureOf([&] { fx.engine->connect("127.0.0.1", target.port(), fx.context, 1000); }),
              "SOCKS5 server does not support our authentication methods");
    // The thread uses proxy by reference and must have ended before proxy goes out of scope;
    // destroying a thread that was not joined would also end the process.
    answer.join();
    // After the proxy's refusal the engine must not fall back to a direct connection, so nothing
    // arrives at the target.
    EXPECT_EQ(target.accept(100), -1);
}

TEST(SshEngine, RegisterHandlerWithoutAThreadFails) {
    EngineFixture fx;
    auto connection = std::make_shared<SocketConnection>();
    EXPECT_EQ(failureOf([&] {
                  // The last argument is the thread to register with; null is reported as an error
                  // instead of being replaced by a thread from a pool.
                  fx.engine->registerHandler(connection, SocketChannel::open(AF_INET), nullptr);
              }),
              "Unable to allocate thread");
}

// The accept kind hands a ready listening socket to its acceptor; the connect kind hands a
// completed connect to its connector and cancels the registration.
TEST(SshEngine, AcceptAndConnectKindsCallTheirHandlers) {
    struct Acceptor : ClientAcceptor {
        std::promise<std::shared_ptr<SocketChannel>> accepted;
        std::shared_ptr<ServerSocketChannel> server;
        bool once = false;

      protected:
        bool finishAccept(const std::shared_ptr<SelectionKey>&,
                          const std::shared_ptr<void>&) override {
            // A non-blocking accept may find nothing, so the socket is tested first. The once flag
            // protects the promise, since setting its value a second time would throw.
            if (auto socket = server->accept(); socket && !once) {
                once = true;
                accepted.set_value(socket);
            }
            // False while the server is open, even after the first socket has been taken, and true
            // once it is closed.
            return !server->isOpen();
        }
    };
    struct Connector : ClientConnector {
        std::promise<bool> finished;
        void registrationCompleted(const std::shared_ptr<SelectableChannel>&,
                                   const std::shared_ptr<SelectionKey>&, SelectorThread&) override {
        }
        bool finishConnect(const std::shared_ptr<SelectionKey>& key) override {
            // The cast holds because the channel registered with this connector is the
            // SocketChannel opened below. The promise carries the result from the selector thread
            // to the test.
            finished.set_value(
                std::static_pointer_cast<SocketChannel>(key->channel())->finishConnect());
            return true;
        }
    };
    EngineFixture fx;
    ASSERT_TRUE(fx.started);
    auto acceptor = std::make_shared<Acceptor>();
    acceptor->server = ServerSocketChannel::bind("127.0.0.1", 0, 16);
    // In blocking mode, an accept() with no connection waiting would hold up the selector thread
    // and everything else registered there.
    acceptor->server->configureBlocking(false);
    auto acceptedFuture = acceptor->accepted.get_future();
    fx.engine->registerAcceptor(acceptor, acceptor->server);

    auto connector = std::make_shared<Connector>();
    auto finishedFuture = connector->finished.get_future();
    auto client = SocketChannel::open(AF_INET);
    client->configureBlocking(false);
    // A loopback connect may complete at once. Nothing is then pending for a selector to report,
    // so the connector's part is skipped and just the accept is checked.
    if (!client->connectNonBlocking(acceptor->server->localAddress())) {
        fx.engine->registerConnector(connector, client);
        // The bounded wait comes first because get() on a promise that is never set would block
        // for good.
        ASSERT_EQ(finishedFuture.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(finishedFuture.get());
    }
    ASSERT_EQ(acceptedFuture.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto accepted = acceptedFuture.get();
    ASSERT_TRUE(accepted);
    // The port the server sees for its peer is the client's own local port, which proves that the
    // accepted socket is the other end of this connection.
    EXPECT_EQ(accepted->remoteAddress().port(), client->localAddress().port());
    acceptor->server->close();
}

}  // namespace
}  // namespace tarnwell::ssh::test
