/*
 * Opens and closes SSH forwardings for tool calls. Both open tools run through one function and
 * differ by a flag: it finds the client by its handle, turns the arguments into a forwarding
 * request, starts the forwarding and registers it. The id from that registration goes back to the
 * caller, who passes it to the close tool. Closing takes the handle out of the registry and turns
 * a failed close into an error result.
 */
#include <iostream>
#include <optional>

#include "app/core/TextUtils.h"
#include "ssh/common/Exceptions.h"
#include "ssh/connection/ForwardingRequest.h"
#include "tools/McpToolset.h"

namespace tarnwell::tools {

namespace H = app::McpToolsetHelpers;
using Protocol = ssh::ForwardingRequest::Protocol;

namespace {

// A port outside 0..65535: the resolver would wrap it to another port.
std::optional<std::string> badPort(std::int64_t port) {
    // Port 0 passes, because openTunnel uses it as the default for a port that was not given.
    if (port < 0 || port > 65535) {
        return "Port out of range: " + std::to_string(port);
    }
    return std::nullopt;
}

// An unknown handle and a bad port return error results directly; starting and registering the
// forwarding run inside guardedTool under the tool's own name.
mcp::CallToolResult openTunnel(const Json& args, app::HandleRegistry& registry, bool local) {
    const char* tool = local ? "tunnel_open_local" : "tunnel_open_remote";
    std::string id = *H::stringArg(args, "sshHandle", true);
    auto client = registry.ssh(id);
    if (!client) {
        return H::error("Unknown sshHandle: " + id);
    }
    auto protocolArg = H::stringArg(args, "protocol", false);
    // Case does not matter here, and every value other than "unix", a missing one included,
    // selects TCP.
    const bool unix = protocolArg && app::text::asciiLower(*protocolArg) == "unix";
    auto builder = ssh::ForwardingRequest::builder();
    if (unix) {
        builder.withProtocol(Protocol::DOMAIN_SOCKETS)
            .withBindPath(*H::stringArg(args, "bindPath", true))
            .withDestinationPath(*H::stringArg(args, "destinationPath", true));
    } else {
        auto bindAddress = H::stringArg(args, "bindAddress", false);
        // Loopback unless another address is asked for: every interface by default would open
        // the tunnel to the network unasked.
        const std::string defaultBind = "127.0.0.1";
        const std::int64_t bindPort = H::longArg(args, "bindPort", 0);
        std::string destination = *H::stringArg(args, "destinationAddress", true);
        const std::int64_t destinationPort = H::longArg(args, "destinationPort", 0);
        // The check must see the 64-bit values, before the casts to 32 bits below: 4294967318
        // would otherwise narrow to port 22.
        for (auto port : {bindPort, destinationPort}) {
            if (auto bad = badPort(port)) {
                return H::error(std::string(tool) + " failed: " + *bad);
            }
        }
        builder.withProtocol(Protocol::TCP)
            .withBindAddress(!bindAddress || app::text::isBlank(*bindAddress) ? defaultBind
                                                                              : *bindAddress)
            .withDestination(std::move(destination), static_cast<std::int32_t>(destinationPort));
        // A bind port of 0, given or defaulted, leaves the builder's port unset.
        if (bindPort != 0) {
            builder.withBindPort(static_cast<std::int32_t>(bindPort));
        }
    }
    const ssh::ForwardingRequest request = builder.build();
    return guardedTool(tool, [&] {
        std::shared_ptr<ssh::ForwardingHandle> handle;
        try {
            handle = local ? registry.sshOperations().bindLocal(*client, request)
                           : registry.sshOperations().bindRemote(*client, request);
        } catch (const std::exception& e) {
            // Written to the error stream and thrown on, so the failure still reaches guardedTool.
            std::cerr << tool << " failed: " << e.what() << std::endl;
            throw;
        }
        // A null handle counts as a failure, as the code below registers and dereferences it.
        if (!handle) {
            throw ssh::IllegalStateException(std::string("No forwarding was started"));
        }
        std::string tunnelId;
        try {
            tunnelId = registry.put(handle);
        } catch (...) {
            // Nobody could ever close it otherwise.
            try {
                // A failing close is swallowed here so that the rethrow below carries the
                // registration's error and not this one.
                handle->close();
            } catch (const std::exception&) {
            }
            throw;
        }
        Json result = Json::object();
        result["tunnelHandle"] = tunnelId;
        result["type"] = local ? "local" : "remote";
        // Both values come from the handle, not from the request, which may name no bind port.
        // Both keys are always written, with JSON null for the one that has no value, so callers
        // can read either without checking that it exists.
        auto port = handle->boundPort();
        auto path = handle->boundPath();
        result["boundPort"] = port ? Json(*port) : Json(nullptr);
        result["boundPath"] = path ? Json(*path) : Json(nullptr);
        return H::ok(result);
    });
}

}  // namespace

mcp::CallToolResult McpToolset::tunnelOpenLocal(const Json& args, app::HandleRegistry& registry) {
    return openTunnel(args, registry, true);
}

mcp::CallToolResult McpToolset::tunnelOpenRemote(const Json& args, app::HandleRegistry& registry) {
    return openTunnel(args, registry, false);
}

mcp::CallToolResult McpToolset::tunnelClose(const Json& args, app::HandleRegistry& registry) {
    const std::string id = *H::stringArg(args, "tunnelHandle", true);
    const auto outcome = registry.closeAndRemoveReporting(app::HandleKind::TUNNEL, id);
    // The outcome has three states: empty, holding a null exception pointer, or holding a failure.
    // The first two go to closeResult, which learns only whether there was a value; a failure goes
    // on to the error below.
    if (!outcome || !*outcome) {
        return closeResult("tunnel", outcome.has_value());
    }
    // The innermost failure names what went wrong ("Failed to close remote forward." wraps it).
    std::exception_ptr failure = *outcome;
    while (auto cause = ssh::exceptionCause(failure)) {
        failure = cause;
    }
    const auto message = ssh::exceptionMessage(failure);
    // An exception without a message is named by its kind, so the error text still says something
    // about the cause.
    return H::error((message ? *message : ssh::exceptionKindName(failure)) +
                    "; the tunnel is closed on this side");
}

}  // namespace tarnwell::tools
