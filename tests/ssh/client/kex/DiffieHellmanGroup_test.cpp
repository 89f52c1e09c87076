/*
 * Plays the client side of the fixed-group Diffie-Hellman exchanges in memory against a small
 * model of the server and compares what both sides compute. Each exchange is initialised on a
 * transport that never connects, its captured first message yields e, and a hand-built reply goes
 * back in through processMessage. The secret and the exchange hash are then recomputed from the
 * server's own numbers, so equality shows that both sides agree. The second test feeds in replies
 * that have to be refused and checks the error, its cause and that the exchange did not finish.
 */
#include "ssh/client/DiffieHellmanGroup.h"

#include <gtest/gtest.h>

#include "KexTestSupport.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/SshException.h"

namespace tarnwell::ssh::kextest {
namespace {

// The server's side: f = 2^y mod p, K = e^y mod p, with the provider's big numbers.
struct DhServer {
    // The top bit is forced on, so y is exactly 256 bits long. f is computed in the body because y
    // has to be drawn first. modPow gets a duplicate of y, which leaves the original for agree and
    // for the destructor to free.
    explicit DhServer(const BigInteger& prime) : p(prime) {
        y = BN_new();
        BN_rand(y, 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
        f = BigInteger(2).modPow(BigInteger(BN_dup(y)), p);
    }
    ~DhServer() { BN_free(y); }
    Bytes agree(const BigInteger& e) const {
        // The raw bytes are normalised to mpint content, since that is the form getSecret is
        // compared in: a K starting with 80 becomes 00 80 and so on, and leading zeros are
        // dropped.
        return mpintContent(e.modPow(BigInteger(BN_dup(y)), p).toUnsignedByteArray());
    }
    BigInteger p;
    BIGNUM* y;
    BigInteger f;
};

// Message 31 carries the host key, f and the signature in that order. With cutSignature the last
// byte goes missing, so the signature's length prefix says 7 while only 6 bytes follow.
Bytes reply(const BigInteger& f, bool cutSignature = false) {
    ByteArrayWriter w;
    w.write(31);
    w.writeBinaryString(K_S);
    w.writeBigInteger(f);
    w.writeBinaryString(SIGNATURE);
    Bytes out = w.toByteArray();
    if (cutSignature) {
        out.pop_back();
    }
    return out;
}

BigInteger readE(const Bytes& init) {
    ByteArrayReader r(init);
    // The message number takes one byte, and the mpint of e starts right after it.
    r.skip(1);
    return r.readBigInteger();
}

template <class Exchange>
void agreesWithTheServer(const BigInteger& p, const char* digest, std::size_t hashLength) {
    SCOPED_TRACE(Exchange::NAME);
    IdleTransport t;
    Captured<Exchange> exchange;
    exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    ASSERT_EQ(exchange.sent.size(), 1u);
    EXPECT_EQ(exchange.sent[0][0], 30);
    const BigInteger e = readE(exchange.sent[0]);
    EXPECT_EQ(e, *exchange.getE());
    // The mpint of e carries a leading 00 exactly when its top bit is set.
    const std::size_t length = exchange.sent[0].size() - 5;
    // The 5 bytes taken off above are the message number and the 4-byte length. The bit tested is
    // the highest bit of e's top byte: a 2048-bit e tests bit 2047, finds it set and needs 257
    // bytes, while a 2041-bit e also tests bit 2047, finds it clear and needs 256.
    EXPECT_EQ(length, e.toUnsignedByteArray().size() + (e.testBit(((e.bitLength() + 7) / 8) * 8 - 1) ? 1 : 0));

    DhServer server(p);
    // An empty message, the client's own number 30 and an unrelated 32 are declined with false
    // rather than an exception, and they must leave the exchange able to take the real reply
    // below.
    EXPECT_FALSE(exchange.processMessage(std::span<const std::uint8_t>()));
    EXPECT_FALSE(exchange.processMessage(Bytes{30}));
    EXPECT_FALSE(exchange.processMessage(Bytes{32, 1}));
    EXPECT_TRUE(exchange.processMessage(reply(server.f)));
    EXPECT_EQ(exchange.finished, 1);
    const Bytes k = server.agree(e);
    EXPECT_EQ(exchange.getSecret(), k);
    ByteArrayWriter h = hashPrefix();
    h.writeBigInteger(e);
    h.writeBigInteger(server.f);
    // k already holds mpint content, so writing it with a plain length prefix gives the same bytes
    // as an mpint of K.
    h.writeBinaryString(k);
    EXPECT_EQ(exchange.getExchangeHash(), digestOf(digest, h.toByteArray()));
    EXPECT_EQ(exchange.getExchangeHash().size(), hashLength);
}

TEST(DiffieHellmanGroupTest, EveryGroupAgreesWithTheServer) {
    // The SSH method called group1 works with the prime of Oakley group 2, hence group2() here.
    agreesWithTheServer<DiffieHellmanGroup1Sha1JCE>(DiffieHellmanGroups::group2(), "SHA1", 20);
    agreesWithTheServer<DiffieHellmanGroup14Sha1JCE>(DiffieHellmanGroups::group14(), "SHA1", 20);
    agreesWithTheServer<DiffieHellmanGroup14Sha256JCE>(DiffieHellmanGroups::group14(), "SHA256", 32);
    agreesWithTheServer<DiffieHellmanGroup15Sha512JCE>(DiffieHellmanGroups::group15(), "SHA512", 64);
    agreesWithTheServer<DiffieHellmanGroup16Sha512JCE>(DiffieHellmanGroups::group16(), "SHA512", 64);
    agreesWithTheServer<DiffieHellmanGroup17Sha512JCE>(DiffieHellmanGroups::group17(), "SHA512", 64);
    agreesWithTheServer<DiffieHellmanGroup18Sha512JCE>(DiffieHellmanGroups::group18(), "SHA512", 64);
}

TEST(DiffieHellmanGroupTest, BadRepliesAreRefusedWithoutNewKeys) {
    const BigInteger& p = DiffieHellmanGroups::group14();
    const BigInteger pMinus1 = p.subtract(BigInteger::one());
    struct Case {
        std::string name;
        Bytes message;
        std::string cause;
    };
    // The first three values sit on the limits, as f has to lie strictly between 1 and p - 1. In
    // the last case f = 5 is within range, so only the missing byte can fail it, and its empty
    // cause means that the inner error is not compared.
    const std::vector<Case> cases = {
        {"f = 1", reply(BigInteger::one()), "Key exchange detected invalid f value 1"},
        {"f = p - 1", reply(pMinus1), "Key exchange detected invalid f value " + pMinus1.toString(16)},
        {"f = p", reply(p), "Key exchange detected invalid f value " + p.toString(16)},
        {"f negative", reply(BigInteger(-5)), "Key exchange detected invalid f value -5"},
        {"cut signature", reply(BigInteger(5), true), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdleTransport t;
        Captured<DiffieHellmanGroup14Sha256JCE> exchange;
        exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
        try {
            exchange.processMessage(c.message);
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
            if (!c.cause.empty()) {
                try {
                    // The outer error is the same for each case, so the specific reason can only
                    // be checked by rethrowing the stored cause.
                    std::rethrow_exception(e.cause());
                } catch (const SshException& cause) {
                    EXPECT_EQ(cause.what(), c.cause);
                    EXPECT_EQ(cause.getReason(), SshException::PROTOCOL_VIOLATION);
                }
            }
        }
        EXPECT_EQ(exchange.finished, 0);
    }

    // A second reply fails through the phase guard, wrapped the same way.
    IdleTransport t;
    Captured<DiffieHellmanGroup14Sha256JCE> exchange;
    exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    DhServer server(p);
    exchange.processMessage(reply(server.f));
    EXPECT_THROW(exchange.processMessage(reply(server.f)), SshException);
    EXPECT_EQ(exchange.finished, 1);
}

}  // namespace
}  // namespace tarnwell::ssh::kextest
