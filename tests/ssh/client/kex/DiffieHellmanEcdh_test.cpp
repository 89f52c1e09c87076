/*
 * Runs the client side of the ECDH key exchange on three NIST curves against a server half
 * computed directly with OpenSSL. In each test init() sends the client's point as message 30; the
 * agreement and bad-input tests then hand processMessage() a hand-built message 31. The expected
 * secret and exchange hash are worked out separately from the same points and compared with what
 * the exchange reports. Damaged replies must end in an exception, with nothing finished and no
 * secret kept. A last test checks that two exchanges do not share a key pair.
 */
#include "ssh/client/DiffieHellmanEcdh.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "KexTestSupport.h"
#include "ssh/common/SshException.h"

namespace tarnwell::ssh::kextest {
namespace {

// The server's half, computed with the provider directly.
struct EcServer {
    // Generates the server's key pair, which the object owns until its destructor, and keeps the
    // public point in encoded form.
    explicit EcServer(const char* curve) : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)) {
        std::size_t n = 0;
        // With no buffer the call only reports the length, so the vector can be sized before the
        // second call fills it.
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
        point.resize(n);
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), n, &n);
        name = curve;
    }
    ~EcServer() { EVP_PKEY_free(key); }
    // Rebuilds the client's public key from its encoded point and derives the shared value with
    // the server's private key. The result is the X coordinate at the full field width, leading
    // zeros included, which is why callers pass it through mpintContent().
    Bytes agree(const Bytes& clientPoint) const {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        // A length of 0 makes OpenSSL measure the string itself. The builder keeps pointers to the
        // pushed data, so name and clientPoint must stay alive until OSSL_PARAM_BLD_to_param().
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, name.c_str(), 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, clientPoint.data(),
                                         clientPoint.size());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_fromdata_init(fctx);
        EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        std::size_t len = 0;
        EVP_PKEY_derive(ctx, nullptr, &len);
        Bytes z(len);
        EVP_PKEY_derive(ctx, z.data(), &len);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        EVP_PKEY_CTX_free(fctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        return z;
    }
    EVP_PKEY* key;
    Bytes point;
    std::string name;
};

// Encodes the server's answer, type 31: host key, server point, signature, each with a length
// prefix. Tests pass broken points through it to vary that one field.
Bytes reply(const Bytes& serverPoint) {
    ByteArrayWriter w;
    w.write(31);
    w.writeBinaryString(K_S);
    w.writeBinaryString(serverPoint);
    w.writeBinaryString(SIGNATURE);
    return w.toByteArray();
}

// pointLength is one tag byte plus two coordinates: 1 + 2 * 32 = 65 for P-256, and 1 + 2 * 66 =
// 133 for P-521, whose 521 bits need 66 bytes.
struct Curve {
    const char* curve;
    const char* digest;
    std::size_t pointLength;
    std::size_t hashLength;
};

template <class Exchange>
void runsAgainstTheProvidersServer(const Curve& c) {
    SCOPED_TRACE(Exchange::NAME);
    IdleTransport t;
    Captured<Exchange> exchange;
    exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    ASSERT_EQ(exchange.sent.size(), 1u);
    const Bytes& init = exchange.sent[0];
    // Type byte, four-byte length, then the point: 70 bytes for P-256. The point therefore starts
    // at index 5, where the value 4 marks the uncompressed form.
    EXPECT_EQ(init.size(), 1 + 4 + c.pointLength);
    EXPECT_EQ(init[0], 30);
    EXPECT_EQ(init[5], 4);
    const Bytes qc(init.begin() + 5, init.end());

    EcServer server(c.curve);
    const Bytes k = mpintContent(server.agree(qc));
    // A message of another type is reported as not handled and leaves the phase alone, so the real
    // reply is still accepted next.
    EXPECT_FALSE(exchange.processMessage(Bytes{30, 0}));
    EXPECT_TRUE(exchange.processMessage(reply(server.point)));
    EXPECT_EQ(exchange.finished, 1);
    EXPECT_EQ(exchange.getSecret(), k);
    EXPECT_EQ(exchange.getHostKeyBlob(), K_S);
    EXPECT_EQ(exchange.getSignatureBlob(), SIGNATURE);

    // The hash covers the fields in protocol order: the common prefix, client point, server point,
    // shared secret. Swapping any two gives another digest.
    ByteArrayWriter h = hashPrefix();
    h.writeBinaryString(qc);
    h.writeBinaryString(server.point);
    h.writeBinaryString(k);
    EXPECT_EQ(exchange.getExchangeHash(), digestOf(c.digest, h.toByteArray()));
    EXPECT_EQ(exchange.getExchangeHash().size(), c.hashLength);

    // A second reply is out of sequence.
    try {
        // These are the bytes accepted above; only the phase, now 1, makes them fail.
        exchange.processMessage(reply(server.point));
        ADD_FAILURE() << "second reply accepted";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
        EXPECT_STREQ(e.what(), "Unexpected key exchange message 31 at client phase 1");
    }
}

TEST(DiffieHellmanEcdhTest, EachCurveAgreesWithTheProvidersServerSide) {
    runsAgainstTheProvidersServer<DiffieHellmanEcdhNistp256>({"P-256", "SHA256", 65, 32});
    runsAgainstTheProvidersServer<DiffieHellmanEcdhNistp384>({"P-384", "SHA384", 97, 48});
    runsAgainstTheProvidersServer<DiffieHellmanEcdhNistp521>({"P-521", "SHA512", 133, 64});
}

TEST(DiffieHellmanEcdhTest, InvalidServerPointsFailTheExchange) {
    EcServer p256("P-256");
    EcServer p384("P-384");
    Bytes offCurve = p256.point;
    // Flips the lowest bit of Y. For a given X only Y and its negative lie on the curve, so the
    // point leaves it while length and tag stay right.
    offCurve.back() ^= 1;
    // Tag 2 plus the 32 bytes of X is a well-formed compressed encoding of a real curve point, so
    // the refusal is about the form.
    Bytes compressed(p256.point.begin(), p256.point.begin() + 33);
    compressed[0] = 2;
    const Bytes infinity = {0};
    Bytes truncatedSignature = reply(p256.point);
    // The signature's length prefix still announces the byte removed here.
    truncatedSignature.pop_back();
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"point off the curve", reply(offCurve)},
        {"point of another curve", reply(p384.point)},
        {"compressed point", reply(compressed)},
        {"point at infinity", reply(infinity)},
        {"empty point", reply({})},
        {"cut signature", truncatedSignature},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        // A new exchange for each case, so neither phase nor keys carry over from the one before.
        IdleTransport t;
        Captured<DiffieHellmanEcdhNistp256> exchange;
        exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
        try {
            exchange.processMessage(message);
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::KEY_EXCHANGE_FAILED);
        }
        EXPECT_EQ(exchange.finished, 0);
        EXPECT_TRUE(exchange.getSecret().empty());
    }
}

TEST(DiffieHellmanEcdhTest, ReKeysUseFreshKeyPairs) {
    IdleTransport t;
    Captured<DiffieHellmanEcdhNistp256> first;
    Captured<DiffieHellmanEcdhNistp256> second;
    first.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    second.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    // The first message carries the client's point, so equal messages would mean a reused key
    // pair.
    EXPECT_NE(first.sent[0], second.sent[0]);
    EXPECT_NO_THROW(first.test());
    EXPECT_EQ(first.getProvider(), "default");
}

}  // namespace
}  // namespace tarnwell::ssh::kextest
