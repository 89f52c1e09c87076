/*
 * Exercises the connection registry without a network: transports are made in memory, registered
 * with a manager, and looked up or removed by transport. A connection begins when its transport is
 * registered and gains its connection protocol only when a service carrying that same transport is
 * registered. That second step also completes the transport's authenticated future, which a
 * disconnect event before it fails instead. The tests also cover closing on removal, the current
 * connection of a thread, and named properties.
 */
#include "ssh/transport/ConnectionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/Exceptions.h"
#include "ssh/transport/EngineTestSupport.h"

namespace tarnwell::ssh::test {
namespace {

// The transport set here is what ties the service to a connection, so a test must assign it before
// calling registerConnection.
struct Service : ConnectionService {
    std::shared_ptr<TransportProtocol> transport;
    std::shared_ptr<TransportProtocol> getTransport() override { return transport; }
};

class ConnectionManagerTest : public ::testing::Test {
  protected:
    // Gives a new, unregistered transport on each call; those of one test share its context.
    std::shared_ptr<PlainProtocol> newTransport() {
        return std::make_shared<PlainProtocol>(context, nullptr, PlainProtocol::Mode::Echo);
    }
    std::shared_ptr<TestContext> context = std::make_shared<TestContext>();
    // Named after the running test, because a name already registered is refused and tests in one
    // process would otherwise collide.
    std::shared_ptr<ConnectionManager> manager = ConnectionManager::create(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), LogLevel::NONE);
};

TEST_F(ConnectionManagerTest, ASecondManagerOfTheSameNameIsRefused) {
    EXPECT_EQ(failureOf([&] { ConnectionManager::create(manager->getName()); }),
              "There is already a connection manager registered named " + manager->getName());
    EXPECT_EQ(ConnectionManager::getInstance(manager->getName()), manager);
}

TEST_F(ConnectionManagerTest, RegisteredConnectionIsNamedByItsTransport) {
    auto transport = newTransport();
    auto connection = manager->registerTransport(transport);
    EXPECT_EQ(connection->toString(), transport->getUUID());
    // The connection has a random (version 4) UUID of its own: the third group starts with 4 and
    // the fourth with 8, 9, a or b. Its text form above is the transport's UUID instead.
    EXPECT_TRUE(std::regex_match(
        connection->getUUID(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
    EXPECT_EQ(manager->size(), 1u);
    EXPECT_EQ(connection->getTransport(), transport);
    manager->registerTransport(newTransport());
    EXPECT_EQ(manager->size(), 2u);
}

TEST_F(ConnectionManagerTest, OpeningChannelsNeedsAnAuthenticatedConnection) {
    auto transport = newTransport();
    auto connection = manager->registerTransport(transport);
    EXPECT_EQ(failureOf([&] { connection->requireConnectionProtocol(); }), "Not connected.");
    auto service = std::make_shared<Service>();
    service->transport = transport;
    // Returns the connection made by registerTransport, not a new one, so holders of the earlier
    // pointer see the protocol too.
    EXPECT_EQ(manager->registerConnection(service), connection);
    EXPECT_EQ(connection->requireConnectionProtocol(), service);
    EXPECT_TRUE(transport->getAuthenticatedFuture()->isDone());
    EXPECT_TRUE(transport->getAuthenticatedFuture()->isSuccess());
}

TEST_F(ConnectionManagerTest, RegisterConnectionOfAnUnknownTransportFails) {
    auto service = std::make_shared<Service>();
    service->transport = newTransport();
    EXPECT_EQ(failureOf([&] { manager->registerConnection(service); }),
              "Cannot set connection instance on non-existent transport!");
    // A refused registration leaves the future pending, neither succeeded nor failed.
    EXPECT_FALSE(service->transport->getAuthenticatedFuture()->isDone());
}

TEST_F(ConnectionManagerTest, ConnectionLostBeforeAuthenticationFailsTheFuture) {
    auto transport = newTransport();
    auto connection = manager->registerTransport(transport);
    int seen = 0;
    connection->addEventListener(makeEventListener([&](const Event&) { ++seen; }));
    // The event is fired by hand, so the future's failure comes from the connection's handling of
    // it.
    Event event(connection, EventCodes::EVENT_DISCONNECTED, true);
    connection->fireEvent(event);
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(transport->getAuthenticatedFuture()->isDone());
    EXPECT_FALSE(transport->getAuthenticatedFuture()->isSuccess());
}

TEST_F(ConnectionManagerTest, UnregisteredConnectionIsClosedAndDisconnectsAtOnce) {
    auto transport = newTransport();
    auto connection = manager->registerTransport(transport);
    manager->unregisterTransport(*transport);
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_TRUE(connection->isClosed());
    const auto started = std::chrono::steady_clock::now();
    connection->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // The transport's disconnect future is still pending, so a disconnect that waited for it could
    // not have returned within the second.
    EXPECT_FALSE(transport->getDisconnectFuture()->isDone());
}

// A thread that no longer finds the connection in the registry finds it closed.
TEST_F(ConnectionManagerTest, AConnectionIsClosedBeforeItLeavesTheRegistry) {
    // Repeated because the order of closing and removal shows only if the watcher looks in the
    // short gap between them.
    for (int round = 0; round < 200; ++round) {
        auto transport = newTransport();
        auto connection = manager->registerTransport(transport);
        std::atomic<bool> closedWhenGone{false};
        std::thread watcher([&] {
            // Spins without sleeping, to check isClosed as soon as possible after the lookup first
            // comes back empty.
            while (manager->getConnection(transport->getUUID())) {
            }
            closedWhenGone = connection->isClosed();
        });
        manager->unregisterTransport(*transport);
        // Joined before the assertion, which returns on failure: destroying a joinable thread
        // would terminate the process.
        watcher.join();
        ASSERT_TRUE(closedWhenGone.load()) << "round " << round;
    }
}

TEST_F(ConnectionManagerTest, CurrentConnectionIsPerThread) {
    auto connection = manager->registerTransport(newTransport());
    ConnectionManager::setupConnection(connection);
    EXPECT_EQ(ConnectionManager::getCurrentConnection(), connection);
    std::thread([] { EXPECT_EQ(ConnectionManager::getCurrentConnection(), nullptr); }).join();
    // The setting belongs to the thread, not the fixture, so it is cleared here rather than left
    // for later tests on this thread.
    ConnectionManager::clearConnection();
    EXPECT_EQ(ConnectionManager::getCurrentConnection(), nullptr);
}

TEST_F(ConnectionManagerTest, PropertiesAreKeptByName) {
    auto connection = manager->registerTransport(newTransport());
    connection->setProperty("sftp.version", 3);
    EXPECT_TRUE(connection->containsProperty("sftp.version"));
    // The cast must name the stored type exactly: the literal 3 is kept as an int, and any_cast to
    // long would throw.
    EXPECT_EQ(std::any_cast<int>(connection->getProperty("sftp.version")), 3);
    connection->removeProperty("sftp.version");
    // An absent name gives an empty value rather than an exception.
    EXPECT_FALSE(connection->getProperty("sftp.version").has_value());
}

}  // namespace
}  // namespace tarnwell::ssh::test
