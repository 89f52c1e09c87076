/*
 * Turns four tool calls for device registration into calls on the device service and the service's
 * answers into JSON. Registering can leave a device code with the caller, which the poll tool
 * takes to carry the same flow on; the other two list registrations and revoke a device. The code
 * keeps no state between calls. The whole body of each tool, argument reading included, runs
 * inside guardedTool, so a missing argument and a missing service are reported in the same way.
 */
#include "app/core/TextUtils.h"
#include "ssh/common/Exceptions.h"
#include "tools/McpToolset.h"

namespace tarnwell::tools {

namespace H = app::McpToolsetHelpers;

namespace {

// An absent value becomes JSON null, so the key stays in the object and readers need not test for
// it.
Json optionalText(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

// Two ways of saying "not there" are used on purpose of the reader: verificationUri and userCode
// are null when unset, while the three fields tested below are left out altogether.
Json registrationResult(const device::HalvardService::RegistrationResult& r) {
    Json out = Json::object();
    out["status"] = r.status;
    out["server"] = r.serverUrl;
    out["verificationUri"] = optionalText(r.verificationUri);
    out["userCode"] = optionalText(r.userCode);
    out["deviceCode"] = r.deviceCode;
    out["message"] = r.message;
    if (r.accessTokenExpiresAt) {
        out["accessTokenExpiresAt"] = *r.accessTokenExpiresAt;
    }
    if (r.keyId) {
        out["keyId"] = *r.keyId;
    }
    if (r.defaultServerUpdated) {
        out["defaultServerUpdated"] = *r.defaultServerUpdated;
    }
    return out;
}

// An absent, empty or blank value becomes the default; any other is used untrimmed.
std::string textOr(const Json& args, const char* name, const char* fallback) {
    // With the fallback "signing", an argument of two spaces gives "signing", but " read " stays
    // as it is, spaces included.
    auto value = H::stringArg(args, name, false);
    return !value || app::text::isBlank(*value) ? std::string(fallback) : *value;
}

// Throws for a missing service, so it must be called inside guardedTool. The tools can thus be
// registered without the service and fail only when they are called.
device::HalvardService& serviceOf(const std::shared_ptr<device::HalvardService>& halvard) {
    if (!halvard) {
        throw ssh::IllegalStateException(
            std::string("The device registration service is not available"));
    }
    return *halvard;
}

}  // namespace

mcp::CallToolResult McpToolset::halvardRegister(
    const Json& args, const std::shared_ptr<device::HalvardService>& halvard) {
    return guardedTool("halvard_register", [&] {
        std::string serverUrl = *H::stringArg(args, "serverUrl", true);
        // These fallbacks repeat the defaults in the tool's schema in the catalogue. The schema
        // only tells the client about them; the values here are the ones that apply, so both have
        // to be changed together.
        std::string clientId = textOr(args, "clientId", "halvard-cli");
        std::string scope = textOr(args, "scope", "signing");
        auto deviceName = H::stringArg(args, "deviceName", false);
        int pollInterval = H::intArg(args, "pollIntervalSeconds", 5);
        int maxWait = H::intArg(args, "maxWaitSeconds", 600);
        bool wait = H::boolArg(args, "waitForAuthorization", false);
        bool ignoreSslTrust = H::boolArg(args, "ignoreSslTrust", false);
        bool setDefault = H::boolArg(args, "setDefault", true);
        return H::ok(registrationResult(
            serviceOf(halvard).registerDevice(serverUrl, clientId, scope, deviceName, pollInterval,
                                              maxWait, wait, ignoreSslTrust, setDefault)));
    });
}

mcp::CallToolResult McpToolset::halvardStatus(
    const Json& args, const std::shared_ptr<device::HalvardService>& halvard) {
    return guardedTool("halvard_status", [&] {
        auto serverUrl = H::stringArg(args, "serverUrl", false);
        // Created as an array from the start, so that having no registrations gives [] and not
        // null.
        Json list = Json::array();
        for (const auto& r : serviceOf(halvard).listRegistrations(serverUrl)) {
            Json entry = Json::object();
            entry["server"] = r.server;
            entry["default"] = r.isDefault;
            entry["registered"] = r.registered;
            // An entry that is not registered has just server, default and registered. Within a
            // registered one, keyId may still be null.
            if (r.registered) {
                entry["keyId"] = optionalText(r.keyId);
                entry["accessTokenStatus"] = r.accessTokenStatus;
                entry["accessTokenExpiresAt"] = r.accessTokenExpiresAt;
            }
            list.push_back(std::move(entry));
        }
        Json result = Json::object();
        result["registrations"] = std::move(list);
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::halvardRegisterPoll(
    const Json& args, const std::shared_ptr<device::HalvardService>& halvard) {
    return guardedTool("halvard_register_poll", [&] {
        std::string serverUrl = *H::stringArg(args, "serverUrl", true);
        // The device code comes from the deviceCode field of an earlier registration result. Such
        // a code belongs to the client it was issued to, so a caller who registered under another
        // clientId has to repeat it here.
        std::string deviceCode = *H::stringArg(args, "deviceCode", true);
        std::string clientId = textOr(args, "clientId", "halvard-cli");
        auto verificationUri = H::stringArg(args, "verificationUri", false);
        auto userCode = H::stringArg(args, "userCode", false);
        int pollInterval = H::intArg(args, "pollIntervalSeconds", 5);
        int maxWait = H::intArg(args, "maxWaitSeconds", 600);
        bool ignoreSslTrust = H::boolArg(args, "ignoreSslTrust", false);
        bool setDefault = H::boolArg(args, "setDefault", true);
        return H::ok(registrationResult(serviceOf(halvard).pollRegistration(
            serverUrl, clientId, deviceCode, verificationUri, userCode, pollInterval, maxWait,
            ignoreSslTrust, setDefault)));
    });
}

mcp::CallToolResult McpToolset::halvardRevokeDevice(
    const Json& args, const std::shared_ptr<device::HalvardService>& halvard) {
    return guardedTool("halvard_revoke_device", [&] {
        auto serverUrl = H::stringArg(args, "serverUrl", false);
        std::string deviceId = *H::stringArg(args, "deviceId", true);
        bool ignoreSslTrust = H::boolArg(args, "ignoreSslTrust", false);
        int status = serviceOf(halvard).revokeDevice(serverUrl, ignoreSslTrust, deviceId);
        Json result = Json::object();
        result["deviceId"] = deviceId;
        result["httpStatus"] = status;
        // Only 204 counts as revoked. With 404 or, say, 403 the tool still returns an ok result,
        // with revoked=false and a message, so callers must read the field; 204 comes without a
        // message.
        result["revoked"] = status == 204;
        if (status == 404) {
            result["message"] = "Device not found.";
        } else if (status != 204) {
            result["message"] = "Unexpected revoke status from server.";
        }
        return H::ok(result);
    });
}

}  // namespace tarnwell::tools
