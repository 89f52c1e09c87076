/*
 * Checks what a context hands out by default, which values its setters refuse and what it shares
 * with other contexts. Tests of settings and policies build a TestContext, while the test of the
 * algorithm lists uses a local subclass that works over the process's component registry. Refusals
 * are compared by their exact message through failureOf(), and the stored value is then read back
 * to show that it did not change. The executor tests at the end cover state that outlives one
 * context, so they depend on the order of requests, engine shutdown and exit hooks.
 */
#include "ssh/transport/SshContext.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"
#include "ssh/common/ExitHooks.h"
#include "ssh/common/Policy.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/transport/EngineTestSupport.h"

namespace tarnwell::ssh::test {
namespace {

// Serves only as a kind to ask getPolicy() for; the test compares what comes back and does not
// read the value.
struct SamplePolicy : Policy {
    int value = 1;
};

TEST(SshContext, DefaultsAndPreferences) {
    TestContext context;
    EXPECT_EQ(context.getPreferredKeyExchange(), "sntrup761x25519-sha512");
    EXPECT_EQ(context.getPreferredPublicKey(), "ssh-ed25519");
    EXPECT_EQ(context.getPreferredCipherCS(), "aes256-ctr");
    EXPECT_EQ(context.getPreferredMacSC(), "hmac-sha2-256");
    EXPECT_EQ(context.getPreferredCompressionCS(), "none");
    EXPECT_EQ(context.getMaximumPacketLength(), 131328);
    EXPECT_EQ(context.getIdleConnectionTimeout(), 600);
    EXPECT_EQ(context.getIdleAuthenticationTimeout(), 30);
    EXPECT_TRUE(context.getSocketKeepAlive());
    EXPECT_TRUE(context.getTcpNoDelay());
    EXPECT_EQ(context.getListenBacklog(), 50);
    EXPECT_EQ(context.getProxyType(), ProxyType::NONE);
    const std::vector<std::string> compressions{"none", "zlib", "zlib@openssh.com"};
    EXPECT_EQ(context.supportedCompressionsCS().toArray(), compressions);
    EXPECT_EQ(context.supportedCompressionsSC().toArray(), compressions);
}

// The least that can be listed as a key exchange. It does no exchange: init() is empty and
// processMessage() returns false, so it is fit for tests of the lists but not for a connection.
struct StubKeyExchange : SshKeyExchange {
    static constexpr const char* NAME = "stub-kex@example";
    std::string getAlgorithm() const override { return NAME; }
    int32_t getPriority() const override { return 1; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::STRONG; }
    void init(TransportProtocol&, const std::string&, const std::string&,
              std::span<const std::uint8_t>, std::span<const std::uint8_t>, bool, bool) override {}
    bool processMessage(std::span<const std::uint8_t>) override { return false; }
    std::string getProvider() const override { return ""; }
    void test() override {}
    std::string getHashAlgorithm() const override { return "SHA-256"; }
};

// A context over the process's registry: its own copies of the lists, ranked by its level.
class RegistryContext : public SshContext {
  public:
    RegistryContext() : SshContext(&ComponentManager::getInstance(), SecurityLevel::WEAK) {
        // Called from this constructor's body because virtual calls made while the SshContext
        // constructor runs would not reach the overrides below.
        initialise();
    }
    void configureKeyExchanges() override {
        // The stub is the one key exchange this class adds, so the test below can expect a list of
        // exactly one name.
        keyExchanges().add(std::make_shared<SingleNameFactory<SshKeyExchange, StubKeyExchange>>());
    }
    std::string getSupportedPublicKeys() override {
        return listPublicKeys(supportedPublicKeys().toArray());
    }
    std::shared_ptr<ProtocolEngine> createEngine(std::shared_ptr<ConnectRequestFuture>) override {
        return nullptr;
    }
};

TEST(SshContext, ListsAreTheContextsOwnCopies) {
    RegistryContext a;
    RegistryContext b;
    EXPECT_EQ(a.keyExchanges().toArray(), std::vector<std::string>{StubKeyExchange::NAME});
    // Taken before a's list is cut down, so that the later comparison would show a change leaking
    // from one context into the other.
    const auto ciphers = b.supportedCiphersCS().toArray();
    ASSERT_TRUE(a.supportedCiphersCS().contains("aes256-ctr"));
    a.supportedCiphersCS().removeAllBut("aes256-ctr");
    EXPECT_EQ(a.supportedCiphersCS().toArray(), std::vector<std::string>{"aes256-ctr"});
    EXPECT_EQ(b.supportedCiphersCS().toArray(), ciphers);
    // Had the cut reached the registry, it would be left with one name, fewer than b's whenever b
    // lists several.
    EXPECT_GE(ComponentManager::getInstance().supportedSsh2CiphersCS().toArray().size(),
              ciphers.size());
    EXPECT_FALSE(a.supportedMacsSC().toArray().empty());
    EXPECT_FALSE(a.getSupportedPublicKeys().empty());
}

TEST(SshContext, ReKeyLimitsHaveMinimums) {
    TestContext context;
    // 99 is one below the minimum. The refused value must leave the limit where it was, at
    // 2147483647, and the minimum itself, 100, is accepted.
    EXPECT_EQ(failureOf([&] { context.setKeyExchangePacketLimit(99); }),
              "The minimum number of packets allowed between key exchanges is 100");
    EXPECT_EQ(context.getMaxNumPacketsBeforeRekey(), 2147483647);
    context.setKeyExchangePacketLimit(100);
    EXPECT_EQ(context.getMaxNumPacketsBeforeRekey(), 100);
    // One byte short of 1000 times 1024; the next call shows that the bound is inclusive.
    EXPECT_EQ(failureOf([&] { context.setKeyExchangeTransferLimit(1023999); }),
              "The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)");
    context.setKeyExchangeTransferLimit(1024000);
    EXPECT_EQ(context.getMaxNumBytesBeforeRekey(), 1024000);
}

TEST(SshContext, PreferredCompressionMustBeSupported) {
    TestContext context;
    // The two directions are set apart: client to server becomes zlib, while the refused lz4
    // leaves server to client at none.
    context.setPreferredCompressionCS("zlib");
    EXPECT_EQ(context.getPreferredCompressionCS(), "zlib");
    EXPECT_EQ(failureOf([&] { context.setPreferredCompressionSC("lz4"); }), "lz4 is not supported");
    EXPECT_EQ(context.getPreferredCompressionSC(), "none");
}

TEST(SshContext, ListPublicKeysPutsThePreferredFirst) {
    TestContext context;
    struct Case {
        std::vector<std::string> names;
        std::string expected;
    };
    // The preferred name is ssh-ed25519, the default. In the first case it moves from second place
    // to the front and the others keep their order. It is not added where the list lacks it, and
    // in the last case both of its copies are kept and moved ahead of rsa-sha2-256.
    const Case cases[] = {
        {{"rsa-sha2-512", "ssh-ed25519", "ecdsa-sha2-nistp256"},
         "ssh-ed25519,rsa-sha2-512,ecdsa-sha2-nistp256"},
        {{}, ""},
        {{"rsa-sha2-512"}, "rsa-sha2-512"},
        {{"ssh-ed25519", "rsa-sha2-256", "ssh-ed25519"}, "ssh-ed25519,ssh-ed25519,rsa-sha2-256"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context.listPublicKeys(c.names), c.expected);
    }
}

TEST(SshContext, SoftwareVersionCommentsReplaceBlanksAndHyphens) {
    TestContext context;
    EXPECT_EQ(context.getSoftwareVersionComments(), "TarnwellOstrel");
    // In SSH's identification line a hyphen separates the fields and a space starts the comments,
    // so either one inside this text could be misread. Both become underscores.
    context.setSoftwareVersionComments("Tarnwell Ostrel-2");
    EXPECT_EQ(context.getSoftwareVersionComments(), "Tarnwell_Ostrel_2");
}

TEST(SshContext, PoliciesAreOnePerKindAndContext) {
    TestContext a;
    TestContext b;
    auto first = a.getPolicy<SamplePolicy>();
    EXPECT_EQ(a.getPolicy<SamplePolicy>(), first);
    EXPECT_NE(b.getPolicy<SamplePolicy>(), first);
}

// Every context shares one executor; once the engine's shutdown tasks have run, the next
// request makes a new one.
TEST(SshContext, ExecutorIsSharedAndRenewedAfterEngineShutdown) {
    // This engine is never started, yet its shutdown still runs its tasks and so stops the
    // executor.
    auto engine = SshEngine::create();
    TestContext a;
    TestContext b;
    a.setEngine(engine);
    auto executor = a.getExecutorService();
    EXPECT_EQ(b.getExecutorService(), executor);
    engine->shutdownNow(false, 0);
    EXPECT_TRUE(executor->isShutdown());
    auto renewed = a.getExecutorService();
    EXPECT_NE(renewed, executor);
    EXPECT_FALSE(renewed->isShutdown());
    // The old stop task runs again at the next shutdown without touching the new executor.
    b.setEngine(SshEngine::create());
    // A context with another engine gets the same renewed executor, yet it is the second shutdown
    // of the first engine, through which a asked for it, that stops it.
    EXPECT_EQ(b.getExecutorService(), renewed);
    engine->shutdownNow(false, 0);
    EXPECT_TRUE(renewed->isShutdown());
}

// At exit the executor stops whatever queued its stop, a task it is running is waited for, and
// from then on work is refused: a new executor would outlive every hook. With an engine stopped
// before exit, the stop it was given for a later executor would never run.
TEST(SshContextDeathTest, AfterTheExitHooksNoExecutorRunsWork) {
    // This style runs the test binary anew for the child. A plain fork would copy just the calling
    // thread and leave behind any threads that earlier tests had started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool withStoppedEngine : {false, true}) {
        // The exit code tells how far the child came: 3 is the expected refusal, 4 means the
        // running task was not waited for, 5 that a working executor was handed out after the
        // hooks, and 6 that it took new work.
        EXPECT_EXIT(
            {
                TestContext context;
                if (withStoppedEngine) {
                    auto engine = SshEngine::create();
                    engine->startup({});
                    context.setEngine(engine);
                    // The engine's shutdown tasks have already run when the executor is requested
                    // below, so its stop is left to the exit hooks.
                    engine->shutdownNow(false, 0);
                }
                auto finished = std::make_shared<std::atomic<bool>>(false);
                context.getExecutorService()->submit([finished] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    finished->store(true);
                });
                ExitHooks::runAll(std::chrono::milliseconds(5000));
                if (!finished->load()) {
                    std::exit(4);
                }
                auto after = context.getExecutorService();
                if (!after->isShutdown()) {
                    std::exit(5);
                }
                try {
                    after->submit([] {});
                } catch (const RejectedExecutionException&) {
                    std::exit(3);
                }
                std::exit(6);
            },
            ::testing::ExitedWithCode(3), "")
            << (withStoppedEngine ? "with an engine stopped before exit" : "without an engine");
    }
}

}  // namespace
}  // namespace tarnwell::ssh::test
