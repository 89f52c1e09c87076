/*
 * Covers permission masks, the signature policy and the two permission exceptions. A builder
 * collects permissions, each a name with a 32-bit mask, and the policy built from it ORs them into
 * one 64-bit mask that `check` and `checkAny` test. The signature policy is instead replaced as a
 * whole: a new object is made from the old one and put into the store, and holders of the earlier
 * one see no change.
 */
#include "ssh/common/Permissions.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"
#include "ssh/common/PermissionDeniedException.h"
#include "ssh/common/Policy.h"
#include "ssh/common/SignaturePolicy.h"
#include "ssh/common/UnauthorizedException.h"

namespace tarnwell::ssh {
namespace {

// Each value is a single bit, and the two enums share none, so flags of both can be combined in
// one mask.
enum class Forwarding : int32_t { TCP = 1, GATEWAY = 2, UNIX_DOMAIN_SOCKET = 8 };
enum class Session : int32_t { SHELL = 0x1000, EXEC = 0x2000, SUBSYSTEM = 0x4000 };

class TestPolicy : public Permissions {
  public:
    class Builder : public AbstractPermissionBuilder {
      public:
        TestPolicy build() const { return TestPolicy(*this); }
    };
    TestPolicy() = default;
    explicit TestPolicy(const Builder& b) : Permissions(b) {}
};

TEST(Permissions, GrantsExactlyTheBuiltFlags) {
    const TestPolicy none;
    for (Permission p : {Permission(Forwarding::TCP), Permission(Forwarding::GATEWAY),
                         Permission(Session::SHELL)}) {
        EXPECT_FALSE(none.check(p));
    }
    // Nothing has been granted, so a list of several flags fails as well.
    EXPECT_FALSE(none.checkAny({Forwarding::TCP, Forwarding::GATEWAY}));

    TestPolicy::Builder builder;
    builder.addPermissions(Forwarding::TCP, Forwarding::UNIX_DOMAIN_SOCKET);
    const TestPolicy policy = builder.build();
    // TCP is 1 and UNIX_DOMAIN_SOCKET is 8, so the mask is 1 | 8 = 9.
    EXPECT_EQ(policy.getMask(), 9);
    EXPECT_TRUE(policy.check(Forwarding::TCP));
    EXPECT_FALSE(policy.check(Forwarding::GATEWAY));
    // The longer form, with a null first argument and extra values, still answers from the flag.
    EXPECT_TRUE(policy.check(nullptr, Forwarding::UNIX_DOMAIN_SOCKET, "extra", 1));
    EXPECT_TRUE(policy.checkAny({Forwarding::GATEWAY, Forwarding::UNIX_DOMAIN_SOCKET}));
    // An empty list is refused: with nothing asked for, no flag can match.
    EXPECT_FALSE(policy.checkAny(std::span<const Permission>()));
}

TEST(Permissions, MasksWidenWithTheirSign) {
    TestPolicy::Builder builder;
    // As an `int32_t` this mask is negative, so widening it to 64 bits also sets the upper 32
    // bits.
    builder.addPermissions(Permission("HIGH", static_cast<int32_t>(0x80000000u)));
    const TestPolicy policy = builder.build();
    EXPECT_EQ(policy.getMask(), static_cast<int64_t>(0xFFFFFFFF80000000ull));
}

TEST(Permissions, BuilderKeepsRepeatsOnceAndRefusesThemWithinACall) {
    TestPolicy::Builder builder;
    // SHELL comes up again in a later call, which is accepted and kept once; only a repeat inside
    // one call throws.
    builder.addPermissions(Session::SHELL).addPermissions(Session::SHELL, Session::EXEC);
    EXPECT_EQ(builder.getPermissions().size(), 2u);
    EXPECT_THROW(builder.addPermissions(Session::SUBSYSTEM, Session::SUBSYSTEM),
                 IllegalArgumentException);
    // The refused call added nothing, so SUBSYSTEM is absent and the mask is 0x1000 | 0x2000 =
    // 0x3000.
    EXPECT_EQ(builder.getPermissions().size(), 2u);
    EXPECT_EQ(builder.build().getMask(), 0x3000);
}

TEST(SignaturePolicy, ServerSigAlgsReplaceTheNamesSortedWithoutRepeats) {
    PolicyStore store;
    // No policy has been stored yet, and the store still hands out an empty one and not null.
    auto initial = store.getPolicy<SignaturePolicy>();
    EXPECT_TRUE(initial->getSupportedSignatures().empty());
    auto first =
        SignaturePolicy::fromServerSigAlgs(*initial, "rsa-sha2-512,ssh-ed25519,rsa-sha2-512");
    store.setPolicy(first);
    EXPECT_EQ(std::vector<std::string>(first->getSupportedSignatures().begin(),
                                       first->getSupportedSignatures().end()),
              (std::vector<std::string>{"rsa-sha2-512", "ssh-ed25519"}));
    // The new list replaces the two earlier names and is not merged with them.
    auto second =
        SignaturePolicy::fromServerSigAlgs(*store.getPolicy<SignaturePolicy>(), "ssh-rsa");
    EXPECT_EQ(second->getSupportedSignatures(), (std::set<std::string>{"ssh-rsa"}));
    // The earlier policy is unchanged.
    EXPECT_EQ(first->getSupportedSignatures().size(), 2u);
    auto copy = SignaturePolicy::SignaturePolicyBuilder::fromPolicy(*first).build();
    EXPECT_EQ(copy->getSupportedSignatures(), first->getSupportedSignatures());
}

TEST(PermissionExceptions, CarryTheirMessageAndKind) {
    const UnauthorizedException unauthorized(std::string("User not permitted to forward on x"));
    EXPECT_STREQ(unauthorized.what(), "User not permitted to forward on x");
    EXPECT_STREQ(unauthorized.kindName(), "UnauthorizedException");
    const PermissionDeniedException denied(std::string("outside the sandbox"));
    EXPECT_STREQ(denied.kindName(), "PermissionDeniedException");
    // Without a message, the kind name serves as the text.
    EXPECT_STREQ(UnauthorizedException().what(), "UnauthorizedException");
}

}  // namespace
}  // namespace tarnwell::ssh
