/*
 * Plays the client side of the RSA key exchange in memory against a server model that holds a real
 * RSA key. The order is fixed: the server sends its transient key in message 30, the client
 * answers with an encrypted secret in message 31, and the server closes with message 32. The tests
 * decrypt the captured secret with the server's key and rebuild the exchange hash to see that both
 * sides agree. The others feed in unsuitable keys and misplaced or cut messages, and check that
 * two exchanges do not share a secret.
 */
#include "ssh/client/RsaKeyExchange.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "KexTestSupport.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/SshException.h"

namespace tarnwell::ssh::kextest {
namespace {

struct RsaServer {
    explicit RsaServer(unsigned bits) : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))) {}
    ~RsaServer() { EVP_PKEY_free(key); }
    // Encodes the public key as SSH does, with e before n. Both pointers start as null, which
    // tells OpenSSL to allocate the numbers itself.
    Bytes blob() const {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        ByteArrayWriter w;
        w.writeString("ssh-rsa");
        w.writeBigInteger(BigInteger(e));
        w.writeBigInteger(BigInteger(n));
        return w.toByteArray();
    }
    // Undoes the client's OAEP encryption. The digest is set for both OAEP and its mask function,
    // and both must match the client's choice or decryption fails, which gives an empty result.
    Bytes decrypt(const Bytes& ciphertext, const char* md) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_get_digestbyname(md));
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(md));
        std::size_t len = 0;
        // With no output buffer this call only reports the largest possible size, 128 bytes for a
        // 1024-bit key. The second call stores the real, shorter length, hence the resize.
        EVP_PKEY_decrypt(ctx, nullptr, &len, ciphertext.data(), ciphertext.size());
        Bytes out(len);
        const bool ok = EVP_PKEY_decrypt(ctx, out.data(), &len, ciphertext.data(), ciphertext.size()) > 0;
        EVP_PKEY_CTX_free(ctx);
        out.resize(ok ? len : 0);
        return out;
    }
    EVP_PKEY* key;
};

// The host key comes first and the transient key second, each with a length prefix.
Bytes pubkey(const Bytes& transientKey) {
    ByteArrayWriter w;
    w.write(30);
    w.writeBinaryString(K_S);
    w.writeBinaryString(transientKey);
    return w.toByteArray();
}

Bytes done() {
    ByteArrayWriter w;
    w.write(32);
    w.writeBinaryString(SIGNATURE);
    return w.toByteArray();
}

// Walks one exchange from the transient key to the finished hash. secretPayload is the expected
// size of the whole message 31.
template <class Exchange>
void agreesWithTheServer(unsigned bits, const char* md, std::size_t secretPayload) {
    SCOPED_TRACE(Exchange::NAME);
    IdleTransport t;
    CapturedRsa<Exchange> exchange;
    exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    EXPECT_TRUE(exchange.sent.empty());  // the server speaks first
    RsaServer server(bits);
    const Bytes kt = server.blob();
    EXPECT_TRUE(exchange.processMessage(pubkey(kt)));
    ASSERT_EQ(exchange.sent.size(), 1u);
    const Bytes& secret = exchange.sent[0];
    EXPECT_EQ(secret[0], 31);
    EXPECT_EQ(secret.size(), secretPayload);
    ByteArrayReader r(secret);
    r.skip(1);
    const Bytes encrypted = r.readBinaryString();
    const Bytes plaintext = server.decrypt(encrypted, md);
    ByteArrayReader p(plaintext);
    // The decrypted text is itself a length-prefixed string. Nothing may follow it, and its
    // content has to equal the client's secret byte for byte.
    const Bytes k = p.readBinaryString();
    EXPECT_EQ(p.available(), 0u);
    EXPECT_EQ(exchange.getSecret(), k);
    // Sending the secret does not complete the exchange; that takes the server's message 32.
    EXPECT_EQ(exchange.finished, 0);

    EXPECT_TRUE(exchange.processMessage(done()));
    EXPECT_EQ(exchange.finished, 1);
    ByteArrayWriter h = hashPrefix();
    // After the common prefix come the transient key, the ciphertext and the secret. Another order
    // would give a different hash.
    h.writeBinaryString(kt);
    h.writeBinaryString(encrypted);
    h.writeBinaryString(k);
    EXPECT_EQ(exchange.getExchangeHash(), digestOf(md, h.toByteArray()));
}

TEST(RsaKeyExchangeTest, BothVariantsAgreeWithTheServer) {
    // An RSA ciphertext is as long as the modulus: 1024 bits make 128 bytes, plus 1 for the
    // message number and 4 for the length, which is 133. For 2048 bits it is 256 + 5 = 261.
    agreesWithTheServer<Rsa1024Sha1>(1024, "SHA1", 133);
    agreesWithTheServer<Rsa2048Sha256>(2048, "SHA256", 261);
    // A transient key larger than the method names is accepted.
    agreesWithTheServer<Rsa1024Sha1>(2048, "SHA1", 261);
}

TEST(RsaKeyExchangeTest, Refusals) {
    RsaServer small(1024);
    // A well-formed key blob of the wrong type, so it is the algorithm and not the encoding that
    // gets it refused.
    const Bytes ed25519 = [] {
        ByteArrayWriter w;
        w.writeString("ssh-ed25519");
        w.writeBinaryString(Bytes(32, 7));
        return w.toByteArray();
    }();
    for (const auto& [name, message] :
         std::vector<std::pair<std::string, Bytes>>{{"1024-bit key for rsa2048", pubkey(small.blob())},
                                                    {"Ed25519 transient key", pubkey(ed25519)},
                                                    {"garbage key", pubkey({1, 2, 3})}}) {
        SCOPED_TRACE(name);
        IdleTransport t;
        CapturedRsa<Rsa2048Sha256> exchange;
        exchange.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
        try {
            exchange.processMessage(message);
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            // All three bad keys surface as a failure to write the secret, and the check after the
            // catch confirms that no message went out.
            EXPECT_STREQ(e.what(), "Failed to write SSH_MSG_KEXRSA_SECRET to message buffer");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        }
        EXPECT_TRUE(exchange.sent.empty());
    }

    IdleTransport t;
    CapturedRsa<Rsa1024Sha1> other;
    other.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    try {
        // 31 is the client's own message number, so getting it from the server is an error. Here
        // the exchange also asks for a disconnect with reason 3, which CapturedRsa records instead
        // of sending.
        other.processMessage(Bytes{31, 0, 0, 0, 0});
        ADD_FAILURE() << "accepted";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Key exchange failed [id=31]");
    }
    EXPECT_EQ(other.disconnects, (std::vector<std::pair<int, std::string>>{{3, "Key exchange failed"}}));

    CapturedRsa<Rsa1024Sha1> early;
    early.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    try {
        // Message 32 arrives before any transient key, which breaks the order of the exchange.
        early.processMessage(done());
        ADD_FAILURE() << "accepted";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
    }

    CapturedRsa<Rsa1024Sha1> cut;
    cut.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    RsaServer server(1024);
    // The valid first step is needed so that the shortened message 32 is refused for its missing
    // byte and not for arriving early.
    cut.processMessage(pubkey(server.blob()));
    Bytes shortDone = done();
    shortDone.pop_back();
    try {
        cut.processMessage(shortDone);
        ADD_FAILURE() << "accepted";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Failed to read SSH_MSG_KEXRSA_DONE");
    }
    EXPECT_EQ(cut.finished, 0);
}

// The server key and all init inputs are the same for both exchanges, so only fresh randomness in
// each can make the secrets differ.
TEST(RsaKeyExchangeTest, ReKeysDrawFreshSecrets) {
    RsaServer server(1024);
    IdleTransport t;
    CapturedRsa<Rsa1024Sha1> first;
    CapturedRsa<Rsa1024Sha1> second;
    first.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    second.init(*t.transport, V_C, V_S, I_C, I_S, false, false);
    first.processMessage(pubkey(server.blob()));
    second.processMessage(pubkey(server.blob()));
    EXPECT_NE(first.getSecret(), second.getSecret());
}

}  // namespace
}  // namespace tarnwell::ssh::kextest
