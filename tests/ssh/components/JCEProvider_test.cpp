/*
 * Checks the algorithm lookups of JCEProvider against the OpenSSL providers behind them. Lookups
 * by Java-style name yield key factories, signatures and RSA ciphers, which then do real work on
 * generated keys, so a wrong mapping shows up as a failed round trip and not merely as a wrong
 * label. Names that cannot be resolved must throw. The providers are loaded once, before the tests
 * run, and the cases that need the legacy provider depend on the outcome of that load.
 */
#include "ssh/components/JCEProvider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <thread>

#include "ssh/common/CryptoProviders.h"
#include "ssh/components/TestSupport.h"

namespace tarnwell::ssh {
namespace {

// Set during static initialization, so the providers are loaded before gtest runs the first test.
// The status is kept because the RC4 check further down applies only when the legacy provider was
// loaded.
const auto kProviders = CryptoProviders::initialize();

// A positive bit count takes the RSA path, which hands out the shared key and returns before a
// factory is used. With zero, the key comes from the factory found under the given type name.
EvpPkeyPtr generateKey(const char* type, int bits = 0) {
    if (bits > 0) {
        // One RSA key serves every RSA case: generation dominates the run time.
        static EVP_PKEY* rsa = [] {
            EVP_PKEY* k = EVP_RSA_gen(2048);
            return k;
        }();
        // The static pointer keeps its own reference and each caller gets a further one. Without
        // the increment, the first caller to release its key would free it under the following
        // cases.
        EVP_PKEY_up_ref(rsa);
        return EvpPkeyPtr(rsa);
    }
    KeyFactory factory = JCEProvider::getKeyFactory(type);
    EvpPkeyCtxPtr ctx = factory.newKeyGenContext();
    if (bits > 0) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits), 1);
    }
    // Must start as null: EVP_PKEY_generate allocates a new key only then, and otherwise writes
    // into the object it is given.
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_generate(ctx.get(), &key), 1);
    return EvpPkeyPtr(key);
}

TEST(JCEProviderTest, NoProviderIsConfiguredForAnyName) {
    for (const char* name : {"RSA", "AES/CTR/NoPadding", "Ed25519", "HmacSha256", ""}) {
        EXPECT_FALSE(JCEProvider::getProviderForAlgorithm(name).has_value()) << name;
        EXPECT_EQ(JCEProvider::propertiesFor(name), "");
    }
}

TEST(JCEProviderTest, LookupsLogTheDefaultProviderAtTrace) {
    // Has to exist before the lookups, since it collects only what is logged during its lifetime.
    // The comparison is on the whole list, so an extra line or another order fails too.
    test::LogCapture log;
    JCEProvider::getKeyFactory("Ed25519");
    JCEProvider::getSignature("Ed25519");
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "TRACE Getting key factory algorithm Ed25519 from default provider",
                             "TRACE Getting signature algorithm Ed25519 from default provider"}));
}

TEST(JCEProviderTest, KeyFactoriesReportTheirProviderAndUnknownNamesFail) {
    for (const char* name : {"RSA", "DSA", "EC", "ECDSA", "Ed25519", "Ed448", "X25519", "DH"}) {
        KeyFactory f = JCEProvider::getKeyFactory(name);
        EXPECT_EQ(f.getProvider(), "default") << name;
    }
    // ECDSA is accepted as an alias, and the factory reports the name it was resolved to.
    EXPECT_EQ(JCEProvider::getKeyFactory("ECDSA").getAlgorithm(), "EC");
    EXPECT_THROW(JCEProvider::getKeyFactory("NoSuchKey"), NoSuchAlgorithmException);
    EXPECT_THROW(JCEProvider::getSignature("SHA256withNothing"), NoSuchAlgorithmException);
}

TEST(JCEProviderTest, SignaturesSignAndVerify) {
    struct Case {
        const char* keyType;
        int bits;
        const char* signature;
    };
    const Case cases[] = {{"RSA", 2048, "SHA256withRSA"},
                          {"RSA", 2048, "SHA512withRSA"},
                          {"RSA", 2048, "SHA1withRSA"},
                          {"ED25519", 0, "Ed25519"},
                          {"ED448", 0, "Ed448"}};
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    for (const auto& c : cases) {
        auto key = generateKey(c.keyType, c.bits);
        // One Signature object does the signing and all three verifications, so no call may leave
        // state behind that spoils the next.
        Signature sig = JCEProvider::getSignature(c.signature);
        EXPECT_EQ(sig.getProvider(), "default");
        auto s = sig.sign(key.get(), data);
        EXPECT_TRUE(sig.verify(key.get(), data, s)) << c.signature;
        auto bad = data;
        bad[0] ^= 1;
        EXPECT_FALSE(sig.verify(key.get(), bad, s)) << c.signature;
        // A signature of the wrong length must be reported as a mismatch; an exception here would
        // fail the test.
        EXPECT_FALSE(sig.verify(key.get(), data, std::vector<uint8_t>{1, 2, 3})) << c.signature;
    }
}

TEST(JCEProviderTest, RsaOaepWithExplicitParametersRoundTrips) {
    auto key = generateKey("RSA", 2048);
    // 32 bytes fit well: OAEP with SHA-256 under a 2048-bit key takes up to 256 - 2*32 - 2 = 190
    // bytes.
    const std::vector<uint8_t> secret(32, 0x5a);
    // Lower-case transformation still gets the explicit parameters (SHA-256 + MGF1 SHA-256):
    // a decryptor set up for those parameters recovers the secret; one with SHA-1 does not.
    RsaCipher enc("rsa/ecb/oaeppadding");
    JCEProvider::initRSAOAEP(enc, RsaCipher::Mode::Encrypt, key.get(), "SHA-256", "SHA-256");
    auto ct = enc.doFinal(secret);
    RsaCipher dec("RSA/ECB/OAEPPadding");
    // Set up through initOaep directly, so the parameters chosen by initRSAOAEP are checked
    // against ones stated independently.
    dec.initOaep(RsaCipher::Mode::Decrypt, key.get(), "SHA-256", "SHA-256");
    EXPECT_EQ(dec.doFinal(ct), secret);
    RsaCipher wrong("RSA/ECB/OAEPPadding");
    wrong.initOaep(RsaCipher::Mode::Decrypt, key.get(), "SHA-1", "SHA-1");
    EXPECT_THROW(wrong.doFinal(ct), ProviderException);

    // A transformation that names its digest is keyed with the key alone.
    RsaCipher named("RSA/None/OAEPWithSHA1AndMGF1Padding");
    // The SHA-256 arguments have no effect here because the transformation already names SHA-1,
    // which is why the SHA-1 decryptor below recovers the secret.
    JCEProvider::initRSAOAEP(named, RsaCipher::Mode::Encrypt, key.get(), "SHA-256", "SHA-256");
    auto ct1 = named.doFinal(secret);
    RsaCipher dec1("RSA/ECB/OAEPPadding");
    dec1.initOaep(RsaCipher::Mode::Decrypt, key.get(), "SHA-1", "SHA-1");
    EXPECT_EQ(dec1.doFinal(ct1), secret);
    EXPECT_EQ(named.getProvider(), "default");
    EXPECT_THROW(RsaCipher("AES/ECB/OAEPPadding"), NoSuchAlgorithmException);
    EXPECT_THROW(RsaCipher("RSA/ECB/NoSuchPadding"), NoSuchAlgorithmException);
    RsaCipher unkeyed("RSA/ECB/PKCS1Padding");
    EXPECT_THROW(unkeyed.doFinal(secret), IllegalStateException);
}

TEST(JCEProviderTest, SecureRandomIsOneSharedGenerator) {
    SecureRandom* a = nullptr;
    SecureRandom* b = nullptr;
    std::thread t1([&] { a = &JCEProvider::getSecureRandom(); });
    std::thread t2([&] { b = &JCEProvider::getSecureRandom(); });
    // Joining both threads before the comparison makes their writes to the two pointers visible
    // here.
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    std::vector<uint8_t> x(32), y(32);
    a->nextBytes(x);
    a->nextBytes(y);
    EXPECT_NE(x, y);
}

TEST(JCEProviderTest, EnginesComeFromTheExpectedProviders) {
    EXPECT_EQ(providerName(EVP_CIPHER_get0_provider(
                  JCEProvider::fetchCipher("AES-128-CTR", "AES/CTR/NoPadding"))),
              "default");
    EXPECT_EQ(providerName(EVP_MD_get0_provider(JCEProvider::fetchDigest("RIPEMD160", "x"))),
              "default");
    if (kProviders.legacyLoaded) {
        EXPECT_TRUE(JCEProvider::hasBCProvider());
        // RC4 is implemented in OpenSSL's legacy provider and not in the default one, hence the
        // condition around this check.
        EXPECT_EQ(providerName(EVP_CIPHER_get0_provider(JCEProvider::fetchCipher("RC4", "x"))),
                  "legacy");
    }
    EXPECT_THROW(JCEProvider::fetchCipher("NO-SUCH", "x"), NoSuchAlgorithmException);
    EXPECT_EQ(JCEProvider::opensslDigestName("SHA-256"), "SHA256");
    EXPECT_EQ(JCEProvider::opensslDigestName("sha-1"), "SHA1");
}

}  // namespace
}  // namespace tarnwell::ssh
