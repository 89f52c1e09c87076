/*
 * Checks how private key files in several formats are detected, decrypted and refused, and how
 * generated key pairs sign and verify. External tools (puttygen, openssl, ssh-keygen, a Python
 * script) write key files into a working directory shared by the suite; the readers under test
 * parse them, and the resulting public key is compared with the one those tools report. Refusals
 * are tested with files built in memory from altered parts, mostly by matching the exact message.
 * Tests that need the shared keys rely on the suite set-up having made them first, so they must
 * leave those files unchanged.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <sstream>

#include "ssh/common/Base64.h"
#include "ssh/common/BigInteger.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/CryptoProviders.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/keys/KeyTestSupport.h"
#include "ssh/keys/LorvexPrivateKeyFile.h"
#include "ssh/keys/OpenSSHPrivateKeyFile.h"
#include "ssh/keys/SSHCOMPrivateKeyFile.h"
#include "ssh/keys/SshKeyPairGenerator.h"
#include "ssh/keys/SshPrivateKeyFileFactory.h"
#include "ssh/keys/SshPublicKey.h"
#include "ssh/keys/SshSig.h"
#include "ssh/keys/files/KeyTool.h"

namespace tarnwell::ssh {
namespace {

using keytest::KeyTool;

// Base64 of the public key's encoded form, the same text as the key field of an OpenSSH public key
// line, so it can be compared directly with what ssh-keygen or puttygen prints.
std::string blobOf(const SshKeyPair& pair) {
    return Base64::encodeBytes(pair.getPublicKey()->getEncoded());
}

// Runs f and returns the message of the std::exception it throws. A run that completes gives "no
// failure", so comparing with an expected message also fails when nothing was thrown. Anything not
// derived from std::exception passes through.
template <class F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

class KeyFilesTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, since key generation is slow. The files "empty" and "pw" hold
    // the passphrases for puttygen, which takes them from files rather than from the command line.
    // The PEM files get mode 600 because ssh-keygen refuses a private key that others can read.
    // The commands are chained with &&, so one failing step fails the whole set-up.
    static void SetUpTestSuite() {
        tool_ = new KeyTool();
        ASSERT_TRUE(tool_->run(
            "printf '' > empty && printf secret > pw"
            " && puttygen -q -t rsa -b 1024 -o rsa.ppk --new-passphrase empty"
            " && puttygen -q -t dsa -b 1024 -o dsa.ppk --new-passphrase empty"
            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out r8.pem"
            " && openssl rsa -in r8.pem -traditional -out rsa.pem && chmod 600 rsa.pem"
            " && openssl dsaparam -genkey -noout -out d8.pem 1024"
            " && openssl dsa -in d8.pem -out dsa.pem && chmod 600 dsa.pem"));
    }
    static void TearDownTestSuite() {
        delete tool_;
        tool_ = nullptr;
    }
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. The tests
    // share its directory, so a new output file needs a name that no other test uses.
    static inline KeyTool* tool_ = nullptr;
};

TEST_F(KeyFilesTest, ReadsCommercialSsh2FilesWrittenByPuttygen) {
    for (const std::string type : {"rsa", "dsa"}) {
        // Each value is both the name of a passphrase file made at set-up and a part of the output
        // file's name; "pw" is the encrypted case.
        for (const std::string pass : {"empty", "pw"}) {
            SCOPED_TRACE(type + " " + pass);
            const auto file = type + "-" + pass + ".sshcom";
            ASSERT_TRUE(tool_->run("puttygen " + type + ".ppk -O private-sshcom -o " + file +
                                   " --old-passphrase empty --new-passphrase " + pass));
            // The expected key comes from the .ppk source and not from the converted file, so a
            // mistake in the conversion or in the reader shows up as a difference.
            const auto expected = tool_->output("puttygen " + type +
                                                ".ppk -O public-openssh -o /dev/stdout "
                                                "--old-passphrase empty");
            auto reader = SshPrivateKeyFileFactory::parse(tool_->read(file));
            ASSERT_NE(nullptr, dynamic_cast<SSHCOMPrivateKeyFile*>(reader.get()));
            const bool encrypted = pass == "pw";
            EXPECT_EQ(encrypted, reader->isPassphraseProtected());
            // The passphrase is given for the plain file as well: an unencrypted file must read
            // whether or not one is supplied.
            EXPECT_EQ(keytest::publicKeyField(expected),
                      blobOf(reader->toKeyPair(std::string("secret"))));
            if (encrypted) {
                // A wrong passphrase and a missing one must give the same exception type, so a
                // caller can react to both by asking again.
                EXPECT_THROW(reader->toKeyPair(std::string("wrong")), InvalidPassphraseException);
                EXPECT_THROW(reader->toKeyPair(std::nullopt), InvalidPassphraseException);
            } else {
                EXPECT_NO_THROW(reader->toKeyPair(std::nullopt));
            }
        }
    }
}

TEST_F(KeyFilesTest, ReadsLorvexFiles) {
    const std::string script =
        std::string(TARNWELL_SOURCE_DIR) + "/tests/ssh/keys/files/fixtures/make-lorvex.py";
    struct Case {
        std::string type, cipher, iv;
        bool encrypted;
    };
    // The mixed spellings pin down that the cipher name is matched without regard to case. The
    // last row expects a file naming another cipher to count as unprotected and still give its
    // key, whatever passphrase is passed.
    const Case cases[] = {
        {"rsa", "3des-cbc", "", true}, {"rsa", "3DES-CBC", "0102030405060708", true},
        {"dsa", "3Des-Cbc", "", true}, {"dsa", "none", "", false},
        {"rsa", "NONE", "", false},    {"rsa", "aes128-cbc", "", false},
    };
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.type + " " + tc.cipher);
        // Numbered names, lorvex1 to lorvex6, keep the outputs apart, as the key type alone
        // repeats between rows.
        const auto file = "lorvex" + std::to_string(++n);
        ASSERT_TRUE(tool_->run("python3 " + script + " " + tc.type + ".pem " + tc.type + " " +
                               tc.cipher + " secret " + file + " " + tc.iv));
        // ssh-keygen derives the public key from the same PEM file that the script converts, which
        // gives a reference independent of the readers here.
        const auto expected = tool_->output("ssh-keygen -y -f " + tc.type + ".pem");
        auto reader = SshPrivateKeyFileFactory::parse(tool_->read(file));
        ASSERT_NE(nullptr, dynamic_cast<LorvexPrivateKeyFile*>(reader.get()));
        EXPECT_EQ(tc.encrypted, reader->isPassphraseProtected());
        EXPECT_EQ(keytest::publicKeyField(expected),
                  blobOf(reader->toKeyPair(std::string("secret"))));
        if (tc.encrypted) {
            EXPECT_EQ("The passphrase supplied was invalid!",
                      failureOf([&] { reader->toKeyPair(std::string("wrong")); }));
        } else {
            EXPECT_NO_THROW(reader->toKeyPair(std::string("ignored")));
        }
    }
}

// A commercial SSH2 file rebuilt from the parts of a plain one, optionally encrypted the way
// the format does (3DES-CBC, zero IV, key MD5(P) || MD5(P || MD5(P))).
struct Sshcom {
    uint32_t magic = SSHCOMPrivateKeyFile::MAGIC;
    std::string keyType, cipher;
    std::vector<uint8_t> keyData;

    // Splits a file into the fields that encode writes back, so a test can change one field and
    // leave the rest intact. The source should be unencrypted: keyData is taken as stored, and
    // encode would encrypt ciphertext a second time.
    static Sshcom parse(const std::vector<uint8_t>& file) {
        SSHCOMPrivateKeyFile reader(file);
        const auto blob = reader.getKeyBlob(file);
        ByteArrayReader r(blob);
        Sshcom c;
        c.magic = static_cast<uint32_t>(r.readInt());
        // This integer is dropped; encode writes 0 in its place.
        r.readInt();
        c.keyType = r.readString();
        c.cipher = r.readString();
        c.keyData = r.readBinaryString();
        return c;
    }
    // Serialises the fields in the order parse reads them, then wraps them in Base64 between the
    // markers. Encryption happens just for the exact name "3des-cbc"; with another cipher name the
    // data is written as it is and the passphrase is ignored.
    std::vector<uint8_t> encode(const std::string& passphrase = "") const {
        auto data = keyData;
        if (cipher == "3des-cbc") {
            // CBC works on whole 8-byte blocks, so the data is filled up with zeros: 13 bytes
            // become (13 + 7) / 8 * 8 = 16, while 16 stay 16.
            data.resize((data.size() + 7) / 8 * 8);
            const auto key = SSHCOMPrivateKeyFile::makePassphraseKey(passphrase);
            const uint8_t iv[8] = {};
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            int n = 0;
            // EXPECT is used because ASSERT needs a function that returns void. The cipher reads
            // the first 24 bytes of the derived key.
            EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv));
            // The data already consists of whole blocks, so the single update below, done in
            // place, yields all the ciphertext and no final call is needed.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EXPECT_EQ(1, EVP_EncryptUpdate(ctx, data.data(), &n, data.data(),
                                           static_cast<int>(data.size())));
            EVP_CIPHER_CTX_free(ctx);
        }
        ByteArrayWriter w;
        w.writeInt(magic);
        w.writeInt(0);
        w.writeString(keyType);
        w.writeString(cipher);
        w.writeBinaryString(data);
        const std::string base64 = Base64::encodeBytes(w.toByteArray());
        std::string text = std::string(SSHCOMPrivateKeyFile::BEGIN) + "\n";
        // Lines of at most 64 characters: 150 characters give lines of 64, 64 and 22.
        for (size_t at = 0; at < base64.size(); at += 64) {
            text += base64.substr(at, 64) + "\n";
        }
        text += std::string(SSHCOMPrivateKeyFile::END) + "\n";
        return {text.begin(), text.end()};
    }
};
TEST_F(KeyFilesTest, CommercialSsh2FilesThatAreRefused) {
    ASSERT_TRUE(
        tool_->run("puttygen dsa.ppk -O private-sshcom -o dsa.sshcom"
                   " --old-passphrase empty --new-passphrase empty"));
    const auto dsa = Sshcom::parse(tool_->read("dsa.sshcom"));
    // The changes below assume plain key data, so the test stops here if the file turns out to be
    // encrypted.
    ASSERT_EQ("none", dsa.cipher);
    // round trip of the helper: the unchanged parts read, plain and encrypted
    EXPECT_NO_THROW(SSHCOMPrivateKeyFile(dsa.encode()).toKeyPair(std::nullopt));
    auto encrypted = dsa;
    encrypted.cipher = "3des-cbc";
    SSHCOMPrivateKeyFile good(encrypted.encode("secret"));
    EXPECT_TRUE(good.isPassphraseProtected());
    EXPECT_NO_THROW(good.toKeyPair(std::string("secret")));

    // the DSA key material's leading value must be 0
    auto odd = dsa;
    // Index 7 is the lowest byte of the big-endian integer in bytes 4 to 7, so the value changes
    // from 0 to 1.
    odd.keyData[7] = 1;
    EXPECT_EQ("The DSA key holds an unexpected value: an unsupported feature of the SSH2 "
              "private key format",
              failureOf([&] { SSHCOMPrivateKeyFile(odd.encode()).toKeyPair(std::nullopt); }));
    // The same altered data, now encrypted and opened with the right passphrase. After decryption,
    // odd content cannot be told from the result of a wrong passphrase, so the expected exception
    // is the passphrase one.
    odd.cipher = "3des-cbc";
    EXPECT_THROW(SSHCOMPrivateKeyFile(odd.encode("secret")).toKeyPair(std::string("secret")),
                 InvalidPassphraseException);
    // encrypted files without any key material ask for another passphrase too
    auto empty = dsa;
    empty.cipher = "3des-cbc";
    empty.keyData.clear();
    EXPECT_THROW(SSHCOMPrivateKeyFile(empty.encode("secret")).toKeyPair(std::string("secret")),
                 InvalidPassphraseException);
    // an unknown key type: the plain file is at fault
    auto unknown = dsa;
    unknown.keyType = "dl-modp{sign{elgamal}}";
    EXPECT_EQ("Unsupported SSH2 private key type dl-modp{sign{elgamal}}",
              failureOf([&] { SSHCOMPrivateKeyFile(unknown.encode()).toKeyPair(std::nullopt); }));
    // the cipher name is case-sensitive
    auto upper = dsa;
    // encode does not encrypt for this spelling either. The reader must call the file unprotected
    // and then name the cipher, unlike the Lorvex reader, which accepts "3DES-CBC".
    upper.cipher = "3DES-CBC";
    SSHCOMPrivateKeyFile upperFile(upper.encode());
    EXPECT_FALSE(upperFile.isPassphraseProtected());
    EXPECT_EQ("Unsupported cipher type 3DES-CBC in SSH2 private key",
              failureOf([&] { upperFile.toKeyPair(std::string("secret")); }));
    auto magic = dsa;
    // Flips the lowest bit. Constructing the reader and asking about a passphrase must still work;
    // the bad magic number is reported once the key is read.
    magic.magic ^= 1;
    SSHCOMPrivateKeyFile magicFile(magic.encode());
    EXPECT_FALSE(magicFile.isPassphraseProtected());
    EXPECT_EQ("Invalid SSH2 private key: its magic number was not found",
              failureOf([&] { magicFile.toKeyPair(std::nullopt); }));
}

// A plain Lorvex file around the given private-key blob.
std::vector<uint8_t> plainLorvex(const std::vector<uint8_t>& blob) {
    ByteArrayWriter body;
    // With the cipher name "none" the reader takes the blob as it stands, so each test controls
    // exactly the bytes that reach the key parser.
    body.writeString("none");
    body.writeBinaryString(blob);
    const std::string text = std::string(LorvexPrivateKeyFile::BEGIN) + "\n" +
                             Base64::encodeBytes(body.toByteArray()) + "\n" +
                             LorvexPrivateKeyFile::END + "\n";
    return {text.begin(), text.end()};
}

TEST_F(KeyFilesTest, LorvexBlobsThatAreRefused) {
    ByteArrayWriter ed;
    ed.writeString("ssh-ed25519");
    ed.writeBinaryString(std::vector<uint8_t>(32, 1));
    EXPECT_EQ("Unsupported private key algorithm type ssh-ed25519", failureOf([&] {
                  LorvexPrivateKeyFile(plainLorvex(ed.toByteArray())).toKeyPair({});
              }));

    // y = g^x mod p is computed from the file: a huge p must fail at once, not compute
    std::vector<uint8_t> huge(4000, 0xff);
    // A clear top bit keeps the number positive in the SSH integer encoding. The size is 4000 * 8
    // - 1 = 31999 bits, well over the 10000 allowed.
    huge[0] = 0x7f;
    ByteArrayWriter dsa;
    dsa.writeString("ssh-dss");
    for (int i = 0; i < 4; ++i) {
        dsa.writeBinaryString(huge);
    }
    EXPECT_EQ("The DSA key is larger than 10000 bits", failureOf([&] {
                  LorvexPrivateKeyFile(plainLorvex(dsa.toByteArray())).toKeyPair({});
              }));
}

// One changed character in a file's body gives a wrong key: it is caught when the file is read
// (the halves must belong together), and a cut body is reported as such, in a sentence.
TEST_F(KeyFilesTest, CommercialSsh2FilesWithDamagedBodies) {
    ASSERT_TRUE(tool_->run("puttygen rsa.ppk -O private-sshcom -o rsa.sshcom"
                           " --old-passphrase empty --new-passphrase empty"));
    const auto rsa = Sshcom::parse(tool_->read("rsa.sshcom"));
    EXPECT_NO_THROW(SSHCOMPrivateKeyFile(rsa.encode()).toKeyPair(std::nullopt));

    // e (17 bits) is first, then d: change a byte in the middle of d
    auto changed = rsa;
    // d of a 1024-bit key takes about 128 bytes, so index 40 lies well inside it. Flipping one bit
    // keeps all lengths valid, and just the check that the halves match can notice.
    changed.keyData[40] ^= 0x10;
    EXPECT_EQ("The SSH2 private key file is damaged: its private key does not belong to its "
              "public key",
              failureOf([&] { SSHCOMPrivateKeyFile(changed.encode()).toKeyPair(std::nullopt); }));
    // Encrypted, the same damage must be reported as a wrong passphrase, as with the altered DSA
    // value above.
    changed.cipher = "3des-cbc";
    EXPECT_THROW(SSHCOMPrivateKeyFile(changed.encode("secret")).toKeyPair(std::string("secret")),
                 InvalidPassphraseException);

    auto cut = rsa;
    // encode writes a correct outer length for the shortened data, so the markers, Base64 and
    // outer fields stay valid and the key numbers alone end early.
    cut.keyData.resize(30);  // inside d
    const std::string text =
        failureOf([&] { SSHCOMPrivateKeyFile(cut.encode()).toKeyPair(std::nullopt); });
    // rfind with position 0 tests for a prefix. The detail after it is left open, except that it
    // must not show an exception's class name.
    EXPECT_EQ(text.rfind("The SSH2 private key file is truncated or damaged: ", 0), 0u) << text;
    EXPECT_EQ(text.find("EOFException"), std::string::npos) << text;
}

TEST_F(KeyFilesTest, ACutPemBodyIsReportedInASentence) {
    const auto file = tool_->read("rsa.pem");
    std::string text(file.begin(), file.end());
    const auto bodyStart = text.find('\n') + 1;
    const auto end = text.find("-----END");
    // Keep the first third of the body's lines: the DER structure ends in the middle.
    std::string cut = text.substr(0, bodyStart);
    std::size_t at = bodyStart;
    // Six full lines of 64 characters decode to 288 bytes, so the Base64 remains valid and the
    // failure has to come from the DER parser. The bound on at keeps the loop from copying the END
    // line.
    for (int lines = 0; lines < 6 && at < end; ++lines) {
        const auto next = text.find('\n', at) + 1;
        cut += text.substr(at, next - at);
        at = next;
    }
    cut += text.substr(end);
    const std::string failure = failureOf([&] {
        SshPrivateKeyFileFactory::parse(std::vector<uint8_t>(cut.begin(), cut.end()))
            ->toKeyPair(std::nullopt);
    });
    EXPECT_EQ(failure.rfind("The private key file is truncated or damaged: ", 0), 0u) << failure;
    EXPECT_EQ(failure.find("Exception"), std::string::npos) << failure;
}

TEST_F(KeyFilesTest, LorvexRsaKeysWhoseHalvesDoNotBelongTogether) {
    const auto pair = SshKeyPairGenerator::generateKeyPair("ssh-rsa", 1024);
    const auto encoded = pair.getPublicKey()->getEncoded();
    ByteArrayReader pub{std::span<const uint8_t>(encoded)};
    // Skips the algorithm name; an RSA public key then holds e followed by n.
    pub.readString();
    const auto e = pub.readBigInteger();
    const auto n = pub.readBigInteger();
    ByteArrayWriter blob;
    blob.writeString("ssh-rsa");
    blob.writeBigInteger(e);
    blob.writeBigInteger(n);
    // An arbitrary number in the place of d. The blob has valid structure, so the expected failure
    // is the mismatch and not a truncation.
    blob.writeBigInteger(BigInteger::fromString("123456789123456789123456789"));
    EXPECT_EQ("The private key file is damaged: its private key does not belong to its public key",
              failureOf([&] { LorvexPrivateKeyFile(plainLorvex(blob.toByteArray())).toKeyPair({}); }));

    // Ends after e, which must be reported as truncation.
    ByteArrayWriter cut;
    cut.writeString("ssh-rsa");
    cut.writeBigInteger(e);
    const std::string text =
        failureOf([&] { LorvexPrivateKeyFile(plainLorvex(cut.toByteArray())).toKeyPair({}); });
    EXPECT_EQ(text.rfind("The private key file is truncated or damaged: ", 0), 0u) << text;
}

TEST_F(KeyFilesTest, DetectionOrderAndFailures) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    EXPECT_EQ("A suitable key format could not be found!",
              failureOf([&] { SshPrivateKeyFileFactory::parse(bytes("")); }));
    EXPECT_EQ("A suitable key format could not be found!",
              failureOf([&] { SshPrivateKeyFileFactory::parse(bytes("hello\n")); }));
    // a PEM block wins over a later banner
    const auto pem = tool_->read("rsa.pem");
    std::string mixed(pem.begin(), pem.end());
    // The appended Lorvex block has no body, so choosing its reader would fail, as the next check
    // but one shows.
    mixed += std::string(LorvexPrivateKeyFile::BEGIN) + "\n" + LorvexPrivateKeyFile::END + "\n";
    auto first = SshPrivateKeyFileFactory::parse(bytes(mixed));
    EXPECT_NE(nullptr, dynamic_cast<OpenSSHPrivateKeyFile*>(first.get()));
    // only the Lorvex markers: that reader is chosen and its failure passes out
    EXPECT_THROW(SshPrivateKeyFileFactory::parse(bytes(std::string(LorvexPrivateKeyFile::BEGIN) +
                                                       "\n" + LorvexPrivateKeyFile::END + "\n")),
                 IOException);
    // a certificate is detected as PEM and fails only when read
    ASSERT_TRUE(tool_->run("openssl req -new -x509 -key r8.pem -subj /CN=x -days 1 -out c.pem"));
    // Parsing stays outside failureOf because detection itself must succeed here.
    auto cert = SshPrivateKeyFileFactory::parse(tool_->read("c.pem"));
    EXPECT_EQ("Unsupported type: CERTIFICATE", failureOf([&] { cert->toKeyPair(std::nullopt); }));
}

TEST_F(KeyFilesTest, ReadsOnlyRegularFilesOfBoundedSize) {
    namespace fs = std::filesystem;
    // A link to a regular file is accepted: the check applies to its target.
    fs::create_symlink(tool_->path("rsa.pem"), tool_->path("link.pem"));
    EXPECT_NO_THROW(SshPrivateKeyFileFactory::parse(tool_->path("link.pem")));
    tool_->write("big", std::vector<uint8_t>(SshPrivateKeyFileFactory::MAX_FILE_SIZE + 1, 'A'));
    // a FIFO without a writer is refused at once instead of blocking the open
    ASSERT_TRUE(tool_->run("mkfifo fifo"));
    // A device that never ends, a directory, a missing file, one a byte over the limit and a FIFO
    // must all give an IOException, with no hang and no endless read.
    for (const fs::path& path : {fs::path("/dev/zero"), tool_->dir(), tool_->path("missing"),
                                 tool_->path("big"), tool_->path("fifo")}) {
        EXPECT_THROW(SshPrivateKeyFileFactory::parse(path), IOException) << path;
    }
    EXPECT_EQ(tool_->path("missing").string() + " (No such file or directory)",
              failureOf([&] { SshPrivateKeyFileFactory::parse(tool_->path("missing")); }));
    EXPECT_EQ(tool_->path("fifo").string() + " is not a regular file",
              failureOf([&] { SshPrivateKeyFileFactory::parse(tool_->path("fifo")); }));
    // A stream has no file type or size to look up beforehand, so the limit has to hold while
    // reading.
    std::istringstream stream(std::string(SshPrivateKeyFileFactory::MAX_FILE_SIZE + 1, 'A'));
    EXPECT_THROW(SshPrivateKeyFileFactory::parse(stream), IOException);
}

TEST_F(KeyFilesTest, VerboseDetectionWarnsOncePerParseWhenTheExtraProviderIsLoaded) {
    const auto pem = tool_->read("rsa.pem");
    const std::string warning = "Bouncycastle PKIX not in classpath";
    // Sets the property, or removes it for null, parses the same key twice and counts the warnings
    // logged. The context is cleared before log goes out of scope, and the property is removed so
    // that later tests don't inherit it.
    auto warningsOf = [&](const char* verbose) {
        if (verbose) {
            Properties::set("tarnwell.verbose", verbose);
        } else {
            Properties::remove("tarnwell.verbose");
        }
        test::CapturingContext log;
        Log::setupCurrentContext(log);
        EXPECT_NE(nullptr, SshPrivateKeyFileFactory::parse(pem));
        EXPECT_NE(nullptr, SshPrivateKeyFileFactory::parse(pem));
        Log::clearCurrentContext();
        Properties::remove("tarnwell.verbose");
        return log.count(warning);
    };
    // as at start-up: the extra provider is loaded when the machine has it
    const int expected =
        CryptoProviders::isLegacyAvailable() && JCEProvider::hasBCProvider() ? 2 : 0;
    EXPECT_EQ(expected, warningsOf("TRUE"));
    // Just "TRUE" among these switches the warning on; "yes" counts as off, like an unset
    // property.
    EXPECT_EQ(0, warningsOf("yes"));
    EXPECT_EQ(0, warningsOf(nullptr));
}

TEST_F(KeyFilesTest, GeneratesPairsByLooseNames) {
    struct Case {
        std::string name;
        int bits;
        std::string algorithm;
        int bitLength;
    };
    // A bits value of 0 is passed for key types whose size is fixed by the name. A bitLength of 0
    // skips the length check for the composite keys.
    const Case cases[] = {
        {"ed25519", 0, "ssh-ed25519", 256},
        {"ssh-ed25519", 0, "ssh-ed25519", 256},
        {"ecdsa", 384, "ecdsa-sha2-nistp384", 384},
        {"RSA", 2048, "ssh-rsa", 2048},
        {"ed448", 0, "ssh-ed448", 456},
        {"mldsa44-ed25519", 0, "ssh-mldsa44-ed25519", 0},
        {"ssh-mldsa87-p384", 0, "ssh-mldsa87-p384", 0},
    };
    // The array includes the terminating zero, so 13 bytes are signed and verified.
    static const uint8_t data[] = "data to sign";
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto pair = SshKeyPairGenerator::generateKeyPair(tc.name, tc.bits);
        const auto& pub = pair.getPublicKey();
        EXPECT_EQ(tc.algorithm, pub->getAlgorithm());
        if (tc.bitLength) {
            EXPECT_EQ(tc.bitLength, pub->getBitLength());
        }
        // One RSA key can sign under three algorithm names that differ in the hash, so each is
        // tried; other keys use their single default.
        std::vector<std::string> algorithms = {pub->getSigningAlgorithm()};
        if (tc.algorithm == "ssh-rsa") {
            algorithms = {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"};
        }
        for (const auto& algorithm : algorithms) {
            EXPECT_TRUE(pub->verifySignature(pair.sign(pub.get(), algorithm, data), data))
                << algorithm;
        }
        // The Ed448 and ML-DSA composite keys are checked by the library's own verification above
        // and are not passed to ssh-keygen.
        if (tc.algorithm.find("mldsa") == std::string::npos && tc.algorithm != "ssh-ed448") {
            const auto file = "gen" + std::to_string(++n) + ".pub";
            tool_->write(file, tc.algorithm + " " + blobOf(pair) + " generated\n");
            EXPECT_NE("", tool_->output("ssh-keygen -l -f " + file));
            // ssh-keygen verifies an SSHSIG made with the generated private key
            const std::string message = "message " + std::to_string(n);
            // The SSHSIG format does not allow the SHA-1 based ssh-rsa signature, so an RSA key
            // signs with SHA-512 here.
            const std::string signingAlgorithm =
                tc.algorithm == "ssh-rsa" ? "rsa-sha2-512" : pub->getSigningAlgorithm();
            // What gets signed is a structure that includes the namespace and a hash of the
            // message, not the raw message. The namespace "file" must be the same here, in the
            // armored signature and in the -n option.
            const auto signedData = test::sshSigSignedData(
                "file",
                std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
            const auto signature = pair.sign(pub.get(), signingAlgorithm, signedData);
            tool_->write(file + ".sig", test::armorSshSig(pub->getEncoded(), "file", signature));
            tool_->write(file + ".msg", message);
            // check-novalidate checks the signature against the key embedded in it, so no list of
            // allowed signers is needed.
            EXPECT_TRUE(tool_->run("ssh-keygen -Y check-novalidate -n file -s " + file + ".sig < " +
                                   file + ".msg"));
        }
    }
    // The loose matching has limits: "RSA" works but "Ed25519" does not, "ecdsa" works but the
    // full curve name does not, and DSA keys can be read but not generated.
    for (const char* unknown : {"ecdsa-sha2-nistp256", "Ed25519", "ssh-dss", "dsa"}) {
        try {
            SshKeyPairGenerator::generateKeyPair(unknown, 0);
            // Reached if nothing was thrown; an exception of another type leaves the test and
            // fails it as well.
            ADD_FAILURE() << unknown;
        } catch (const SshException& e) {
            EXPECT_EQ(SshException::UNSUPPORTED_ALGORITHM, e.reason());
            EXPECT_EQ(std::string(unknown) + " is not supported", e.what());
        }
    }
    try {
        // 512 is an easy slip for 521. A known algorithm with a bad size counts as wrong use of
        // the API, not as an unsupported algorithm.
        SshKeyPairGenerator::generateKeyPair("ecdsa", 512);
        ADD_FAILURE();
    } catch (const SshException& e) {
        EXPECT_EQ(SshException::BAD_API_USAGE, e.reason());
        EXPECT_STREQ("Unsupported size 512 for ECDSA key (256,384,521 supported)", e.what());
    }
}

}  // namespace
}  // namespace tarnwell::ssh
