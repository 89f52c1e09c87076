// Feeds one input to the tool Base64 decoder (and checks the round trip), the URI parser and
// issuer check, and the argument readers over the input parsed as JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/McpToolsetHelpers.h"
#include "oauth/McpOAuthServlet.h"
#include "oauth/Uri.h"
#include "tools/ToolBase64.h"

using namespace tarnwell;

// Each target gets its own try block, so input rejected by one still reaches the next. A
// std::exception counts as a normal rejection; anything else that escapes ends the run as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto bytes = tools::ToolBase64::decode(text);
        // Compares decoded bytes rather than text, so an accepted but non-canonical spelling is no
        // mismatch. abort() is not an exception, so the catch below cannot swallow it.
        if (tools::ToolBase64::decode(tools::ToolBase64::encode(bytes)) != bytes) {
            std::abort();
        }
    } catch (const std::exception&) {
    }
    try {
        oauth::Uri::parse(text);
    } catch (const std::exception&) {
    }
    try {
        oauth::McpOAuthServlet::normalizeIssuer(std::string(text));
    } catch (const std::exception&) {
    }
    namespace H = app::McpToolsetHelpers;
    // With false as the third argument, malformed JSON yields a discarded value instead of
    // throwing.
    auto args = mcp::Json::parse(text, nullptr, false);
    if (!args.is_discarded() && args.is_object()) {
        for (auto it = args.begin(); it != args.end(); ++it) {
            try {
                H::stringArg(args, it.key(), true);
            } catch (const std::exception&) {
            }
            try {
                // If intArg throws, longArg is skipped for this key.
                H::intArg(args, it.key(), 0);
                H::longArg(args, it.key(), 0);
            } catch (const std::exception&) {
            }
            // Outside any try: a throw here, or from redacted, is a finding.
            H::boolArg(args, it.key(), false);
        }
        H::redacted(args);
        try {
            H::jsonSchema(text);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
