/*
 * Checks reading and writing of public keys framed by begin and end markers, with headers and a
 * Base64 body between them. Files from other tools must decode to the fixture blobs, and files
 * written here must be importable by ssh-keygen. The frame rules are then tested on the base
 * format alone, covering continued headers, broken frames, lines that only look like headers, and
 * the exact line splitting of the output.
 */
#include "ssh/keys/SECSHPublicKeyFile.h"

#include <gtest/gtest.h>

#include "KeyFixtures.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

// Gives the base format the public key markers and nothing more, so framing can be tested on raw
// blobs that need not hold a key.
class Frame : public Base64EncodedFileFormat {
  public:
    Frame()
        : Base64EncodedFileFormat(std::string(SECSHPublicKeyFile::BEGIN),
                                  std::string(SECSHPublicKeyFile::END)) {}
};

// RFC 4716 texts written by ssh-keygen -e and puttygen -O public read to the same key.
TEST(SECSHPublicKeyFileTest, ReadsSshKeygenAndPuttygenFiles) {
    struct Case {
        const char* file;
        const char* key;
    } cases[] = {
        {"rsa2048-ssh-keygen.rfc4716", "rsa2048"}, {"ecdsa384-ssh-keygen.rfc4716", "ecdsa384"},
        {"ed25519-ssh-keygen.rfc4716", "ed25519"}, {"dsa-ssh-keygen.rfc4716", "dsa"},
        {"rsa8192-ssh-keygen.rfc4716", "rsa8192"}, {"rsa2048-puttygen.rfc4716", "rsa2048"},
        {"ecdsa256-puttygen.rfc4716", "ecdsa256"}, {"ed25519-puttygen.rfc4716", "ed25519"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes text = test::readBytes(test::fixture(c.file));
        auto file = SshPublicKeyFileFactory::parse(text);
        // The parser chooses the class from the content. This assertion stops the test before the
        // pointer is used if another format was chosen.
        ASSERT_NE(dynamic_cast<SECSHPublicKeyFile*>(file.get()), nullptr);
        EXPECT_EQ(file->toPublicKey()->getEncoded(),
                  test::pubLine(std::string(c.key) + ".pub").blob);
    }
    // A text that is both an OpenSSH line and a framed file is read as the framed file.
    const test::PubLine ed = test::pubLine("ed25519.pub");
    // The two halves hold different keys, Ed25519 in the line and RSA in the frame, so the
    // algorithm shows which one was read.
    const std::string both = ed.algorithm + " " + ed.base64 + "\n" +
                             test::readText(test::fixture("rsa2048-ssh-keygen.rfc4716"));
    auto framed = SshPublicKeyFileFactory::parse(test::bytesOf(both));
    EXPECT_NE(dynamic_cast<SECSHPublicKeyFile*>(framed.get()), nullptr);
    EXPECT_EQ(framed->toPublicKey()->getAlgorithm(), "ssh-rsa");

    SECSHPublicKeyFile putty(test::readBytes(test::fixture("ed25519-puttygen.rfc4716")));
    // Quotes belong to the stored header value; the reader does not strip them.
    EXPECT_EQ(putty.getHeaderValue("Comment"), "\"ed25519@fixture\"");
}

// What we write, ssh-keygen -i -m RFC4716 reads back to the same key; no body line is longer
// than 70 characters.
TEST(SECSHPublicKeyFileTest, SshKeygenImportsOurFiles) {
    test::TempDir dir;
    for (const char* key : {"rsa8192", "rsa2048", "ecdsa521", "ed25519", "dsa"}) {
        SCOPED_TRACE(key);
        const test::PubLine line = test::pubLine(std::string(key) + ".pub");
        const auto pub = SshPublicKeyFileFactory::decodeSSH2PublicKey(line.blob);
        const std::string text = SECSHPublicKeyFile(*pub,
                                                    "a comment long enough to need a continuation "
                                                    "line, for it must pass seventy characters")
                                     .toString();
        std::istringstream lines(text);
        std::string l;
        while (std::getline(lines, l)) {
            // The limit is 71 because a continued header line carries 70 characters plus its
            // backslash.
            EXPECT_LE(l.size(), 71u) << l;
        }
        test::writeBytes(dir / "key.rfc4716", text);
        const auto r = test::run("ssh-keygen -i -m RFC4716 -f " + (dir / "key.rfc4716").string());
        ASSERT_EQ(r.status, 0) << r.output;
        std::istringstream imported(r.output);
        std::string algorithm, base64;
        // Only the first two words are read, so a comment after the key would not affect the
        // comparison.
        imported >> algorithm >> base64;
        EXPECT_EQ(algorithm + " " + base64, line.algorithm + " " + line.base64);
        EXPECT_EQ(SshPublicKeyFileFactory::parse(test::bytesOf(text))->toPublicKey()->getEncoded(),
                  line.blob);
    }
}

TEST(SECSHPublicKeyFileTest, FrameRules) {
    const std::string begin(SECSHPublicKeyFile::BEGIN), end(SECSHPublicKeyFile::END);
    const std::string body = test::pubLine("ed25519.pub").base64;
    {
        Frame f;
        const std::string longValue(140, 'v');
        // Mixes what the reader has to accept: text outside the markers, a header continued with a
        // backslash, body lines of uneven length and one CRLF ending. The continued value is
        // joined without the backslash, 60 + 80 = 140 characters.
        const std::string text = "junk before\n" + begin +
                                 "\nComment: \"quoted value\"\nx-long: " + longValue.substr(0, 60) +
                                 "\\\n" + longValue.substr(60) + "\n" + body.substr(0, 20) + "\n" +
                                 body.substr(20, 20) + "\r\n" + body.substr(40) + "\n" + end +
                                 "\ntrailing";
        EXPECT_EQ(f.getKeyBlob(test::bytesOf(text)), test::pubLine("ed25519.pub").blob);
        EXPECT_EQ(f.getHeaderValue("Comment"), "\"quoted value\"");
        EXPECT_EQ(f.getHeaderValue("x-long"), longValue);
    }
    // "Incorrect file format!" goes with text that has no begin marker or ends while headers are
    // still being read. "Invalid file format!" goes with a frame that has an end marker but no
    // body, or a body but no end marker.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"no frame", "Incorrect file format!"},
        {begin + "\n", "Incorrect file format!"},
        {begin + "\nName: value\\", "Incorrect file format!"},
        {begin + "\n" + end + "\n", "Invalid file format!"},
        {begin + "\n" + body + "\n", "Invalid file format!"},
    };
    for (const auto& c : cases) {
        Frame f;
        try {
            f.getKeyBlob(test::bytesOf(c.text));
            FAIL() << c.text;
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // ": " at the very start, or a colon without a blank, is no header: such a line starts the
    // body, whose ":" then makes the Base64 decoder give no blob.
    for (const char* first : {": YWJj", "x:YWJj"}) {
        Frame f;
        // The decoder reports the bad character on standard error and gives an empty blob instead
        // of throwing, so the message is captured and checked as well.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(f.getKeyBlob(test::bytesOf(begin + "\n" + first + "\nYWJj\n" + end)).empty())
            << first;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Bad Base64 input character"),
                  std::string::npos);
        EXPECT_TRUE(f.getHeaders().empty()) << first;
    }
    // What formatKey writes reads back, an empty blob included.
    for (const Bytes& blob : {Bytes{}, Bytes(200, 0x5C)}) {
        Frame writer;
        writer.setHeaderValue("Comment", "\"" + std::string(100, 'c') + "\"");
        Frame reader;
        EXPECT_EQ(reader.getKeyBlob(writer.formatKey(blob)), blob);
        EXPECT_EQ(reader.getHeaderValue("Comment"), writer.getHeaderValue("Comment"));
    }
    // The order of the markers does not matter to isFormatted, but an end marker at position 0
    // does not count, and the begin marker alone is not enough.
    EXPECT_TRUE(Base64EncodedFileFormat::isFormatted(test::bytesOf("x" + end + begin), begin, end));
    EXPECT_FALSE(Base64EncodedFileFormat::isFormatted(test::bytesOf(end + begin), begin, end));
    EXPECT_FALSE(Base64EncodedFileFormat::isFormatted(test::bytesOf(begin), begin, end));

    Frame out;
    const Bytes empty = out.formatKey(test::bytesOf("abc"));
    // Without headers the body follows the begin marker directly, with no blank line, and the end
    // marker line is closed by a newline.
    EXPECT_EQ(std::string(empty.begin(), empty.end()), begin + "\nYWJj\n" + end + "\n");
    out.setHeaderValue("C", std::string(138, 'y'));  // "C: " + 138 = 141 characters
    const Bytes headed = out.formatKey(test::bytesOf("abc"));
    std::istringstream lines(std::string(headed.begin(), headed.end()));
    std::string l;
    std::vector<std::string> all;
    while (std::getline(lines, l)) {
        all.push_back(l);
    }
    // The 141 characters split into 70, 70 and 1. The first two pieces gain a backslash and reach
    // 71, and the last has none. With both markers and one body line that makes six lines.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[1].size(), 71u);
    EXPECT_EQ(all[1].back(), '\\');
    EXPECT_EQ(all[2].size(), 71u);
    EXPECT_EQ(all[3].size(), 1u);
}

}  // namespace
}  // namespace tarnwell::ssh
