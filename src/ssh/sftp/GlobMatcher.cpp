/*
 * Compiles a glob into a graph of nodes, one for each literal, wildcard or set, and runs a name
 * through it one character at a time. The constructor works from left to right: compileSequence
 * and compileGroup build fragments, and concatenate links them by filling the next lists with node
 * indices. Fragments share nodes_ and ranges_, which only grow, so indices stay valid when the
 * vectors reallocate. matches() keeps the set of nodes that may consume the next character,
 * beginning with starts_, and asks consumes() about each of them.
 */
#include "ssh/sftp/GlobMatcher.h"

#include <locale.h>
#include <wctype.h>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

// Bytes that are not valid UTF-8 decode to values above the Unicode range, one per byte, so they
// can never equal a real character.
constexpr char32_t INVALID_BYTE_BASE = 0x110000;

// Reads the character at pos, which must be below text.size(), and moves pos past it. C3 A9 gives
// 3, then (3 << 6) | 0x29 = 0xE9, and moves pos by 2. A malformed sequence moves pos by a single
// byte, so the bytes after it are decoded afresh and the calling loop still advances.
char32_t decodeOne(std::string_view text, size_t& pos) {
    const auto b0 = static_cast<uint8_t>(text[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    }
    if (length == 0 || pos + length > text.size()) {
        ++pos;
        return INVALID_BYTE_BASE + b0;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto b = static_cast<uint8_t>(text[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return INVALID_BYTE_BASE + b0;
        }
        value = (value << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF count as invalid. C0 AF would decode to
    // 0x2F, below the minimum of 0x80, so it cannot pass for a slash.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return INVALID_BYTE_BASE + b0;
    }
    pos += length;
    return value;
}

// The case mappings of the C library's UTF-8 locale, independent of the process's own locale;
// ASCII only when that locale is missing.
locale_t caseLocale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

char32_t toLower(char32_t c) {
    if (c >= INVALID_BYTE_BASE) return c;
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), caseLocale()));
}

char32_t toUpper(char32_t c) {
    if (c >= INVALID_BYTE_BASE) return c;
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), caseLocale()));
}

// Simple case folding: characters that are equal ignoring case fold to the same value.
char32_t fold(char32_t c) { return toLower(toUpper(c)); }

}  // namespace

// A default Fragment stands for the empty sequence: no nodes, and nullable. Concatenating onto it
// gives the right-hand side unchanged, so compileSequence can start from one.
struct GlobMatcher::Fragment {
    std::vector<uint32_t> starts;  // nodes that may consume the fragment's first character
    std::vector<uint32_t> ends;    // nodes that may consume its last character
    bool nullable = true;          // whether it matches the empty text
};

GlobMatcher::GlobMatcher(std::string_view pattern, bool caseSensitive)
    : pattern_(pattern), caseSensitive_(caseSensitive) {
    if (pattern.size() > MAX_PATTERN_LENGTH) {
        fail("longer than " + std::to_string(MAX_PATTERN_LENGTH) + " bytes");
    }
    size_t pos = 0;
    Fragment whole = compileSequence(pattern_, pos, false);
    for (uint32_t end : whole.ends) nodes_[end].accepting = true;
    starts_ = std::move(whole.starts);
    nullable_ = whole.nullable;
}

void GlobMatcher::fail(std::string_view what) const {
    throw IllegalArgumentException("Invalid glob pattern \"" + pattern_ + "\": " +
                                   std::string(what));
}

// Appends right to left. For a*b with nodes 0, 1 and 2, adding the star gives node 0 the follower
// 1 and ends [1, 0], because the star may match nothing; adding b then makes 2 a follower of both
// and leaves ends [2]. The old ends and nullable of left are needed until the last two statements,
// which overwrite them.
void GlobMatcher::concatenate(Fragment& left, Fragment&& right, std::vector<Node>& nodes) {
    for (uint32_t end : left.ends) {
        auto& next = nodes[end].next;
        next.insert(next.end(), right.starts.begin(), right.starts.end());
    }
    if (left.nullable) {
        left.starts.insert(left.starts.end(), right.starts.begin(), right.starts.end());
    }
    if (right.nullable) {
        right.ends.insert(right.ends.end(), left.ends.begin(), left.ends.end());
    }
    left.ends = std::move(right.ends);
    left.nullable = left.nullable && right.nullable;
}

GlobMatcher::Fragment GlobMatcher::compileSequence(std::string_view text, size_t& pos,
                                                   bool inGroup) {
    Fragment sequence;
    while (pos < text.size()) {
        const char c = text[pos];
        // Left unconsumed, because compileGroup has to see which of the two it was.
        if (inGroup && (c == ',' || c == '}')) break;
        if (c == '{') {
            if (inGroup) fail("groups cannot be nested");
            concatenate(sequence, compileGroup(text, pos), nodes_);
            continue;
        }
        Node node{};
        switch (c) {
            case '*': {
                size_t run = 0;
                while (pos < text.size() && text[pos] == '*') ++pos, ++run;
                node.kind = run > 1 ? Kind::DoubleStar : Kind::Star;
                break;
            }
            case '?':
                node.kind = Kind::AnyOne;
                ++pos;
                break;
            case '[':
                node.kind = Kind::Set;
                compileSet(text, pos, node);
                break;
            case '\\':
                if (++pos >= text.size()) fail("nothing to escape after the final \"\\\"");
                [[fallthrough]];
            default:
                node.kind = Kind::Literal;
                node.literal = decodeOne(text, pos);
                if (!caseSensitive_) node.literal = fold(node.literal);
                break;
        }
        const auto index = static_cast<uint32_t>(nodes_.size());
        const bool star = node.kind == Kind::Star || node.kind == Kind::DoubleStar;
        // A star follows itself so that it can consume a run of characters; index is the place the
        // push_back below gives it.
        if (star) node.next.push_back(index);
        nodes_.push_back(std::move(node));
        concatenate(sequence, Fragment{{index}, {index}, star}, nodes_);
    }
    return sequence;
}

GlobMatcher::Fragment GlobMatcher::compileGroup(std::string_view text, size_t& pos) {
    ++pos;  // "{"
    Fragment group;
    // A group matches the empty text only if one of its alternatives does. In {x,} the second
    // compileSequence call returns at once with an empty, nullable fragment.
    group.nullable = false;
    while (true) {
        Fragment alternative = compileSequence(text, pos, true);
        group.starts.insert(group.starts.end(), alternative.starts.begin(),
                            alternative.starts.end());
        group.ends.insert(group.ends.end(), alternative.ends.begin(), alternative.ends.end());
        group.nullable = group.nullable || alternative.nullable;
        if (pos >= text.size()) fail("missing \"}\"");
        if (text[pos++] == '}') return group;
    }
}

// Appends the members to ranges_ as one contiguous block, a single character being a range with
// equal ends, so rangeBegin and rangeEnd are enough to find them. Commas and braces are ordinary
// members here, even inside a group.
void GlobMatcher::compileSet(std::string_view text, size_t& pos, Node& node) {
    ++pos;  // "["
    if (pos < text.size() && text[pos] == '!') {
        node.negated = true;
        ++pos;
    }
    node.rangeBegin = static_cast<uint32_t>(ranges_.size());
    bool first = true;
    auto element = [&]() -> char32_t {
        if (text[pos] == '\\') {
            if (++pos >= text.size()) fail("missing \"]\"");
        }
        return decodeOne(text, pos);
    };
    while (true) {
        if (pos >= text.size()) fail("missing \"]\"");
        if (text[pos] == ']' && !first) {
            ++pos;
            break;
        }
        first = false;
        const char32_t low = element();
        char32_t high = low;
        // A hyphen makes a range only when another member follows it: [a-c] stores a to c, while
        // [a-] stores a and then the hyphen by itself.
        if (pos + 1 < text.size() && text[pos] == '-' && text[pos + 1] != ']') {
            ++pos;
            high = element();
            if (high < low) fail("range out of order in \"[...]\"");
        }
        ranges_.push_back({low, high});
    }
    node.rangeEnd = static_cast<uint32_t>(ranges_.size());
}

bool GlobMatcher::consumes(const Node& node, char32_t c) const {
    switch (node.kind) {
        case Kind::Literal:
            return (caseSensitive_ ? c : fold(c)) == node.literal;
        case Kind::AnyOne:
        case Kind::Star:
            return c != '/';
        case Kind::DoubleStar:
            return true;
        case Kind::Set: {
            // Decided before negation is applied, or [!a] would match a slash.
            if (c == '/') return false;
            auto inSet = [&](char32_t v) {
                for (uint32_t i = node.rangeBegin; i < node.rangeEnd; ++i) {
                    if (v >= ranges_[i].low && v <= ranges_[i].high) return true;
                }
                return false;
            };
            bool found = inSet(c);
            // Ranges are kept as written, so the character is tried in both cases instead: b is
            // found in [A-C] through its upper case B. Negation comes afterwards, so [!A-C]
            // rejects b.
            if (!found && !caseSensitive_) found = inSet(toLower(c)) || inSet(toUpper(c));
            return found != node.negated;
        }
    }
    return false;
}

bool GlobMatcher::matches(std::string_view name) const {
    if (name.empty()) return nullable_;
    std::vector<uint32_t> current = starts_;
    std::vector<uint32_t> next;
    // The step at which each node was last queued, so a node enters the next set once.
    std::vector<size_t> queuedAt(nodes_.size(), 0);
    // Raised before its first use, so the initial 0 in queuedAt means not queued yet.
    size_t step = 0;
    bool accepted = false;
    size_t pos = 0;
    while (pos < name.size()) {
        if (current.empty()) return false;
        const char32_t c = decodeOne(name, pos);
        ++step;
        next.clear();
        // Reset for each character, so the result reflects only the nodes that consumed the last
        // one. For a*b on acb, a queues nodes 1 and 2, c passes only the star, and b passes both,
        // of which node 2 accepts.
        accepted = false;
        for (uint32_t index : current) {
            const Node& node = nodes_[index];
            if (!consumes(node, c)) continue;
            accepted = accepted || node.accepting;
            for (uint32_t following : node.next) {
                if (queuedAt[following] != step) {
                    queuedAt[following] = step;
                    next.push_back(following);
                }
            }
        }
        current.swap(next);
    }
    return accepted;
}

bool GlobMatcher::hasWildcards(std::string_view text) noexcept {
    for (size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '\\':
                // Skips the escaped character, so a\*b counts as a literal name; a final backslash
                // simply ends the loop.
                ++i;
                break;
            case '*':
            case '?':
            case '[':
            case '{':
                return true;
            default:
                break;
        }
    }
    return false;
}

}  // namespace tarnwell::ssh
