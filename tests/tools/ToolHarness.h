#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mcp/JsonRpc.h"
#include "mcp/ServerProtocol.h"
#include "tools/McpToolset.h"

namespace tarnwell::tools {

inline mcp::CallToolRequest call(std::string name, Json args) {
    mcp::CallToolRequest r;
    r.name = std::move(name);
    r.arguments = std::move(args);
    return r;
}

// The keys of a result object, in order.
inline std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        out.push_back(it.key());
    }
    return out;
}

inline std::string text(const mcp::CallToolResult& r) {
    return r.content.empty() ? "" : r.content[0].value("text", "");
}

// The tool set registered on a server description under the prompt policy; calls go through
// each tool's handler, as the server library makes them.
class ToolHarness : public ::testing::Test {
  protected:
    // ssh: the SSH client API the registry hands the tools (the stack's when null).
    // halvard: the device-registration service of ssh_connect and the halvard tools.
    explicit ToolHarness(std::shared_ptr<app::SshOperations> ssh = nullptr,
                         std::shared_ptr<device::HalvardService> halvard = nullptr)
        : registry(std::make_shared<app::HandleRegistry>(std::move(ssh))),
          halvard(std::move(halvard)) {}

    void SetUp() override {
        McpToolset::registerTools(
            server, registry,
            std::make_shared<app::SimpleToolGate>(app::SimpleToolGate::fromCli("prompt")), halvard,
            std::make_shared<app::UpdateService>("9", "/nonexistent"), false, false);
    }
    mcp::CallToolResult run(const std::string& name, Json args) {
        for (const auto& t : server.tools()) {
            if (t.tool.name == name) {
                mcp::ServerExchange exchange(nullptr);
                return t.handler(exchange, call(name, std::move(args)));
            }
        }
        ADD_FAILURE() << "no tool " << name;
        return {};
    }
    Json ok(const std::string& name, Json args) {
        auto r = run(name, std::move(args));
        EXPECT_FALSE(r.isError) << name << ": " << text(r);
        return r.structuredContent.value_or(Json());
    }
    std::string error(const std::string& name, Json args) {
        auto r = run(name, std::move(args));
        EXPECT_TRUE(r.isError) << name;
        return text(r);
    }
    // The call as the server answers it on the wire, read back: the tools/call result object
    // the client gets (a result too large to send has become the error result naming the
    // limit), and the size of the message that carried it.
    struct Sent {
        Json result;
        std::size_t bytes = 0;
        Json error;  // the JSON-RPC error, when the call failed outside its tool's handling
    };
    Sent sent(const std::string& name, Json args) {
        mcp::ServerProtocol protocol(server);
        auto session = protocol.newSession("tools", [](const Json&) { return true; });
        protocol.handle(
            session, mcp::parseJsonRpc(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)"
                                       R"({"protocolVersion":"2025-06-18","capabilities":{}}})"));
        const Json request = mcp::jsonRpcRequest(
            1, "tools/call", Json{{"name", name}, {"arguments", std::move(args)}});
        auto text = protocol.handleToText(session, mcp::parseJsonRpc(mcp::toJsonText(request)));
        if (!text) {
            ADD_FAILURE() << "no answer to " << name;
            return {};
        }
        Json message = Json::parse(*text);
        return {message["result"], text->size(), message["error"]};
    }
    // The text of the error result the client gets for the call.
    std::string sentError(const std::string& name, Json args) {
        Sent answer = sent(name, std::move(args));
        EXPECT_TRUE(answer.result.value("isError", false)) << name;
        return answer.result["content"][0].value("text", "");
    }

    std::shared_ptr<app::HandleRegistry> registry;
    std::shared_ptr<device::HalvardService> halvard;
    mcp::ServerDescription server;
};

}  // namespace tarnwell::tools
