// Feeds arbitrary text to the JSON-RPC reader and through the server protocol of an
// initialized session (batches allowed), whose tool has an input schema.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/ServerProtocol.h"

using namespace tarnwell::mcp;

namespace {

// Parses each input once and uses the result twice: error replies made by the parser are turned
// into text, then the whole input is handled in a session of its own. The protocol is built on the
// first call and shared by later inputs, so its description must not depend on any input. Nothing
// is caught, so an escaping exception stops the run.
const ServerProtocol& protocol() {
    static const ServerProtocol p = [] {
        ServerDescription d;
        d.serverInfo("fuzz", "1");
        d.tool({"t", "tool",
                Json::parse(R"({"type":"object","properties":{"n":{"type":"integer","minimum":0},
                    "s":{"type":"string","enum":["a","b"]},"o":{"type":"object",
                    "additionalProperties":false,"properties":{"x":{"type":"array","items":{"type":"number"}}}}},
                    "required":["n"]})")},
               [](ServerExchange&, const CallToolRequest& r) {
                   // Absent arguments are echoed as a JSON null.
                   return CallToolResult::text(toJsonText(r.arguments.value_or(Json())));
               });
        d.resource({"r://x", "x"}, [](ServerExchange&, const ReadResourceRequest& r) {
            return ReadResourceResult{{ResourceContents::ofText(r.uri, "text/plain", "x")}};
        });
        return ServerProtocol(std::move(d));
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const JsonRpcInput input = parseJsonRpc(text);
    for (const auto& entry : input.entries) {
        if (entry.errorResponse)
            (void)toJsonText(*entry.errorResponse);
    }
    auto session = protocol().newSession("f", [](const Json& m) { return !m.is_null(); });
    // Must come before handle, so that inputs need not spend bytes on the handshake.
    session->markInitialized("2025-03-26", Json(), Json::object());
    // There may be no reply, for instance when the input holds only notifications.
    if (auto reply = protocol().handle(session, input))
        (void)toJsonText(*reply);
    return 0;
}
