/*
 * Exercises the per-context policy store and the static connection binding. A context builds a
 * policy on first request, hands back that same object afterwards and lets a caller replace it,
 * while each context keeps its own. Binding calls go to whichever binder is installed, and since
 * that binder is shared state, the last test has to take its own out again.
 */
#include "ssh/common/SshContextBase.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SshConnection.h"

namespace tarnwell::ssh {
namespace {

struct Context : SshContextBase {
    // No executor is needed, because the policy tests submit no work.
    std::shared_ptr<ExecutorService> getExecutorService() override { return nullptr; }
};

struct SamplePolicy : Policy {
    int value = 7;
};

struct FailingPolicy : Policy {
    FailingPolicy() { throw IOException("cannot build"); }
};

TEST(SshContextBaseTest, OnePolicyObjectPerKindAndContext) {
    Context a;
    Context b;
    auto p1 = a.getPolicy<SamplePolicy>();
    auto p2 = a.getPolicy<SamplePolicy>();
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(p1->value, 7);
    EXPECT_NE(p1, b.getPolicy<SamplePolicy>());
    auto replacement = std::make_shared<SamplePolicy>();
    replacement->value = 9;
    a.setPolicy(replacement);
    EXPECT_EQ(a.getPolicy<SamplePolicy>()->value, 9);
}

TEST(SshContextBaseTest, UnconstructiblePolicyFailsWithCauseAndStoresNothing) {
    Context a;
    // The second pass shows that the failure left no entry behind: a stored null or half-built
    // policy would let the call return instead of throwing again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            a.getPolicy<FailingPolicy>();
            ADD_FAILURE();
        } catch (const IllegalArgumentException& e) {
            ASSERT_TRUE(e.cause());
            EXPECT_EQ(exceptionMessage(e.cause()), "cannot build");
        }
    }
}

struct Conn : SshConnection {
    void fireEvent(const Event&) override {}
    std::string getUUID() const override { return "c1"; }
};

struct RecordingBinder : ConnectionBinder {
    void setupConnection(const std::shared_ptr<SshConnection>& c) override {
        setups++;
        // The binder publishes the connection itself, and currentConnection() reads it from there.
        ConnectionBinding::setCurrent(c);
    }
    void clearConnection() override {
        clears++;
        ConnectionBinding::setCurrent(nullptr);
    }
    int setups = 0;
    int clears = 0;
};

TEST(ConnectionBindingTest, InstalledBinderReplacesTheDefault) {
    auto conn = std::make_shared<Conn>();
    EXPECT_EQ(conn->toString(), "c1");
    ConnectionBinding::setupConnection(conn);
    EXPECT_EQ(ConnectionBinding::currentConnection(), conn);
    ConnectionBinding::clearConnection();
    EXPECT_FALSE(ConnectionBinding::currentConnection());

    auto binder = std::make_shared<RecordingBinder>();
    ConnectionBinding::install(binder);
    ConnectionBinding::setupConnection(conn);
    EXPECT_EQ(ConnectionBinding::currentConnection(), conn);
    ConnectionBinding::clearConnection();
    // The binder is static state, so without this it would stay in force for later tests in the
    // same process.
    ConnectionBinding::install(nullptr);
    EXPECT_EQ(binder->setups, 1);
    EXPECT_EQ(binder->clears, 1);
    EXPECT_FALSE(ConnectionBinding::currentConnection());
}

}  // namespace
}  // namespace tarnwell::ssh
