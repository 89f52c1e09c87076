#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/Json.h"

namespace tarnwell::mcp {

// The protocol revision served, and every revision negotiated when a client asks
// for it (newest first). A client asking for another revision is answered with
// LATEST_PROTOCOL_VERSION.
inline constexpr std::string_view LATEST_PROTOCOL_VERSION = "2025-11-25";
inline constexpr std::string_view SUPPORTED_PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18",
                                                                   "2025-03-26", "2024-11-05"};
bool isSupportedProtocolVersion(std::string_view version);

// A tool as announced by tools/list. inputSchema is sent exactly as given and is
// also what arguments are checked against before the handler runs.
struct Tool {
    std::string name;
    std::string description;
    Json inputSchema = Json{{"type", "object"}};
    std::optional<std::string> title = std::nullopt;
    std::optional<Json> outputSchema = std::nullopt;
    std::optional<Json> annotations = std::nullopt;

    Json toJson() const;
};

// A tools/call request as the handler sees it. arguments is empty when the request
// carried no "arguments" member and holds the object, in the client's member order,
// when it did (so an absent object is told apart from {}).
struct CallToolRequest {
    std::string name;
    std::optional<Json> arguments = std::nullopt;
    Json meta = nullptr;  // the request's "_meta" object, or null
};

// Content blocks of tool results, in the forms of the protocol.
namespace content {
Json text(std::string text);
Json image(std::string base64Data, std::string mimeType);
Json audio(std::string base64Data, std::string mimeType);
// An embedded resource with text contents, or with base64 blob contents.
Json embeddedText(std::string uri, std::string mimeType, std::string text);
Json embeddedBlob(std::string uri, std::string mimeType, std::string base64Blob);
Json resourceLink(std::string uri, std::string name,
                  std::optional<std::string> description = std::nullopt,
                  std::optional<std::string> mimeType = std::nullopt);
}  // namespace content

// The result of a tool call. content holds blocks made by the functions above
// (or any block object of the protocol); structuredContent is sent when present.
struct CallToolResult {
    std::vector<Json> content;
    std::optional<Json> structuredContent = std::nullopt;
    bool isError = false;
    // What the client should do instead when the result is too large to send: the server then
    // answers with an error result naming the limit, followed by this advice. Not sent.
    std::string adviceIfTooLarge = {};

    Json toJson() const&;
    // Moves the content instead of copying it (a result may be megabytes).
    Json toJson() &&;

    // One text block.
    static CallToolResult text(std::string text, bool isError = false);
};

// A static resource as announced by resources/list.
struct Resource {
    std::string uri;
    std::string name;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> mimeType = std::nullopt;
    std::optional<std::string> title = std::nullopt;

    Json toJson() const;
};

// resources/read as the handler sees it: the URI exactly as the request gave it.
struct ReadResourceRequest {
    std::string uri;
    Json meta = nullptr;  // "_meta" or null
};

// One entry of a read result: text contents or base64 blob contents.
struct ResourceContents {
    std::string uri;
    std::optional<std::string> mimeType = std::nullopt;
    std::optional<std::string> text = std::nullopt;
    std::optional<std::string> blob = std::nullopt;

    Json toJson() const;

    static ResourceContents ofText(std::string uri, std::string mimeType, std::string text);
    static ResourceContents ofBlob(std::string uri, std::string mimeType, std::string base64Blob);
};

struct ReadResourceResult {
    std::vector<ResourceContents> contents;

    Json toJson() const;
};

}  // namespace tarnwell::mcp
