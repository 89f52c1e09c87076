/*
 * Tests the client side of Diffie-Hellman group exchange, where the server chooses the prime after
 * the client has stated the sizes it accepts. The message path is request (34), group (31), client
 * value (32) and reply (33), with the tests playing the server by building 31 and 33 themselves.
 * Full runs recompute the secret and the hash from the server's side and compare them. Other tests
 * send bad groups, bad replies and a reply out of order, and check the error as well as how far
 * the exchange got. Size negotiation and the safe-prime check are also tested directly.
 */
#include "ssh/client/DiffieHellmanGroupExchange.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "KexTestSupport.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/components/DiffieHellmanGroups.h"

namespace tarnwell::ssh::kextest {
namespace {

using Sizes = std::array<std::uint32_t, 3>;

TEST(DiffieHellmanGroupExchangeTest, RequestSizes) {
    struct Case {
        // The first three are configured sizes in bits; largest is the upper limit the provider
        // can handle.
        std::int32_t min, preferred, max, largest;
        Sizes expected;
    };
    // Expected values are min, n and max. The cases show min raised to 1024, max lowered to
    // largest, and n moved into the range between them. When the configured max is below min, max
    // is raised: 4096, 2048, 3072 becomes 4096, 4096, 4096.
    const std::vector<Case> cases = {
        {2048, 2048, 8192, 8192, {2048, 2048, 8192}},
        {2048, 2048, 8192, 4096, {2048, 2048, 4096}},
        {512, 2048, 8192, 8192, {1024, 2048, 8192}},
        {2048, 2048, 16384, 8192, {2048, 2048, 8192}},
        // Min above Preferred: n is raised to min, never sent below it.
        {4096, 2048, 8192, 8192, {4096, 4096, 8192}},
        {2048, 16384, 4096, 8192, {2048, 4096, 4096}},
        {4096, 2048, 3072, 8192, {4096, 4096, 4096}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiffieHellmanGroupExchange::requestSizes(c.min, c.preferred, c.max, c.largest),
                  c.expected)
            << c.min << " " << c.preferred << " " << c.max << " " << c.largest;
    }
    EXPECT_EQ(DiffieHellmanGroupExchange::usablePrimeRange(), std::make_pair(1024, 8192));
}

// The first safe prime of `bits` bits in the server package's moduli file, if there is one.
std::optional<BigInteger> moduliPrime(int bits) {
    // If the file can't be opened, the first getline fails and the result is empty, so callers
    // skip the checks that need it.
    std::ifstream in("/etc/ssh/moduli");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string time, type, tests, tries, size, generator, modulus;
        fields >> time >> type >> tests >> tries >> size >> generator >> modulus;
        // The file's size column is one less than the bit length: a 3072-bit prime is listed as
        // 3071.
        if (std::stoi(size) + 1 == bits) {
            return BigInteger::fromString(modulus, 16);
        }
    }
    return std::nullopt;
}

// Encodes the server's group, type 31: the prime p, then the generator g.
Bytes group(const BigInteger& p, const BigInteger& g) {
    ByteArrayWriter w;
    w.write(31);
    w.writeBigInteger(p);
    w.writeBigInteger(g);
    return w.toByteArray();
}

// Encodes the server's final reply, type 33, with f as its public value. Host key and signature
// are fixed test bytes.
Bytes reply(const BigInteger& f) {
    ByteArrayWriter w;
    w.write(33);
    w.writeBinaryString(K_S);
    w.writeBigInteger(f);
    w.writeBinaryString(SIGNATURE);
    return w.toByteArray();
}

// Plays the server for one complete exchange: offers p and g, picks a secret y, answers with f =
// g^y mod p, and expects the client to reach the same secret as e^y mod p.
void agreesWithTheServer(const BigInteger& p, const BigInteger& g, bool sha256) {
    IdleTransport t;
    Captured<DiffieHellmanGroupExchangeSha1JCE> sha1;
    Captured<DiffieHellmanGroupExchangeSha256JCE> sha2;
    // Both objects are built and one is driven through the base type. The cast gives the two
    // branches a common type; sent and finished are still taken from the concrete object.
    DiffieHellmanGroupExchange& exchange =
        sha256 ? static_cast<DiffieHellmanGroupExchange&>(sha2) : sha1;
    auto& sent = sha256 ? sha2.sent : sha1.sent;
    exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    ASSERT_EQ(sent.size(), 1u);
    // Type 34 and three four-byte sizes: 0, 0, 8, 0 is 2048 for min and for n, and 0, 0, 0x20, 0
    // is 8192 for max.
    EXPECT_EQ(sent[0], (Bytes{34, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0, 0x20, 0}));

    // An empty message and one of an unrelated type are both declined without an error, and the
    // exchange goes on waiting for the group.
    EXPECT_FALSE(exchange.processMessage(std::span<const std::uint8_t>()));
    EXPECT_FALSE(exchange.processMessage(Bytes{30}));
    EXPECT_TRUE(exchange.processMessage(group(p, g)));
    ASSERT_EQ(sent.size(), 2u);
    // e is read back from the bytes sent, so the server side uses what went on the wire; the
    // getter is only compared with it.
    ByteArrayReader r(sent[1]);
    EXPECT_EQ(r.read(), 32);
    const BigInteger e = r.readBigInteger();
    EXPECT_EQ(e, *exchange.getE());

    BIGNUM* y = BN_new();
    BN_rand(y, 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    const BigInteger ys(y);
    const BigInteger f = g.modPow(ys, p);
    EXPECT_TRUE(exchange.processMessage(reply(f)));
    // The client computes f^x and the server e^y, both equal to g^(xy) mod p.
    const Bytes k = mpintContent(e.modPow(ys, p).toUnsignedByteArray());
    EXPECT_EQ(exchange.getSecret(), k);
    ByteArrayWriter h = hashPrefix();
    // The three requested sizes are part of the hash, before p, g, e, f and the secret. They must
    // match the request sent above.
    h.writeInt(2048);
    h.writeInt(2048);
    h.writeInt(8192);
    h.writeBigInteger(p);
    h.writeBigInteger(g);
    h.writeBigInteger(e);
    h.writeBigInteger(f);
    h.writeBinaryString(k);
    EXPECT_EQ(exchange.getExchangeHash(), digestOf(sha256 ? "SHA256" : "SHA1", h.toByteArray()));
    EXPECT_EQ(sha256 ? sha2.finished : sha1.finished, 1);
}

TEST(DiffieHellmanGroupExchangeTest, AgreesWithTheServerOnEveryPath) {
    const BigInteger& g = DiffieHellmanGroups::generator();
    agreesWithTheServer(DiffieHellmanGroups::group14(), g, true);
    agreesWithTheServer(DiffieHellmanGroups::group16(), g, false);
    if (auto p = moduliPrime(3072)) {
        // Raising 5 to the power 1 modulo p simply gives 5, so this run uses a different generator
        // from the others.
        agreesWithTheServer(*p, BigInteger(5).modPow(BigInteger::one(), *p), true);
    }
    // The system's own constant-time exponentiation gives the same results.
    Properties::set("tarnwell.dhBypassJCE", "TRUE");
    agreesWithTheServer(DiffieHellmanGroups::group14(), g, true);
    // The property was set through a static call, so it is removed here to keep it from reaching
    // later tests. A failed ASSERT in the helper returns only from the helper, so this line still
    // runs.
    Properties::remove("tarnwell.dhBypassJCE");
}

// A 2048-bit prime p whose (p - 1) / 2 is not prime.
BigInteger unsafePrime() {
    BIGNUM* p = BN_new();
    // Draws ordinary primes until one fails the safe-prime check; few primes are safe, so one
    // round is usually enough. BN_dup gives the temporary its own number, leaving p for the next
    // round and the return value.
    do {
        BN_generate_prime_ex(p, 2048, 0, nullptr, nullptr, nullptr);
    } while (DiffieHellmanGroupExchange::isSafePrime(BigInteger(BN_dup(p))));
    return BigInteger(p);
}

TEST(DiffieHellmanGroupExchangeTest, GroupsAreChecked) {
    const BigInteger& g = DiffieHellmanGroups::generator();
    const BigInteger& p14 = DiffieHellmanGroups::group14();
    // 2^8255 + 1 has 8256 bits, the size named in the expected message and just over the limit of
    // 8192.
    const BigInteger tooLarge = BigInteger::one().shiftLeft(8255).add(BigInteger(1));
    struct Case {
        std::string name;
        Bytes message;
        std::string text;
        int reason;
    };
    // Each case spoils one value and keeps the other valid, so the expected text belongs to one
    // check. Generators 0, 1 and p - 1 are refused because their powers take at most two values.
    // Adding 1 to the odd group 14 prime makes it even while it keeps its 2048 bits.
    const std::vector<Case> cases = {
        {"more bits than the provider handles", group(tooLarge, g),
         "Server sent a prime larger than our configuration can handle! p=8256, max=8192",
         SshException::INTERNAL_ERROR},
        {"below the minimum", group(DiffieHellmanGroups::group5(), g),
         "Minimum DH p value not provided [1536]", SshException::PROTOCOL_VIOLATION},
        {"g = 1", group(p14, BigInteger::one()), "Invalid DH g value [1]",
         SshException::PROTOCOL_VIOLATION},
        {"g = 0", group(p14, BigInteger::zero()), "Invalid DH g value [0]",
         SshException::PROTOCOL_VIOLATION},
        {"g = p - 1", group(p14, p14.subtract(BigInteger::one())),
         "Invalid DH g value [" + p14.subtract(BigInteger::one()).toString(16) + "]",
         SshException::PROTOCOL_VIOLATION},
        {"not a safe prime", group(unsafePrime(), g),
         "Server sent a DH prime that is not a safe prime [2048]", SshException::PROTOCOL_VIOLATION},
        {"even number", group(p14.add(BigInteger::one()), g),
         "Server sent a DH prime that is not a safe prime [2048]", SshException::PROTOCOL_VIOLATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdleTransport t;
        Captured<DiffieHellmanGroupExchangeSha256JCE> exchange;
        exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
        try {
            exchange.processMessage(c.message);
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.getReason(), c.reason);
        }
        EXPECT_EQ(exchange.sent.size(), 1u);  // no INIT
    }

    // A group larger than the max asked for is refused too.
    IdleTransport t;
    // Lowers the requested max to 4096. Group 17 has 6144 bits, which the provider could handle,
    // so only the requested max rules it out.
    t.context->setMaxDHGroupExchangeKeySize(4096);
    Captured<DiffieHellmanGroupExchangeSha256JCE> capped;
    capped.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    EXPECT_EQ(capped.getRequest(), (Sizes{2048, 2048, 4096}));
    EXPECT_THROW(capped.processMessage(group(DiffieHellmanGroups::group17(), g)), SshException);
}

TEST(DiffieHellmanGroupExchangeTest, RepliesAreChecked) {
    const BigInteger& p = DiffieHellmanGroups::group14();
    const BigInteger pMinus1 = p.subtract(BigInteger::one());
    // With f = 1 the secret would be 1, and with f = p - 1 it would be 1 or p - 1, whatever the
    // client's own exponent is.
    for (const auto& [f, cause] : std::vector<std::pair<BigInteger, std::string>>{
             {BigInteger::one(), "Key exchange detected invalid f value 1"},
             {pMinus1, "Key exchange detected invalid f value " + pMinus1.toString(16)}}) {
        IdleTransport t;
        Captured<DiffieHellmanGroupExchangeSha256JCE> exchange;
        exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
        // The group has to be accepted first; before that a reply fails on its phase and f is not
        // looked at.
        exchange.processMessage(group(p, DiffieHellmanGroups::generator()));
        try {
            exchange.processMessage(reply(f));
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            // The outer exception has a fixed text for a reply that could not be read. The
            // offending f is named only in its cause, which is rethrown below to examine it.
            EXPECT_STREQ(e.what(), "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
            try {
                std::rethrow_exception(e.cause());
            } catch (const SshException& c) {
                EXPECT_EQ(c.what(), cause);
            }
        }
        EXPECT_EQ(exchange.finished, 0);
    }

    // A reply before the group fails in the phase guard.
    IdleTransport t;
    Captured<DiffieHellmanGroupExchangeSha256JCE> early;
    early.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    try {
        early.processMessage(reply(BigInteger(5)));
        ADD_FAILURE() << "accepted";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Unexpected key exchange message 33 at client phase 0");
    }
}

TEST(DiffieHellmanGroupExchangeTest, SafePrimes) {
    for (const auto& p : DiffieHellmanGroups::primes()) {
        EXPECT_TRUE(DiffieHellmanGroupExchange::isSafePrime(p));
    }
    if (auto p = moduliPrime(2048)) {
        EXPECT_TRUE(DiffieHellmanGroupExchange::isSafePrime(*p));
        // For a safe prime p above 5, (p - 1) / 2 is odd. For p + 2 the half is one larger, hence
        // even, so p + 2 can't be a safe prime.
        EXPECT_FALSE(DiffieHellmanGroupExchange::isSafePrime(p->add(BigInteger(2))));
    }
    // Here (n - 1) / 2 is 7 * 2^1999, an even number, so the answer is false whether or not n
    // itself is prime.
    EXPECT_FALSE(DiffieHellmanGroupExchange::isSafePrime(BigInteger(7).multiply(BigInteger(1) .shiftLeft(2000)).add(BigInteger(1))));
}

}  // namespace
}  // namespace tarnwell::ssh::kextest
