/*
 * Checks the parser for key and value text in the properties format, from strings and from files.
 * One form of `parse` returns a new table, the other fills the caller's, which shows what was
 * stored before a failure. Whole tables are compared, so a surplus entry fails a case just as a
 * missing one does.
 */
#include "ssh/common/LoggingProperties.h"

#include <gtest/gtest.h>

#include "ssh/common/Exceptions.h"
#include "ssh/common/logging/LogTestSupport.h"

namespace tarnwell::ssh {
namespace {

using Table = LoggingProperties::Table;

TEST(LoggingProperties, ParsesLinesAsTheFileFormatDefines) {
    struct Case {
        const char* name;
        std::string text;
        Table expected;
    };
    // The text is written with C++ escapes, so each `\\` is one backslash to the parser. In "even
    // backslashes" the line ends in two of them: they yield one literal backslash and `n=b` stays
    // a separate entry. An unknown escape such as `\q` only loses its backslash. The surrogates
    // D83D and DE00 join as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
    const std::vector<Case> cases = {
        {"separators",
         "a=1\nb:2\nc 3\nd\t4\ne = 5\nf : 6\ng   7\n",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}}},
        {"second separator is part of the value",
         "a==1\nb = :2\nc x=y\n",
         {{"a", "=1"}, {"b", ":2"}, {"c", "x=y"}}},
        {"comments and blanks", "# c\n! c\n   # indented\n\n  \t\nk=v\n", {{"k", "v"}}},
        {"hash inside a value is kept", "k=v # not a comment\n", {{"k", "v # not a comment"}}},
        {"trailing blanks of a value kept", "k=v  \n", {{"k", "v  "}}},
        {"key without value", "lonely\nother=\n", {{"lonely", ""}, {"other", ""}}},
        {"later key wins", "k=1\nk=2\n", {{"k", "2"}}},
        {"line ends", "a=1\rb=2\r\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"continuation",
         "k=one, \\\n    two, \\\n\tthree\nn=x\n",
         {{"k", "one, two, three"}, {"n", "x"}}},
        {"continued line is never a comment", "k=a\\\n# b\n", {{"k", "a# b"}}},
        {"even backslashes do not continue", "k=a\\\\\nn=b\n", {{"k", "a\\"}, {"n", "b"}}},
        {"continuation at end of text", "k=a\\", {{"k", "a"}}},
        {"escaped separators in keys",
         "a\\=b=c\nx\\ y=z\nm\\:n:o\n",
         {{"a=b", "c"}, {"x y", "z"}, {"m:n", "o"}}},
        {"character escapes", "k=\\t\\n\\r\\f\\q\\\\\n", {{"k", "\t\n\r\fq\\"}}},
        {"unicode escapes", "k=caf\\u00e9 \\u20AC\n", {{"k", "caf\xC3\xA9 \xE2\x82\xAC"}}},
        {"surrogate pair joined", "k=\\uD83D\\uDE00\n", {{"k", "\xF0\x9F\x98\x80"}}},
        {"lone surrogate replaced", "k=\\uD83Dx\n", {{"k", "\xEF\xBF\xBDx"}}},
        {"latin-1 bytes become UTF-8", "k=caf\xE9\n", {{"k", "caf\xC3\xA9"}}},
        {"leading blanks of a line", "   k = v\n", {{"k", "v"}}},
        {"form feed is blank", "\fk\fv\n", {{"k", "v"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoggingProperties::parse(c.text), c.expected) << c.name;
    }
}

TEST(LoggingProperties, MalformedUnicodeEscapeFailsAfterEarlierEntries) {
    // The first has two digits before the line ends and the second has letters that are not hex.
    // The third has no line end, so "after=2" runs on and the digits read are "afte", where `t` is
    // not hex.
    for (const std::string bad : {"k=\\u12\n", "k=\\uXYZW\n", "k=\\u"}) {
        // Declared outside the try block so that its content can be inspected after the throw.
        Table table;
        try {
            LoggingProperties::parse("first=1\n" + bad + "after=2\n", table);
            ADD_FAILURE() << bad << " accepted";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), "Malformed \\uxxxx encoding.");
        }
        EXPECT_EQ(table, (Table{{"first", "1"}})) << bad;
    }
}

TEST(LoggingProperties, ReadsFilesAndReportsMissingOnes) {
    testing::TempFolder folder;
    testing::writeFile(folder / "p", "a=1\n");
    Table table;
    LoggingProperties::read(folder / "p", table);
    EXPECT_EQ(table, (Table{{"a", "1"}}));
    EXPECT_THROW(LoggingProperties::read(folder / "missing", table), IOException);
}

}  // namespace
}  // namespace tarnwell::ssh
