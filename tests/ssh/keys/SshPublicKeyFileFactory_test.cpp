/*
 * Public key blobs and text lines are read, written and damaged here, with keys and fingerprints
 * made by ssh-keygen as the reference. A blob goes straight to decodeSSH2PublicKey, which picks
 * the decoder by name. Text goes through parse, which first has to recognise the file format and
 * returns a file object whose toPublicKey yields the key. Format, Base64 and decoder errors
 * differ, and the tests fix which one belongs to which input. The last test covers the Base64
 * pattern check on its own.
 */
#include "ssh/keys/SshPublicKeyFileFactory.h"

#include <gtest/gtest.h>

#include "KeyFixtures.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/OpenSSHPublicKeyFile.h"
#include "ssh/keys/SECSHPublicKeyFile.h"
#include "ssh/keys/SshKeyUtils.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

// Finds the fixture's line in the saved fingerprint list and returns its second field, so "256
// SHA256:x ed25519@fixture (ED25519)" gives "SHA256:x". With no matching line the result is empty
// and the caller's comparison fails.
std::string sshKeygenFingerprint(const std::string& name) {
    std::istringstream in(test::readText(test::fixture("fingerprints.txt")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" " + name + "@fixture ") != std::string::npos) {
            std::istringstream fields(line);
            std::string bits, fp;
            fields >> bits >> fp;
            return fp;
        }
    }
    return "";
}

// Every .pub line of ssh-keygen decodes, re-encodes byte for byte and has ssh-keygen's
// fingerprint; the line we write is the line without its comment.
TEST(SshPublicKeyFileFactoryTest, SshKeygenLinesRoundTrip) {
    for (const char* name : test::kSshKeygenKeys) {
        SCOPED_TRACE(name);
        const test::PubLine line = test::pubLine(std::string(name) + ".pub");
        const SshPublicKeyPtr key = SshPublicKeyFileFactory::decodeSSH2PublicKey(line.blob);
        EXPECT_EQ(key->getAlgorithm(), line.algorithm);
        EXPECT_EQ(key->getEncoded(), line.blob);
        EXPECT_EQ(key->getFingerprint(), sshKeygenFingerprint(name));
        EXPECT_EQ(SshKeyUtils::getFormattedKey(*key), line.algorithm + " " + line.base64);

        const std::string text = test::readText(test::fixture(std::string(name) + ".pub"));
        auto file = SshPublicKeyFileFactory::parse(test::bytesOf(text));
        auto* openssh = dynamic_cast<OpenSSHPublicKeyFile*>(file.get());
        ASSERT_NE(openssh, nullptr);
        EXPECT_EQ(openssh->getComment().value_or(""), std::string(name) + "@fixture");
        EXPECT_TRUE(file->toPublicKey()->equals(*key));
    }
}

// Every proper prefix of every blob fails with an exception, never a crash; and so does every
// single flipped length byte.
TEST(SshPublicKeyFileFactoryTest, TruncatedBlobsFail) {
    for (const char* name : test::kSshKeygenKeys) {
        const Bytes blob = test::pubLine(std::string(name) + ".pub").blob;
        for (std::size_t n = 0; n < blob.size(); ++n) {
            const Bytes prefix(blob.begin(), blob.begin() + n);
            EXPECT_THROW(SshPublicKeyFileFactory::decodeSSH2PublicKey(prefix), IOException)
                << name << " prefix " << n;
        }
    }
    const Bytes ed = test::pubLine("ed25519.pub").blob;
    for (std::size_t i = 0; i < 4; ++i) {
        Bytes bad = ed;
        // The blob starts with 4 length bytes and the 11 letters of ssh-ed25519, so the next
        // length is at 15 to 18. Its value is 32; setting the top bit of the last byte gives 160,
        // and the other three give still more, all beyond the data.
        bad[15 + i] ^= 0x80;  // the key string's length
        EXPECT_THROW(SshPublicKeyFileFactory::decodeSSH2PublicKey(bad), IOException);
    }
}

TEST(SshPublicKeyFileFactoryTest, NamesDecideTheClass) {
    const Bytes rsa = test::pubLine("rsa2048.pub").blob;
    try {
        // The caller's name selects the Ed25519 decoder, which then finds another name inside the
        // blob; the cause is wrapped and reached through getRealException.
        SshPublicKeyFileFactory::decodeSSH2PublicKey("ssh-ed25519", rsa);
        FAIL();
    } catch (const SshIOException& e) {
        EXPECT_STREQ(e.getRealException().what(), "The encoded key is not ed25519");
    }
    for (const char* disabled : {"ssh-mldsa44-ed25519", "ssh-mldsa87-p384", "nope"}) {
        ByteArrayWriter w;
        w.writeString(disabled);
        w.writeBinaryString(Bytes(32, 1));
        try {
            SshPublicKeyFileFactory::decodeSSH2PublicKey(w.view());
            FAIL();
        } catch (const SshIOException& e) {
            EXPECT_EQ(e.getRealException().getReason(), SshException::UNSUPPORTED_ALGORITHM);
            EXPECT_EQ(std::string(e.getRealException().what()),
                      std::string(disabled) + " is not supported");
        }
    }
    ByteArrayWriter huge;
    // A length near 4 GiB with nothing after it, or -16 when read as a signed 32-bit number.
    // Either reading has to end in an exception.
    huge.writeInt(0xFFFFFFF0);
    EXPECT_THROW(SshPublicKeyFileFactory::decodeSSH2PublicKey(huge.view()), IOException);
}

TEST(SshPublicKeyFileFactoryTest, OpenSshLines) {
    const test::PubLine ed = test::pubLine("ed25519.pub");
    const std::string line = ed.algorithm + " " + ed.base64;
    // The blob is 51 bytes, so its Base64 text is 68 characters without padding, and the cuts at
    // 10 and 30 below fall inside it.
    ASSERT_EQ(ed.base64.size(), 68u);
    const auto key = SshKeyUtils::getPublicKey(line + " a comment  ");

    struct Case {
        std::string text;
        bool parses;
    } cases[] = {
        {line, true},
        {"no-pty " + line, true},
        {"command=\"x\" from=y " + line + " c", true},
        {ed.base64.substr(0, 30) + "\n" + ed.base64.substr(30), false},
        {ed.algorithm + ed.base64, false},
        {ed.algorithm, false},
        {ed.algorithm + " " + ed.base64.substr(0, 10) + "*" + ed.base64.substr(11), false},
        {"ssh-mldsa87-p384 " + ed.base64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.parses) {
            EXPECT_TRUE(SshKeyUtils::getPublicKey(c.text)->equals(*key));
        } else {
            try {
                SshPublicKeyFileFactory::parse(test::bytesOf(c.text));
                FAIL();
            } catch (const IOException& e) {
                EXPECT_STREQ(e.what(), "Unable to parse key, format could not be identified");
            }
        }
    }
    // A line broken inside the Base64 text is read as one line.
    const std::string split =
        ed.algorithm + " " + ed.base64.substr(0, 30) + "\r\n" + ed.base64.substr(30);
    // The failing row above breaks the text at the same place but has no algorithm name in front.
    EXPECT_TRUE(SshKeyUtils::getPublicKey(split)->equals(*key));

    // Building the reader directly skips the format check in parse, so the bad Base64 text comes
    // to light in toPublicKey, with a message of its own.
    OpenSSHPublicKeyFile bad(test::bytesOf(ed.algorithm + " AA*A"));
    try {
        bad.toPublicKey();
        FAIL();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Public key blob does not appear to be base64 encoded data");
    }
    // Two spaces: empty Base64 text passes the test and fails in the Ed25519 decoder.
    EXPECT_THROW(SshPublicKeyFileFactory::parse(test::bytesOf(ed.algorithm + "  comment")),
                 SshIOException);

    // An rsa-sha2-512 key writes its own name and reads back as that class.
    const test::PubLine rsa = test::pubLine("rsa2048.pub");
    const auto sha512 = SshPublicKeyFileFactory::decodeSSH2PublicKey("rsa-sha2-512", rsa.blob);
    const std::string written = SshKeyUtils::getFormattedKey(*sha512);
    // The Base64 part is unchanged, so the class survives the round trip solely through the name
    // at the start of the line.
    EXPECT_EQ(written, "rsa-sha2-512 " + rsa.base64);
    EXPECT_EQ(SshKeyUtils::getPublicKey(written)->getAlgorithm(), "rsa-sha2-512");
}

// The comment is what follows the blob, trimmed: empty after a lone space, unset without one.
TEST(SshPublicKeyFileFactoryTest, OpenSshLineComments) {
    const test::PubLine ed = test::pubLine("ed25519.pub");
    const std::string line = ed.algorithm + " " + ed.base64;
    struct Case {
        std::string text;
        std::optional<std::string> comment;
    } cases[] = {
        {line, std::nullopt},
        {line + " ", ""},
        {line + "   user@host  x \t", "user@host  x"},
        {"no-pty " + line + " c", "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OpenSSHPublicKeyFile file(test::bytesOf(c.text));
        EXPECT_TRUE(file.toPublicKey()->equals(*SshKeyUtils::getPublicKey(line)));
        // Optionals are compared, so an unset comment and an empty one count as different results.
        EXPECT_EQ(file.getComment(), c.comment);
    }
    // The writer leaves a blank comment out and appends any other unchanged after one space.
    const auto key = SshKeyUtils::getPublicKey(line);
    EXPECT_EQ(OpenSSHPublicKeyFile(*key, "  ").toString(), line);
    EXPECT_EQ(OpenSSHPublicKeyFile(*key, " me ").toString(), line + "  me ");
}

TEST(SshPublicKeyFileFactoryTest, Base64TestPattern) {
    // Passing is no proof that the text decodes to a key: an empty string and a lone "=" pass too.
    for (const char* ok : {"", "=", "QUFB", "QUE=", "QQ==", "QUFBQQ=="}) {
        EXPECT_TRUE(isBase64Text(ok)) << ok;
    }
    // In order: one character left over, alone and after a full group of four; three padding
    // signs; data after padding; a character outside the alphabet.
    for (const char* bad : {"Q", "QUFBQ", "QQ===", "QU=A", "QUF*"}) {
        EXPECT_FALSE(isBase64Text(bad)) << bad;
    }
}

}  // namespace
}  // namespace tarnwell::ssh
