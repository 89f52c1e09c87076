/*
 * Pins down which server addresses are accepted, what canonical form they take, and which message
 * each refused one gives. Two tables run through one helper that turns a returned URL or a refusal
 * into a single string, so both kinds of result are compared alike. Separate tests cover addresses
 * that cannot be parsed, which are quoted back unchanged, and plain http, which is limited to
 * loopback hosts.
 */
#include "device/ServerUrlNormalizer.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::device {
namespace {

constexpr const char* BLANK = "Server URL cannot be blank";
constexpr const char* SCHEME = "Server URL scheme must be http or https";
constexpr const char* HOST = "Server URL must include a host";
constexpr const char* PATH = "Server URL must not include a path";
constexpr const char* EXTRA = "Server URL must not include user-info, query, or fragment";

struct Case {
    const char* address;
    const char* expected;  // the canonical URL, or the failure's message
};

// The "! " prefix keeps a refusal from being mistaken for a returned URL. Only
// IllegalArgumentException is turned into text; another exception type escapes and fails the test.
std::string outcome(const std::string& address) {
    try {
        return ServerUrlNormalizer::normalize(address);
    } catch (const ssh::IllegalArgumentException& e) {
        return std::string("! ") + e.what();
    }
}

TEST(ServerUrlNormalizerTest, AcceptedAddressesBecomeCanonical) {
    // The scheme is lowered but the host keeps its case. Outer white space and a single closing
    // slash go. A port is kept even when it is the scheme's default, loses leading zeros (0080
    // becomes 80), and disappears when empty. Without a scheme, https is assumed.
    const Case cases[] = {
        {"halvard.example", "https://halvard.example"},
        {"halvard.example:8443", "https://halvard.example:8443"},
        {"  https://Halvard.Example/ \t", "https://Halvard.Example"},
        {"HTTPS://Halvard.Example", "https://Halvard.Example"},
        {"https://halvard.example:443", "https://halvard.example:443"},
        {"HTTP://localhost:80", "http://localhost:80"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://127.1.2.3", "http://127.1.2.3"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"10.1.2.3", "https://10.1.2.3"},
        {"0001.2.3.4", "https://0001.2.3.4"},
        {"[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
        {"https://[2001:DB8::1]", "https://[2001:DB8::1]"},
        {"halvard.example:", "https://halvard.example"},
        {"halvard.example:0080", "https://halvard.example:80"},
        {"a-b.c-d.example.", "https://a-b.c-d.example."},
        {"123", "https://123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.address), c.expected) << c.address;
    }
}

TEST(ServerUrlNormalizerTest, RefusedAddressesReportTheFirstFault) {
    // Rows with two faults fix the order of the checks: the scheme is reported before the path,
    // and the path before user-info. A lone "/" is no path, so "/?a=b" is refused for its query.
    // Empty parts count too: a bare "?", "#" or "@" is enough.
    const Case cases[] = {
        {"", BLANK},
        {"   ", BLANK},
        {"\t\r\n", BLANK},
        {"ftp://halvard.example", SCHEME},
        {"ssh://halvard.example/path", SCHEME},
        {"https://host_name.example", HOST},
        {"https://999.1.1.1", HOST},
        {"https://1.2.3", HOST},
        {"https://-bad.example", HOST},
        {"https://bad-.example", HOST},
        {"https://exa%41mple.com", HOST},
        {"https://halvard.example:99999999999", HOST},
        {"https://halvard.example:8x", HOST},
        {"https://:8443", HOST},
        {"https:///", HOST},
        {"https://halvard.example//", PATH},
        {"https://halvard.example/api", PATH},
        {"https://halvard.example/%20", PATH},
        {"https://user@halvard.example/path", PATH},
        {"https://halvard.example?", EXTRA},
        {"https://halvard.example#", EXTRA},
        {"https://halvard.example/?a=b", EXTRA},
        {"https://user@halvard.example", EXTRA},
        {"https://@halvard.example", EXTRA},
        {"https://user:pw@halvard.example:443", EXTRA},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.address), std::string("! ") + c.expected) << c.address;
    }
}

TEST(ServerUrlNormalizerTest, UnparseableAddressesAreQuotedExactlyAsPassed) {
    // The first address has outer spaces that must reappear in the message, although accepted
    // addresses are trimmed.
    for (std::string address : {" halvard .example ", "https://", "https://[::zz]", "https://a b",
                                "https://halvard.example/a b", "https://halvard.example#a#b",
                                "https://halvard.example/%zz", "halv\"ard.example",
                                "https://halvard.example\n/x"}) {
        EXPECT_EQ(outcome(address), "! Invalid server URL: " + address) << address;
    }
    // Written out by hand because outcome() takes a string and cannot pass an absent value. Absent
    // and blank addresses share one message.
    try {
        ServerUrlNormalizer::normalize(std::optional<std::string>());
        ADD_FAILURE() << "an absent address must fail";
    } catch (const ssh::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), BLANK);
    }
}

TEST(ServerUrlNormalizerTest, PlainHttpIsOnlyForLoopbackHosts) {
    // The last address begins with "localhost" but is another host, so the whole name has to
    // match, not its start.
    for (std::string address : {"http://halvard.example", "http://10.0.0.1:8080",
                                "http://[2001:db8::1]", "http://localhost.example"}) {
        std::string r = outcome(address);
        EXPECT_EQ(r.rfind("! Invalid server URL: " + address, 0), 0u) << r;
        // None of these addresses contains "https", so the word can only come from the explanation
        // after the quoted address.
        EXPECT_NE(r.find("https"), std::string::npos) << r;
    }
    EXPECT_TRUE(ServerUrlNormalizer::isLoopbackHost("LOCALHOST"));
    EXPECT_TRUE(ServerUrlNormalizer::isLoopbackHost("127.255.0.1"));
    EXPECT_TRUE(ServerUrlNormalizer::isLoopbackHost("[0:0:0:0:0:0:0:1]"));
    EXPECT_FALSE(ServerUrlNormalizer::isLoopbackHost("128.0.0.1"));
    EXPECT_FALSE(ServerUrlNormalizer::isLoopbackHost("[::2]"));
}

}  // namespace
}  // namespace tarnwell::device
