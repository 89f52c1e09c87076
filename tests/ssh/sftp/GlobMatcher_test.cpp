/*
 * Checks which names GlobMatcher accepts by building a matcher from a pattern and comparing its
 * answer with the expected one. The main table runs each pattern twice, once minding case and once
 * ignoring it. Other tests cover names that are not valid UTF-8, malformed patterns that the
 * constructor has to refuse, running time on a repetitive name, and the static check that tells a
 * glob from a literal name.
 */
#include "ssh/sftp/GlobMatcher.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {
namespace {

struct GlobCase {
    const char* pattern;
    const char* name;
    // Answer when case counts; the next field is the answer when it is ignored. "*.txt" against
    // "NOTES.TXT" is false here and true there.
    bool sensitive;
    bool insensitive;
};

TEST(GlobMatcherTest, MatchesTheTableOfForms) {
    const GlobCase cases[] = {
        {"*.txt", "notes.txt", true, true},
        {"*.txt", "NOTES.TXT", false, true},
        {"*.TXT", "a.txt", false, true},
        {"*.txt", "notes.txt.bak", false, false},
        {"*", "", true, true},
        {"*", ".", true, true},
        {"*", "a/b", false, false},
        {"**", "a/b", true, true},
        {"?", "", false, false},
        {"?", "é", true, true},
        {"??", "é", false, false},
        {"a?c", "abc", true, true},
        {"a?c", "a/c", false, false},
        {"[abc]x", "bx", true, true},
        {"[abc]x", "dx", false, false},
        {"[a-c]", "B", false, true},
        {"[!a-c]", "d", true, true},
        {"[!a-c]", "b", false, false},
        {"[]]", "]", true, true},
        {"[!]]", "a", true, true},
        {"[a-]", "-", true, true},
        {"[\\]]", "]", true, true},
        {"[!x]", "/", false, false},
        {"{a,b}.c", "b.c", true, true},
        {"{a,b}.c", "ab.c", false, false},
        {"x{,y}", "x", true, true},
        {"x{,y}", "xy", true, true},
        {"{*.txt,*.md}", "r.md", true, true},
        {"\\*", "*", true, true},
        {"\\*", "a", false, false},
        {"a,b}", "a,b}", true, true},
        {"report", "report", true, true},
        {"report", "Report", false, true},
        {"ÄRGER*", "ärger.txt", false, true},
        {"ΣΟΦΙΑ", "σοφια", false, true},
        {"*a*b*c", "xxaxxbxxc", true, true},
        {"*a*b*c", "xxaxxbxxd", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobMatcher(c.pattern, true).matches(c.name), c.sensitive)
            << c.pattern << " vs " << c.name;
        EXPECT_EQ(GlobMatcher(c.pattern, false).matches(c.name), c.insensitive)
            << c.pattern << " vs " << c.name << " ignoring case";
    }
}

TEST(GlobMatcherTest, NamesThatAreNotUtf8MatchByteForByte) {
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
    // The name is three bytes, and 0xFF cannot occur in UTF-8.
    const std::string odd = "a\xff" "b";
    EXPECT_TRUE(GlobMatcher("a?b").matches(odd));
    EXPECT_TRUE(GlobMatcher("*").matches(odd));
    EXPECT_TRUE(GlobMatcher(odd).matches(odd));
    EXPECT_FALSE(GlobMatcher("a\xfe" "b").matches(odd));
    EXPECT_FALSE(GlobMatcher("a??b").matches(odd));
}

TEST(GlobMatcherTest, RefusesMalformedPatterns) {
    // Each fault has to surface in the constructor, before any name is matched.
    for (const char* bad : {"[abc", "[", "[!", "{a,b", "{a,{b}}", "x\\", "[z-a]"}) {
        EXPECT_THROW(GlobMatcher{bad}, IllegalArgumentException) << bad;
    }
    EXPECT_THROW(GlobMatcher(std::string(GlobMatcher::MAX_PATTERN_LENGTH + 1, 'a')),
                 IllegalArgumentException);
    try {
        GlobMatcher("[abc");
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Invalid glob pattern \"[abc\": missing \"]\"");
    }
}

TEST(GlobMatcherTest, PathologicalPatternsStayLinear) {
    // A backtracking matcher takes exponential time here.
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "b";
    const std::string name(5000, 'a');
    const auto start = std::chrono::steady_clock::now();
    // The name has no b, so the match can only fail, which is the costly outcome when every split
    // of the stars is tried.
    EXPECT_FALSE(GlobMatcher(pattern).matches(name));
    // Without the final b the pattern is thirty times "*a", which 5000 letters satisfy. Both runs
    // share the five seconds.
    EXPECT_TRUE(GlobMatcher(pattern.substr(0, pattern.size() - 1)).matches(name));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(GlobMatcherTest, TellsGlobsFromLiteralNames) {
    // In the last pattern the backslash covers only the y, so the star still counts.
    for (const char* glob : {"*.txt", "a?", "[ab]", "{a,b}", "x\\y*"}) {
        EXPECT_TRUE(GlobMatcher::hasWildcards(glob)) << glob;
    }
    // An escaped star is a plain character, so "x\*" is a literal name although it contains one.
    for (const char* literal : {"notes.txt", "a b", "x\\*", "", "dir/name"}) {
        EXPECT_FALSE(GlobMatcher::hasWildcards(literal)) << literal;
    }
}

}  // namespace
}  // namespace tarnwell::ssh
