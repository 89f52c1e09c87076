/*
 * Reads and writes JSON for the OAuth code, reporting both excessive nesting and malformed text as
 * ssh::IOException. Reading first scans the raw text for its nesting depth and only then hands it
 * to the parser.
 */
#include "oauth/JsonMapper.h"

#include "ssh/common/Exceptions.h"

namespace tarnwell::oauth {

namespace {

// Parsed values are copied and destroyed recursively: a deeply nested document from a client
// must be refused before it is built.
constexpr int MAX_DEPTH = 128;

// Counts open brackets outside strings: 128 levels pass, the 129th is refused. It does not check
// that brackets match, which is left to the parser.
bool tooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so the quote in \" does not end the string and
                // later brackets are not miscounted.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

mcp::Json JsonMapper::read(std::string_view text) const {
    if (tooDeep(text)) {
        throw ssh::IOException("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
    try {
        return mcp::Json::parse(text);
    } catch (const mcp::Json::exception& e) {
        // Translated so that callers need to catch only the ssh exceptions.
        throw ssh::IOException(std::string(e.what()));
    }
}

std::string JsonMapper::write(const mcp::Json& value) const {
    return mcp::toJsonText(value);
}

}  // namespace tarnwell::oauth
