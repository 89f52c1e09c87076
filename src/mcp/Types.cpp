/*
 * Turns the protocol's value types into the JSON objects sent to clients and builds the content
 * blocks that a tool result carries. Required members are written in every case, while an unset
 * optional member is left out instead of being sent as null. A handler makes blocks with the
 * content functions and puts them into a CallToolResult, whose toJson wraps them together with the
 * error flag.
 */
#include "mcp/Types.h"

namespace tarnwell::mcp {

// Compares the whole string, so a shortened revision such as "2025-06" or an empty one is refused.
bool isSupportedProtocolVersion(std::string_view version) {
    for (auto supported : SUPPORTED_PROTOCOL_VERSIONS) {
        if (supported == version)
            return true;
    }
    return false;
}

Json Tool::toJson() const {
    Json json = Json::object();
    json["name"] = name;
    if (title)
        json["title"] = *title;
    json["description"] = description;
    json["inputSchema"] = inputSchema;
    if (outputSchema)
        json["outputSchema"] = *outputSchema;
    if (annotations)
        json["annotations"] = *annotations;
    return json;
}

namespace content {

Json text(std::string text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::move(text);
    return block;
}

namespace {
Json media(const char* type, std::string data, std::string mimeType) {
    Json block = Json::object();
    block["type"] = type;
    block["data"] = std::move(data);
    block["mimeType"] = std::move(mimeType);
    return block;
}

// key decides whether the value travels as "text" or as "blob". The inner resource is completed
// first because it is then moved into the block.
Json embedded(std::string uri, std::string mimeType, const char* key, std::string value) {
    Json resource = Json::object();
    resource["uri"] = std::move(uri);
    resource["mimeType"] = std::move(mimeType);
    resource[key] = std::move(value);
    Json block = Json::object();
    block["type"] = "resource";
    block["resource"] = std::move(resource);
    return block;
}
}  // namespace

Json image(std::string base64Data, std::string mimeType) {
    return media("image", std::move(base64Data), std::move(mimeType));
}

Json audio(std::string base64Data, std::string mimeType) {
    return media("audio", std::move(base64Data), std::move(mimeType));
}

Json embeddedText(std::string uri, std::string mimeType, std::string text) {
    return embedded(std::move(uri), std::move(mimeType), "text", std::move(text));
}

Json embeddedBlob(std::string uri, std::string mimeType, std::string base64Blob) {
    return embedded(std::move(uri), std::move(mimeType), "blob", std::move(base64Blob));
}

Json resourceLink(std::string uri, std::string name, std::optional<std::string> description,
                  std::optional<std::string> mimeType) {
    Json block = Json::object();
    block["type"] = "resource_link";
    block["uri"] = std::move(uri);
    block["name"] = std::move(name);
    if (description)
        block["description"] = std::move(*description);
    if (mimeType)
        block["mimeType"] = std::move(*mimeType);
    return block;
}

}  // namespace content

// Calling toJson on the temporary copy selects the && overload below. Calling it on *this would
// select this overload again and recurse without end.
Json CallToolResult::toJson() const& {
    return CallToolResult(*this).toJson();
}

// Leaves the blocks and structuredContent moved-from, so a result must not be serialised a second
// time through this overload.
Json CallToolResult::toJson() && {
    Json json = Json::object();
    // Created before the loop so that a result without blocks is sent with an empty array and not
    // without the member.
    json["content"] = Json::array();
    for (auto& block : content)
        json["content"].push_back(std::move(block));
    if (structuredContent)
        json["structuredContent"] = std::move(*structuredContent);
    json["isError"] = isError;
    return json;
}

CallToolResult CallToolResult::text(std::string text, bool isError) {
    CallToolResult result;
    // Name lookup before :: considers only namespaces and types, so the data member content does
    // not hide the namespace of the same name.
    result.content.push_back(content::text(std::move(text)));
    result.isError = isError;
    return result;
}

Json Resource::toJson() const {
    Json json = Json::object();
    json["uri"] = uri;
    json["name"] = name;
    if (title)
        json["title"] = *title;
    if (description)
        json["description"] = *description;
    if (mimeType)
        json["mimeType"] = *mimeType;
    return json;
}

Json ResourceContents::toJson() const {
    Json json = Json::object();
    json["uri"] = uri;
    if (mimeType)
        json["mimeType"] = *mimeType;
    // A blob wins when both forms are set, and with neither set an empty "text" is sent, so an
    // entry carries exactly one of the two.
    if (blob) {
        json["blob"] = *blob;
    } else {
        json["text"] = text.value_or(std::string());
    }
    return json;
}

ResourceContents ResourceContents::ofText(std::string uri, std::string mimeType, std::string text) {
    ResourceContents c;
    c.uri = std::move(uri);
    c.mimeType = std::move(mimeType);
    c.text = std::move(text);
    return c;
}

ResourceContents ResourceContents::ofBlob(std::string uri, std::string mimeType,
                                          std::string base64Blob) {
    ResourceContents c;
    c.uri = std::move(uri);
    c.mimeType = std::move(mimeType);
    c.blob = std::move(base64Blob);
    return c;
}

Json ReadResourceResult::toJson() const {
    Json json = Json::object();
    json["contents"] = Json::array();
    for (const auto& c : contents)
        json["contents"].push_back(c.toJson());
    return json;
}

}  // namespace tarnwell::mcp
