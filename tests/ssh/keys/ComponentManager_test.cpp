/*
 * Checks the algorithm registry: which names it holds, how they rank at the WEAK level, and how
 * "disable." properties take names out. The plain tests share the one manager of the process and
 * change only the factories its getters hand out, never the manager itself. The death tests need a
 * process of their own, since a property counts only if it is set before the first getInstance
 * call. They report back through the exit code. The ranked lists are compared whole, so an
 * algorithm that is added, dropped or moved shows up here.
 */
#include "ssh/keys/ComponentManager.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "KeyTestSupport.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/SshKeyFingerprint.h"

namespace tarnwell::ssh {
namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty list gives one empty string, so a
// stray comma in a list makes a comparison fail instead of going unnoticed.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The bound includes the size so that a trailing comma still yields its empty last piece: for
    // "a," the second round starts at 2, the length, where substr is still valid.
    while (at <= list.size()) {
        const std::size_t comma = list.find(',', at);
        out.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return out;
}

// Takes the factory by value, so the ranking is applied to a copy. The level has to be set before
// toArray, which then returns the names in their ranked order.
template <class T>
std::vector<std::string> rankedAtWeak(ComponentFactory<T> factory) {
    factory.configureSecurityLevel(SecurityLevel::WEAK);
    return factory.toArray();
}

// The preference orders a connection context obtains when it ranks its copies at WEAK ("none"
// stays in the lists; the commercial SHA-256 MAC is "hmac-sha256@ssh.com").
TEST(ComponentManagerTest, RankedOrders) {
    const ComponentManager& m = ComponentManager::getInstance();
    EXPECT_EQ(rankedAtWeak(m.supportedSsh2CiphersCS()),
              split("aes256-gcm@openssh.com,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                    "aes256-ctr,aes192-ctr,aes128-ctr,none,3des-ctr"));
    // The server-to-client list is held against the client-to-server one, so the expected order is
    // written out only once and the two directions cannot drift apart.
    EXPECT_EQ(rankedAtWeak(m.supportedSsh2CiphersSC()), rankedAtWeak(m.supportedSsh2CiphersCS()));
    EXPECT_EQ(
        rankedAtWeak(m.supportedHMacsCS()),
        split("hmac-sha2-512-etm@openssh.com,hmac-sha2-512,hmac-sha2-512-96,"
              "hmac-sha2-256-etm@openssh.com,hmac-sha256@ssh.com,hmac-sha2-256,hmac-sha2-256-96,"
              "umac-128-etm@openssh.com,umac-96-etm@openssh.com,umac-64-etm@openssh.com,"
              "umac-32-etm@openssh.com,umac-128@openssh.com,umac-96@openssh.com,"
              "umac-64@openssh.com,umac-32@openssh.com,umac-128,umac-96,umac-64,umac-32,"
              "hmac-sha1-etm@openssh.com,hmac-sha1-96,hmac-sha1,hmac-ripemd160-etm@openssh.com,"
              "hmac-ripemd160,hmac-md5-etm@openssh.com,hmac-md5,none,hmac-md5-96"));
    EXPECT_EQ(rankedAtWeak(m.supportedHMacsSC()), rankedAtWeak(m.supportedHMacsCS()));
    EXPECT_EQ(
        rankedAtWeak(m.supportedPublicKeys()),
        split("ssh-ed25519,ssh-ed448,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
              "rsa-sha2-512,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
              "ecdsa-sha2-nistp256-cert-v01@openssh.com,ecdsa-sha2-nistp384-cert-v01@openssh.com,"
              "rsa-sha2-256,rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com,"
              "ssh-rsa-cert-v01@openssh.com,ssh-rsa,ssh-dss,ssh-ed25519-cert-v01@openssh.com"));
    // Digests are listed without setting a level. Apart from MD5, each appears under two names,
    // the dashed one first, and both can be looked up.
    EXPECT_EQ(m.supportedDigests().toArray(),
              split("MD5,SHA-1,SHA1,SHA-256,SHA256,SHA-384,SHA384,SHA-512,SHA512"));
}

// Covers two different states. A name that is off is missing from the factory, and asking for it
// throws. The name "ssh-dss" is present and can be looked up, yet is left out of the proposal.
TEST(ComponentManagerTest, OffAndNeverAdvertisedNames) {
    const ComponentManager& m = ComponentManager::getInstance();
    auto ciphers = m.supportedSsh2CiphersCS();
    for (const char* off : {"aes128-cbc", "arcfour", "blowfish-cbc", "3des-cbc"}) {
        EXPECT_FALSE(ciphers.contains(off));
    }
    try {
        ciphers.getInstance("aes128-cbc");
        // Reached only if getInstance returns, so a cipher that was switched on by mistake fails
        // the test here.
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::UNSUPPORTED_ALGORITHM);
        EXPECT_STREQ(e.what(), "aes128-cbc is not supported");
    }
    auto keys = m.supportedPublicKeys();
    EXPECT_FALSE(keys.contains("ssh-mldsa44-ed25519"));
    EXPECT_FALSE(keys.contains("ssh-mldsa87-p384"));
    EXPECT_TRUE(keys.contains("ssh-dss"));
    keys.configureSecurityLevel(SecurityLevel::WEAK);
    // The argument asks for "ssh-dss" to be preferred. Even so it does not appear, and the list
    // still opens with the top-ranked key.
    const std::string proposal = keys.createDelimitedList("ssh-dss");
    EXPECT_EQ(proposal.find("ssh-dss"), std::string::npos);
    EXPECT_EQ(proposal.rfind("ssh-ed25519,", 0), 0u);

    // Cutting one copy down to a single cipher must leave the manager's own list whole, otherwise
    // one connection's settings would reach the next.
    auto copy = m.supportedSsh2CiphersCS();
    copy.removeAllBut("aes128-ctr");
    EXPECT_EQ(copy.toArray().size(), 1u);
    EXPECT_GT(m.supportedSsh2CiphersCS().toArray().size(), 1u);
}

// The registration log and the "disable." properties, in a fresh process: the manager is built
// once per process.
TEST(ComponentManagerDeathTest, RegistrationLinesAndDisabledNames) {
    // The threadsafe style starts the test binary again for the child. A plain fork would inherit
    // a manager that earlier tests had already built, and the properties set below would come too
    // late.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The properties and the log context are set before getInstance, because registration happens
    // during that call and is not repeated. Ciphers and MACs are registered once per direction,
    // which is why their lines are counted twice, while public keys have a single list and one
    // line each.
    EXPECT_EXIT(
        {
            Properties::set("disable.aes128-ctr", "");
            Properties::set("disable.SHA-256", "x");
            test::CapturingContext log;
            Log::setupCurrentContext(log);
            const ComponentManager& m = ComponentManager::getInstance();
            Log::clearCurrentContext();
            int failures = 0;
            auto check = [&](bool ok, const char* what) {
                // Failures are printed and counted instead of ending the child, so one run reports
                // every broken check. The count then decides the exit code, which is all the
                // parent looks at.
                if (!ok) {
                    std::fprintf(stderr, "check failed: %s\n", what);
                    ++failures;
                }
            };
            check(!m.supportedSsh2CiphersCS().contains("aes128-ctr"), "aes128-ctr absent");
            check(!m.supportedSsh2CiphersSC().contains("aes128-ctr"), "aes128-ctr absent SC");
            check(!m.supportedDigests().contains("SHA-256") &&
                      !m.supportedDigests().contains("SHA256"),
                  "SHA-256 absent");
            check(log.count("   aes128-ctr WILL NOT be supported because it has been explicitly "
                            "disabled by a system property") == 2,
                  "disabled line twice");
            check(log.count(
                      "   ssh-mldsa44-ed25519 WILL NOT be supported because it has been "
                      "disabled by default by the vendor. It may be re-enabled programatically.") ==
                      1,
                  "vendor line");
            check(log.count("   aes128-cbc WILL NOT be supported because it has been disabled by "
                            "default") == 2,
                  "cbc vendor lines");
            check(log.count("   aes256-ctr will be supported using JCE Provider default") == 2,
                  "ctr lines");
            check(log.count("   ssh-ed25519 will be supported using JCE Provider default") == 1,
                  "ed25519 line");
            check(log.count("   umac-64 will be supported") == 2, "umac lines");
            check(log.count("   hmac-sha2-256 will be supported using JCE Provider default") == 2,
                  "provider-backed MAC lines");
            check(log.count("   umac-64 will be supported using") == 0, "umac is no provider MAC");
            // Ciphers of our own pass silently; the "none" lines are the MAC's, once per direction.
            check(log.count("   chacha20-poly1305@openssh.com will be supported") == 0,
                  "own cipher silent");
            check(log.count("   none will be supported") == 2, "none MAC lines only");
            // Without a SHA-256 digest no fingerprint can be made: the blob form raises the
            // registry's SshException, the key form turns it into an illegal-state error.
            try {
                SshKeyFingerprint::getFingerprint(test::Bytes{1, 2, 3});
                // Runs only when no exception was thrown, so a fingerprint made without its digest
                // counts as a failure.
                check(false, "blob fingerprint raises");
            } catch (const SshException& e) {
                check(e.getReason() == SshException::UNSUPPORTED_ALGORITHM, "reason 7");
            }
            try {
                SshKeyFingerprint::getFingerprint(
                    *JCEComponentManager::generateEd25519KeyPair().getPublicKey());
                check(false, "key fingerprint raises");
            } catch (const IllegalStateException& e) {
                // The message has the undashed name although the property disabled "SHA-256": the
                // fingerprint code asks for the second name, and that went away together with the
                // primary one.
                check(std::string(e.what()) == "SHA256 is not supported", "same message");
            } catch (...) {
                // Catches other exception types, so that a wrong one is recorded as a failed check
                // and the remaining checks still run.
                check(false, "illegal-state error");
            }
            check(log.count("Initializing public keys") == 1, "phase line");
            check(log.count("Leaving provider configuration as running a native build.") == 1,
                  "native line");

            std::exit(failures == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// "disable." takes the primary name only: the digest's second name does not disable it.
TEST(ComponentManagerDeathTest, DisablingAnAliasHasNoEffect) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if both names are still there. Setting the property inside the
    // child also keeps it away from the other tests in this process.
    EXPECT_EXIT(
        {
            Properties::set("disable.SHA256", "x");
            const auto digests = ComponentManager::getInstance().supportedDigests();
            std::exit(digests.contains("SHA-256") && digests.contains("SHA256") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwell::ssh
