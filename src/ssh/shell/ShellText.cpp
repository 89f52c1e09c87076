/*
 * Stateless text helpers for the shell code. A charset name is checked for support, then folded
 * and looked up among the aliases, and upper-cased when no alias fits. The random tag and the
 * trimming stand alone; ExpectShell::sudo() builds its own prompt from part of such a tag.
 */
#include "ssh/shell/ShellText.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "ssh/common/EncodingUtils.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh::shelltext {

namespace {

// "ISO_8859-1" and "iso8859-1" both become "iso88591". The aliases in KNOWN must be written in
// this folded form, or they never match.
std::string folded(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c != '-' && c != '_') {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

}  // namespace

std::string canonicalCharset(std::string_view name) {
    if (!EncodingUtils::isSupportedCharset(name)) {
        throw IllegalArgumentException("Unsupported character set: " + std::string(name));
    }
    // Names compared without case, "-" and "_"; the rest keep their upper-cased name.
    static const std::pair<std::string_view, std::string_view> KNOWN[] = {
        {"utf8", "UTF-8"},
        {"iso88591", "ISO-8859-1"},
        {"latin1", "ISO-8859-1"},
        {"l1", "ISO-8859-1"},
        {"usascii", "US-ASCII"},
        {"ascii", "US-ASCII"},
        {"utf16", "UTF-16"},
        {"utf16le", "UTF-16LE"},
        {"utf16be", "UTF-16BE"},
        {"cp1252", "windows-1252"},
        {"windows1252", "windows-1252"},
        {"shiftjis", "Shift_JIS"},
        {"sjis", "Shift_JIS"},
        {"eucjp", "EUC-JP"},
        {"koi8r", "KOI8-R"},
        {"iso885915", "ISO-8859-15"},
        {"latin9", "ISO-8859-15"},
        {"gbk", "GBK"},
        {"big5", "Big5"},
    };
    std::string key = folded(name);
    for (const auto& [alias, canonical] : KNOWN) {
        if (key == alias) {
            return std::string(canonical);
        }
    }
    // Starts from the name as given, not the folded key, so its separators stay.
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::string randomTag() {
    std::array<unsigned char, 16> bytes{};
    // Without this check a failure could leave the zero-filled array to become a predictable tag.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw IOException(std::string("The random generator failed"));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0F]);
    }
    return out;
}

// The result points into the caller's text, which must outlive it. Comparing as unsigned char
// keeps bytes from 0x80 up, such as UTF-8 sequences, which a signed char would make negative and
// trim.
std::string_view trimControl(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 32) {
        ++b;
    }
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) {
        --e;
    }
    return text.substr(b, e - b);
}

}  // namespace tarnwell::ssh::shelltext
