/*
 * Turns properties text into table entries in three stages. parse splits the text into natural
 * lines, drops blank and comment lines and joins continued ones; parseLogicalLine cuts each joined
 * line into key and value; Unescaper decodes the two halves separately. The cutting runs on the
 * raw text, before decoding, so an escaped separator stays part of its key. read feeds a whole
 * file through the same path and still parses the complete lines when reading fails part way.
 */
#include "ssh/common/LoggingProperties.h"

#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/common/IOUtils.h"
#include "ssh/common/Utils.h"

namespace tarnwell::ssh {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f';
}

// Picks the length by range, two to four bytes carrying six payload bits in each byte after the
// first. The Latin-1 byte 0xE9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the escapes of one logical line's key or value (Latin-1 in, UTF-8 out).
class Unescaper {
  public:
    std::string decode(std::string_view in) {
        std::string out;
        out.reserve(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            char c = in[i];
            // A backslash with nothing after it is kept as an ordinary character. Every path that
            // emits something else first flushes a waiting high surrogate, so output order follows
            // input order.
            if (c != '\\' || i + 1 >= in.size()) {
                flushSurrogate(out);
                appendUtf8(out, static_cast<unsigned char>(c));
                continue;
            }
            c = in[++i];
            if (c == 'u') {
                // i stands on the 'u' here, so four digits need at least four characters after it.
                // The check keeps in[i + k] within the view.
                if (in.size() - (i + 1) < 4) {
                    throw IllegalArgumentException(std::string("Malformed \\uxxxx encoding."));
                }
                char32_t unit = 0;
                for (size_t k = 1; k <= 4; ++k) {
                    const int h = Utils::hexDigitValue(in[i + k]);
                    if (h < 0) {
                        throw IllegalArgumentException(std::string("Malformed \\uxxxx encoding."));
                    }
                    unit = unit * 16 + static_cast<char32_t>(h);
                }
                i += 4;
                codeUnit(out, unit);
                continue;
            }
            flushSurrogate(out);
            switch (c) {
                case 't':
                    out.push_back('\t');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                default:
                    appendUtf8(out, static_cast<unsigned char>(c));
            }
        }
        flushSurrogate(out);
        return out;
    }

  private:
    // A high surrogate is held in high_ until the next unit shows whether it has a partner. A
    // second high one flushes the first as U+FFFD, and a low one with none waiting becomes U+FFFD
    // itself.
    void codeUnit(std::string& out, char32_t unit) {
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            flushSurrogate(out);
            high_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (high_ != 0) {
                // Each half gives ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                appendUtf8(out, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
                high_ = 0;
            } else {
                appendUtf8(out, 0xFFFD);
            }
            return;
        }
        flushSurrogate(out);
        appendUtf8(out, unit);
    }

    // A high surrogate without its low half becomes U+FFFD.
    void flushSurrogate(std::string& out) {
        if (high_ != 0) {
            appendUtf8(out, 0xFFFD);
            high_ = 0;
        }
    }

    // Zero means none waiting, which no high surrogate can equal.
    char32_t high_ = 0;
};

std::string_view withoutLeadingBlanks(std::string_view line) {
    size_t start = 0;
    while (start < line.size() && isBlank(line[start])) {
        ++start;
    }
    return line.substr(start);
}

// True when `line` ends in an odd number of backslashes.
bool continues(std::string_view line) {
    // Backslashes pair up as escaped backslashes, so two at the end are one literal backslash,
    // while the last of three is left over and joins the next line.
    size_t count = 0;
    for (size_t i = line.size(); i > 0 && line[i - 1] == '\\'; --i) {
        ++count;
    }
    return count % 2 == 1;
}

// For "a\:b = c" the scan passes the escaped colon and stops at the blank, keyEnd 4; the value
// starts at 7, giving key "a:b" and value "c". A line with no separator gets an empty value.
void parseLogicalLine(std::string_view line, LoggingProperties::Table& table) {
    size_t keyEnd = 0;
    bool escaped = false;
    while (keyEnd < line.size()) {
        const char c = line[keyEnd];
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '=' || c == ':' || isBlank(c)) {
            break;
        }
        ++keyEnd;
    }
    size_t valueStart = keyEnd;
    while (valueStart < line.size() && isBlank(line[valueStart])) {
        ++valueStart;
    }
    // At most one separator is consumed, so "k==v" has the value "=v".
    if (valueStart < line.size() && (line[valueStart] == '=' || line[valueStart] == ':')) {
        ++valueStart;
        while (valueStart < line.size() && isBlank(line[valueStart])) {
            ++valueStart;
        }
    }
    Unescaper keys;
    Unescaper values;
    std::string key = keys.decode(line.substr(0, keyEnd));
    std::string value = values.decode(line.substr(valueStart));
    table.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace

void LoggingProperties::parse(std::string_view text, Table& table) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
            ++end;
        }
        lines.push_back(text.substr(pos, end - pos));
        // CR LF must count as one break. Taken as two, it would add an empty line, and that would
        // end a continuation early.
        const bool crlf = end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n';
        pos = end + (crlf ? 2 : 1);
    }
    std::string logical;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view natural = withoutLeadingBlanks(lines[i]);
        if (natural.empty() || natural.front() == '#' || natural.front() == '!') {
            continue;
        }
        logical.clear();
        // Lines taken in here are not tested for "#" or "!", so a comment mark at the start of a
        // continuation line is text. On the last line of the input a continuing backslash is
        // simply dropped.
        for (;;) {
            const bool more = continues(natural);
            if (more) {
                natural.remove_suffix(1);
            }
            logical.append(natural);
            if (!more || i + 1 >= lines.size()) {
                break;
            }
            natural = withoutLeadingBlanks(lines[++i]);
        }
        parseLogicalLine(logical, table);
    }
}

LoggingProperties::Table LoggingProperties::parse(std::string_view text) {
    Table table;
    parse(text, table);
    return table;
}

std::optional<std::string> LoggingProperties::read(const std::filesystem::path& file,
                                                   Table& table) {
    // Declared outside the try so that the handler can still use what was read.
    std::string content;
    try {
        if (auto refused = IOUtils::readFile(file, content)) {
            return refused;
        }
    } catch (const IOException&) {
        // Keep the complete lines read before the failure.
        const size_t lastBreak = content.find_last_of("\r\n");
        // The tail after the last break may be cut in mid-value and is discarded: "a=1\nb=2" is
        // cut to "a=1\n". With no break at all nothing is kept.
        content.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1);
        parse(content, table);
        throw;
    }
    parse(content, table);
    return std::nullopt;
}

}  // namespace tarnwell::ssh
