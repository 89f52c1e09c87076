#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ssh {

// A compiled file-name glob, matched against one name (a single path element, never a path).
//
// Syntax:
//   *        any run of characters except "/" (also the empty run)
//   **       any run of characters, "/" included
//   ?        exactly one character except "/"
//   [abc]    one character of the set; ranges as [a-z]; a leading "!" negates ([!0-9]);
//            a "-" first or last is literal, and so is a "]" right after "[" or "[!";
//            a set never matches "/"
//   {a,b,c}  any one of the comma-separated alternatives, each itself a glob; an alternative
//            may be empty ({x,} matches "x" and ""); groups do not nest; "," and "}" outside
//            a group are literal
//   \c       the character c literally (also inside a set)
// Characters are Unicode code points of the UTF-8 text; a byte that is not valid UTF-8 counts as
// one character of its own and matches only itself, "?", a negated set or a star.
//
// Matching simulates the pattern as a finite automaton over the name, so it takes at most
// O(pattern length × name length) steps whatever the pattern (no backtracking, no recursion).
// Case-insensitive matching compares code points by simple Unicode case folding.
//
// A malformed pattern (an unclosed "[" or "{", a nested "{", a range out of order, a trailing
// "\", or a pattern over MAX_PATTERN_LENGTH bytes) makes the constructor throw
// IllegalArgumentException with a message naming the fault and the pattern.
//
// Immutable after construction; any thread may call matches() at once.
class GlobMatcher {
  public:
    static constexpr size_t MAX_PATTERN_LENGTH = 4096;

    explicit GlobMatcher(std::string_view pattern, bool caseSensitive = true);

    // Whether the whole name matches the whole pattern.
    bool matches(std::string_view name) const;

    const std::string& pattern() const noexcept { return pattern_; }
    bool caseSensitive() const noexcept { return caseSensitive_; }

    // Whether the text holds an unescaped character that makes it a glob rather than a literal
    // name: "*", "?", "[" or "{".
    static bool hasWildcards(std::string_view text) noexcept;

  private:
    enum class Kind : uint8_t { Literal, AnyOne, Set, Star, DoubleStar };
    struct Range {
        char32_t low;
        char32_t high;
    };
    struct Node {
        Kind kind;
        bool negated = false;
        bool accepting = false;
        char32_t literal = 0;      // Literal, already folded when case-insensitive
        uint32_t rangeBegin = 0;   // Set: its ranges in ranges_
        uint32_t rangeEnd = 0;
        std::vector<uint32_t> next;  // nodes that may consume the following character
    };
    struct Fragment;

    Fragment compileSequence(std::string_view text, size_t& pos, bool inGroup);
    Fragment compileGroup(std::string_view text, size_t& pos);
    void compileSet(std::string_view text, size_t& pos, Node& node);
    static void concatenate(Fragment& left, Fragment&& right, std::vector<Node>& nodes);
    bool consumes(const Node& node, char32_t c) const;
    [[noreturn]] void fail(std::string_view what) const;

    std::string pattern_;
    bool caseSensitive_;
    std::vector<Node> nodes_;
    std::vector<Range> ranges_;
    std::vector<uint32_t> starts_;
    bool nullable_ = false;
};

}  // namespace tarnwell::ssh
