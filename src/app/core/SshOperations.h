#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh/client/ClientAuthenticator.h"
#include "ssh/client/SessionChannelNG.h"
#include "ssh/client/SshClient.h"
#include "ssh/connection/ForwardingHandle.h"
#include "ssh/connection/ForwardingPolicy.h"
#include "ssh/connection/ForwardingRequest.h"
#include "ssh/sftp/SftpClient.h"

namespace tarnwell::app {

// What one ssh_connect asks of the SSH client. The password and passphrase are wiped when the
// settings are destroyed.
struct SshConnectSettings {
    SshConnectSettings() = default;
    SshConnectSettings(const SshConnectSettings&) = delete;
    SshConnectSettings& operator=(const SshConnectSettings&) = delete;
    ~SshConnectSettings();

    std::string host;
    int port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> privateKeyPath;
    std::optional<std::string> privateKeyPassphrase;
    // Answer keyboard-interactive prompts with the password (after the password method).
    bool keyboardInteractivePassword = false;
    // The whole connect: TCP, key exchange and every authentication method together.
    int connectTimeoutMs = 30000;
    // Replaces the configured idle disconnect of this connection (0: none).
    std::optional<int> idleConnectionTimeoutSeconds;
    ssh::ForwardingPolicy forwardingPolicy;
    // Tried before every other method (the device certificate); none when null.
    ssh::ClientAuthenticatorPtr leadingAuthenticator;
};

// The two received streams of a session channel.
enum class SessionStream { STDOUT, STDERR };

// What one read of either stream gave: count > 0 bytes of `stream`, 0 when the wait ran out, -1
// when `stream` has reached its end.
struct StreamRead {
    long count = 0;
    SessionStream stream = SessionStream::STDOUT;
};

// The SSH client API as the SSH tools and the handle registry use it: connecting, session
// channels with their requests, streams and exit status. One object serves every thread; the
// stack's own implementation is `defaultSshOperations()`, tests give the registry fakes.
//
// Failures are the stack's: `ssh::SshException` and `ssh::IOException` with the client's
// messages. Every wait is bounded by the time given.
class SshOperations {
  public:
    static constexpr std::int32_t NO_EXIT_STATUS = std::numeric_limits<std::int32_t>::min();

    virtual ~SshOperations() = default;

    // Connects, checks the host key and authenticates, trying the leading authenticator,
    // password, key file and keyboard-interactive in that order as the settings ask. A connected, authenticated client.
    virtual std::shared_ptr<ssh::SshClient> connect(const SshConnectSettings& settings) = 0;
    // The host-key algorithm names of the server's first key-exchange offer, in its order.
    virtual std::vector<std::string> remotePublicKeys(ssh::SshClient& client) = 0;
    // The server's identification line, trimmed.
    virtual std::string remoteIdentification(ssh::SshClient& client) = 0;

    // Opens a session channel, waiting at most timeoutMs for the server's confirmation;
    // SshException reason 19 "Session was not opened after <timeoutMs> ms timeout threshold".
    virtual std::shared_ptr<ssh::SessionChannelNG> openSession(ssh::SshClient& client,
                                                               int timeoutMs) = 0;
    // Opens a session channel without waiting for the server's confirmation: what is asked of
    // the channel meanwhile goes out with it. By default the open is waited for here
    // (openSession).
    virtual std::shared_ptr<ssh::SessionChannelNG> startSession(ssh::SshClient& client,
                                                                int timeoutMs);
    // Waits at most waitMs for a started session's confirmation; when it was not opened, fails
    // as openSession(timeoutMs) would have. Nothing by default (the open was waited for).
    virtual void requireOpened(ssh::SshClient& client, ssh::SessionChannelNG& channel, int waitMs,
                               int timeoutMs);
    // The same with a receive window and packet size of the caller's instead of the context's
    // session sizes (the window is re-opened once it falls to minWindow), for bulk copies.
    virtual std::shared_ptr<ssh::SessionChannelNG> openTransferSession(ssh::SshClient& client,
                                                                       int timeoutMs,
                                                                       std::int32_t maxPacket,
                                                                       std::uint32_t window,
                                                                       std::uint32_t minWindow) = 0;
    // Channel requests with a reply: true when the server agreed within timeoutMs.
    virtual bool requestPty(ssh::SessionChannelNG& channel, const std::string& term, int cols,
                            int rows, int timeoutMs) = 0;
    virtual bool startShell(ssh::SessionChannelNG& channel, int timeoutMs) = 0;
    // The command is sent in the character set (a name `ssh::EncodingUtils` supports).
    virtual bool executeCommand(ssh::SessionChannelNG& channel, const std::string& command,
                                const std::string& charset, int timeoutMs) = 0;

    // The same for a command that reads no input: its EOF follows the request at once, ahead
    // of the reply, so both go out together.
    virtual bool executeCommandWithoutInput(ssh::SessionChannelNG& channel,
                                            const std::string& command,
                                            const std::string& charset, int timeoutMs);
    // The same without waiting for the reply: the caller reads the output at once and asks
    // commandAccepted() once it has ended. A refusal, like the channel's close, moves the
    // channel's output count on, so readEither returns early. By default the request is waited
    // for here (executeCommandWithoutInput) and its outcome returned settled.
    virtual std::shared_ptr<ssh::ChannelRequestFuture> startCommandWithoutInput(
        ssh::SessionChannelNG& channel, const std::string& command, const std::string& charset,
        int timeoutMs);
    // True once the started command was agreed to, waiting at most waitMs for the reply (not at
    // all when waitMs < 1); false when it was refused or not answered in time.
    static bool commandAccepted(ssh::ChannelRequestFuture& reply, int waitMs);

    // Received bytes of the stream not yet read; IOException "Stream closed." once closed.
    virtual std::size_t available(ssh::SessionChannelNG& channel, SessionStream stream) = 0;
    // Reads what is buffered, up to buffer.size() bytes, waiting at most waitMs for the first
    // byte: the count, 0 when the wait ran out, -1 at the stream's end (peer EOF, channel
    // closing, stream closed).
    virtual long read(ssh::SessionChannelNG& channel, SessionStream stream,
                      std::span<std::uint8_t> buffer, int waitMs) = 0;
    // One thread's read of both streams: what one of the wanted streams has buffered (standard
    // output first), up to buffer.size() bytes, waiting at most waitMs for a byte or an end on
    // either. A stream's end is reported each time it is wanted. May return 0 early when the
    // channel signalled something else (an exit status, a refused request).
    virtual StreamRead readEither(ssh::SessionChannelNG& channel, std::span<std::uint8_t> buffer,
                                  bool wantStdout, bool wantStderr, int waitMs) = 0;
    // Sends every byte as channel data (waiting for window space as the channel does).
    virtual void write(ssh::SessionChannelNG& channel, std::span<const std::uint8_t> data) = 0;
    // The last "exit-status" the server sent, NO_EXIT_STATUS while none arrived.
    virtual std::int32_t exitStatus(ssh::SessionChannelNG& channel) = 0;
    // Waits at most waitMs until an exit status arrived or the peer closed the channel.
    virtual void waitForExitStatus(ssh::SessionChannelNG& channel, int waitMs) = 0;

    // Waits at most waitMs for the server's CLOSE of the channel: true once it came, false when
    // the wait ran out or the connection ended first.
    virtual bool waitForServerClose(ssh::SessionChannelNG& channel, int waitMs);
    // The end of a command whose output has ended: waits at most statusWaitMs for its exit
    // status (not at all when it is there or statusWaitMs < 1) or the peer's close, then for the
    // server's CLOSE at most closeWaitMs, and no longer than what is left of statusWaitMs (at
    // least 1 ms). The result is waitForServerClose's.
    virtual bool waitForCommandEnd(ssh::SessionChannelNG& channel, int statusWaitMs,
                                   int closeWaitMs);
    // Why the client's connection ended (a protocol error, the server's DISCONNECT, a lost
    // socket); empty while it is connected or when nothing says.
    virtual std::string disconnectReason(ssh::SshClient& client);
    // An SFTP session on the client's connection: a session channel with the "sftp" subsystem
    // and the version negotiated; its working directory is remotePath exactly as given.
    // IllegalStateException "Not connected." for a closed connection; a failure leaves no
    // channel open.
    virtual std::shared_ptr<ssh::SftpClient> openSftp(ssh::SshClient& client,
                                                      const std::string& remotePath) = 0;
    // Ends the command's standard input (EOF), once; nothing once the channel is closing.
    // Never throws.
    virtual void sendEof(ssh::SessionChannelNG& channel);
    // Ends a command that is still running: the "signal" request TERM, then KILL when it has not
    // ended (exit status or signal, or the server's close) within graceMs. The caller closes the
    // channel afterwards. Never throws.
    virtual void endCommand(ssh::SessionChannelNG& channel, int graceMs);

    // ---- Forwarding ----
    // A local forwarding, once its listener is bound; a remote one, once the server granted
    // it. `ssh::UnauthorizedException` "User not permitted to forward on <request>" when the
    // connection's policy refuses; `ssh::SshException` otherwise.
    virtual std::shared_ptr<ssh::ForwardingHandle> bindLocal(ssh::SshClient& client,
                                                             const ssh::ForwardingRequest& request) = 0;
    virtual std::shared_ptr<ssh::ForwardingHandle> bindRemote(ssh::SshClient& client,
                                                              const ssh::ForwardingRequest& request) = 0;
};

// The stack's implementation, shared by the whole process.
std::shared_ptr<SshOperations> defaultSshOperations();

}  // namespace tarnwell::app
