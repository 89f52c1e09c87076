#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "app/core/TextUtils.h"
#include "mcp/Json.h"
#include "device/HalvardCertificateAuthenticator.h"
#include "ssh/common/AdaptiveConfiguration.h"
#include "ssh/common/EncodingUtils.h"
#include "mcp/CallCancellation.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Utils.h"
#include "tools/CarriedTextSize.h"
#include "tools/McpToolset.h"

namespace tarnwell::tools {

namespace H = app::McpToolsetHelpers;
using Clock = std::chrono::steady_clock;
using FP = ssh::ForwardingPolicy::ForwardingPermission;

// How long a command given up on has to end after TERM, before KILL.
constexpr int END_COMMAND_GRACE_MS = 1000;
// How long the server's CLOSE is awaited once both streams have ended.
constexpr int SERVER_CLOSE_WAIT_MS = 500;

namespace {

// Host names and paths go to the resolver and the file system as C strings: a NUL would cut
// them short and name something else.
bool holdsNul(const std::optional<std::string>& text) {
    return text && text->find('\0') != std::string::npos;
}

// A failure text with any secret of the call taken out, should a lower layer have echoed one.
// Shorter secrets are left alone: they match ordinary words of the stack's own messages.
constexpr std::size_t MIN_SCRUBBED_SECRET = 8;
std::string withoutSecrets(std::string text, const app::SshConnectSettings& s) {
    for (const auto* secret : {&s.password, &s.privateKeyPassphrase}) {
        if (!*secret || (*secret)->size() < MIN_SCRUBBED_SECRET) {
            continue;
        }
        for (auto at = text.find(**secret); at != std::string::npos; at = text.find(**secret)) {
            text.replace(at, (*secret)->size(), std::string(H::REDACTED));
        }
    }
    return text;
}

// The failure's message followed by each cause's that adds to it: the client wraps the host-key
// refusal (host, key type, fingerprint) and socket errors in its own summary.
std::string withCauses(const std::exception_ptr& failure) {
    std::string text = H::failureMessage(failure);
    for (auto cause = ssh::exceptionCause(failure); cause; cause = ssh::exceptionCause(cause)) {
        auto message = ssh::exceptionMessage(cause);
        if (message && !message->empty() && text.find(*message) == std::string::npos) {
            text += ": " + *message;
        }
    }
    return text;
}

// How one ssh_exec's wait for its output ended.
enum class ExecWait { DONE, TIMED_OUT, CANCELLED, OVER_LIMIT, REFUSED };

// One ssh_exec's output, read on the calling thread from whichever stream has bytes until both
// have ended (or a read failed), the exec request is refused, the deadline passes, the call is
// cancelled or the output passes its limit.
class ExecOutput {
  public:
    // resultBudget: what the output may add to the result's message, in CarriedTextSize terms.
    ExecOutput(std::string_view charset, std::size_t resultBudget)
        : carried_{CarriedTextSize(charset), CarriedTextSize(charset)}, budget_(resultBudget) {}

    ExecWait collect(app::SshOperations& ops, ssh::SessionChannelNG& channel,
                     ssh::ChannelRequestFuture& reply, Clock::time_point deadline,
                     const mcp::CallCancellation* cancellation) {
        // On the stack and uninitialised: most commands send little or nothing, and a heap
        // block this size would be consolidated and trimmed at every free.
        std::array<std::uint8_t, CHUNK> chunk;
        bool open[2] = {true, true};
        bool agreed = false;
        while (open[0] || open[1]) {
            if (!agreed && reply.isDone()) {
                if (!reply.isSuccess()) {
                    return ExecWait::REFUSED;
                }
                agreed = true;
            }
            if (cancellation && cancellation->cancelled()) {
                return ExecWait::CANCELLED;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                return ExecWait::TIMED_OUT;
            }
            // Cancellation is only looked at, so the wait is sliced.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            const int wait = static_cast<int>(std::clamp<long long>(left.count(), 1, CANCEL_CHECK_MS));
            app::StreamRead got;
            try {
                got = ops.readEither(channel, std::span<std::uint8_t>(chunk), open[0],
                                     open[1], wait);
            } catch (...) {
                failure_ = std::current_exception();
                return ExecWait::DONE;
            }
            const int i = got.stream == app::SessionStream::STDOUT ? 0 : 1;
            if (got.count < 0) {
                open[i] = false;
                continue;
            }
            // Both streams share the limits: the result carries them together. Escaped, the
            // output may grow up to 13-fold, so what it takes in the result is counted too.
            const std::span<const std::uint8_t> bytes(chunk.data(),
                                                      static_cast<std::size_t>(got.count));
            total_ += bytes.size();
            carried_[i].add(bytes);
            if (total_ > McpToolset::MAX_EXEC_OUTPUT) {
                return ExecWait::OVER_LIMIT;
            }
            if (carried_[0].size() + carried_[1].size() > budget_) {
                tooLargeEscaped_ = true;
                return ExecWait::OVER_LIMIT;
            }
            bytes_[i].insert(bytes_[i].end(), bytes.begin(), bytes.end());
        }
        return ExecWait::DONE;
    }

    const std::vector<std::uint8_t>& bytes(int i) const { return bytes_[i]; }
    const std::exception_ptr& failure() const { return failure_; }
    std::size_t collected() const { return total_; }
    // Whether the limit reached was the result's size rather than the byte count.
    bool tooLargeEscaped() const { return tooLargeEscaped_; }

  private:
    static constexpr std::size_t CHUNK = 32 * 1024;  // one packet of the usual size
    static constexpr long long CANCEL_CHECK_MS = 100;

    std::vector<std::uint8_t> bytes_[2];
    CarriedTextSize carried_[2];
    const std::size_t budget_;
    std::exception_ptr failure_;
    std::size_t total_ = 0;
    bool tooLargeEscaped_ = false;
};

// What a result of ssh_exec takes beside its output: the same result with both streams empty,
// as the text block and the structured content carry it, and room for the JSON-RPC envelope
// (the request id included).
std::size_t execResultFrame(const Json& emptyResult) {
    constexpr std::size_t ENVELOPE = 4096;
    return mcp::jsonTextSize(Json(H::asJson(emptyResult))) + mcp::jsonTextSize(emptyResult) +
           ENVELOPE;
}

// The message of a read's failure: its cause's, when it has one.
std::string readerFailure(const std::exception_ptr& failure) {
    auto cause = ssh::exceptionCause(failure);
    return H::failureMessage(cause ? cause : failure);
}

}  // namespace

int McpToolset::remainingTimeoutMs(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, std::numeric_limits<int>::max()));
}

ssh::ForwardingPolicy McpToolset::connectionForwardingPolicy() {
    // Binding on other than loopback addresses (GATEWAY) is granted, as an explicit address
    // asks for it; the tunnel tools bind loopback when no address is given. The tunnels open
    // with a larger window than the policy's default, for bulk transfers.
    auto policy =
        ssh::ForwardingPolicy::ForwardingPolicyBuilder::create()
            .allowAll()
            .withWindow(ssh::UnsignedInteger32(ssh::ForwardingPolicy::TUNNEL_MAX_WINDOW),
                        ssh::UnsignedInteger32(ssh::ForwardingPolicy::DEFAULT_MIN_WINDOW))
            .build();
    const std::string allowed =
        ssh::AdaptiveConfiguration::getConfiguration().getProperty(ALLOWED_DESTINATIONS_KEY, "");
    for (const auto& entry : ssh::Utils::splitNames(allowed)) {
        if (!app::text::isBlank(entry)) {
            policy.getValidator()->addAllowedDestination(app::text::trim(entry));
        }
    }
    return policy;
}

mcp::CallToolResult McpToolset::sshConnect(const Json& args, app::HandleRegistry& registry,
                                           const std::shared_ptr<device::HalvardService>& halvard) {
    app::SshConnectSettings settings;
    try {
        settings.host = *H::stringArg(args, "host", true);
        settings.port = H::intArg(args, "port", 22);
        settings.username = *H::stringArg(args, "username", true);
        settings.password = H::stringArg(args, "password", false);
        settings.privateKeyPath = H::stringArg(args, "privateKeyPath", false);
        settings.privateKeyPassphrase = H::stringArg(args, "privateKeyPassphrase", false);
        settings.keyboardInteractivePassword =
            H::boolArg(args, "keyboardInteractivePassword", false);
        settings.connectTimeoutMs = H::intArg(args, "connectTimeoutMs", 30000);
        if (args.contains("idleConnectionTimeoutSeconds") &&
            !args["idleConnectionTimeoutSeconds"].is_null()) {
            int idle = H::intArg(args, "idleConnectionTimeoutSeconds", 0);
            if (idle < 0) {
                return H::error("ssh_connect requires idleConnectionTimeoutSeconds >= 0");
            }
            settings.idleConnectionTimeoutSeconds = idle;
        }
        if (holdsNul(settings.host) || holdsNul(settings.privateKeyPath)) {
            return H::error("ssh_connect requires host and privateKeyPath without NUL characters");
        }
        bool halvardEnabled = H::boolArg(args, "halvardEnabled", true);
        bool fallbackAuthentication = H::boolArg(args, "fallbackAuthentication", true);
        auto halvardServer = H::stringArg(args, "halvardServer", false);
        bool halvardIgnoreSslTrust = H::boolArg(args, "halvardIgnoreSslTrust", false);
        auto halvardCertificateType = H::stringArg(args, "halvardCertificateType", false);
        auto halvardTimezone = H::stringArg(args, "halvardTimezone", false);
        settings.forwardingPolicy = connectionForwardingPolicy();

        // The certificate goes first, and only for a registered installation: otherwise the
        // service is not asked at all.
        std::shared_ptr<device::HalvardCertificateAuthenticator> certificate;
        if (halvardEnabled && halvard && halvard->isRegistered(halvardServer)) {
            certificate = std::make_shared<device::HalvardCertificateAuthenticator>(
                halvard, halvardServer, halvardIgnoreSslTrust, halvardCertificateType,
                halvardTimezone);
            settings.leadingAuthenticator = certificate;
        }
        const bool certificateAttempted = certificate != nullptr;
        // The attempt's key pair goes with the call, whatever the client keeps of its methods.
        struct Release {
            std::shared_ptr<device::HalvardCertificateAuthenticator>& certificate;
            ~Release() {
                if (certificate) certificate->release();
            }
        } release{certificate};

        std::exception_ptr firstFailure;
        try {
            auto client = registry.sshOperations().connect(settings);
            return H::ok(sshConnectPayload(registry, client, halvardEnabled, certificateAttempted,
                                           false));
        } catch (...) {
            firstFailure = std::current_exception();
        }
        // Only a login that got as far as the certificate is tried again: a failed connect, key
        // exchange or host-key check would fail the same way, after sending the password again.
        // A server that drops the connection on the certificate refused it as surely as one
        // that answers with a failure.
        const bool retry =
            certificate && certificate->reachedAuthentication() &&
            (shouldRetryWithoutHalvard(fallbackAuthentication, certificateAttempted,
                                       firstFailure) ||
             (fallbackAuthentication && certificate->offerUnanswered()));
        // A failed login says so when the certificate step failed too: the call's own
        // credentials were then all that was tried.
        const auto certificateNote = [&certificate] {
            auto failure = certificate ? certificate->preparationFailure() : std::nullopt;
            return failure ? "; the device certificate step failed: " + *failure : std::string();
        };
        if (!retry) {
            return H::error("ssh_connect failed: " +
                            withoutSecrets(withCauses(firstFailure) + certificateNote(), settings));
        }
        settings.leadingAuthenticator.reset();
        try {
            auto client = registry.sshOperations().connect(settings);
            return H::ok(sshConnectPayload(registry, client, halvardEnabled, certificateAttempted,
                                           true));
        } catch (...) {
            auto second = std::current_exception();
            auto message = ssh::exceptionMessage(second);
            return H::error("ssh_connect failed after Halvards fallback: " +
                            (message
                                 ? withoutSecrets(withCauses(second) + certificateNote(), settings)
                                 : std::string("unknown error")));
        }
    } catch (...) {
        return H::error("ssh_connect failed: " +
                        withoutSecrets(withCauses(std::current_exception()), settings));
    }
}

bool McpToolset::isAuthenticationFailure(const std::exception_ptr& failure) {
    for (auto at = failure; at; at = ssh::exceptionCause(at)) {
        auto message = ssh::exceptionMessage(at);
        if (!message) {
            continue;
        }
        std::string lower = app::text::asciiLower(*message);
        if (lower.find("authentication failed") != std::string::npos ||
            lower.find("permission denied") != std::string::npos ||
            (lower.find("auth") != std::string::npos && lower.find("fail") != std::string::npos)) {
            return true;
        }
    }
    return false;
}

bool McpToolset::shouldRetryWithoutHalvard(bool fallbackAuthentication, bool certificateAttempted,
                                           const std::exception_ptr& failure) {
    return fallbackAuthentication && certificateAttempted && isAuthenticationFailure(failure);
}

Json McpToolset::sshConnectPayload(app::HandleRegistry& registry,
                                   const std::shared_ptr<ssh::SshClient>& client,
                                   bool halvardEnabled, bool certificateAttempted,
                                   bool fallbackUsed) {
    Json keys = Json::array();
    bool authenticated = false;
    try {
        for (auto& name : registry.sshOperations().remotePublicKeys(*client)) {
            keys.push_back(std::move(name));
        }
        authenticated = client->isAuthenticated();
    } catch (...) {
        // Nothing is registered for a client we cannot describe; it is not left open either.
        try {
            client->close();
        } catch (...) {
        }
        throw;
    }
    std::string id = registry.put(client);
    Json result = Json::object();
    result["sshHandle"] = id;
    result["host"] = client->getHostname();
    result["port"] = client->getPort();
    result["authenticated"] = authenticated;
    result["remotePublicKeys"] = std::move(keys);
    result["halvardAttempted"] = halvardEnabled;
    result["halvardCertAttempted"] = certificateAttempted;
    result["fallbackAuthenticationUsed"] = fallbackUsed;
    return result;
}

mcp::CallToolResult McpToolset::sshStatus(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sshHandle", true);
    auto client = registry.ssh(id);
    if (!client) {
        return H::error("Unknown sshHandle: " + id);
    }
    return guardedTool("ssh_status", [&] {
        Json result = Json::object();
        result["sshHandle"] = id;
        result["connected"] = client->isConnected();
        result["authenticated"] = client->isAuthenticated();
        result["host"] = client->getHostname();
        result["port"] = client->getPort();
        result["remoteIdentification"] = registry.sshOperations().remoteIdentification(*client);
        return H::ok(result);
    });
}

mcp::CallToolResult McpToolset::sshExec(const Json& args, app::HandleRegistry& registry) {
    std::string id = *H::stringArg(args, "sshHandle", true);
    std::string command = *H::stringArg(args, "command", true);
    int timeoutMs = H::intArg(args, "timeoutMs", 30000);
    if (timeoutMs < 1) {
        return H::error("ssh_exec requires timeoutMs > 0");
    }
    auto charsetArg = H::stringArg(args, "charset", false);
    std::string charset =
        !charsetArg || app::text::isBlank(*charsetArg) ? std::string("UTF-8") : *charsetArg;
    if (!ssh::EncodingUtils::isSupportedCharset(charset)) {
        return H::error("ssh_exec invalid charset: " + charset);
    }
    auto client = registry.ssh(id);
    if (!client) {
        return H::error("Unknown sshHandle: " + id);
    }
    app::SshOperations& ops = registry.sshOperations();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    std::shared_ptr<ssh::SessionChannelNG> channel;
    // Whatever happens, the channel goes with the call; other channels of the connection stay.
    struct Closer {
        std::shared_ptr<ssh::SessionChannelNG>& channel;
        ~Closer() {
            if (channel) {
                try {
                    channel->close();
                } catch (...) {
                }
            }
        }
    } closer{channel};

    return guardedTool("ssh_exec", [&] {
        // The open's confirmation is not waited for: the command's request and the EOF go out
        // with it. Nothing is typed into the command: what reads its input ends at once. The
        // reply is looked at while and after the output is read, not waited for first.
        channel = ops.startSession(*client, timeoutMs);
        const auto reply = ops.startCommandWithoutInput(*channel, command, charset,
                                                        remainingTimeoutMs(deadline));
        Json result = Json::object();
        result["sshHandle"] = id;
        result["command"] = command;
        result["mode"] = "exec";
        result["stateful"] = false;
        result["stdout"] = "";
        result["stderr"] = "";
        result["exitCode"] = std::numeric_limits<std::int32_t>::min();  // the longest
        result["succeeded"] = false;
        const std::size_t frame = execResultFrame(result);
        ExecOutput output(charset, frame < McpToolset::MAX_RESULT_BYTES
                                       ? McpToolset::MAX_RESULT_BYTES - frame
                                       : 0);
        const auto cancellation = mcp::CallCancellation::current();
        const ExecWait outcome =
            output.collect(ops, *channel, *reply, deadline, cancellation.get());
        // A session that was never opened fails as its open would have (a refused request
        // follows from it); a cancelled one has no command to end.
        if (outcome == ExecWait::CANCELLED) {
            try {
                ops.requireOpened(*client, *channel, 0, timeoutMs);
            } catch (...) {
                return H::error("ssh_exec cancelled; the command was ended.");
            }
        } else {
            ops.requireOpened(*client, *channel,
                              outcome == ExecWait::TIMED_OUT ? 0 : remainingTimeoutMs(deadline),
                              timeoutMs);
        }
        // Refused, or not answered while the command could still run: as when the reply was
        // waited for first.
        if (outcome == ExecWait::REFUSED ||
            (outcome == ExecWait::TIMED_OUT && !app::SshOperations::commandAccepted(*reply, 0)) ||
            (outcome == ExecWait::DONE &&
             !app::SshOperations::commandAccepted(*reply, remainingTimeoutMs(deadline)))) {
            return H::error("SSH exec request failed.");
        }
        if (outcome != ExecWait::DONE) {
            // A command given up on is ended, not left running; the connection itself stays
            // usable.
            auto ended = std::move(channel);
            ops.endCommand(*ended, END_COMMAND_GRACE_MS);
            ended->close();
            switch (outcome) {
                case ExecWait::TIMED_OUT:
                    return H::error("ssh_exec timed out after " + std::to_string(timeoutMs) +
                                    " ms.");
                case ExecWait::CANCELLED:
                    return H::error("ssh_exec cancelled; the command was ended.");
                default:
                    if (output.tooLargeEscaped()) {
                        return H::error(
                            "ssh_exec failed: the command's output would make the result larger "
                            "than " +
                            std::to_string(MAX_RESULT_BYTES) +
                            " bytes (standard output and standard error together, escaped as "
                            "JSON and carried twice, so that a control character takes up to 13 "
                            "bytes; " +
                            std::to_string(output.collected()) +
                            " bytes received when it was ended). Redirect the output to a file "
                            "and read it in parts, or encoded, for example: cmd > /tmp/out.txt; "
                            "tail -c 100000 /tmp/out.txt | base64");
                    }
                    return H::error(
                        "ssh_exec failed: the command produced more than " +
                        std::to_string(MAX_EXEC_OUTPUT) + " bytes of output (standard output " +
                        "and standard error together; " + std::to_string(output.collected()) +
                        " bytes received when it was ended). Redirect the output to a file and " +
                        "read it in parts, for example: cmd > /tmp/out.txt; tail -c 100000 " +
                        "/tmp/out.txt");
            }
        }
        if (output.failure()) {
            return H::error("ssh_exec failed: " + readerFailure(output.failure()));
        }
        // Servers often send the exit status after both streams' EOF: wait for it within the
        // deadline, or until the server closes the channel without one (a signal). The
        // command's end is the server's CLOSE. A connection that ends before it (a protocol
        // error such as data after EOF, a lost link) fails the call, whatever came first.
        const bool serverClosed = ops.waitForCommandEnd(
            *channel, Clock::now() < deadline ? remainingTimeoutMs(deadline) : 0,
            SERVER_CLOSE_WAIT_MS);
        std::int32_t exitCode = ops.exitStatus(*channel);
        if (!serverClosed && !client->isConnected()) {
            const std::string why = ops.disconnectReason(*client);
            return H::error("ssh_exec failed: The connection to " + client->getHostname() + ":" +
                            std::to_string(client->getPort()) +
                            " was lost before the command finished" +
                            (why.empty() ? std::string() : ": " + why));
        }
        result["stdout"] = ssh::EncodingUtils::decode(output.bytes(0), charset);
        result["stderr"] = ssh::EncodingUtils::decode(output.bytes(1), charset);
        result["exitCode"] = exitCode;
        result["succeeded"] = exitCode == 0;
        return H::ok(std::move(result));
    });
}

}  // namespace tarnwell::tools
