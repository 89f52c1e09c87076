#include "ssh/keys/OpenSSHPrivateKeyFile.h"

#include <gtest/gtest.h>

#include "ssh/common/Base64.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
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
                   " && openssl ecparam -name secp384r1 -genkey -noout -out ec384.pem"
                   " && openssl dsaparam -genkey -noout -out d.pem 1024"
                   " && openssl dsa -in d.pem -des3 -passout pass:pw -out dsa-des3.pem"
                   " && cp rsa.pem rsa-ossh.pem && chmod 600 rsa-ossh.pem"
                   " && ssh-keygen -q -p -m PEM -P '' -N secret -f rsa-ossh.pem"));
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"rsa.pem", std::nullopt}, {"rsa-des3.pem", "pw"}, {"rsa-ossh.pem", "secret"},
        {"ec.pem", std::nullopt},  {"ec-des3.pem", "pw"},  {"ec384.pem", std::nullopt},
        {"dsa-des3.pem", "pw"},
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
    std::string cipher = "none", kdf = "none";
    std::vector<uint8_t> kdfOptions;
    std::vector<std::vector<uint8_t>> publicKeys;
    std::vector<uint8_t> section;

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
        w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("openssh-key-v1"), 15));
        w.writeString(cipher);
        w.writeString(kdf);
        w.writeBinaryString(kdfOptions);
        w.writeInt(static_cast<int64_t>(publicKeys.size()));
        for (const auto& k : publicKeys)
            w.writeBinaryString(k);
        w.writeBinaryString(section);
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
