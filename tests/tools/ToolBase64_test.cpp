/*
 * Checks ToolBase64 in both directions: known pairs and generated byte patterns go through encode
 * and decode, and malformed texts must make decode throw. Together the cases fix an asymmetry in
 * the contract: encode pads its output and never breaks lines, while decode also takes text with
 * the padding left off entirely. Padding that is present but wrong is refused.
 */
#include "tools/ToolBase64.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::tools {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(ToolBase64Test, EncodesWithPaddingAndNoLineBreaks) {
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(ToolBase64::encode(bytes(plain)), encoded);
        EXPECT_EQ(ToolBase64::decode(encoded), bytes(plain));
    }
    // 100 bytes make 34 groups, so 136 characters: long enough to show a line break from an
    // encoder that wraps at 64 or 76.
    std::vector<std::uint8_t> big(100, 0xFF);
    EXPECT_EQ(ToolBase64::encode(big).find('\n'), std::string::npos);
    // Three 0xFF bytes are 24 one bits, four sextets of 63, and 63 is '/'; eight characters cover
    // the first two groups.
    EXPECT_EQ(ToolBase64::encode(big).substr(0, 8), "////////");
    // Every byte value, in each position of a group and with each remainder.
    for (std::size_t length : {254u, 255u, 256u}) {
        std::vector<std::uint8_t> all(length);
        for (std::size_t i = 0; i < length; ++i) {
            // 7 is odd, so i * 7 modulo 256 takes 256 different values before repeating. The
            // lengths leave remainders 2, 0 and 1 when divided by 3.
            all[i] = static_cast<std::uint8_t>(i * 7);
        }
        EXPECT_EQ(ToolBase64::decode(ToolBase64::encode(all)), all) << length;
    }
}

TEST(ToolBase64Test, DecodeAcceptsMissingPadding) {
    EXPECT_EQ(ToolBase64::decode("Zg"), bytes("f"));
    EXPECT_EQ(ToolBase64::decode("Zm8"), bytes("fo"));
    // The sextets 62, 63, 62, 63 regroup as 11111011 11111111 10111111, which covers both
    // non-alphanumeric characters of the alphabet.
    EXPECT_EQ(ToolBase64::decode("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
}

TEST(ToolBase64Test, DecodeRefusesEverythingElse) {
    // "Z" carries only 6 bits, less than one byte. "Zg=" fails although "Zg" passes, since padding
    // must be complete or absent. "Zm-_" uses the URL-safe alphabet.
    for (const char* bad : {"Zm9v YmFy", "Zm9v\nYmFy", " Zg==", "Zg== ", "Zm9v\r\n", "Z",
                            "Zg===", "Z=g=", "Zm-_", "Zm9v*", "=", "Zg=", "Zm8=="}) {
        EXPECT_THROW(ToolBase64::decode(bad), ssh::IllegalArgumentException) << bad;
    }
}

}  // namespace
}  // namespace tarnwell::tools
