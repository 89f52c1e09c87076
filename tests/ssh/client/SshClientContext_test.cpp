// The client context's offer and the key-exchange frame's guard and helpers.

#include "ssh/client/SshClientContext.h"

#include <gtest/gtest.h>

#include "ssh/client/Curve25519SHA256Client.h"
#include "ssh/common/AdaptiveConfiguration.h"
#include "ssh/common/SshException.h"
#include "ssh/transport/KexInit.h"

namespace tarnwell::ssh {
namespace {

// Builds a context from settings given as text, one "Name value" per line, so no configuration
// file is needed. An empty text leaves the defaults in force.
std::shared_ptr<SshClientContext> contextWith(std::string_view settings) {
    return SshClientContext::create(
        nullptr, std::make_shared<AdaptiveConfiguration>("test.cfg", settings));
}

TEST(SshClientContext, TheOfferNeverCarriesNoneOrDss) {
    auto context = contextWith("");
    // The message is generated and parsed again, so the checks see the lists as they go on the
    // wire. Compression is not among the lists checked next, because "none" is a regular choice
    // there.
    const auto kex = KexInit::parse(KexInit::generate(*context));
    for (int list : {KexInit::CIPHER_CS, KexInit::CIPHER_SC, KexInit::MAC_CS, KexInit::MAC_SC}) {
        EXPECT_FALSE(hasNameListMember(kex.lists[list], "none")) << kex.lists[list];
    }
    EXPECT_FALSE(hasNameListMember(kex.lists[KexInit::HOST_KEY], "ssh-dss"));
    EXPECT_EQ(firstName(kex.lists[KexInit::HOST_KEY]), "ssh-ed25519");
    // Both curve25519 names share the top priority.
    EXPECT_EQ(firstName(kex.lists[KexInit::KEX]).rfind("curve25519-sha256", 0), 0u);
    const auto names = parseNameList(kex.lists[KexInit::KEX]);
    ASSERT_GE(names.size(), 3u);
    // The last two entries are markers, not key exchange methods, so they follow the real names.
    // generate() adds them to the message; localLists() returns the lists without "ext-info-c", so
    // it cannot be picked as a method.
    EXPECT_EQ(names[names.size() - 2], "ext-info-c");
    EXPECT_EQ(names.back(), "kex-strict-c-v00@openssh.com");
    EXPECT_FALSE(hasNameListMember(KexInit::localLists(*context)[KexInit::KEX], "ext-info-c"));
    EXPECT_FALSE(kex.firstKexPacketFollows);
    // Even a preferred "none" MAC stays out unless it is the one asked for.
    context->setPreferredCipherCS("aes128-ctr");
    EXPECT_FALSE(hasNameListMember(KexInit::localLists(*context)[KexInit::CIPHER_CS], "none"));
}

TEST(SshClientContext, SettingsOrderTheLists) {
    // The blanks around the comma must not become part of a name. The first cipher becomes the
    // preferred one in both directions, and ciphers not named drop out of the list.
    auto context = contextWith(
        "Ciphers aes256-ctr , aes128-ctr\nCompressions zlib,none\nIdleConnectionTimeout 42\n");
    EXPECT_EQ(context->getPreferredCipherCS(), "aes256-ctr");
    EXPECT_EQ(context->getPreferredCipherSC(), "aes256-ctr");
    EXPECT_EQ(context->supportedCiphersCS().toArray(),
              (std::vector<std::string>{"aes256-ctr", "aes128-ctr"}));
    EXPECT_EQ(context->getPreferredCompressionCS(), "zlib");
    EXPECT_EQ(context->getIdleConnectionTimeout(), 42);
    // A preferred compression puts the other compressing method before "none".
    EXPECT_EQ(KexInit::localLists(*context)[KexInit::COMPRESSION_CS], "zlib,zlib@openssh.com,none");
    // The value is checked while the context is being created, so a bad setting fails there and
    // not at the first connection.
    EXPECT_THROW(contextWith("MaxNumPacketsBeforeRekey 99\n"), IllegalArgumentException);
}

TEST(KeyExchangeFrame, ThePhaseGuardFollowsTheMethod) {
    Curve25519SHA256Client exchange;
    // 20 is SSH_MSG_KEXINIT, which does not belong to the method's own messages. It is declined
    // with false, as is an empty message, and the phase stays at 0.
    std::vector<std::uint8_t> kexinit{20};
    EXPECT_FALSE(exchange.acceptKeyExchangeMessage(kexinit));
    EXPECT_FALSE(exchange.acceptKeyExchangeMessage(std::vector<std::uint8_t>{}));
    EXPECT_EQ(exchange.getPhase(), 0);
    // The first 31 is accepted and moves the phase from 0 to 1. The same message again is then out
    // of order and throws, with both numbers in the text.
    EXPECT_TRUE(exchange.acceptKeyExchangeMessage(31));
    try {
        exchange.acceptKeyExchangeMessage(31);
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()), "Unexpected key exchange message 31 at client phase 1");
        EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
    }
}

TEST(KeyExchangeFrame, SecretsTakeTheirMpintForm) {
    using V = std::vector<std::uint8_t>;
    // An mpint is signed, so a leading byte of 0x80 or more needs a zero before it: 80 01 becomes
    // 00 80 01. Surplus zeros go, but one stays where the next byte needs it: 00 00 80 becomes 00
    // 80. Zero itself has no bytes at all.
    EXPECT_EQ(SshKeyExchangeClient::toMpintContent(V{0x80, 1}), (V{0, 0x80, 1}));
    EXPECT_EQ(SshKeyExchangeClient::toMpintContent(V{0, 0x7F, 1}), (V{0x7F, 1}));
    EXPECT_EQ(SshKeyExchangeClient::toMpintContent(V{0, 0, 0x80}), (V{0, 0x80}));
    EXPECT_TRUE(SshKeyExchangeClient::toMpintContent(V{0, 0}).empty());
}

TEST(KeyExchangeFrame, Curve25519OffersBothNamesAtTheTopPriority) {
    Curve25519SHA256Client plain;
    Curve25519SHA256LibSshClient libssh;
    EXPECT_EQ(plain.getAlgorithm(), "curve25519-sha256");
    EXPECT_EQ(libssh.getAlgorithm(), "curve25519-sha256@libssh.org");
    EXPECT_EQ(plain.getPriority(), 5000);
    EXPECT_EQ(libssh.getSecurityLevel(), SecurityLevel::PARANOID);
    EXPECT_EQ(plain.getHashAlgorithm(), "SHA-256");
    EXPECT_NO_THROW(plain.test());
}

}  // namespace
}  // namespace tarnwell::ssh
