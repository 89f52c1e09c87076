/*
 * Converts between bytes, hexadecimal and comma-separated text, makes random UUIDs and lists the
 * process's threads from /proc. No function keeps state between calls; results are returned as new
 * strings or vectors. The variants share their core: both csv overloads run one template, and
 * hexToBytes leaves the reading of each digit to hexDigitValue. Input that cannot be converted
 * raises an exception, whereas an unreadable thread directory yields a fixed text.
 */
#include "ssh/common/Utils.h"

#include <dirent.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace Utils {

std::string bytesToHex(std::span<const uint8_t> bytes, size_t offset, size_t length, size_t width,
                       bool spaced, bool text) {
    // Testing the offset first keeps the subtraction from wrapping, and avoids offset + length,
    // which could overflow.
    if (offset > bytes.size() || length > bytes.size() - offset) {
        throw IndexOutOfBoundsException();
    }
    size_t w = width == 0 ? length : width;
    std::string hex;
    hex.reserve(length * (spaced ? 3 : 2) + (text ? length + (length / (w ? w : 1) + 1) * 6 : 0));
    std::string chars;
    // w is 0 only when width and length both are; returning here keeps the divisions below from
    // dividing by zero.
    if (w == 0) {
        return hex;
    }
    // For example, 20 bytes at width 16 give one full line and a rest of 4.
    size_t fullLines = length / w;
    size_t rest = length % w;
    const uint8_t* p = bytes.data() + offset;
    // The digits go straight to the result, while the printable form gathers in chars until the
    // line's digits are complete.
    auto emit = [&](uint8_t b) {
        hex += HEX_DIGITS[b >> 4];
        hex += HEX_DIGITS[b & 0x0F];
        if (text) {
            chars += (b >= 0x20 && b <= 0x7E) ? char(b) : '.';
        }
        if (spaced) {
            hex += ' ';
        }
    };
    for (size_t line = 0; line < fullLines; ++line) {
        for (size_t i = 0; i < w; ++i) {
            emit(p[line * w + i]);
        }
        if (text) {
            hex += " [ ";
            hex += chars;
            hex += " ]";
            chars.clear();
        }
        if (length > w) {
            hex += "\r\n";
        }
    }
    for (size_t i = 0; i < rest; ++i) {
        emit(p[fullLines * w + i]);
    }
    if (!text) {
        return hex;
    }
    // Blank cells stand in for the missing bytes so that the text block lines up with the lines
    // above: a rest of 4 at width 16 adds 12 cells, each three columns wide when spaced and two
    // otherwise.
    if (rest >= 1) {
        for (size_t i = rest; i < w; ++i) {
            hex += "  ";
            if (spaced) {
                hex += ' ';
            }
            chars += ' ';
        }
    }
    hex += " [ ";
    hex += chars;
    hex += " ]";
    return hex;
}

std::string randomUuid(const std::string& failureText) {
    unsigned char b[16];
    // RAND_bytes reports success only with 1; on anything else the buffer must not be used, so no
    // UUID is built from it.
    if (RAND_bytes(b, sizeof b) != 1) {
        throw IOException(failureText);
    }
    // The high half of byte 6 holds the version, 4: 0xAB becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 hold the variant, binary 10: 0xFF becomes 0xBF, so this digit is
    // 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // Room for 32 digits, four hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string bytesToHex(std::span<const uint8_t> bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        hex += HEX_DIGITS[b >> 4];
        hex += HEX_DIGITS[b & 0x0F];
    }
    return hex;
}

int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::vector<uint8_t> hexToBytes(std::string_view hex) {
    auto digit = [&](char c) -> int {
        const int value = hexDigitValue(c);
        if (value < 0) {
            throw IllegalArgumentException("Invalid hex digit in " + std::string(hex));
        }
        return value;
    };
    // Refusing an odd length up front keeps the index 2 * i + 1 below inside the text.
    if (hex.size() % 2 != 0) {
        throw IllegalArgumentException("Odd number of hex digits in " + std::string(hex));
    }
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // The first digit of a pair is the high half: "3f" gives 3 << 4 | 15, which is 63.
        out[i] = uint8_t(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
    }
    return out;
}

namespace {

// Works for optional strings and optional string views alike, since it needs no more than a
// presence test and a dereference.
template <class Range>
std::string joinCsv(const Range& values) {
    std::string out;
    for (const auto& v : values) {
        // The separator depends on the text gathered so far and not on the position, which is why
        // leading empty values leave no commas.
        if (!out.empty()) {
            out += ',';
        }
        if (v) {
            out += *v;
        } else {
            out += "null";
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> splitNames(std::string_view list) {
    std::vector<std::string> names;
    size_t pos = 0;
    // Each round moves pos past the next comma, or past the end when none is left, which stops the
    // loop: for "a,b" pos goes 0, 2, 4.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) {
            comma = list.size();
        }
        if (comma > pos) {
            names.emplace_back(list.substr(pos, comma - pos));
        }
        pos = comma + 1;
    }
    return names;
}

std::string csv(std::initializer_list<std::optional<std::string_view>> values) {
    return joinCsv(values);
}

std::string csv(const std::vector<std::optional<std::string>>& values) {
    return joinCsv(values);
}

bool isBlank(std::optional<std::string_view> text) {
    if (!text) {
        return true;
    }
    for (char c : *text) {
        // One character above 0x20 anywhere settles the answer, so nothing has to be trimmed. The
        // cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
        // be negative and count as blank.
        if (static_cast<unsigned char>(c) > 0x20) {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> stripLeadingZeros(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0) {
        ++i;
    }
    if (i == bytes.size()) {
        throw IndexOutOfBoundsException("No non-zero byte in array of length " +
                                        std::to_string(bytes.size()));
    }
    if (bytes[i] & 0x80) {
        if (i == 0) {
            return std::vector<uint8_t>(bytes.begin(), bytes.end());
        }
        // Steps back onto the last zero skipped, so that the top bit of the next byte is not read
        // as a minus sign.
        --i;
    }
    return std::vector<uint8_t>(bytes.begin() + ptrdiff_t(i), bytes.end());
}

std::string generateThreadDump(std::initializer_list<std::string_view> states) {
    std::ostringstream out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        return "Thread dump unavailable\r\n";
    }
    while (struct dirent* e = readdir(dir)) {
        // Skips "." and ".."; the entries for threads are numbers.
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        {
            // A thread can end between the directory read and this open. The reads then yield
            // nothing, and the thread keeps an empty name and the state "?".
            std::ifstream comm(base + "/comm");
            std::getline(comm, name);
        }
        std::string stat;
        {
            std::ifstream statFile(base + "/stat");
            std::getline(statFile, stat);
        }
        // The state letter follows the parenthesised name, which may itself hold ") ".
        std::string state = "?";
        size_t close = stat.rfind(')');
        // The state letter sits two places after the parenthesis: in "12 (a) b) S 1" the last ")"
        // is at 8 and the S at 10. The size test keeps a cut-off line from being read past its
        // end.
        if (close != std::string::npos && close + 2 < stat.size()) {
            state = stat.substr(close + 2, 1);
        }
        // Starts out true when no states were given, so the loop below can only widen the choice.
        bool selected = states.size() == 0;
        for (std::string_view s : states) {
            selected = selected || s == state;
        }
        if (selected) {
            out << '"' << name << "\" tid=" << e->d_name << " state=" << state << "\r\n";
        }
    }
    closedir(dir);
    return out.str();
}

}  // namespace Utils

namespace FileUtils {

std::string checkEndsWith(std::string_view path, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap for a path shorter than the
    // suffix.
    if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix) {
        return std::string(path);
    }
    return std::string(path) + std::string(suffix);
}

std::string getFilename(std::string_view path) {
    size_t slash = path.rfind('/');
    // For a trailing "/" the start equals the size, which substr allows and answers with an empty
    // view.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lastPathElement(std::string_view path) {
    return getFilename(path);
}

}  // namespace FileUtils

}  // namespace tarnwell::ssh
