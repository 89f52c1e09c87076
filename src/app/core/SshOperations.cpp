/*
 * Carries out SSH work for the application on top of the client stack: logging in, opening session
 * channels, running commands, moving their data, forwarding and SFTP. A caller connects, opens a
 * session (or starts one and later calls requireOpened), requests a shell or command, then reads
 * and waits on the channel. The implementation has no data members; state lives in the client and
 * channel passed in. The base-class bodies at the end are fallbacks that do nothing or are
 * composed from other operations, so an implementation may override just what it does differently.
 */
#include "app/core/SshOperations.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/SecureString.h"
#include "ssh/client/ConnectionProtocolClient.h"
#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/KeyboardInteractiveAuthenticator.h"
#include "ssh/client/PasswordAuthenticator.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/SshException.h"
#include "ssh/transport/Connection.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"
#include "ssh/sftp/DefaultSftpClient.h"

namespace tarnwell::app {

namespace {

// The bytes are overwritten before reset releases them. OPENSSL_cleanse is used because a plain
// memset of memory about to be freed may be optimised away.
void wipe(std::optional<std::string>& secret) {
    if (secret && !secret->empty()) {
        OPENSSL_cleanse(secret->data(), secret->size());
    }
    secret.reset();
}

// Waits for the server's answer to a channel request. No future, a refusal and no answer within
// timeoutMs all give false, so a caller cannot tell them apart from the result.
bool agreed(const std::shared_ptr<ssh::ChannelRequestFuture>& future, int timeoutMs) {
    if (!future) {
        return false;
    }
    future->waitFor(static_cast<std::int64_t>(timeoutMs));
    return future->isDone() && future->isSuccess();
}

ssh::ChannelInputStream& streamOf(ssh::SessionChannelNG& channel, SessionStream stream) {
    return stream == SessionStream::STDOUT ? channel.getInputStream() : channel.getStderrStream();
}

// The pointer form of the cast gives null for a foreign implementation, which becomes an
// IllegalStateException here; the reference form would throw std::bad_cast. The result refers to
// the caller's client and does not extend its life.
ssh::DefaultSshClient& stackClient(ssh::SshClient& client) {
    auto* stack = dynamic_cast<ssh::DefaultSshClient*>(&client);
    if (stack == nullptr) {
        throw ssh::IllegalStateException(std::string("Not a client of this SSH stack."));
    }
    return *stack;
}

// The stack's client API.
class StackSshOperations final : public SshOperations {
  public:
    // Translates the settings into builder calls, then checks the login: a client that is not
    // authenticated is closed and reported as an IOException, so a returned client is a logged-in
    // one.
    std::shared_ptr<ssh::SshClient> connect(const SshConnectSettings& s) override {
        using platform::SecureString;
        auto builder = ssh::SshClientBuilder::create();
        // Every wait has a bound: a time-out below 1 ms means the usual 30 s.
        const int timeoutMs = s.connectTimeoutMs > 0 ? s.connectTimeoutMs : 30000;
        builder.withTarget(s.host, s.port)
            .withUsername(s.username)
            .withConnectTimeout(std::chrono::milliseconds(timeoutMs))
            .withPolicies({std::make_shared<ssh::ForwardingPolicy>(s.forwardingPolicy)});
        if (s.idleConnectionTimeoutSeconds) {
            const int idle = *s.idleConnectionTimeoutSeconds;
            // Captured by value, so the callback does not depend on a local that ends with this
            // block.
            builder.onConfiguration(
                [idle](ssh::SshClientContext& context) { context.setIdleConnectionTimeout(idle); });
        }
        // The order of the methods on the wire: leading, password, key file,
        // keyboard-interactive.
        if (s.leadingAuthenticator) {
            builder.addAuthenticators({s.leadingAuthenticator});
        }
        if (s.password) {
            builder.addAuthenticators(
                {std::make_shared<ssh::PasswordAuthenticator>(SecureString(*s.password))});
        }
        if (s.privateKeyPath) {
            // Tests whether a passphrase was set, not whether it has text: an empty one still
            // takes the overload with a passphrase.
            if (s.privateKeyPassphrase) {
                builder.withPrivateKeyFile(*s.privateKeyPath,
                                           SecureString(*s.privateKeyPassphrase));
            } else {
                builder.withPrivateKeyFile(*s.privateKeyPath);
            }
        }
        // Needs the password as well as the flag, since the password is what answers the prompts.
        // It serves servers that ask for a password through keyboard-interactive and do not offer
        // the password method.
        if (s.keyboardInteractivePassword && s.password) {
            auto answers = std::make_shared<ssh::PasswordAuthenticator>(SecureString(*s.password));
            builder.addAuthenticators({std::make_shared<ssh::KeyboardInteractiveAuthenticator>(
                std::make_shared<ssh::PasswordOverKeyboardInteractiveCallback>(answers))});
        }
        std::shared_ptr<ssh::DefaultSshClient> client = builder.build();
        if (!client->isAuthenticated()) {
            // No credentials were given: connected, but nobody logged in.
            client->close();
            throw ssh::IOException(std::string("Authentication failed"));
        }
        return client;
    }
    std::vector<std::string> remotePublicKeys(ssh::SshClient& client) override {
        return stackClient(client).getRemotePublicKeys();
    }
    std::string remoteIdentification(ssh::SshClient& client) override {
        return stackClient(client).getRemoteIdentification();
    }
    // The client's registry entry; null once its connection has ended.
    static std::shared_ptr<ssh::Connection> entryOf(ssh::SshClient& client) {
        auto transport = stackClient(client).getTransport();
        return transport ? transport->getConnectionEntry() : nullptr;
    }
    // The registry entry of a connected client; IllegalStateException "Not connected.".
    static std::shared_ptr<ssh::Connection> connectedEntry(ssh::SshClient& client) {
        auto connection = entryOf(client);
        // An entry alone is not taken as proof of a live connection; the client must also report
        // itself connected.
        if (!connection || !client.isConnected()) {
            throw ssh::IllegalStateException(std::string("Not connected."));
        }
        return connection;
    }
    std::shared_ptr<ssh::SessionChannelNG> openSession(ssh::SshClient& client,
                                                       int timeoutMs) override {
        // The temporary shared pointer lives to the end of this statement, which keeps the
        // connection entry alive for the whole call.
        return ssh::openSessionChannel(*connectedEntry(client), timeoutMs);
    }
    // The channel returned here may not be open yet; requireOpened settles that before the caller
    // relies on it.
    std::shared_ptr<ssh::SessionChannelNG> startSession(ssh::SshClient& client,
                                                        int timeoutMs) override {
        return ssh::startSessionChannel(*connectedEntry(client), timeoutMs);
    }
    // Completes what startSession began. A channel already open returns at once; otherwise the
    // wait is left to the stack, which needs the connection's entry.
    void requireOpened(ssh::SshClient& client, ssh::SessionChannelNG& channel, int waitMs,
                       int timeoutMs) override {
        if (channel.getOpenFuture()->isSuccess()) {
            return;
        }
        // Uses entryOf and not connectedEntry, so a connection lost meanwhile is reported as an
        // SshException with the reason CONNECTION_CLOSED and not as an IllegalStateException. The
        // channel is closed first because it can no longer open.
        auto connection = entryOf(client);
        if (!connection) {
            channel.close(false);
            throw ssh::SshException(std::string("The connection ended before the session channel was opened"),
                                    ssh::SshException::CONNECTION_CLOSED);
        }
        ssh::requireSessionOpened(*connection, channel, waitMs, timeoutMs);
    }

    // The channel is made here, and not by the stack as in openSession, so that the caller's
    // packet and window sizes apply to it. The connection is checked first, so a dead one throws
    // before a channel is built.
    std::shared_ptr<ssh::SessionChannelNG> openTransferSession(ssh::SshClient& client,
                                                               int timeoutMs,
                                                               std::int32_t maxPacket,
                                                               std::uint32_t window,
                                                               std::uint32_t minWindow) override {
        auto connection = connectedEntry(client);
        auto channel = std::make_shared<ssh::SessionChannelNG>(
            maxPacket, ssh::UnsignedInteger32(window), ssh::UnsignedInteger32(window),
            ssh::UnsignedInteger32(minWindow));
        return ssh::openSessionChannel(*connection, std::move(channel), timeoutMs);
    }

    // Has to be called before startShell or a command, because the server attaches the terminal to
    // the program when it starts it.
    bool requestPty(ssh::SessionChannelNG& channel, const std::string& term, int cols, int rows,
                    int timeoutMs) override {
        return agreed(channel.allocatePseudoTerminal(term, cols, rows, 0, 0), timeoutMs);
    }
    bool startShell(ssh::SessionChannelNG& channel, int timeoutMs) override {
        return agreed(channel.startShell(), timeoutMs);
    }
    bool executeCommand(ssh::SessionChannelNG& channel, const std::string& command,
                        const std::string& charset, int timeoutMs) override {
        return agreed(channel.executeCommand(command, charset), timeoutMs);
    }
    bool executeCommandWithoutInput(ssh::SessionChannelNG& channel, const std::string& command,
                                    const std::string& charset, int timeoutMs) override {
        auto future = channel.executeCommand(command, charset);
        // Sent before the answer is awaited, which saves a round trip. Messages on a connection
        // arrive in order, so the server sees the request first and the end of input after it.
        sendEof(channel);
        return agreed(future, timeoutMs);
    }
    // Returns without waiting, which is why the time-out has no name here. The caller passes the
    // future to commandAccepted to learn the answer.
    std::shared_ptr<ssh::ChannelRequestFuture> startCommandWithoutInput(
        ssh::SessionChannelNG& channel, const std::string& command, const std::string& charset,
        int) override {
        auto future = channel.executeCommand(command, charset);
        // Lets a refusal count as an output event, so a caller waiting in readEither wakes up and
        // can look at the future without sitting out its wait.
        channel.signalOutputOnRefusal(future);
        sendEof(channel);
        return future;
    }
    std::size_t available(ssh::SessionChannelNG& channel, SessionStream stream) override {
        return streamOf(channel, stream).available();
    }
    long read(ssh::SessionChannelNG& channel, SessionStream stream, std::span<std::uint8_t> buffer,
              int waitMs) override {
        // Even "no wait" is a timed read: another reader may have taken the bytes counted.
        try {
            return streamOf(channel, stream)
                .read(buffer, std::chrono::milliseconds(std::max(waitMs, 1)));
        } catch (const ssh::SshException& e) {
            // A read time-out becomes 0, meaning nothing has come yet; other reasons go on to the
            // caller.
            if (e.getReason() == ssh::SshException::CHANNEL_READ_TIMEOUT) {
                return 0;
            }
            throw;
        }
    }
    // Looks at the wanted streams, waits once for an event, and looks once more. With waitMs 50,
    // output arriving after 10 ms is returned by the second look; an exit status after 10 ms gives
    // an empty result then, not at 50 ms.
    StreamRead readEither(ssh::SessionChannelNG& channel, std::span<std::uint8_t> buffer,
                          bool wantStdout, bool wantStderr, int waitMs) override {
        // Fixed before the loop, so the second round cannot lengthen the wait. A waitMs below 1
        // counts as 1 ms.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::max(waitMs, 1));
        for (bool woken = false;; woken = true) {
            // Taken before the streams are looked at, so that what arrives meanwhile ends the wait.
            const auto seen = channel.outputEvents();
            // Standard output comes first, so it wins when both streams have data.
            for (const auto stream : {SessionStream::STDOUT, SessionStream::STDERR}) {
                if (stream == SessionStream::STDOUT ? wantStdout : wantStderr) {
                    // Anything but 0 ends the search, so a negative result also reaches the
                    // caller, together with the stream it came from.
                    if (const int n = streamOf(channel, stream).readNow(buffer); n != 0) {
                        return {n, stream};
                    }
                }
            }
            // Woken without output: a state the caller looks at (a status, a refusal).
            if (woken || !channel.waitForOutput(seen, until)) {
                return {};
            }
        }
    }
    void write(ssh::SessionChannelNG& channel, std::span<const std::uint8_t> data) override {
        channel.getOutputStream().write(data);
    }
    std::shared_ptr<ssh::ForwardingHandle> bindLocal(ssh::SshClient& client,
                                                     const ssh::ForwardingRequest& request) override {
        return stackClient(client).bindLocal(request);
    }
    std::shared_ptr<ssh::ForwardingHandle> bindRemote(ssh::SshClient& client,
                                                      const ssh::ForwardingRequest& request) override {
        return stackClient(client).bindRemote(request);
    }
    std::int32_t exitStatus(ssh::SessionChannelNG& channel) override {
        return channel.getExitCode();
    }
    void waitForExitStatus(ssh::SessionChannelNG& channel, int waitMs) override {
        channel.waitForExitStatus(std::chrono::milliseconds(std::max(waitMs, 1)));
    }
    // Waits only when the close has not arrived yet, and asks again afterwards, so the result
    // reflects the channel's state and not how the wait ended.
    bool waitForServerClose(ssh::SessionChannelNG& channel, int waitMs) override {
        if (!channel.isReceivedClose()) {
            channel.waitForClose(std::chrono::milliseconds(std::max(waitMs, 1)));
        }
        return channel.isReceivedClose();
    }
    // Waits for the status first, then briefly for the close. With statusWaitMs 5000 and
    // closeWaitMs 200, a status at 300 ms sets the close limit to 500 ms; one at 4900 ms leaves
    // 100 ms, so the limit is 5000 ms. With no status by 5000 ms, one more millisecond is allowed.
    bool waitForCommandEnd(ssh::SessionChannelNG& channel, int statusWaitMs,
                           int closeWaitMs) override {
        // One wait on the output count: the exit status and the close both move it on, and
        // they often arrive together.
        using std::chrono::milliseconds;
        const auto start = std::chrono::steady_clock::now();
        const auto statusUntil = start + milliseconds(std::max(statusWaitMs, 0));
        std::optional<std::chrono::steady_clock::time_point> closeUntil;
        for (;;) {
            // Read before the state is checked, so a close or status arriving between the checks
            // and the wait ends that wait at once and is not missed.
            const auto seen = channel.outputEvents();
            if (channel.isReceivedClose()) {
                return true;
            }
            // The channel is fully closed without a close from the server having been seen, so
            // further waiting would be pointless.
            if (channel.isCompletedClose()) {
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            // Set once: later events may wake the loop but cannot push the limit back.
            if (!closeUntil && (channel.hasExitStatus() || now >= statusUntil)) {
                const auto left = std::max<long long>(
                    std::chrono::duration_cast<milliseconds>(statusUntil - now).count(), 1);
                closeUntil =
                    now + milliseconds(std::min<long long>(left, std::max(closeWaitMs, 1)));
            }
            const bool moved = channel.waitForOutput(seen, closeUntil ? *closeUntil : statusUntil);
            // A wait that runs out while closeUntil is unset has reached statusUntil, so the next
            // round sets the close limit. Once that has run out too, a last look catches a close
            // that came just then.
            if (!moved && closeUntil) {
                return channel.isReceivedClose();
            }
        }
    }
    std::string disconnectReason(ssh::SshClient& client) override {
        auto transport = stackClient(client).getTransport();
        // A client whose transport is gone has no reason to give, so the text is empty.
        return transport ? transport->getDisconnectReason() : std::string();
    }
    std::shared_ptr<ssh::SftpClient> openSftp(ssh::SshClient& client,
                                              const std::string& remotePath) override {
        return ssh::SftpClientBuilder::create()
            .withClient(client)
            .withRemotePath(remotePath)
            .build();
    }
    void sendEof(ssh::SessionChannelNG& channel) override {
        try {
            // Through the stream, so later writes fail at once instead of following the EOF.
            channel.getOutputStream().close();
        } catch (...) {
            // A channel already closing has no input left to end.
        }
    }
    // Asks the command to stop with TERM and follows with KILL only if neither an exit status nor
    // the server's close arrives within graceMs, taken as at least 1 ms. Nothing is sent once the
    // server has closed the channel.
    void endCommand(ssh::SessionChannelNG& channel, int graceMs) override {
        try {
            if (channel.isReceivedClose()) {
                return;
            }
            channel.sendSignal("TERM");
            if (!channel.waitForExitStatus(std::chrono::milliseconds(std::max(graceMs, 1))) &&
                !channel.isReceivedClose()) {
                channel.sendSignal("KILL");
            }
        } catch (...) {
            // The close that follows ends the channel whatever happened here.
        }
    }

};

}  // namespace

// The fallback opens the channel completely, which is why the fallback requireOpened below has
// nothing left to check.
std::shared_ptr<ssh::SessionChannelNG> SshOperations::startSession(ssh::SshClient& client,
                                                                   int timeoutMs) {
    return openSession(client, timeoutMs);
}
void SshOperations::requireOpened(ssh::SshClient&, ssh::SessionChannelNG&, int, int) {}
// Answers true without waiting, so with this fallback waitForCommandEnd below reports the end as
// soon as its status wait is over.
bool SshOperations::waitForServerClose(ssh::SessionChannelNG&, int) {
    return true;
}
std::string SshOperations::disconnectReason(ssh::SshClient&) {
    return {};
}
// Uses two waits in a row that share the status budget. With statusWaitMs 5000 and closeWaitMs
// 200, a status after 4900 ms leaves min(100, 200) = 100 ms for the close; a status already known
// leaves the full 200 ms. A used-up budget still leaves 1 ms.
bool SshOperations::waitForCommandEnd(ssh::SessionChannelNG& channel, int statusWaitMs,
                                      int closeWaitMs) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    if (statusWaitMs > 0 && exitStatus(channel) == NO_EXIT_STATUS) {
        waitForExitStatus(channel, statusWaitMs);
    }
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const int left = static_cast<int>(std::max<long long>(statusWaitMs - spent, 1));
    return waitForServerClose(channel, std::min(left, closeWaitMs));
}
// Runs the blocking form and wraps its answer in a future that is already done, so commandAccepted
// returns at once and callers can treat both kinds of implementation alike.
std::shared_ptr<ssh::ChannelRequestFuture> SshOperations::startCommandWithoutInput(
    ssh::SessionChannelNG& channel, const std::string& command, const std::string& charset,
    int timeoutMs) {
    auto reply = std::make_shared<ssh::ChannelRequestFuture>();
    reply->done(executeCommandWithoutInput(channel, command, charset, timeoutMs));
    return reply;
}
// With waitMs below 1 this just looks at the current state. False means refused or not answered
// yet; isDone on the reply tells the two apart.
bool SshOperations::commandAccepted(ssh::ChannelRequestFuture& reply, int waitMs) {
    if (!reply.isDone() && waitMs >= 1) {
        reply.waitFor(static_cast<std::int64_t>(waitMs));
    }
    return reply.isDone() && reply.isSuccess();
}
// Input is ended only after the command was accepted, so a refused command gets no EOF. The
// stack's override sends it before the answer.
bool SshOperations::executeCommandWithoutInput(ssh::SessionChannelNG& channel,
                                               const std::string& command,
                                               const std::string& charset, int timeoutMs) {
    if (!executeCommand(channel, command, charset, timeoutMs)) {
        return false;
    }
    sendEof(channel);
    return true;
}
// Does nothing unless overridden, so the fallback above ends the command's input only in
// implementations that supply their own sendEof.
void SshOperations::sendEof(ssh::SessionChannelNG&) {}
void SshOperations::endCommand(ssh::SessionChannelNG&, int) {}

// The strings' own destructors would free their memory without clearing it, so both secrets are
// overwritten first.
SshConnectSettings::~SshConnectSettings() {
    wipe(password);
    wipe(privateKeyPassphrase);
}

// Made on the first call, and the language guarantees that concurrent first calls create just one.
// It can be shared because the class has no data members.
std::shared_ptr<SshOperations> defaultSshOperations() {
    static const std::shared_ptr<SshOperations> instance =
        std::make_shared<StackSshOperations>();
    return instance;
}

}  // namespace tarnwell::app
