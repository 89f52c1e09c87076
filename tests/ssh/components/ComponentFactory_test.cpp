/*
 * Checks ComponentFactory, which maps algorithm names to instance factories and also keeps an
 * ordered list of the names in use. The fakes supply components with a chosen name, priority and
 * level, so each expected order can be worked out by hand. A typical test adds factories, rebuilds
 * the list with configureSecurityLevel or narrows it with removeAllBut or order, and then compares
 * toArray, createDelimitedList or getInstance. Lookup and list are separate: a name filtered out
 * of the list can still be created.
 */
#include "ssh/components/ComponentFactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::ssh {
namespace {

// A minimal ranked component: name, priority and level fixed by its factory.
class FakeComponent : public SecureComponent {
  public:
    FakeComponent(std::string name, int32_t priority, SecurityLevel level)
        : name_(std::move(name)), priority_(priority), level_(level) {}
    std::string getAlgorithm() const override { return name_; }
    int32_t getPriority() const override { return priority_; }
    SecurityLevel getSecurityLevel() const override { return level_; }

  private:
    std::string name_;
    int32_t priority_;
    SecurityLevel level_;
};

class FakeFactory : public ComponentInstanceFactory<SecureComponent> {
  public:
    FakeFactory(std::vector<std::string> names, int32_t priority,
                SecurityLevel level = SecurityLevel::STRONG, bool failing = false)
        : names_(std::move(names)), priority_(priority), level_(level), failing_(failing) {}
    std::unique_ptr<SecureComponent> create() const override {
        // The failure comes at create, not at construction, so a broken factory can be registered
        // like any other and the error appears once an instance is needed.
        if (failing_) {
            throw IOException(std::string("provider gone"));
        }
        // Reports the first name whichever alias was looked up, so names_ must not be empty.
        // Priority and level are carried by the component, not by the factory, so a caller has to
        // create one to learn them.
        return std::make_unique<FakeComponent>(names_.front(), priority_, level_);
    }
    std::vector<std::string> getKeys() const override { return names_; }

  private:
    std::vector<std::string> names_;
    int32_t priority_;
    SecurityLevel level_;
    bool failing_;
};

using Factory = ComponentFactory<SecureComponent>;

std::shared_ptr<FakeFactory> fake(std::string name, int32_t priority,
                                  SecurityLevel level = SecurityLevel::STRONG) {
    return std::make_shared<FakeFactory>(std::vector<std::string>{std::move(name)}, priority,
                                         level);
}

// Bars ssh-dss from advertised lists while leaving it registered, listed by toArray and creatable.
class NeverAdvertisesDss : public ComponentFactoryOwner {
  public:
    bool isNeverAdvertised(std::string_view name) const override { return name == "ssh-dss"; }
};

using Names = std::vector<std::string>;

TEST(ComponentFactoryTest, AddRegistersEveryNameAndKeepsFirstPositions) {
    Factory f;
    auto sha256 = std::make_shared<FakeFactory>(Names{"SHA-256", "SHA256"}, 1);
    f.add(sha256);
    EXPECT_EQ(f.toArray(), (Names{"SHA-256", "SHA256"}));
    EXPECT_EQ(f.getInstance("SHA256")->getAlgorithm(), "SHA-256");

    f.add(fake("aes128-ctr", 1));
    f.add(fake("SHA-256", 7));  // replaces the factory, keeps the place
    EXPECT_EQ(f.toArray(), (Names{"SHA-256", "SHA256", "aes128-ctr"}));
    EXPECT_EQ(f.getInstance("SHA-256")->getPriority(), 7);
    // Each alias has its own entry: replacing SHA-256 with a factory of priority 7 leaves SHA256
    // on the first factory, with priority 1.
    EXPECT_EQ(f.getInstance("SHA256")->getPriority(), 1);
}

TEST(ComponentFactoryTest, GetInstanceFailures) {
    Factory f;
    f.add(std::make_shared<FakeFactory>(Names{"broken"}, 0, SecurityLevel::STRONG, true));
    // FAIL() returns from the test if nothing is thrown. The explicit try block is needed because
    // the reason and text are checked, not just the type.
    try {
        f.getInstance("nope");
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.reason(), SshException::UNSUPPORTED_ALGORITHM);
        EXPECT_STREQ(e.what(), "nope is not supported");
    }
    try {
        f.getInstance("broken");
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.reason(), SshException::INTERNAL_ERROR);
        EXPECT_STREQ(e.what(), "provider gone");
        // The provider's IOException is wrapped: its message becomes the text of the SshException
        // and the original stays reachable as the cause.
        EXPECT_TRUE(e.cause());
    }
}

// Names of equal priority follow their hash bucket, so the table size decides the order. Here none
// and 3des-ctr tie at 0 while aes128-ctr leads with 2000.
TEST(ComponentFactoryTest, EnumerationRuleBreaksTiesAsSpecified) {
    Factory f;
    f.add(fake("none", 0, SecurityLevel::WEAK));
    f.add(fake("aes128-ctr", 2000));
    f.add(fake("3des-ctr", 0, SecurityLevel::WEAK));
    EXPECT_EQ(f.bucketCount(), 16u);
    EXPECT_EQ(Factory::bucketOf("none", 16), 11u);
    EXPECT_EQ(Factory::bucketOf("3des-ctr", 16), 12u);

    // The clone sizes its table for three names, 4 buckets instead of 16. That moves 3des-ctr from
    // bucket 12 to 0 and none from 11 to 3, which swaps the two.
    Factory copy = f.clone();
    EXPECT_EQ(copy.bucketCount(), 4u);
    EXPECT_EQ(Factory::bucketOf("3des-ctr", 4), 0u);
    EXPECT_EQ(Factory::bucketOf("aes128-ctr", 4), 1u);
    EXPECT_EQ(Factory::bucketOf("none", 4), 3u);

    f.configureSecurityLevel(SecurityLevel::WEAK);
    EXPECT_EQ(f.toArray(), (Names{"aes128-ctr", "none", "3des-ctr"}));
    copy.configureSecurityLevel(SecurityLevel::WEAK);
    EXPECT_EQ(copy.toArray(), (Names{"aes128-ctr", "3des-ctr", "none"}));
}

TEST(ComponentFactoryTest, CopyBucketCounts) {
    // The result is the smallest power of two whose 3/4 holds the count: 12 fits 16 exactly, 13
    // needs 32, and 28 needs 64 because 3/4 of 32 is 24. A count of 0 gives the default of 16.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 16}, {1, 2}, {3, 4}, {4, 8}, {8, 16}, {12, 16}, {13, 32}, {16, 32}, {28, 64}};
    for (auto [count, buckets] : cases) {
        EXPECT_EQ(Factory::bucketsForCopy(count), buckets) << count;
    }
    Factory f;
    for (int i = 0; i < 13; ++i) {
        f.add(fake("n" + std::to_string(i), 0));
    }
    EXPECT_EQ(f.bucketCount(), 32u);  // the 13th name exceeded 3/4 of 16
    EXPECT_EQ(Factory::nameHash(""), 0u);
    // A polynomial hash with factor 31: 97 * 31 + 98 = 3105.
    EXPECT_EQ(Factory::nameHash("ab"), uint32_t('a') * 31 + 'b');
}

TEST(ComponentFactoryTest, ConfigureSecurityLevelFiltersAndFails) {
    Factory f;
    f.add(fake("weak", 10, SecurityLevel::WEAK));
    f.add(fake("strong", 5, SecurityLevel::STRONG));
    f.add(fake("paranoid", 1, SecurityLevel::PARANOID));
    f.configureSecurityLevel(SecurityLevel::STRONG);
    EXPECT_EQ(f.toArray(), (Names{"strong", "paranoid"}));
    // The level narrows the list but not the lookup, so weak remains registered and can be
    // created.
    EXPECT_TRUE(f.contains("weak"));
    EXPECT_EQ(f.getInstance("weak")->getAlgorithm(), "weak");

    // Names taken out by removeAllBut come back when the list is rebuilt.
    f.removeAllBut("paranoid");
    EXPECT_EQ(f.toArray(), (Names{"paranoid"}));
    f.configureSecurityLevel(SecurityLevel::WEAK);
    EXPECT_EQ(f.toArray(), (Names{"weak", "strong", "paranoid"}));

    Factory none;
    // A level that leaves no name is an error, and the list is empty afterwards rather than
    // holding its earlier content.
    none.add(fake("n", 0, SecurityLevel::NONE));
    try {
        none.configureSecurityLevel(SecurityLevel::WEAK);
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.reason(), SshException::BAD_API_USAGE);
        EXPECT_STREQ(e.what(), "No algorithms supported");
    }
    EXPECT_TRUE(none.toArray().empty());

    Factory broken;
    // Rebuilding has to create each component to read its level, so a provider failure surfaces
    // here too.
    broken.add(std::make_shared<FakeFactory>(Names{"x"}, 0, SecurityLevel::STRONG, true));
    EXPECT_THROW(broken.configureSecurityLevel(SecurityLevel::WEAK), SshException);
}

TEST(ComponentFactoryTest, CreateDelimitedList) {
    Factory f;
    for (const char* n : {"aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr"}) {
        f.add(fake(n, 0));
    }
    // The preferred name moves to the front and the others keep their order. An unknown preferred
    // name changes nothing, and names in the second argument are left out.
    EXPECT_EQ(f.createDelimitedList("aes256-ctr"), "aes256-ctr,aes256-gcm@openssh.com,aes128-ctr");
    EXPECT_EQ(f.createDelimitedList("missing"), "aes256-gcm@openssh.com,aes128-ctr,aes256-ctr");
    EXPECT_EQ(f.createDelimitedList("aes256-ctr", {"aes128-ctr"}),
              "aes256-ctr,aes256-gcm@openssh.com");
    EXPECT_EQ(Factory().createDelimitedList("x"), "");

    // Declared before the factories that are given its address, so it is destroyed after them.
    NeverAdvertisesDss owner;
    Factory keys(&owner);
    keys.add(fake("ssh-ed25519", 9999));
    keys.add(fake("ssh-dss", 0, SecurityLevel::WEAK));
    keys.add(fake("ssh-rsa", 1000, SecurityLevel::WEAK));
    // Preferring a barred name does not bring it back into the string.
    EXPECT_EQ(keys.createDelimitedList("ssh-dss"), "ssh-ed25519,ssh-rsa");
    EXPECT_EQ(keys.createDelimitedList("ssh-rsa"), "ssh-rsa,ssh-ed25519");
    // The clone keeps the owner's rule as well: ssh-dss is still missing.
    EXPECT_EQ(keys.clone().createDelimitedList(""), "ssh-ed25519,ssh-rsa");
    EXPECT_EQ(keys.toArray(), (Names{"ssh-ed25519", "ssh-dss", "ssh-rsa"}));
    EXPECT_EQ(keys.getInstance("ssh-dss")->getAlgorithm(), "ssh-dss");
}

TEST(ComponentFactoryTest, OrderAndRemoveAllBut) {
    Factory f;
    f.add(fake("aes128-ctr", 0));
    // The unregistered x is skipped, while a name given twice is listed twice.
    EXPECT_EQ(f.order({"x", "aes128-ctr", "aes128-ctr"}), "aes128-ctr");
    EXPECT_EQ(f.toArray(), (Names{"aes128-ctr", "aes128-ctr"}));
    EXPECT_THROW(f.order({"x", "y"}), SshException);
    // The failed call left the list as it was.
    EXPECT_EQ(f.toArray(), (Names{"aes128-ctr", "aes128-ctr"}));

    Factory g;
    for (const char* n : {"none", "aes128-ctr", "aes256-ctr"}) {
        g.add(fake(n, 0));
    }
    // The argument selects but does not sort: none stays ahead of aes128-ctr as registered, and
    // the empty piece between the commas matches nothing.
    g.removeAllBut("aes128-ctr,,none");
    EXPECT_EQ(g.toArray(), (Names{"none", "aes128-ctr"}));
    g.removeAllBut(" aes128-ctr");  // pieces are not trimmed
    EXPECT_TRUE(g.toArray().empty());
    Factory h;
    h.add(fake("a", 0));
    // An empty argument keeps no name, and unlike configureSecurityLevel this does not throw on an
    // empty result.
    h.removeAllBut("");
    EXPECT_TRUE(h.toArray().empty());
}

TEST(ComponentFactoryTest, ClonesAreIndependent) {
    Factory f;
    f.add(fake("a", 1));
    f.add(fake("b", 2));
    Factory copy = f.clone();
    copy.configureSecurityLevel(SecurityLevel::WEAK);
    copy.removeAllBut("a");
    // Adding appends without sorting, so c follows a despite its higher priority. The original
    // keeps a before b for the same reason, as its list was never rebuilt.
    copy.add(fake("c", 3));
    EXPECT_EQ(f.toArray(), (Names{"a", "b"}));
    EXPECT_FALSE(f.contains("c"));
    EXPECT_EQ(copy.toArray(), (Names{"a", "c"}));
}

}  // namespace
}  // namespace tarnwell::ssh
