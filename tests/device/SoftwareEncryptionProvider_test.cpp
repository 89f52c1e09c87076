/*
 * Checks the encryption provider's envelope format byte by byte, its errors, and the PKCS#12 key
 * store it creates on first use and reopens later. An envelope is base64 over a header, an
 * RSA-wrapped AES key, an IV and the ciphertext with its tag. The envelope tests share one key
 * store, because generating an RSA key is slow, and export its key and certificate on demand so
 * that the openssl command and a node script can confirm the format independently. Tests of
 * creation and of broken stores use folders of their own.
 */
#include "device/SoftwareEncryptionProvider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "device/DeviceEncoding.h"
#include "device/DeviceExceptions.h"
#include "device/DeviceTestSupport.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::device {
namespace {

using test::failureOf;

using test::runCommand;
using test::TempDir;

// Also passed to the openssl command as it stands, so that both sides open the same store.
constexpr const char* PASSWORD = "correct horse battery staple";
const std::string ENVELOPE_TOOL = std::string(TARNWELL_SOURCE_DIR) + "/tests/node/device/envelope.mjs";

// Creates the key store if the path has none and opens it otherwise. The 2048-bit key makes the
// wrapped AES key 256 bytes long, and the offsets used throughout the tests depend on that.
std::unique_ptr<SoftwareEncryptionProvider> provider(const std::filesystem::path& path,
                                                     const std::string& password = PASSWORD,
                                                     const std::string& alias = "halvard-mcp") {
    SoftwareEncryptionProvider::Builder b;
    b.keyStorePath(path).keyAlias(alias).keyStorePassword(password).rsaKeySize(2048);
    return b.build();
}

std::vector<std::uint8_t> decode(const std::string& envelope) {
    auto bytes = DeviceEncoding::decodeBase64(envelope);
    return {bytes.begin(), bytes.end()};
}

std::string encode(const std::vector<std::uint8_t>& bytes) { return DeviceEncoding::base64(bytes); }

class EnvelopeTest : public ::testing::Test {
  protected:
    // The folder must exist first, as the key store is created inside it. release() hands the
    // provider to a raw static pointer, which the suite's tear-down deletes before the folder.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        hsm_ = provider(*dir_ / "server" / "halvard-mcp-hsm.p12").release();
    }
    static void TearDownTestSuite() {
        delete hsm_;
        delete dir_;
    }
    // The key store's private key and certificate as PEM files, by the openssl command.
    static std::filesystem::path exportPem(const char* what) {
        auto out = *dir_ / (std::string(what) + ".pem");
        // The export runs once and later calls reuse the file. That works because the shared key
        // store does not change during the suite.
        if (!std::filesystem::exists(out)) {
            std::vector<std::string> args{"openssl", "pkcs12", "-in",
                                          (*dir_ / "server" / "halvard-mcp-hsm.p12").string(),
                                          "-passin", std::string("pass:") + PASSWORD, "-out",
                                          out.string()};
            if (std::string(what) == "key") {
                // -nodes writes the private key without encryption, so the tools that read it
                // later do not ask for a passphrase.
                args.insert(args.end(), {"-nocerts", "-nodes"});
            } else {
                args.insert(args.end(), {"-clcerts", "-nokeys"});
            }
            auto r = runCommand(args);
            EXPECT_EQ(r.status, 0) << r.out;
        }
        return out;
    }
    // Takes the public key out of the certificate, not the private key, so what is sealed with it
    // also proves that certificate and private key belong together.
    static std::filesystem::path publicPem() {
        auto out = *dir_ / "public.pem";
        if (!std::filesystem::exists(out)) {
            auto r = runCommand({"openssl", "x509", "-in", exportPem("cert").string(), "-pubkey",
                                 "-noout", "-out", out.string()});
            EXPECT_EQ(r.status, 0) << r.out;
        }
        return out;
    }

    static TempDir* dir_;
    static SoftwareEncryptionProvider* hsm_;
};

TempDir* EnvelopeTest::dir_ = nullptr;
SoftwareEncryptionProvider* EnvelopeTest::hsm_ = nullptr;

TEST_F(EnvelopeTest, LayoutAndSizesFollowTheKeyLength) {
    // The lengths cover empty input and all remainders of base64's groups of three.
    for (std::size_t n : {0u, 1u, 2u, 3u, 100u}) {
        std::string plain(n, 'p');
        std::string envelope = hsm_->encrypt(plain);
        auto bytes = decode(envelope);
        // 287 is 3 header bytes, a 256-byte wrapped key, a 12-byte IV and a 16-byte tag. The
        // ciphertext is as long as the plaintext, so 1 byte gives 288 bytes and 384 characters,
        // and 2 bytes give 289 bytes and 388 characters.
        EXPECT_EQ(bytes.size(), 287 + n);
        EXPECT_EQ(envelope.size(), 4 * ((287 + n + 2) / 3));
        // The wrapped key's length is stored high byte first: 1 and 0 mean 1 * 256 + 0. The third
        // byte is the IV's length.
        EXPECT_EQ(bytes[0], 1);
        EXPECT_EQ(bytes[1], 0);  // K = 256
        EXPECT_EQ(bytes[2], 12);
        EXPECT_EQ(hsm_->decrypt(envelope), plain);
    }
    std::string text = "h\xC3\xA9llo \xE2\x82\xAC";
    EXPECT_EQ(hsm_->decrypt(hsm_->encrypt(text)), text);
    // Equal plaintexts must not give equal envelopes, or a reader of the stored files could tell
    // that two secrets match.
    EXPECT_NE(hsm_->encrypt("same"), hsm_->encrypt("same"));
}

TEST_F(EnvelopeTest, MalformedEnvelopesFailInTheOrderOfTheChecks) {
    auto good = decode(hsm_->encrypt("secret"));
    // Replaces only the header of a valid envelope, so a failure comes from the stated lengths and
    // not from the rest of the data.
    auto withHeader = [&](std::uint8_t k0, std::uint8_t k1, std::uint8_t v) {
        auto b = good;
        b[0] = k0;
        b[1] = k1;
        b[2] = v;
        return encode(b);
    };
    // Ends exactly after the IV: no ciphertext byte.
    std::vector<std::uint8_t> noCiphertext(good.begin(), good.begin() + 3 + 256 + 12);
    // Too few bytes for a header comes first: "AA==" is 1 byte and "AAA=" is 2. "AAAA" is a full
    // header of zeros, so it fails on its lengths. After that, the stated lengths are held against
    // the real size: 0xFF 0xFF asks for a 65535-byte key.
    struct Case {
        std::string envelope;
        std::string message;
    } cases[] = {
        {"", "Invalid envelope payload."},
        {"AA==", "Invalid envelope payload."},
        {"AAA=", "Invalid envelope payload."},
        {"AAAA", "Invalid envelope lengths."},
        {withHeader(0, 0, 12), "Invalid envelope lengths."},
        {withHeader(1, 0, 0), "Invalid envelope lengths."},
        {encode(noCiphertext), "Incomplete envelope payload."},
        {withHeader(0xFF, 0xFF, 12), "Incomplete envelope payload."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf<ssh::IllegalArgumentException>([&] { hsm_->decrypt(c.envelope); }),
                  c.message)
            << c.envelope;
    }
    // Characters outside the alphabet fail in the decoder, white space included.
    for (std::string bad : {"AAAA AAAA", "AAAA\n", "AA-_", "A===", "AAA*"}) {
        EXPECT_THROW(hsm_->decrypt(bad), ssh::IllegalArgumentException) << bad;
    }
    // Padding may be left out.
    std::string padded = hsm_->encrypt("x");  // 288 bytes: no padding; make one that needs it
    // Two characters make 289 bytes, one more than a multiple of three, so the text ends in two
    // padding signs. Cutting at the first one removes both.
    std::string needsPad = hsm_->encrypt("xy");
    ASSERT_EQ(needsPad.back(), '=');
    std::string unpadded = needsPad.substr(0, needsPad.find('='));
    EXPECT_EQ(hsm_->decrypt(unpadded), "xy");
    EXPECT_EQ(hsm_->decrypt(padded), "x");
}

TEST_F(EnvelopeTest, EveryPrefixFailsWithTheErrorOfItsLength) {
    auto good = decode(hsm_->encrypt("prefix"));
    for (std::size_t n = 0; n < good.size(); ++n) {
        std::string prefix = encode(std::vector<std::uint8_t>(good.begin(), good.begin() + n));
        // An envelope needs at least 3 + 256 + 12 + 1 = 272 bytes to pass the length checks. From
        // 272 on a prefix reaches decryption and fails there, even while it is too short to hold a
        // full 16-byte tag.
        std::string expected = n < 3 ? "Invalid envelope payload."
                               : n < 3 + 256 + 12 + 1 ? "Incomplete envelope payload."
                                                      : "authentication";
        std::string got;
        try {
            hsm_->decrypt(prefix);
            // Set only if no exception came, so a prefix that decrypts shows up as a mismatch.
            got = "opened";
        } catch (const ssh::IllegalArgumentException& e) {
            got = e.what();
        } catch (const GeneralSecurityException&) {
            got = "authentication";
        }
        EXPECT_EQ(got, expected) << "prefix of " << n << " bytes";
    }
}

TEST_F(EnvelopeTest, EveryChangedByteFailsAuthenticationOrUnwrap) {
    auto good = decode(hsm_->encrypt("the refresh token"));
    // Every byte of IV, ciphertext and tag, and a sample of the wrapped key.
    for (std::size_t i = 3; i < good.size(); i += (i < 259 ? 37 : 1)) {
        auto b = good;
        b[i] ^= 0x01;
        // Unwrapping and authentication failures share this type, so the check does not depend on
        // which stage notices the change.
        EXPECT_THROW(hsm_->decrypt(encode(b)), GeneralSecurityException) << "byte " << i;
    }
}

TEST_F(EnvelopeTest, AnotherServersKeyStoreCannotUnwrap) {
    TempDir other;
    // Same alias and password as the shared store, so the key pair is the only difference. The
    // failure has to come from unwrapping, before any data is decrypted.
    auto theirs = provider(other / "halvard-mcp-hsm.p12");
    std::string envelope = theirs->encrypt("not for you");
    EXPECT_EQ(failureOf<GeneralSecurityException>([&] { hsm_->decrypt(envelope); }),
              "RSA-OAEP key unwrapping failed");
}

TEST_F(EnvelopeTest, IndependentSealerAndOpenerAgreeWithOurs) {
    // Sealed by openssl pkeyutl and node's AES-GCM, with the usual 12-byte IV and with 16.
    for (const char* ivLen : {"12", "16"}) {
        auto sealed = runCommand({"node", ENVELOPE_TOOL, "seal", publicPem().string(), ivLen},
                                 "from the independent sealer");
        ASSERT_EQ(sealed.status, 0) << sealed.out;
        EXPECT_EQ(decode(sealed.out)[2], std::stoi(ivLen));
        // The tool's output is used unchanged, so it has to be bare base64: a closing newline
        // would be refused by the decoder.
        EXPECT_EQ(hsm_->decrypt(sealed.out), "from the independent sealer");
    }
    std::string plain = "to the independent opener \xE2\x9C\x93";
    // The reverse direction: our envelope goes in on standard input and is opened with the
    // exported private key.
    auto opened = runCommand({"node", ENVELOPE_TOOL, "open", exportPem("key").string()},
                             hsm_->encrypt(plain));
    ASSERT_EQ(opened.status, 0) << opened.out;
    EXPECT_EQ(opened.out, plain);
}

// OAEP uses two digests, and here they differ: SHA-256 for the padding and SHA-1 for MGF1.
// Changing either would make stored envelopes unreadable, so the pair is fixed by a decryption
// outside our code.
TEST_F(EnvelopeTest, WrappedKeyOpensWithOpensslOaepSha256AndMgf1Sha1Only) {
    auto bytes = decode(hsm_->encrypt("x"));
    // Skips the 3 header bytes and takes the 256 bytes of the wrapped key.
    std::vector<std::uint8_t> wrapped(bytes.begin() + 3, bytes.begin() + 3 + 256);
    auto in = *dir_ / "wrapped.bin";
    test::writeText(in, std::string(wrapped.begin(), wrapped.end()));
    auto decrypt = [&](const char* mgf1) {
        auto out = *dir_ / "unwrapped.bin";
        // Removes the output of an earlier call, so a stale file cannot pass for a new result.
        std::filesystem::remove(out);
        // The MGF1 digest has to be named, because openssl otherwise takes the same one as for the
        // padding.
        auto r = runCommand({"openssl", "pkeyutl", "-decrypt", "-inkey", exportPem("key").string(),
                             "-in", in.string(), "-out", out.string(), "-pkeyopt",
                             "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                             std::string("rsa_mgf1_md:") + mgf1});
        return r.status == 0 ? test::readText(out) : std::string("failed");
    };
    // 32 bytes is the size of an AES-256 key.
    EXPECT_EQ(decrypt("sha1").size(), 32u);
    EXPECT_EQ(decrypt("sha256"), "failed");
}

TEST_F(EnvelopeTest, KeyStoreIsPbes2WithTenThousandIterationsAndSha256Mac) {
    // -info prints the algorithms and -noout holds back the contents. The MAC, the key entry and
    // the certificate entry are protected separately, so each one has its own check.
    auto r = runCommand({"openssl", "pkcs12", "-info", "-noout", "-in",
                         (*dir_ / "server" / "halvard-mcp-hsm.p12").string(), "-passin",
                         std::string("pass:") + PASSWORD});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("MAC: sha256, Iteration 10000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF "
                         "hmacWithSHA256"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF "
                         "hmacWithSHA256"),
              std::string::npos)
        << r.out;
    // -nokeys keeps openssl from writing the private key, for which it would ask for a new
    // passphrase. The friendly name is the alias under which the provider finds its entry.
    auto names = runCommand({"openssl", "pkcs12", "-in",
                             (*dir_ / "server" / "halvard-mcp-hsm.p12").string(), "-passin",
                             std::string("pass:") + PASSWORD, "-nokeys"});
    EXPECT_NE(names.out.find("friendlyName: halvard-mcp"), std::string::npos) << names.out;
}

TEST_F(EnvelopeTest, CertificateIsSelfSignedV3WithTheNamedSubjectValidityAndSerial) {
    // Taken before the key store is created, as the lower limit for the serial number, which is
    // the creation time in milliseconds.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    TempDir fresh;
    auto path = fresh / "ks.p12";
    // Built only for the file it writes; the provider itself is dropped at once. A new store is
    // needed because the shared one is older than the time just taken.
    provider(path);
    auto pem = fresh / "cert.pem";
    ASSERT_EQ(runCommand({"openssl", "pkcs12", "-in", path.string(), "-passin",
                          std::string("pass:") + PASSWORD, "-clcerts", "-nokeys", "-out",
                          pem.string()})
                  .status,
              0);
    auto text = runCommand({"openssl", "x509", "-in", pem.string(), "-noout", "-text"}).out;
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = Corvane Software Encryption"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = Corvane Software Encryption"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos) << text;

    auto serialHex = runCommand({"openssl", "x509", "-in", pem.string(), "-noout", "-serial"}).out;
    // openssl prints "serial=" and hexadecimal digits. The part after the sign is read in base 16,
    // and a time in milliseconds fits easily into 64 bits.
    long long serial = std::stoll(serialHex.substr(serialHex.find('=') + 1), nullptr, 16);
    EXPECT_GE(serial, before);
    // Leaves a minute for key generation, which takes a varying time.
    EXPECT_LT(serial, before + 60000);

    // Turns a line such as "notBefore=2024-01-31 10:00:00Z" into milliseconds since the epoch.
    // timegm reads the fields as UTC, so the machine's time zone has no effect.
    auto epochOf = [&](const char* which) {
        auto r = runCommand({"openssl", "x509", "-in", pem.string(), "-noout", "-dateopt",
                             "iso_8601", which});
        std::tm tm{};
        std::string value = r.out.substr(r.out.find('=') + 1);
        strptime(value.c_str(), "%Y-%m-%d %H:%M:%SZ", &tm);
        return static_cast<long long>(timegm(&tm)) * 1000;
    };
    long long notBefore = epochOf("-startdate");
    long long notAfter = epochOf("-enddate");
    // Validity starts one hour before the serial's time and ends 315360000000 ms, or 3650 days,
    // after it. Certificates store whole seconds, which is why a difference of up to 1000 ms is
    // allowed.
    EXPECT_NEAR(static_cast<double>(notBefore), static_cast<double>(serial - 3600000LL), 1000.0);
    EXPECT_NEAR(static_cast<double>(notAfter), static_cast<double>(serial + 315360000000LL), 1000.0);
}

TEST(SoftwareEncryptionProviderTest, NewKeyStoreIsOwnerOnlyInOwnerOnlyFolders) {
    TempDir dir;
    // Neither folder exists yet, so the provider has to create both, and each one gets the
    // owner-only mode, not just the innermost.
    auto path = dir / "a" / "b" / "ks.p12";
    provider(path);
    EXPECT_EQ(test::modeOf(path), 0600u);
    EXPECT_EQ(test::modeOf(dir / "a"), 0700u);
    EXPECT_EQ(test::modeOf(dir / "a" / "b"), 0700u);
    // No temporary file is left beside it.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST(SoftwareEncryptionProviderTest, KeyStoreFailuresNameTheirCause) {
    TempDir dir;
    auto path = dir / "ks.p12";
    auto first = provider(path);
    std::string envelope = first->encrypt("kept");
    // A second build reads the same key pair.
    EXPECT_EQ(provider(path)->decrypt(envelope), "kept");

    // A wrong password and a damaged file give the same general message, while a store that opens
    // but lacks the entry says what is missing.
    EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { provider(path, "wrong password"); }),
              "Failed to initialize software encryption provider.");
    EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { provider(path, PASSWORD, "other"); }),
              "Software encryption key missing from keystore.");
    // Aliases of key stores compare without regard to case.
    EXPECT_EQ(provider(path, PASSWORD, "HALVARD-MCP")->decrypt(envelope), "kept");

    test::writeText(dir / "garbage.p12", "not a key store");
    EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { provider(dir / "garbage.p12"); }),
              "Failed to initialize software encryption provider.");

    // Made by the openssl command: a key without its certificate, and an entry of another name.
    auto key = dir / "k.pem";
    auto cert = dir / "c.pem";
    // Makes one key and certificate that the three stores below reuse, so they differ only in what
    // is exported and under which name.
    ASSERT_EQ(runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          key.string(), "-out", cert.string(), "-subj", "/CN=x", "-days", "1"})
                  .status,
              0);
    ASSERT_EQ(runCommand({"openssl", "pkcs12", "-export", "-inkey", key.string(), "-nocerts",
                          "-name", "halvard-mcp", "-passout", std::string("pass:") + PASSWORD,
                          "-out", (dir / "nocert.p12").string()})
                  .status,
              0);
    // The alias matches and the key is found, so this reaches the separate check for the
    // certificate.
    EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { provider(dir / "nocert.p12"); }),
              "Software encryption certificate missing from keystore.");
    ASSERT_EQ(runCommand({"openssl", "pkcs12", "-export", "-inkey", key.string(), "-in",
                          cert.string(), "-name", "someone-else", "-passout",
                          std::string("pass:") + PASSWORD, "-out", (dir / "other.p12").string()})
                  .status,
              0);
    // A complete key and certificate are not enough: the entry is looked up by alias, and the only
    // one present is not taken instead.
    EXPECT_EQ(failureOf<ssh::IllegalStateException>([&] { provider(dir / "other.p12"); }),
              "Software encryption key missing from keystore.");
    // A store written by the openssl command under our alias is read like ours.
    ASSERT_EQ(runCommand({"openssl", "pkcs12", "-export", "-inkey", key.string(), "-in",
                          cert.string(), "-name", "halvard-mcp", "-passout",
                          std::string("pass:") + PASSWORD, "-out", (dir / "theirs.p12").string()})
                  .status,
              0);
    // Encrypting and decrypting again uses both halves of the imported pair, so it also shows that
    // certificate and private key were read as a match.
    auto theirs = provider(dir / "theirs.p12");
    EXPECT_EQ(theirs->decrypt(theirs->encrypt("ok")), "ok");
}

}  // namespace
}  // namespace tarnwell::device
