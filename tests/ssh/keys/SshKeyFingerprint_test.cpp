// Base64 (ssh/common) and key fingerprints.
#include "ssh/keys/SshKeyFingerprint.h"

#include <gtest/gtest.h>

#include "KeyFixtures.h"
#include "ssh/common/Log.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/common/Base64.h"

namespace tarnwell::ssh {
namespace {

using test::Bytes;

TEST(Base64Test, Encoding) {
    // Three bytes fill a group of four characters. Two bytes leave one "=" and a single byte
    // leaves two.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::encodeBytes(test::bytesOf(c.in)), c.out);
        EXPECT_EQ(Base64::encodeBytes(test::bytesOf(c.in), false), c.out);
    }
    const std::string hundred = Base64::encodeBytes(Bytes(100, 0xAB));
    // 100 bytes make 34 groups, the last one padded, and 34 * 4 = 136. The text stays on one line
    // at this length.
    EXPECT_EQ(hundred.size(), 136u);
    EXPECT_EQ(hundred.find('\n'), std::string::npos);
    // Offset 1 and length 3 select "abc" from the middle.
    EXPECT_EQ(Base64::encodeBytes(test::bytesOf("xabcx"), 1, 3), "YWJj");
}

TEST(Base64Test, Decoding) {
    // White space is skipped. Decoding ends at the padding, so "Zm9v" after "YQ==" is ignored, and
    // an incomplete last group such as "ZA" is dropped without an error.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"YW Jj\r\n", "abc"}, {"YWI=", "ab"}, {"YQ==Zm9v", "a"}, {"YWJjZA", "abc"}, {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::decode(c.in).value(), test::bytesOf(c.out)) << c.in;
    }
    // A bad character gives an empty result and one line on stderr with its zero-based position,
    // so stderr is captured around the call.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Base64::decode("YW*j"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bad Base64 input character at 2: 42(decimal)\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Base64::decode(std::string("YW\x7fj")));
    // Byte ff is reported as -1 because the character is printed as a signed value. The string is
    // joined from two parts to keep the "j" apart from the hex escape.
    EXPECT_FALSE(Base64::decode(std::string("YW\xff") + "j"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bad Base64 input character at 2: 127(decimal)\nBad Base64 input character at 2: "
              "-1(decimal)\n");
    const Bytes framed = test::bytesOf("..YWJj..");
    // The dots aren't Base64 characters, so this succeeds only if decoding stays within the four
    // characters from offset 2.
    EXPECT_EQ(Base64::decode(framed, 2, 4).value(), test::bytesOf("abc"));
}

TEST(SshKeyFingerprintTest, FingerprintForm) {
    for (const Bytes& blob : {Bytes{}, Bytes(1, 0), Bytes(1000, 7)}) {
        const std::string fp = SshKeyFingerprint::getFingerprint(blob);
        // A SHA-256 digest has 32 bytes, which is 44 Base64 characters with one "=" at the end.
        // Without it 43 remain, and the 7 of "SHA256:" make 50 whatever the blob's size.
        EXPECT_EQ(fp.size(), 50u);
        EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
        EXPECT_NE(fp.back(), '=');
    }
    EXPECT_EQ(SshKeyFingerprint::getFingerprint(Bytes{}),
              "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(SshKeyFingerprintTest, LogsShowAKeyByTypeAndFingerprint) {
    const test::PubLine line = test::pubLine("ed25519.pub");
    auto key = ComponentManager::getInstance().createPublicKey(line.algorithm);
    // The key object is created from the algorithm name alone and has to be filled from the blob
    // before it can be logged with a fingerprint.
    key->init(line.blob, 0, static_cast<int>(line.blob.size()));
    EXPECT_EQ(toLogText(key), "ssh-ed25519 " + SshKeyFingerprint::getFingerprint(line.blob));
}

}  // namespace
}  // namespace tarnwell::ssh
