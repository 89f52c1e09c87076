#include "ssh/keys/PEMReader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ioMessage(std::string_view text) {
    try {
        PEMReader reader(text);
    } catch (const IOException& e) {
        return e.what();
    }
    return "no failure";
}

TEST(PEMReaderTest, ReadsTypeHeadersAndBody) {
    const PEMReader reader(
        "comment before the block\n\n"
        "-----BEGIN RSA PRIVATE KEY-----\r\n"
        "Proc-Type: 4,ENCRYPTED\r\n"
        "DEK-Info: DES-EDE3-CBC,0011223344556677\r\n"
        "\r\n"
        "AAEC\r\n"
        "AwQF\r\n"
        "-----END RSA PRIVATE KEY-----\r\n"
        "ignored trailer\n");
    EXPECT_EQ("RSA PRIVATE KEY", reader.getType());
    ASSERT_EQ(2u, reader.getHeader().size());
    EXPECT_EQ("4,ENCRYPTED", reader.getHeader().at("Proc-Type"));
    EXPECT_EQ("DES-EDE3-CBC,0011223344556677", reader.getHeader().at("DEK-Info"));
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2, 3, 4, 5}), reader.getPayload().value());
}

TEST(PEMReaderTest, EdgeCasesOfTheBlockGrammar) {
    // continued header value
    const PEMReader continued(
        "-----BEGIN X-----\nComment: first part \\\n   second part\nAAEC\n-----END X-----\n");
    EXPECT_EQ("first part second part", continued.getHeader().at("Comment"));
    // a backslash followed by a space does not continue
    const PEMReader notContinued("-----BEGIN X-----\nComment: a \\ \nAAEC\n-----END X-----\n");
    EXPECT_EQ("a \\", notContinued.getHeader().at("Comment"));
    // missing closing boundary, and an empty type
    const PEMReader unclosed("-----BEGIN -----\nAAEC\n");
    EXPECT_EQ("", unclosed.getType());
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2}), unclosed.getPayload().value());
    // the closing line right after the opening one is the first body line: not Base64
    const PEMReader empty("-----BEGIN X-----\n-----END X-----\n");
    EXPECT_FALSE(empty.getPayload().has_value());
    // a closing line with more text before the final hyphens is accepted
    EXPECT_TRUE(PEMReader("-----BEGIN X-----\nAAEC\n-----END X trailing-----\n").getPayload());

    const std::string noBlock =
        "The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or "
        "-----BEGIN DSA";
    const std::pair<std::string, std::string> failures[] = {
        {"", noBlock},
        {"no block here\n", noBlock},
        {"-----BEGIN X-----\n", noBlock},
        {"-----BEGIN X-----\nName: value\n", noBlock},
        {"text\n-----\n", "Invalid PEM boundary at line 2: -----"},
        {"-----END X-----\n", "Invalid PEM boundary at line 1: -----END X-----"},
        {"-----BEGIN RSA PRIVATE KEY-----\nAAEC\n-----END DSA PRIVATE KEY-----\n",
         "Invalid PEM end boundary at line 3: -----END DSA PRIVATE KEY-----"},
    };
    for (const auto& [text, message] : failures) {
        EXPECT_EQ(message, ioMessage(text)) << text;
    }
}

TEST(PEMReaderTest, KeyDerivationIsBytesToKeyOverMd5) {
    const std::vector<uint8_t> iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto k24 = PEM::getKeyFromPassphrase(std::string("pw"), iv, 24);
    const auto k16 = PEM::getKeyFromPassphrase(std::string("pw"), iv, 16);
    ASSERT_EQ(24u, k24.size());
    EXPECT_TRUE(std::equal(k16.begin(), k16.end(), k24.begin()));
    // only the first 8 IV bytes are the salt
    auto other = iv;
    other[12] ^= 0xff;
    EXPECT_EQ(k16, PEM::getKeyFromPassphrase(std::string("pw"), other, 16));
    EXPECT_EQ(PEM::getKeyFromPassphrase(std::nullopt, iv, 16),
              PEM::getKeyFromPassphrase(std::string(), iv, 16));
    EXPECT_TRUE(PEM::getKeyFromPassphrase(std::string("pw"), iv, 0).empty());
}

class PEMEncryptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pem-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs a shell command in the temp folder.
    void run(const std::string& cmd) {
        ASSERT_EQ(0,
                  std::system(("cd " + dir_.string() + " && " + cmd + " >/dev/null 2>&1").c_str()))
            << cmd;
    }
    std::filesystem::path dir_;
};

TEST_F(PEMEncryptionTest, DecryptsWhatOpensslAndSshKeygenEncrypt) {
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out plain.pem");
    run("openssl rsa -in plain.pem -traditional -outform DER -out plain.der");
    run("openssl rsa -in plain.pem -traditional -des3 -passout pass:secret -out des3.pem");
    run("cp plain.pem ossh && chmod 600 ossh && ssh-keygen -p -m PEM -N secret -f ossh");
    run("openssl rsa -in ossh -passin pass:secret -traditional -outform DER -out ossh.der");

    const auto plainDer = readFile(dir_ / "plain.der");
    const std::pair<const char*, const char*> cases[] = {{"des3.pem", "plain.der"},
                                                         {"ossh", "ossh.der"}};
    for (const auto& [file, der] : cases) {
        SCOPED_TRACE(file);
        const PEMReader reader(readFile(dir_ / file));
        EXPECT_EQ("RSA PRIVATE KEY", reader.getType());
        ASSERT_TRUE(reader.getHeader().count("DEK-Info"));
        const auto expected = readFile(dir_ / der);
        const auto plain = reader.decryptPayload(std::string("secret"));
        // the block padding stays at the end of the plain text
        ASSERT_GE(plain.size(), expected.size());
        EXPECT_EQ(expected, std::string(plain.begin(), plain.begin() + expected.size()));
        const auto wrong = reader.decryptPayload(std::string("Secret"));
        EXPECT_NE(expected, std::string(wrong.begin(), wrong.begin() + expected.size()));
    }
}

TEST_F(PEMEncryptionTest, RefusesOtherAlgorithmsAndBadIvs) {
    const auto block = [](const std::string& dekInfo) {
        return "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: " + dekInfo +
               "\n\nAAECAwQFBgc=\n-----END RSA PRIVATE KEY-----\n";
    };
    const std::pair<std::string, std::string> cases[] = {
        {"AES-256-CBC,00112233445566778899AABBCCDDEEFF",
         "Unsupported passphrase algorithm: AES-256-CBC"},
        {"DES-CBC,0011223344556677", "Unsupported passphrase algorithm: DES-CBC"},
    };
    for (const auto& [dekInfo, message] : cases) {
        try {
            PEMReader(block(dekInfo)).decryptPayload(std::string("pw"));
            ADD_FAILURE() << dekInfo;
        } catch (const IOException& e) {
            EXPECT_EQ(message, e.what());
        }
    }
    for (const char* bad : {"des-ede3-cbc", "DES-EDE3-CBC,001", "DES-EDE3-CBC,00112233445566zz",
                            "DES-EDE3-CBC,0011", "AES-128-CBC,0011223344556677"}) {
        EXPECT_THROW(PEMReader(block(bad)).decryptPayload(std::string("pw")), IOException) << bad;
    }
    // the header name is case-sensitive: no decryption, the very payload
    const PEMReader lower("-----BEGIN X-----\ndek-info: AES-256-CBC,00\n\nAAEC\n-----END X-----\n");
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 2}), lower.decryptPayload(std::string("pw")));
}

}  // namespace
}  // namespace tarnwell::ssh
