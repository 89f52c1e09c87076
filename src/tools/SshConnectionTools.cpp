#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "app/core/TextUtils.h"
#include "device/HalvardCertificateAuthenticator.h"
#include "ssh/common/EncodingUtils.h"
#include "mcp/CallCancellation.h"
#include "ssh/common/Exceptions.h"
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

// The collected bytes of one received stream of an exec channel.
struct StreamResult {
    std::vector<std::uint8_t> bytes;
    std::exception_ptr failure;
    bool done = false;
};

// How one ssh_exec's wait for its readers ended.
enum class ExecWait { DONE, TIMED_OUT, CANCELLED, OVER_LIMIT };

// One ssh_exec's two readers and what they collected. The readers run on their own threads;
// the calling thread waits on `cv` for both to finish, the deadline to pass, the call to be
// cancelled or the output to pass its limit.
class ExecReaders {
  public:
    ExecReaders(app::SshOperations& ops, std::shared_ptr<ssh::SessionChannelNG> channel,
                Clock::time_point deadline, std::shared_ptr<mcp::CallCancellation> cancellation)
        : ops_(ops),
          channel_(std::move(channel)),
          deadline_(deadline),
          cancellation_(std::move(cancellation)) {
        threads_[0] = std::jthread([this](std::stop_token stop) {
            drain(stop, app::SessionStream::STDOUT, results_[0]);
        });
        threads_[1] = std::jthread([this](std::stop_token stop) {
            drain(stop, app::SessionStream::STDERR, results_[1]);
        });
    }
    ExecReaders(const ExecReaders&) = delete;
    ExecReaders& operator=(const ExecReaders&) = delete;
    // Stops and joins the readers; each wakes within one bounded read.
    ~ExecReaders() { stop(); }

    ExecWait waitUntilDone() {
        std::unique_lock lock(mutex_);
        while (true) {
            if (overLimit_) {
                return ExecWait::OVER_LIMIT;
            }
            if ((results_[0].done && results_[1].done) || results_[0].failure ||
                results_[1].failure) {
                return ExecWait::DONE;
            }
            if (cancellation_ && cancellation_->cancelled()) {
                return ExecWait::CANCELLED;
            }
            const auto now = Clock::now();
            if (now >= deadline_) {
                return ExecWait::TIMED_OUT;
            }
            // Cancellation is only looked at, so the wait is sliced.
            cv_.wait_until(lock, std::min(deadline_, now + CANCEL_CHECK));
        }
    }
    void stop() {
        for (auto& t : threads_) {
            t.request_stop();
        }
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    // Only once the readers have stopped.
    StreamResult& result(int i) { return results_[i]; }
    std::size_t collected() const { return total_.load(); }

  private:
    static constexpr int READ_PAUSE_MS = 200;  // how soon a reader sees a stop request
    static constexpr auto CANCEL_CHECK = std::chrono::milliseconds(100);

    void drain(std::stop_token stop, app::SessionStream stream, StreamResult& out) {
        std::vector<std::uint8_t> chunk(64 * 1024);
        try {
            while (!stop.stop_requested()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                                  Clock::now());
                int wait = static_cast<int>(std::clamp<long long>(left.count(), 1, READ_PAUSE_MS));
                long n = ops_.read(*channel_, stream, chunk, wait);
                if (n < 0) {
                    break;
                }
                // Both streams share one limit: the result carries them together.
                if (total_.fetch_add(static_cast<std::size_t>(n)) + static_cast<std::size_t>(n) >
                    McpToolset::MAX_EXEC_OUTPUT) {
                    std::lock_guard lock(mutex_);
                    overLimit_ = true;
                    cv_.notify_all();
                    return;
                }
                out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.begin() + n);
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            out.failure = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        out.done = true;
        cv_.notify_all();
    }

    app::SshOperations& ops_;
    std::shared_ptr<ssh::SessionChannelNG> channel_;
    const Clock::time_point deadline_;
    const std::shared_ptr<mcp::CallCancellation> cancellation_;
    std::mutex mutex_;
    std::condition_variable cv_;
    StreamResult results_[2];
    std::atomic<std::size_t> total_{0};
    bool overLimit_ = false;
    std::jthread threads_[2];  // last: they stop and join before the results go
};

// The message of a reader's failure: its cause's, when it has one.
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
    // Loopback binding and Unix-domain sockets; binding on other addresses (GATEWAY) would let
    // anyone who reaches this machine into the remote network.
    return ssh::ForwardingPolicy::ForwardingPolicyBuilder::create()
        .addPermissions({FP::TCP, FP::UNIX_DOMAIN_SOCKET})
        .build();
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
        if (!retry) {
            std::rethrow_exception(firstFailure);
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
                            (message ? withoutSecrets(withCauses(second), settings)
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
        channel = ops.openSession(*client, timeoutMs);
        if (!ops.executeCommand(*channel, command, charset, remainingTimeoutMs(deadline))) {
            return H::error("SSH exec request failed.");
        }
        // Nothing is typed into the command: what reads its input ends at once.
        ops.sendEof(*channel);
        ExecReaders readers(ops, channel, deadline, mcp::CallCancellation::current());
        const ExecWait outcome = readers.waitUntilDone();
        if (outcome != ExecWait::DONE) {
            // A command given up on is ended, not left running; closing the channel wakes the
            // readers and the connection itself stays usable.
            auto ended = std::move(channel);
            ops.endCommand(*ended, END_COMMAND_GRACE_MS);
            ended->close();
            readers.stop();
            switch (outcome) {
                case ExecWait::TIMED_OUT:
                    return H::error("ssh_exec timed out after " + std::to_string(timeoutMs) +
                                    " ms.");
                case ExecWait::CANCELLED:
                    return H::error("ssh_exec cancelled; the command was ended.");
                default:
                    return H::error(
                        "ssh_exec failed: the command produced more than " +
                        std::to_string(MAX_EXEC_OUTPUT) + " bytes of output (standard output " +
                        "and standard error together; " + std::to_string(readers.collected()) +
                        " bytes received when it was ended). Redirect the output to a file and " +
                        "read it in parts, for example: cmd > /tmp/out.txt; tail -c 100000 " +
                        "/tmp/out.txt");
            }
        }
        readers.stop();  // both ended, or one failed: the other is not needed
        for (int i = 0; i < 2; ++i) {
            if (readers.result(i).failure) {
                return H::error("ssh_exec failed: " + readerFailure(readers.result(i).failure));
            }
        }
        // Servers often send the exit status after both streams' EOF: wait for it within the
        // deadline, or until the server closes the channel without one (a signal).
        if (ops.exitStatus(*channel) == app::SshOperations::NO_EXIT_STATUS &&
            Clock::now() < deadline) {
            ops.waitForExitStatus(*channel, remainingTimeoutMs(deadline));
        }
        // The command's end is the server's CLOSE. A connection that ends before it (a protocol
        // error such as data after EOF, a lost link) fails the call, whatever came first.
        const bool serverClosed = ops.waitForServerClose(
            *channel, std::min(remainingTimeoutMs(deadline), SERVER_CLOSE_WAIT_MS));
        std::int32_t exitCode = ops.exitStatus(*channel);
        if (!serverClosed && !client->isConnected()) {
            const std::string why = ops.disconnectReason(*client);
            return H::error("ssh_exec failed: The connection to " + client->getHostname() + ":" +
                            std::to_string(client->getPort()) +
                            " was lost before the command finished" +
                            (why.empty() ? std::string() : ": " + why));
        }
        Json result = Json::object();
        result["sshHandle"] = id;
        result["command"] = command;
        result["mode"] = "exec";
        result["stateful"] = false;
        result["stdout"] = ssh::EncodingUtils::decode(readers.result(0).bytes, charset);
        result["stderr"] = ssh::EncodingUtils::decode(readers.result(1).bytes, charset);
        result["exitCode"] = exitCode;
        result["succeeded"] = exitCode == 0;
        return H::ok(result);
    });
}

}  // namespace tarnwell::tools
