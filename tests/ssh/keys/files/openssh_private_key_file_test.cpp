#include "ssh/keys/OpenSSHPrivateKeyFile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ssh/common/Base64.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/BCryptKDF.h"
#include "ssh/keys/SshPublicKey.h"
#include "ssh/keys/files/KeyTool.h"

namespace tarnwell::ssh {
namespace {

using keytest::KeyTool;

// Keys made once by ssh-keygen for the whole suite.
class OpenSSHPrivateKeyFileTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tool_ = new KeyTool();
        for (const auto& [name, args] : kTypes) {
            ASSERT_TRUE(
                tool_->run("ssh-keygen -q -N '' -C comment-" + name + " " + args + " -f " + name))
                << name;
            publicLines_[name] = tool_->output("ssh-keygen -y -f " + name);
        }
    }
    static void TearDownTestSuite() {
        delete tool_;
        tool_ = nullptr;
    }

    static OpenSSHPrivateKeyFile load(const std::string& name) {
        return OpenSSHPrivateKeyFile(tool_->read(name));
    }
    static std::string blobOf(const SshKeyPair& pair) {
        return Base64::encodeBytes(pair.getPublicKey()->getEncoded());
    }
    // Copies a key and re-encrypts the copy with ssh-keygen.
    static std::string encrypted(const std::string& name, const std::string& args) {
        static int counter = 0;
        const std::string copy = name + "-enc" + std::to_string(++counter);
        EXPECT_TRUE(tool_->run("cp " + name + " " + copy + " && chmod 600 " + copy +
                               " && ssh-keygen -q -p -P '' -N pw " + args + " -f " + copy))
            << args;
        return copy;
    }
    static std::string failure(OpenSSHPrivateKeyFile file, std::optional<std::string> passphrase,
                               bool expectPassphraseProblem) {
        try {
            file.toKeyPair(passphrase);
        } catch (const InvalidPassphraseException& e) {
            EXPECT_TRUE(expectPassphraseProblem) << e.what();
            return e.what();
        } catch (const IOException& e) {
            EXPECT_FALSE(expectPassphraseProblem) << e.what();
            return e.what();
        }
        return "no failure";
    }

    static inline const std::vector<std::pair<std::string, std::string>> kTypes = {
        {"rsa", "-t rsa -b 2048"},       {"dsa", "-t dsa"},
        {"ecdsa256", "-t ecdsa -b 256"}, {"ecdsa384", "-t ecdsa -b 384"},
        {"ecdsa521", "-t ecdsa -b 521"}, {"ed25519", "-t ed25519"},
    };
    static inline KeyTool* tool_ = nullptr;
    static inline std::map<std::string, std::string> publicLines_;
};

TEST_F(OpenSSHPrivateKeyFileTest, ReadsUnencryptedContainersOfEveryType) {
    for (const auto& [name, args] : kTypes) {
        SCOPED_TRACE(name);
        auto file = load(name);
        EXPECT_FALSE(file.isPassphraseProtected());
        for (const auto& passphrase :
             {std::optional<std::string>(), std::optional<std::string>("x")}) {
            const auto pair = file.toKeyPair(passphrase);
            EXPECT_EQ(keytest::publicKeyField(publicLines_[name]), blobOf(pair));
            ASSERT_TRUE(pair.getPrivateKey());
        }
        EXPECT_EQ("comment-" + name, file.getComment());
    }
}

TEST_F(OpenSSHPrivateKeyFileTest, ReadsEncryptedContainersWithEveryCipher) {
    const std::pair<std::string, std::string> cases[] = {
        {"ed25519", "-Z aes256-ctr -a 1"},
        {"rsa", "-Z aes128-cbc -a 1"},
        {"ecdsa256", "-Z aes192-cbc -a 1"},
        {"dsa", "-Z aes256-cbc -a 2"},
        {"ecdsa384", "-Z 3des-cbc -a 16"},
        {"ecdsa521", "-Z aes128-ctr -a 1"},
        {"dsa", "-Z aes192-ctr -a 1"},
        {"ed25519", "-Z aes256-gcm@openssh.com -a 1"},
        {"rsa", "-Z aes128-gcm@openssh.com -a 1"},
        {"ed25519", "-Z chacha20-poly1305@openssh.com -a 1"},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name + " " + args);
        const auto copy = encrypted(name, args);
        auto file = load(copy);
        EXPECT_TRUE(file.isPassphraseProtected());
        EXPECT_EQ(keytest::publicKeyField(publicLines_[name]),
                  blobOf(file.toKeyPair(std::string("pw"))));
        const std::string invalid = "The passphrase supplied was invalid!";
        EXPECT_EQ(invalid, failure(load(copy), std::nullopt, true));
        EXPECT_EQ(invalid, failure(load(copy), std::string(""), true));
        EXPECT_EQ(invalid, failure(load(copy), std::string("wrong"), true));
    }
}

TEST_F(OpenSSHPrivateKeyFileTest, ReadsTraditionalPemBodies) {
    // ssh-keygen -m PEM writes AES-128-CBC DEK-Info; openssl -traditional -des3 DES-EDE3-CBC.
    ASSERT_TRUE(
        tool_->run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out r.pem"
                   " && openssl rsa -in r.pem -traditional -out rsa.pem"
                   " && openssl rsa -in r.pem -traditional -des3 -passout pass:pw -out rsa-des3.pem"
                   " && openssl ecparam -name prime256v1 -genkey -noout -out ec.pem"
                   " && openssl ec -in ec.pem -des3 -passout pass:pw -out ec-des3.pem"
                   " && openssl ecparam -name secp384r1 -genkey -out ec384.pem"
                   " && openssl dsaparam -genkey -noout -out d.pem 1024"
                   " && openssl dsa -in d.pem -des3 -passout pass:pw -out dsa-des3.pem"
                   " && openssl dsaparam -genkey -noout -out d2.pem 2048"
                   " && openssl dsa -in d2.pem -out dsa2048.pem"
                   " && cp rsa.pem rsa-ossh.pem && chmod 600 rsa-ossh.pem"
                   " && ssh-keygen -q -p -m PEM -P '' -N secret -f rsa-ossh.pem"
                   " && cp ecdsa521 ec-ossh.pem && ssh-keygen -q -p -m PEM -P '' -N secret"
                   " -f ec-ossh.pem"
                   " && cp dsa dsa-ossh.pem && ssh-keygen -q -p -m PEM -P '' -N secret"
                   " -f dsa-ossh.pem"));
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"rsa.pem", std::nullopt},  {"rsa-des3.pem", "pw"},
        {"rsa-ossh.pem", "secret"}, {"ec.pem", std::nullopt},
        {"ec-des3.pem", "pw"},      {"ec384.pem", std::nullopt},  // after an EC PARAMETERS block
        {"dsa-des3.pem", "pw"},     {"ec-ossh.pem", "secret"},
        {"dsa-ossh.pem", "secret"}, {"dsa2048.pem", std::nullopt},  // q of 256 bits
    };
    for (const auto& [name, passphrase] : cases) {
        SCOPED_TRACE(name);
        const auto expected = tool_->output("chmod 600 " + name + " && ssh-keygen -y -P '" +
                                            passphrase.value_or("") + "' -f " + name);
        auto file = load(name);
        EXPECT_EQ(passphrase.has_value(), file.isPassphraseProtected());
        EXPECT_EQ(keytest::publicKeyField(expected), blobOf(file.toKeyPair(passphrase)));
        if (passphrase) {
            // a wrong DEK-Info key yields a body that does not parse
            EXPECT_THROW(load(name).toKeyPair(std::string("wrong")), InvalidPassphraseException);
        }
    }
}

TEST_F(OpenSSHPrivateKeyFileTest, UnsupportedFilesKeepTheirOwnMessage) {
    ASSERT_TRUE(
        tool_->run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out p8.pem"
                   " && openssl rsa -in p8.pem -traditional -aes256 -passout pass:pw -out aes.pem"
                   " && openssl pkcs8 -topk8 -in p8.pem -passout pass:pw -out p8enc.pem"
                   " && openssl req -new -x509 -key p8.pem -subj /CN=x -days 1 -out cert.pem"));
    const std::pair<std::string, std::string> cases[] = {
        {"p8.pem", "Unsupported type: PRIVATE KEY"},
        {"p8enc.pem", "Unsupported type: ENCRYPTED PRIVATE KEY"},
        {"cert.pem", "Unsupported type: CERTIFICATE"},
        {"aes.pem", "Unsupported passphrase algorithm: AES-256-CBC"},
    };
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(message, failure(load(name), std::string("pw"), false)) << name;
    }
    EXPECT_THROW(OpenSSHPrivateKeyFile(std::vector<uint8_t>{'n', 'o'}), IOException);
    EXPECT_FALSE(OpenSSHPrivateKeyFile::isFormatted(std::vector<uint8_t>{}));
}

// Rebuilds an unencrypted container, letting a test change its parts.
struct Container {
    uint8_t terminator = 0;
    std::string cipher = "none", kdf = "none";
    std::vector<uint8_t> kdfOptions;
    std::vector<std::vector<uint8_t>> publicKeys;
    std::vector<uint8_t> section;
    std::vector<uint8_t> trailer;  // an AEAD tag

    // Encrypts the (plain) section with bcrypt and AES-256-CTR under the passphrase.
    void encrypt(const std::string& passphrase) {
        cipher = "aes256-ctr";
        kdf = "bcrypt";
        const std::vector<uint8_t> salt(16, 9);
        ByteArrayWriter opts;
        opts.writeBinaryString(salt);
        opts.writeInt(1);
        kdfOptions = opts.toByteArray();
        const auto derived = BCryptKDF::bcrypt_pbkdf(
            std::span(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()), salt,
            48, 1);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, derived.data(),
                                        derived.data() + 32));
        ASSERT_EQ(1, EVP_EncryptUpdate(ctx, section.data(), &n, section.data(),
                                       static_cast<int>(section.size())));
        EVP_CIPHER_CTX_free(ctx);
    }
    // The strings of the section's keys (type, fields, comment), without check words or padding.
    static std::vector<uint8_t> keyFields(const std::vector<uint8_t>& section, int strings) {
        ByteArrayReader r(section);
        r.readView(8);
        ByteArrayWriter w;
        for (int i = 0; i < strings; ++i) {
            w.writeBinaryString(r.readBinaryStringView());
        }
        return w.toByteArray();
    }
    // A section of check words, the given key fields and padding to a multiple of the block
    // (no padding for block 1).
    static std::vector<uint8_t> sectionOf(const std::vector<uint8_t>& fields, size_t block = 16) {
        std::vector<uint8_t> out = {1, 2, 3, 4, 1, 2, 3, 4};
        out.insert(out.end(), fields.begin(), fields.end());
        for (uint8_t i = 1; out.size() % block != 0; ++i) {
            out.push_back(i);
        }
        return out;
    }

    static Container parse(const std::vector<uint8_t>& file) {
        std::string text(file.begin(), file.end()), body, line;
        std::istringstream in(text);
        while (std::getline(in, line)) {
            if (line.rfind("-----", 0) != 0)
                body += line;
        }
        const auto bytes = Base64::decode(body).value();
        ByteArrayReader r(bytes);
        r.readView(15);
        Container c;
        c.cipher = r.readString();
        c.kdf = r.readString();
        c.kdfOptions = r.readBinaryString();
        for (int64_t n = r.readInt(); n > 0; --n) {
            c.publicKeys.push_back(r.readBinaryString());
        }
        c.section = r.readBinaryString();
        return c;
    }
    std::vector<uint8_t> encode() const {
        ByteArrayWriter w;
        w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("openssh-key-v1"), 14));
        w.write(terminator);
        w.writeString(cipher);
        w.writeString(kdf);
        w.writeBinaryString(kdfOptions);
        w.writeInt(static_cast<int64_t>(publicKeys.size()));
        for (const auto& k : publicKeys)
            w.writeBinaryString(k);
        w.writeBinaryString(section);
        w.write(trailer);
        const std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                                 Base64::encodeBytes(w.toByteArray()) +
                                 "\n-----END OPENSSH PRIVATE KEY-----\n";
        return {text.begin(), text.end()};
    }
};

TEST_F(OpenSSHPrivateKeyFileTest, RefusesInconsistentContainers) {
    const auto base = Container::parse(tool_->read("ed25519"));
    const auto other = Container::parse(tool_->read("ecdsa256"));
    auto message = [](const Container& c, std::optional<std::string> pw = std::nullopt) {
        try {
            OpenSSHPrivateKeyFile(c.encode()).toKeyPair(pw);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    ASSERT_EQ("no failure", message(base));

    auto noKeys = base;
    noKeys.publicKeys.clear();
    EXPECT_EQ("The OpenSSH private key holds no keys", message(noKeys));

    auto mismatch = base;
    mismatch.publicKeys = other.publicKeys;
    EXPECT_EQ("The private key does not match its public key", message(mismatch));

    auto badPadding = base;
    badPadding.section.back() ^= 0x40;
    EXPECT_EQ("Invalid padding in the OpenSSH private key", message(badPadding));

    auto badCheck = base;
    badCheck.section[0] ^= 1;
    EXPECT_EQ("The passphrase supplied was invalid!", message(badCheck));

    auto badKdf = base;
    badKdf.kdf = "scrypt";
    badKdf.cipher = "aes256-ctr";
    EXPECT_EQ("Unsupported KDF type scrypt", message(badKdf, std::string("pw")));

    for (uint32_t rounds : {0u, 1025u}) {
        auto c = base;
        c.kdf = "bcrypt";
        c.cipher = "aes256-ctr";
        ByteArrayWriter opts;
        opts.writeBinaryString(std::vector<uint8_t>(16, 7));
        opts.writeInt(rounds);
        c.kdfOptions = opts.toByteArray();
        EXPECT_EQ("Invalid bcrypt KDF rounds " + std::to_string(rounds) + "; maximum is 1024",
                  message(c, std::string("pw")));
    }

    auto badCipher = base;
    badCipher.kdf = "bcrypt";
    badCipher.cipher = "rot13";
    ByteArrayWriter opts;
    opts.writeBinaryString(std::vector<uint8_t>(16, 7));
    opts.writeInt(1);
    badCipher.kdfOptions = opts.toByteArray();
    EXPECT_NE("no failure", message(badCipher, std::string("pw")));
    // a file error, not a wrong passphrase
    EXPECT_THROW(OpenSSHPrivateKeyFile(badCipher.encode()).toKeyPair(std::string("pw")),
                 IOException);

    auto terminator = base;
    terminator.terminator = 'x';
    EXPECT_EQ("no failure", message(terminator));
}

TEST_F(OpenSSHPrivateKeyFileTest, ReadsSeveralKeysAndSectionsWithoutComment) {
    const auto ed = Container::parse(tool_->read("ed25519"));
    const auto ec = Container::parse(tool_->read("ecdsa256"));
    const auto edFields = Container::keyFields(ed.section, 4);  // type, public, secret, comment
    const auto ecFields = Container::keyFields(ec.section, 5);  // type, curve, point, scalar, ...

    // two keys: the second private key with the second public key, and its comment
    auto two = ed;
    two.publicKeys = {ed.publicKeys[0], ec.publicKeys[0]};
    std::vector<uint8_t> both = edFields;
    both.insert(both.end(), ecFields.begin(), ecFields.end());
    two.section = Container::sectionOf(both);
    OpenSSHPrivateKeyFile twoFile(two.encode());
    const auto pair = twoFile.toKeyPair(std::nullopt);
    EXPECT_EQ(keytest::publicKeyField(publicLines_["ecdsa256"]), blobOf(pair));
    EXPECT_EQ("comment-ecdsa256", twoFile.getComment());
    static const uint8_t data[] = "signed";
    const auto& pub = pair.getPublicKey();
    EXPECT_TRUE(pub->verifySignature(pair.sign(pub.get(), pub->getSigningAlgorithm(), data), data));

    // a section that ends right after the key's fields: read, no comment
    auto bare = ed;
    const auto withoutComment = Container::keyFields(ed.section, 3);
    bare.section = Container::sectionOf(withoutComment, 1);
    OpenSSHPrivateKeyFile bareFile(bare.encode());
    EXPECT_EQ(keytest::publicKeyField(publicLines_["ed25519"]),
              blobOf(bareFile.toKeyPair(std::nullopt)));
    EXPECT_EQ("", bareFile.getComment());
}

TEST_F(OpenSSHPrivateKeyFileTest, FailuresInADecryptedSectionAskForAnotherPassphrase) {
    const auto ed = Container::parse(tool_->read("ed25519"));
    // the section, with its key type changed to one the reader does not know
    auto fields = Container::keyFields(ed.section, 4);
    ByteArrayReader r(fields);
    r.readBinaryStringView();
    ByteArrayWriter renamed;
    renamed.writeString("ssh-unknown");
    renamed.write(r.remaining());
    const std::string message =
        "Unsupported public key type 'ssh-ed25519' in OpenSSH formatted private key";

    auto plain = ed;
    plain.section = Container::sectionOf(renamed.toByteArray());
    EXPECT_EQ(message, failure(OpenSSHPrivateKeyFile(plain.encode()), std::nullopt, false));

    auto encrypted = plain;
    encrypted.encrypt("pw");
    OpenSSHPrivateKeyFile file(encrypted.encode());
    EXPECT_TRUE(file.isPassphraseProtected());
    EXPECT_EQ(message, failure(file, std::string("pw"), true));
    EXPECT_EQ("The passphrase supplied was invalid!", failure(file, std::string("pW"), true));

    // the same section unchanged reads with the right passphrase
    auto good = ed;
    good.section = Container::sectionOf(Container::keyFields(ed.section, 4));
    good.encrypt("pw");
    EXPECT_EQ(keytest::publicKeyField(publicLines_["ed25519"]),
              blobOf(OpenSSHPrivateKeyFile(good.encode()).toKeyPair(std::string("pw"))));
}

TEST_F(OpenSSHPrivateKeyFileTest, ChecksTheTagOfAeadSections) {
    for (const std::string cipher : {"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
        SCOPED_TRACE(cipher);
        const auto copy = encrypted("ed25519", "-Z " + cipher + " -a 1");
        const auto text = tool_->read(copy);
        std::string pem(text.begin(), text.end()), body, line;
        std::istringstream in(pem);
        while (std::getline(in, line)) {
            if (line.rfind("-----", 0) != 0)
                body += line;
        }
        auto bytes = Base64::decode(body).value();
        for (size_t at : {bytes.size() - 1, bytes.size() - 40}) {  // the tag, the section
            auto tampered = bytes;
            tampered[at] ^= 0x01;
            const std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                                    Base64::encodeBytes(tampered) +
                                    "\n-----END OPENSSH PRIVATE KEY-----\n";
            EXPECT_EQ("The passphrase supplied was invalid!",
                      failure(OpenSSHPrivateKeyFile(std::vector<uint8_t>(out.begin(), out.end())),
                              std::string("pw"), true))
                << at;
        }
        // without its tag the file itself is at fault
        bytes.resize(bytes.size() - 16);
        const std::string cut = "-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                                Base64::encodeBytes(bytes) +
                                "\n-----END OPENSSH PRIVATE KEY-----\n";
        EXPECT_EQ("The OpenSSH private key lacks its authentication tag",
                  failure(OpenSSHPrivateKeyFile(std::vector<uint8_t>(cut.begin(), cut.end())),
                          std::string("pw"), false));
    }
}

TEST_F(OpenSSHPrivateKeyFileTest, EcBodiesOfAnUnknownCurve) {
    // secp256k1 (1.3.132.0.10): its own message in a plain file, a passphrase problem after
    // DEK-Info decryption
    ASSERT_TRUE(
        tool_->run("openssl ecparam -name secp256k1 -genkey -noout -out k1.pem"
                   " && openssl ec -in k1.pem -des3 -passout pass:pw -out k1-des3.pem"));
    EXPECT_EQ("Unsupported OID 1.3.132.0.10", failure(load("k1.pem"), std::nullopt, false));
    EXPECT_EQ("Unsupported OID 1.3.132.0.10",
              failure(load("k1-des3.pem"), std::string("pw"), true));
}

// A DER element with a definite length.
std::vector<uint8_t> der(uint8_t tag, const std::vector<uint8_t>& content) {
    ByteArrayWriter w;
    w.write(tag);
    if (content.size() < 128) {
        w.write(static_cast<int>(content.size()));
    } else {
        w.write(0x82);
        w.write(static_cast<int>(content.size() >> 8));
        w.write(static_cast<int>(content.size() & 0xff));
    }
    w.write(content);
    return w.toByteArray();
}

TEST_F(OpenSSHPrivateKeyFileTest, RefusesNumbersTooLargeToSignWith) {
    // RSA numbers of 20000 bits: refused before the provider would spend hours signing
    std::vector<uint8_t> huge(2500, 0xff);
    huge[0] = 0x7f;
    ByteArrayWriter body;
    body.write(der(0x02, {0}));
    for (int i = 0; i < 8; ++i) {
        body.write(der(0x02, huge));
    }
    const std::string text = "-----BEGIN RSA PRIVATE KEY-----\n" +
                             Base64::encodeBytes(der(0x30, body.toByteArray())) +
                             "\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ("The RSA key is larger than 16384 bits",
              failure(OpenSSHPrivateKeyFile(std::vector<uint8_t>(text.begin(), text.end())),
                      std::nullopt, false));
}

TEST_F(OpenSSHPrivateKeyFileTest, UnreadableFilesCountAsProtected) {
    auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // a body that is not Base64, and a container too short to hold its cipher name
    EXPECT_TRUE(OpenSSHPrivateKeyFile(text("-----BEGIN OPENSSH PRIVATE KEY-----\n"
                                           "-----END OPENSSH PRIVATE KEY-----\n"))
                    .isPassphraseProtected());
    const std::string shortBody = Base64::encodeBytes(
        std::span(reinterpret_cast<const uint8_t*>("openssh-key-v1\0\0\0"), 17));
    EXPECT_TRUE(OpenSSHPrivateKeyFile(text("-----BEGIN OPENSSH PRIVATE KEY-----\n" + shortBody +
                                           "\n-----END OPENSSH PRIVATE KEY-----\n"))
                    .isPassphraseProtected());
    // an absent body is a failure of the file, not of the passphrase
    EXPECT_THROW(OpenSSHPrivateKeyFile(text("-----BEGIN RSA PRIVATE KEY-----\n"
                                            "-----END RSA PRIVATE KEY-----\n"))
                     .toKeyPair(std::string("pw")),
                 IOException);
}

TEST_F(OpenSSHPrivateKeyFileTest, EveryTruncationFailsCleanly) {
    const auto base = Container::parse(tool_->read("ed25519"));
    const auto full = base.encode();
    const std::string text(full.begin(), full.end());
    const auto begin = text.find('\n') + 1;
    const auto body = Base64::decode(text.substr(begin, text.find("\n-----END") - begin)).value();
    for (size_t length = 0; length < body.size(); ++length) {
        const std::string cut = "-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                                Base64::encodeBytes(std::span(body).first(length)) +
                                "\n-----END OPENSSH PRIVATE KEY-----\n";
        OpenSSHPrivateKeyFile file(std::vector<uint8_t>(cut.begin(), cut.end()));
        EXPECT_THROW(file.toKeyPair(std::nullopt), IOException) << length;
    }
}

TEST(OpenSSHPrivateKeyFileOidTest, FormatsOidsAndCurves) {
    const std::vector<uint8_t> p256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    EXPECT_EQ("1.2.840.10045.3.1.7", OpenSSHPrivateKeyFile::oidByteArrayToString(p256));
    EXPECT_EQ("secp256r1", OpenSSHPrivateKeyFile::curveFromOOID(p256));
    EXPECT_EQ("", OpenSSHPrivateKeyFile::oidByteArrayToString({}));
    const std::vector<uint8_t> k256 = {0x2B, 0x81, 0x04, 0x00, 0x0A};
    try {
        OpenSSHPrivateKeyFile::curveFromOOID(k256);
        ADD_FAILURE();
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ("Unsupported OID 1.3.132.0.10", e.what());
    }
    EXPECT_THROW(OpenSSHPrivateKeyFile::oidByteArrayToString(std::vector<uint8_t>{0x2A, 0x86}),
                 IndexOutOfBoundsException);
    EXPECT_EQ(1, OpenSSHPrivateKeyFile::validateBcryptKdfRounds(1));
    EXPECT_EQ(1024, OpenSSHPrivateKeyFile::validateBcryptKdfRounds(1024));
}

}  // namespace
}  // namespace tarnwell::ssh
