/*
 * Parses and builds HTTP heads, each held as a start line and an ordered table of fields. A
 * response is read by process(), which takes the start line, splits it into words and then feeds
 * the following lines into the table, all from one buffer whose position only moves forward. A
 * request is filled through setHeaderField and turned into text by toString(). Both directions
 * store through setHeaderField, so a name occurs once in the table and a repeated field keeps only
 * its latest value.
 */
#include "ssh/transport/HttpHeader.h"

#include <openssl/crypto.h>

#include <charconv>

#include "ssh/common/Base64.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

bool isTrimmed(char c) noexcept {
    // Spaces and control characters, as a text trim removes them.
    return static_cast<unsigned char>(c) <= 0x20;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmed(text[begin])) {
        ++begin;
    }
    while (end > begin && isTrimmed(text[end - 1])) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// Folds ASCII letters only and ignores the locale, so header names compare the same way
// everywhere.
char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

void HttpHeader::setHeaderField(std::string name, std::string value) {
    for (auto& field : fields_) {
        if (equalsIgnoreCase(field.first, name)) {
            // The old value is zeroed before the assignment, which may release its buffer with the
            // text still in it. The field keeps its place in the table.
            OPENSSL_cleanse(field.second.data(), field.second.size());
            field.second = std::move(value);
            return;
        }
    }
    fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HttpHeader::getHeaderField(std::string_view name) const {
    for (const auto& field : fields_) {
        if (equalsIgnoreCase(field.first, name)) {
            return field.second;
        }
    }
    return std::nullopt;
}

std::string HttpHeader::toString() const {
    std::string out = startLine_ + "\r\n";
    for (const auto& [name, value] : fields_) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string HttpHeader::readLine(HttpHeadBuffer& buffer) {
    std::string line;
    while (buffer.hasRemaining()) {
        const auto b = static_cast<char>(buffer.get());
        if (b == '\n') {
            return line;
        }
        if (b != '\r') {
            line.push_back(b);
        }
    }
    throw EOFException(std::string("Unexpected EOF during HTTP header read"));
}

void HttpHeader::processHeaderFields(HttpHeadBuffer& buffer) {
    // Wiping has to come before clear(), which frees the strings without overwriting them.
    wipeFields();
    fields_.clear();
    std::optional<std::string> previous;
    std::string line;
    while (buffer.hasRemaining()) {
        const auto b = static_cast<char>(buffer.get());
        if (b == '\r') {
            continue;
        }
        if (b != '\n') {
            line.push_back(b);
            continue;
        }
        // The empty line ends the block and leaves the buffer at the first byte after the head.
        // This check also keeps empty lines away from processNextLine, which reads the line's
        // first character.
        if (line.empty()) {
            return;
        }
        previous = processNextLine(line, previous);
        line.clear();
    }
    throw EOFException(std::string("Unexpected EOF whilst reading HTTP Headers"));
}

// Needs a non-empty line. The returned name is passed back in with the next line, so a folded
// value finds its field: "X-A: one" followed by "  two" leaves "x-a" with the value "one two".
std::optional<std::string> HttpHeader::processNextLine(
    const std::string& line, const std::optional<std::string>& previousName) {
    if (line.front() == ' ' || line.front() == '\t') {
        // A continuation before any field has nothing to continue; it is dropped.
        if (!previousName) {
            return previousName;
        }
        const std::string value = getHeaderField(*previousName).value_or("") + " " + trim(line);
        setHeaderField(*previousName, value);
        return previousName;
    }
    // Only the first colon separates, so "Host: a:80" is stored as "host" with the value "a:80".
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        throw IOException("HTTP Header encoutered a corrupt field: '" + line + "'");
    }
    std::string name = line.substr(0, colon);
    for (auto& c : name) {
        c = lower(c);
    }
    setHeaderField(name, trim(std::string_view(line).substr(colon + 1)));
    return name;
}

void HttpHeader::wipeFields() noexcept {
    for (auto& field : fields_) {
        OPENSSL_cleanse(field.second.data(), field.second.size());
    }
}

void HttpRequest::setBasicAuthentication(std::string_view user, std::string_view password) {
    std::string credentials;
    // Reserving the full length keeps the appends from reallocating, which would leave pieces of
    // the password in freed memory that the cleanse below cannot reach.
    credentials.reserve(user.size() + 1 + password.size());
    credentials.append(user).append(":").append(password);
    std::string encoded = Base64::encodeBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()));
    OPENSSL_cleanse(credentials.data(), credentials.size());
    std::string value = "Basic " + encoded;
    // Base64 is reversible, so the encoded copy is wiped like the plain one. The copy moved into
    // the table is wiped when the request is destroyed.
    OPENSSL_cleanse(encoded.data(), encoded.size());
    setHeaderField("Proxy-Authorization", std::move(value));
}

void HttpResponse::process(HttpHeadBuffer& buffer) {
    std::string line;
    do {
        line = readLine(buffer);
    } while (trim(line).empty());
    setStartLine(line);
    // The status line is checked before any field is read, so a malformed one throws with the
    // field table still untouched.
    processResponse();
    processHeaderFields(buffer);
}

// Splits at runs of blanks: "HTTP/1.1 407 Proxy Authentication Required" gives version "HTTP/1.1",
// status 407 and reason "Proxy". A line without a reason, such as "HTTP/1.1 200", is rejected. The
// three members are set only after every check has passed, so a failure leaves their earlier
// values.
void HttpResponse::processResponse() {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : getStartLine()) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!token.empty()) {
                tokens.push_back(std::move(token));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word is collected.
                token.clear();
            }
        } else {
            token.push_back(c);
        }
    }
    if (!token.empty()) {
        tokens.push_back(std::move(token));
    }
    if (tokens.size() < 3) {
        throw IOException(std::string("Failed to read HTTP repsonse header"));
    }
    std::int32_t status = 0;
    const auto& text = tokens[1];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
    if (ec != std::errc() || end != text.data() + text.size()) {
        throw IOException(std::string("Failed to read HTTP resposne header"));
    }
    version_ = tokens[0];
    status_ = status;
    reason_ = tokens[2];
}

// Looks only at the tail, so it holds when the bytes stop exactly at the blank line and not when
// one more byte has arrived. A bare CR LF CR LF has four bytes and does not count as a head.
bool isHTTPResponseComplete(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t n = bytes.size();
    return n >= 5 && bytes[n - 4] == '\r' && bytes[n - 3] == '\n' && bytes[n - 2] == '\r' &&
           bytes[n - 1] == '\n';
}

}  // namespace tarnwell::ssh
