// What a forwarding policy lets through: listeners by address and permission, destinations by
// the validator's set.
#include "ssh/connection/ForwardingPolicy.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwell::ssh::test {
namespace {

using FP = ForwardingPolicy::ForwardingPermission;
using Builder = ForwardingPolicy::ForwardingPolicyBuilder;

// Checks which listeners and destinations a forwarding policy lets through. Both tests build
// policies with the builder and call validate with a role, a forwarding type and a request. For
// BIND the outcome depends on the granted permissions and the bind address, for CONNECT on the
// validator's set of allowed destinations. That set starts empty and is filled halfway through the
// second test, so the order of its checks matters.
ForwardingRequest tcpBind(const std::string& address) {
    return ForwardingRequest::builder().withBindAddress(address).withDestination("db", 5432).build();
}

// Both ends are socket paths, so only the Unix-domain permission can let this listener through;
// the TCP and gateway policies below refuse it.
ForwardingRequest unixBind() {
    return ForwardingRequest::builder().withBindPath("/tmp/a.sock").withDestinationPath("/b").build();
}

TEST(ForwardingPolicyTest, ListenersNeedTheirPermission) {
    struct Case {
        const char* name;
        ForwardingPolicy policy;
        std::vector<std::pair<ForwardingRequest, bool>> binds;
    };
    // A bind address that does not resolve is refused even by the policy that allows everything.
    // Loopback needs only TCP, while the wildcard addresses need the gateway permission.
    const std::vector<Case> cases = {
        {"TCP only",
         Builder::create().addPermissions({FP::TCP}).build(),
         {{tcpBind("127.0.0.1"), true},
          {tcpBind("localhost"), true},
          {tcpBind("0.0.0.0"), false},
          {tcpBind("no-such-host.invalid"), false},
          {unixBind(), false}}},
        // A builder that grants anything grants TCP as well.
        {"gateway",
         Builder::create().addPermissions({FP::GATEWAY}).build(),
         {{tcpBind("0.0.0.0"), true}, {tcpBind("::"), true}, {unixBind(), false}}},
        {"everything",
         Builder::create().allowAll().build(),
         {{tcpBind("0.0.0.0"), true},
          {tcpBind("127.0.0.1"), true},
          {tcpBind("no-such-host.invalid"), false},
          {unixBind(), true}}},
        {"nothing", ForwardingPolicy(), {{tcpBind("127.0.0.1"), false}, {unixBind(), false}}},
    };
    for (const auto& c : cases) {
        for (const auto& [request, allowed] : c.binds) {
            SCOPED_TRACE(std::string(c.name) + " " + request.toString());
            // The expected result is the same for local and remote forwarding, so each row is
            // checked for both.
            for (auto type : {ForwardingType::LOCAL, ForwardingType::REMOTE}) {
                EXPECT_EQ(c.policy.validate(ForwardingRole::BIND, type, request), allowed);
            }
        }
    }
}

TEST(ForwardingPolicyTest, DestinationsOutsideTheValidatorsSetAreRefused) {
    auto policy = Builder::create().allowAll().build();
    // Holds the policy by reference, so the same lambda sees the entries added further down.
    const auto connect = [&policy](const ForwardingRequest& destination) {
        return policy.validate(ForwardingRole::CONNECT, ForwardingType::REMOTE, destination);
    };
    // An empty set lets every destination through.
    EXPECT_TRUE(connect(ForwardingRequest::ofTcpDestination("anywhere", 1)));
    // Both open checks have to run before the first entry is added: from then on only listed
    // destinations pass.
    EXPECT_TRUE(connect(ForwardingRequest::ofDomainSocketDestination("/any.sock")));

    // The three entry forms are a host with one port, a host with any port, and a socket path. So
    // cache passes on ports 1 and 65535, while db passes on 5432 and fails on 5433.
    for (const char* entry : {"db:5432", "cache:*", "/run/app.sock"}) {
        policy.getValidator()->addAllowedDestination(entry);
    }
    struct Case {
        ForwardingRequest destination;
        bool allowed;
    };
    const Case cases[] = {
        {ForwardingRequest::ofTcpDestination("db", 5432), true},
        {ForwardingRequest::ofTcpDestination("cache", 1), true},
        {ForwardingRequest::ofTcpDestination("cache", 65535), true},
        {ForwardingRequest::ofTcpDestination("db", 5433), false},
        // Exact text: no case folding, no resolving.
        {ForwardingRequest::ofTcpDestination("DB", 5432), false},
        {ForwardingRequest::ofTcpDestination("db.example", 5432), false},
        {ForwardingRequest::ofDomainSocketDestination("/run/app.sock"), true},
        {ForwardingRequest::ofDomainSocketDestination("/run/other.sock"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination.toString());
        EXPECT_EQ(connect(c.destination), c.allowed);
    }
    // Listeners are not the validator's business, and copies of the policy share its set.
    EXPECT_TRUE(policy.validate(ForwardingRole::BIND, ForwardingType::LOCAL, tcpBind("127.0.0.1")));
    // The copy is taken after the entries were added. Had it started with an empty set, db:5433
    // would pass here.
    const ForwardingPolicy copy = policy;
    EXPECT_FALSE(
        copy.validate(ForwardingRole::CONNECT, ForwardingType::REMOTE,
                      ForwardingRequest::ofTcpDestination("db", 5433)));
    // A policy with no permission refuses before the validator is asked.
    EXPECT_FALSE(ForwardingPolicy().validate(ForwardingRole::CONNECT, ForwardingType::REMOTE,
                                             ForwardingRequest::ofTcpDestination("db", 5432)));
}

}  // namespace
}  // namespace tarnwell::ssh::test
