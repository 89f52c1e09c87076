/*
 * Pins the component catalogue to tables written out by hand: names, sizes, security levels,
 * priorities and default state. The cipher and MAC tests walk the catalogue and their table by the
 * same index, so the order of entries matters as well as their values. Each factory is asked for
 * its keys, then creates an object whose own answers are compared with the row and which must
 * accept oversized key material. The last test feeds the default-enabled factories through a
 * registry and compares the resulting preference order, which follows from the priorities in the
 * tables.
 */
#include "ssh/components/ComponentCatalogue.h"

#include <gtest/gtest.h>

#include <vector>

#include "ssh/components/AbstractJCECipher.h"
#include "ssh/components/ComponentFactory.h"
#include "ssh/components/Hmacs.h"
#include "ssh/components/TestSupport.h"

namespace tarnwell::ssh {
namespace {

using Names = std::vector<std::string>;

// Expected values for one cipher, with block, key and mac in bytes. isMac is true on just the rows
// with a nonzero mac, the ciphers that authenticate packets themselves. The enabled value also
// decides whether the cipher can appear in the ranking test, since rankedCopy leaves out factories
// that are off by default.
struct CipherRow {
    const char* name;
    std::size_t block, key, mac;
    bool isMac;
    SecurityLevel level;
    int32_t priority;
    bool enabled;
};

// The cipher tables, in catalogue order.
const CipherRow kCiphers[] = {
    {"none", 8, 8, 0, false, SecurityLevel::WEAK, 0, true},
    {"aes128-cbc", 16, 16, 0, false, SecurityLevel::WEAK, 0, false},
    {"aes128-ctr", 16, 16, 0, false, SecurityLevel::STRONG, 2000, true},
    {"aes128-gcm@openssh.com", 16, 16, 16, true, SecurityLevel::PARANOID, 5000, true},
    {"aes192-cbc", 16, 24, 0, false, SecurityLevel::WEAK, 1, false},
    {"aes192-ctr", 16, 24, 0, false, SecurityLevel::STRONG, 2001, true},
    {"aes256-cbc", 16, 32, 0, false, SecurityLevel::WEAK, 3, false},
    {"aes256-ctr", 16, 32, 0, false, SecurityLevel::STRONG, 2002, true},
    {"aes256-gcm@openssh.com", 16, 32, 16, true, SecurityLevel::PARANOID, 6000, true},
    {"arcfour", 8, 16, 0, false, SecurityLevel::WEAK, 0, false},
    {"arcfour128", 8, 16, 0, false, SecurityLevel::WEAK, 0, false},
    {"arcfour256", 8, 32, 0, false, SecurityLevel::WEAK, 1, false},
    {"blowfish-cbc", 8, 16, 0, false, SecurityLevel::WEAK, 0, false},
    {"3des-cbc", 8, 24, 0, false, SecurityLevel::WEAK, -1, false},
    {"3des-ctr", 8, 24, 0, false, SecurityLevel::WEAK, 0, true},
    {"chacha20-poly1305@openssh.com", 8, 64, 16, true, SecurityLevel::PARANOID, 4000, true},
};

// Expected values for one MAC. The length is checked against getMacLength and size against
// getMacSize; they differ for truncated variants, such as hmac-sha2-512-96 with 12 of 64 bytes or
// umac-32 with 4 of 16. There is no enabled column because all MACs are expected to be on by
// default.
struct MacRow {
    const char* name;
    std::size_t length, size;
    bool etm;
    SecurityLevel level;
    int32_t priority;
};

// Rows must stand in the order of ComponentCatalogue::macs(), since the test pairs them by index.
// Several rows share a priority, for example the three at 2000, and their relative rank is then
// settled by the registry and not by this table.
const MacRow kMacs[] = {
    {"none", 0, 0, false, SecurityLevel::WEAK, 0},
    {"hmac-md5", 16, 16, false, SecurityLevel::WEAK, 0},
    {"hmac-md5-96", 12, 16, false, SecurityLevel::WEAK, 0},
    {"hmac-md5-etm@openssh.com", 16, 16, true, SecurityLevel::WEAK, 1},
    {"hmac-ripemd160", 20, 20, false, SecurityLevel::WEAK, 1},
    {"hmac-ripemd160-etm@openssh.com", 20, 20, true, SecurityLevel::WEAK, 2},
    {"hmac-sha1", 20, 20, false, SecurityLevel::WEAK, 5},
    {"hmac-sha1-96", 12, 20, false, SecurityLevel::WEAK, 5},
    {"hmac-sha1-etm@openssh.com", 20, 20, true, SecurityLevel::WEAK, 6},
    {"hmac-sha2-256", 32, 32, false, SecurityLevel::STRONG, 2000},
    {"hmac-sha2-256-96", 12, 32, false, SecurityLevel::STRONG, 2000},
    {"hmac-sha256@ssh.com", 32, 32, false, SecurityLevel::STRONG, 2000},
    {"hmac-sha2-256-etm@openssh.com", 32, 32, true, SecurityLevel::STRONG, 2001},
    {"hmac-sha2-512", 64, 64, false, SecurityLevel::PARANOID, 3000},
    {"hmac-sha2-512-96", 12, 64, false, SecurityLevel::PARANOID, 3000},
    {"hmac-sha2-512-etm@openssh.com", 64, 64, true, SecurityLevel::PARANOID, 3001},
    {"umac-32", 4, 16, false, SecurityLevel::STRONG, 1000},
    {"umac-64", 8, 16, false, SecurityLevel::STRONG, 1001},
    {"umac-96", 12, 16, false, SecurityLevel::STRONG, 1002},
    {"umac-128", 16, 16, false, SecurityLevel::STRONG, 1003},
    {"umac-32@openssh.com", 4, 16, false, SecurityLevel::STRONG, 1004},
    {"umac-64@openssh.com", 8, 16, false, SecurityLevel::STRONG, 1005},
    {"umac-96@openssh.com", 12, 16, false, SecurityLevel::STRONG, 1006},
    {"umac-128@openssh.com", 16, 16, false, SecurityLevel::STRONG, 1007},
    {"umac-32-etm@openssh.com", 4, 16, true, SecurityLevel::STRONG, 1008},
    {"umac-64-etm@openssh.com", 8, 16, true, SecurityLevel::STRONG, 1009},
    {"umac-96-etm@openssh.com", 12, 16, true, SecurityLevel::STRONG, 1010},
    {"umac-128-etm@openssh.com", 16, 16, true, SecurityLevel::STRONG, 1011},
};

TEST(ComponentCatalogueTest, EveryCipherInstantiatesWithItsTableValuesAndPassesTheLiveTest) {
    const auto& providers = test::providers();
    const auto& list = ComponentCatalogue::ciphers();
    // Has to stop the test on a mismatch, because the loop indexes kCiphers with positions from
    // the catalogue.
    ASSERT_EQ(list.size(), std::size(kCiphers));
    // Far longer than the largest key in the table, 64 bytes, so each init must take just the part
    // it needs and not reject the excess.
    std::vector<uint8_t> material(1024, 0x3c);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CipherRow& row = kCiphers[i];
        SCOPED_TRACE(row.name);
        // Exactly one name per cipher: an added alias would fail here.
        EXPECT_EQ(list[i]->getKeys(), Names{row.name});
        EXPECT_EQ(list[i]->isEnabledByDefault(), row.enabled);
        // The prefix covers arcfour, arcfour128 and arcfour256. 3des-cbc is not among them, so it
        // must work with the default provider alone.
        const bool legacy = std::string_view(row.name).starts_with("arcfour") ||
                            std::string_view(row.name) == "blowfish-cbc";
        if (legacy && !providers.legacyLoaded) {
            // Only creation is skipped; the name and the default state of this row have already
            // been checked.
            continue;
        }
        auto c = list[i]->create();
        EXPECT_EQ(c->getAlgorithm(), row.name);
        EXPECT_EQ(c->getBlockSize(), row.block);
        EXPECT_EQ(c->getKeyLength(), row.key);
        EXPECT_EQ(c->getMacLength(), row.mac);
        EXPECT_EQ(c->isMAC(), row.isMac);
        EXPECT_EQ(c->getSecurityLevel(), row.level);
        EXPECT_EQ(c->getPriority(), row.priority);
        // The registry's live test: 1024-byte IV and key.
        EXPECT_NO_THROW(c->init(SshCipher::ENCRYPT_MODE, material, material));
        // Ciphers not built on AbstractJCECipher give a null pointer here and have no provider to
        // compare.
        if (auto* jce = dynamic_cast<AbstractJCECipher*>(c.get())) {
            EXPECT_EQ(*jce->getProvider(), legacy ? "legacy" : "default");
        }
    }
}

TEST(ComponentCatalogueTest, EveryMacInstantiatesWithItsTableValues) {
    test::providers();
    const auto& list = ComponentCatalogue::macs();
    ASSERT_EQ(list.size(), std::size(kMacs));
    for (std::size_t i = 0; i < list.size(); ++i) {
        const MacRow& row = kMacs[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(list[i]->getKeys(), Names{row.name});
        // Holds even for the weak MACs, which is why the ranking test expects every row of kMacs.
        EXPECT_TRUE(list[i]->isEnabledByDefault());
        auto m = list[i]->create();
        EXPECT_EQ(m->getAlgorithm(), row.name);
        EXPECT_EQ(m->getMacLength(), row.length);
        EXPECT_EQ(m->getMacSize(), row.size);
        EXPECT_EQ(m->isETM(), row.etm);
        EXPECT_EQ(m->getSecurityLevel(), row.level);
        EXPECT_EQ(m->getPriority(), row.priority);
        // Line up the flag with the name itself, independently of the table, so that a wrong etm
        // value in a row cannot be matched by the same mistake in the component.
        EXPECT_EQ(m->isETM(), std::string_view(row.name).ends_with("-etm@openssh.com"));
        // 1024 bytes exceed every key size in the table; the MAC has to cope with the surplus.
        EXPECT_NO_THROW(m->init(std::vector<uint8_t>(1024, 0)));
        // The provider is compared only for MACs derived from AbstractHmac; for others the cast
        // yields null.
        if (auto* h = dynamic_cast<AbstractHmac*>(m.get())) {
            EXPECT_EQ(*h->getProvider(), "default");
        }
    }
}

TEST(ComponentCatalogueTest, DigestsAndCompressionsAreCatalogued) {
    test::providers();
    // The SHA digests are reachable under two spellings, MD5 under one. The comparison covers the
    // order of the names too, with the hyphenated form first.
    const std::vector<Names> digestNames = {{"MD5"},
                                            {"SHA-1", "SHA1"},
                                            {"SHA-256", "SHA256"},
                                            {"SHA-384", "SHA384"},
                                            {"SHA-512", "SHA512"}};
    // Digest lengths in bytes, parallel to digestNames.
    const std::size_t lengths[] = {16, 20, 32, 48, 64};
    const auto& digests = ComponentCatalogue::digests();
    ASSERT_EQ(digests.size(), digestNames.size());
    for (std::size_t i = 0; i < digests.size(); ++i) {
        EXPECT_EQ(digests[i]->getKeys(), digestNames[i]);
        EXPECT_EQ(digests[i]->create()->getDigestLength(), lengths[i]);
        EXPECT_EQ(digests[i]->create()->getProvider(), "default");
    }
    // The none compression has its own accessor and must not appear in the list checked below.
    EXPECT_EQ(ComponentCatalogue::noneCompression()->getKeys(), Names{"none"});
    Names compressions;
    for (const auto& f : ComponentCatalogue::compressions()) {
        // Takes just the first key of each factory, so a further alias would go unnoticed here.
        compressions.push_back(f->getKeys().front());
    }
    EXPECT_EQ(compressions, (Names{"zlib", "zlib@openssh.com"}));
}

// Registering the catalogue as the registry does (filled by add, handed out as a copy, ranked at
// WEAK by a connection context) gives the preference orders below; equal priorities fall to the
// name-table enumeration rule.
template <class T>
Names rankedCopy(const std::vector<std::shared_ptr<const ComponentInstanceFactory<T>>>& list) {
    ComponentFactory<T> registry;
    for (const auto& f : list) {
        // Of the 16 ciphers, eight are off by default (the CBC and arcfour ones), which leaves the
        // eight names expected in the ranking. No MAC is dropped.
        if (f->isEnabledByDefault()) {
            registry.add(f);
        }
    }
    // Ranking is done on the clone, so the registry that was filled stays unconfigured, as it does
    // when several connections draw on one registry.
    ComponentFactory<T> copy = registry.clone();
    // WEAK is the lowest bar: entries of that level, such as none and 3des-ctr, stay in the
    // result.
    copy.configureSecurityLevel(SecurityLevel::WEAK);
    return copy.toArray();
}

TEST(ComponentCatalogueTest, RankingReproducesTheRegistryOrders) {
    test::providers();
    // Highest priority first: 6000, 5000, 4000, then 2002, 2001 and 2000. The last two, none and
    // 3des-ctr, both have priority 0, so their order comes from the tie rule.
    EXPECT_EQ(
        rankedCopy(ComponentCatalogue::ciphers()),
        (Names{"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com",
               "aes256-ctr", "aes192-ctr", "aes128-ctr", "none", "3des-ctr"}));
    EXPECT_EQ(rankedCopy(ComponentCatalogue::macs()), (Names{"hmac-sha2-512-etm@openssh.com",
                                                             "hmac-sha2-512",
                                                             "hmac-sha2-512-96",
                                                             "hmac-sha2-256-etm@openssh.com",
                                                             "hmac-sha256@ssh.com",
                                                             "hmac-sha2-256",
                                                             "hmac-sha2-256-96",
                                                             "umac-128-etm@openssh.com",
                                                             "umac-96-etm@openssh.com",
                                                             "umac-64-etm@openssh.com",
                                                             "umac-32-etm@openssh.com",
                                                             "umac-128@openssh.com",
                                                             "umac-96@openssh.com",
                                                             "umac-64@openssh.com",
                                                             "umac-32@openssh.com",
                                                             "umac-128",
                                                             "umac-96",
                                                             "umac-64",
                                                             "umac-32",
                                                             "hmac-sha1-etm@openssh.com",
                                                             "hmac-sha1-96",
                                                             "hmac-sha1",
                                                             "hmac-ripemd160-etm@openssh.com",
                                                             "hmac-ripemd160",
                                                             "hmac-md5-etm@openssh.com",
                                                             "hmac-md5",
                                                             "none",
                                                             "hmac-md5-96"}));
}

}  // namespace
}  // namespace tarnwell::ssh
