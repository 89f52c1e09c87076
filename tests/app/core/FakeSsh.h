/*
 * Plays the SSH side of the application in memory, without a network. FakeSshOperations hands out
 * clients and sessions and keeps them, together with the recorded requests, for the test to
 * inspect. Each FakeSession holds two output buffers and its state under one mutex; the feeding
 * methods change that state and wake the reads and waits blocked on its condition variable. The
 * hooks onConnect, onExec, onWrite and onBind let a test script the answers, and they run with no
 * lock of these classes held, so they may call the feeding methods.
 */
#pragma once

// In-memory stand-ins for the SSH client API, as the handle registry and the SSH tools see it
// through `app::SshOperations`: a client, session channels whose streams the test feeds, and
// scripted answers to connects and channel requests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/FakeSftp.h"
#include "app/core/SshOperations.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"

namespace tarnwell::testing_fakes {

// Starts out connected and authenticated. Closing clears only connected, which is enough to make
// isAuthenticated false too.
struct FakeSshClient : ssh::SshClient {
    FakeSshClient(std::string h = "example.test", int p = 22) : host(std::move(h)), port(p) {}
    void close() override {
        ++closes;
        connected = false;
    }
    bool isConnected() const override { return connected; }
    bool isAuthenticated() const override { return connected && authenticated; }
    std::string getHostname() const override { return host; }
    int getPort() const override { return port; }

    std::string host;
    int port;
    bool connected = true;
    bool authenticated = true;
    int closes = 0;
    std::vector<std::string> remoteKeys{"rsa-sha2-512", "ssh-ed25519"};
    std::string identification = "SSH-2.0-Fake_1.0";
};

// A session channel: the test (or a scripted command) feeds its two streams, sends EOF, an exit
// status, or closes it as the server would.
struct FakeSession : ssh::SessionChannelNG {
    // Ends the channel from the client side. Blocked readers wake up, and bytes already buffered
    // can still be read before -1 is returned.
    void close() override {
        std::lock_guard lock(mutex);
        ++closes;
        closed = true;
        cv.notify_all();
    }
    bool isClosed() const override {
        std::lock_guard lock(mutex);
        return closed;
    }

    void feed(app::SessionStream s, std::string_view bytes) {
        std::lock_guard lock(mutex);
        buffer(s) += bytes;
        cv.notify_all();
    }
    // Ends both streams but leaves the channel open, so an exit status or a close can still
    // follow.
    void remoteEof() {
        std::lock_guard lock(mutex);
        eof = true;
        cv.notify_all();
    }
    // Wakes waitForExitStatus. The streams do not end with it, so output may still arrive after
    // the status.
    void exit(std::int32_t status) {
        std::lock_guard lock(mutex);
        exitStatus = status;
        cv.notify_all();
    }
    // The server's close: the channel is closing, buffered output stays readable.
    void remoteClose() {
        std::lock_guard lock(mutex);
        eof = true;
        closed = true;
        cv.notify_all();
    }
    // The connection under the channel ends: the streams end, no CLOSE came from the server.
    void connectionLost() {
        std::lock_guard lock(mutex);
        eof = true;
        closed = true;
        lost = true;
        cv.notify_all();
    }
    // Returns a reference into the shared state without locking, so the caller must hold the mutex
    // for as long as it uses the buffer.
    std::string& buffer(app::SessionStream s) {
        return s == app::SessionStream::STDOUT ? out : err;
    }

    // Mutable because isClosed is const and still has to lock.
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::string out, err, written;
    bool eof = false;
    bool localEof = false;  // the client's EOF (sendEof)
    bool closed = false;
    bool lost = false;
    int closes = 0;  // calls of close()
    // Holds NO_EXIT_STATUS until exit is called, which is how waitForExitStatus tells whether a
    // status has come.
    std::int32_t exitStatus = app::SshOperations::NO_EXIT_STATUS;
    std::vector<std::string> requests;  // "pty-req xterm 120 40", "shell", "exec <charset> <cmd>"
    // Declared last and so destroyed first: the jthread destructors join the scripts while the
    // mutex, the condition variable and the buffers above still exist. A script that never returns
    // would therefore hang the destruction of the session.
    std::vector<std::jthread> scripts;  // a scripted command's own thread
};

struct FakeSshOperations : app::SshOperations {
    std::shared_ptr<ssh::SshClient> connect(const app::SshConnectSettings& s) override {
        {
            std::lock_guard lock(mutex);
            // Notes which settings were given, in a fixed order. Password and passphrase appear
            // only as words, while the key path is spelled out. Host h, port 22, user u, a
            // password and a timeout of 30000 give "h:22 u password timeout=30000".
            connects.push_back(
                s.host + ":" + std::to_string(s.port) + " " + s.username +
                (s.leadingAuthenticator ? " leading=" + s.leadingAuthenticator->getName() : "") +
                (s.password ? " password" : "") +
                (s.privateKeyPath ? " key=" + *s.privateKeyPath : "") +
                (s.privateKeyPassphrase ? " passphrase" : "") +
                (s.keyboardInteractivePassword ? " kbdint" : "") +
                " timeout=" + std::to_string(s.connectTimeoutMs) +
                (s.idleConnectionTimeoutSeconds
                     ? " idle=" + std::to_string(*s.idleConnectionTimeoutSeconds)
                     : ""));
            lastPolicy = s.forwardingPolicy;
        }
        // Runs after the lock is released and the attempt is recorded, so the hook may block or
        // throw and the test still finds the attempt in connects.
        if (onConnect) {
            return onConnect(s);
        }
        return std::make_shared<FakeSshClient>(s.host, s.port);
    }
    std::vector<std::string> remotePublicKeys(ssh::SshClient& c) override {
        // The reference cast throws std::bad_cast for a client that is not a FakeSshClient, so an
        // onConnect hook has to return one if this method is to be used.
        return dynamic_cast<FakeSshClient&>(c).remoteKeys;
    }
    std::string remoteIdentification(ssh::SshClient& c) override {
        return dynamic_cast<FakeSshClient&>(c).identification;
    }
    std::shared_ptr<ssh::SessionChannelNG> openSession(ssh::SshClient& c, int timeoutMs) override {
        // Refuses at once, without waiting; timeoutMs only goes into the message. A closed client
        // and refuseOpen give the same error code.
        if (!c.isConnected() || refuseOpen) {
            throw ssh::SshException("Session was not opened after " + std::to_string(timeoutMs) +
                                        " ms timeout threshold",
                                    ssh::SshException::CHANNEL_OPEN_TIMEOUT);
        }
        auto session = std::make_shared<FakeSession>();
        std::lock_guard lock(mutex);
        sessions.push_back(session);
        return session;
    }
    std::shared_ptr<ssh::SessionChannelNG> openTransferSession(ssh::SshClient& c, int timeoutMs,
                                                               std::int32_t maxPacket,
                                                               std::uint32_t window,
                                                               std::uint32_t) override {
        // Goes through openSession, so it is refused under the same conditions and lastSession
        // finds the result. The lock taken there is released on return.
        auto session = openSession(c, timeoutMs);
        fake(*session).requests.push_back("window " + std::to_string(window) + " packet " +
                                          std::to_string(maxPacket));
        return session;
    }
    bool requestPty(ssh::SessionChannelNG& ch, const std::string& term, int cols, int rows,
                    int) override {
        // The request is recorded even when ptyOk makes the answer false, and the same holds for
        // the shell and exec requests below.
        fake(ch).requests.push_back("pty-req " + term + " " + std::to_string(cols) + " " +
                                    std::to_string(rows));
        return ptyOk;
    }
    bool startShell(ssh::SessionChannelNG& ch, int) override {
        fake(ch).requests.push_back("shell");
        return shellOk;
    }
    bool executeCommand(ssh::SessionChannelNG& ch, const std::string& command,
                        const std::string& charset, int) override {
        auto& s = fake(ch);
        s.requests.push_back("exec " + charset + " " + command);
        // A refused command never reaches onExec, so it produces no output.
        if (!execOk) {
            return false;
        }
        // Runs on the caller's thread before the start is reported, so output the hook feeds is
        // there for the first read. Work that should go on after the return belongs on a thread in
        // the session's scripts.
        if (onExec) {
            onExec(s, command);
        }
        return true;
    }
    std::size_t available(ssh::SessionChannelNG& ch, app::SessionStream stream) override {
        auto& s = fake(ch);
        std::lock_guard lock(s.mutex);
        return s.buffer(stream).size();
    }
    long read(ssh::SessionChannelNG& ch, app::SessionStream stream, std::span<std::uint8_t> b,
              int waitMs) override {
        auto& s = fake(ch);
        std::unique_lock lock(s.mutex);
        // Returns early on data, end of stream or close. A negative wait is taken as 0, which
        // makes the call a poll.
        s.cv.wait_for(lock, std::chrono::milliseconds(std::max(0, waitMs)),
                      [&] { return !s.buffer(stream).empty() || s.eof || s.closed; });
        std::string& buf = s.buffer(stream);
        // Buffered bytes come before the end: with "abc" buffered and the channel closed, the
        // first read gives 3 and the next gives -1. An empty buffer on a live channel gives 0,
        // meaning that the wait ran out.
        if (buf.empty()) {
            return s.eof || s.closed ? -1 : 0;
        }
        std::size_t n = std::min(b.size(), buf.size());
        std::copy_n(buf.begin(), n, b.begin());
        // Only the bytes handed out are removed: a 4-byte buffer takes 4 of 10 bytes and leaves 6
        // for the next read.
        buf.erase(0, n);
        return static_cast<long>(n);
    }
    app::StreamRead readEither(ssh::SessionChannelNG& ch, std::span<std::uint8_t> b,
                               bool wantStdout, bool wantStderr, int waitMs) override {
        auto& s = fake(ch);
        std::unique_lock lock(s.mutex);
        const app::SessionStream order[] = {app::SessionStream::STDOUT, app::SessionStream::STDERR};
        const bool wanted[] = {wantStdout, wantStderr};
        // Picks the first wanted stream that has bytes or has ended, standard output before
        // standard error. It reads shared state, so it is called only with the lock held; the
        // condition variable holds it again while testing the predicate.
        auto ready = [&]() -> const app::SessionStream* {
            for (int i = 0; i < 2; ++i) {
                // After the end a drained standard output is still ready, so it answers -1 ahead
                // of bytes waiting on standard error. A call with wantStdout false then gets those
                // bytes.
                if (wanted[i] && (!s.buffer(order[i]).empty() || s.eof || s.closed)) {
                    return &order[i];
                }
            }
            return nullptr;
        };
        s.cv.wait_for(lock, std::chrono::milliseconds(std::max(0, waitMs)),
                      [&] { return ready() != nullptr; });
        // Asked again after the wait, because wait_for reports only whether something was ready
        // and not which stream. Null means the time ran out or no stream was wanted.
        const auto* stream = ready();
        if (stream == nullptr) {
            return {};
        }
        std::string& buf = s.buffer(*stream);
        if (buf.empty()) {
            // Names the stream that ended, so the caller can stop asking for that one and go on
            // with the other.
            return {-1, *stream};
        }
        std::size_t n = std::min(b.size(), buf.size());
        std::copy_n(buf.begin(), n, b.begin());
        buf.erase(0, n);
        return {static_cast<long>(n), *stream};
    }
    void write(ssh::SessionChannelNG& ch, std::span<const std::uint8_t> data) override {
        // The lock covers only the check and the append. It has to be free before onWrite runs,
        // since a hook that calls feed takes the same non-recursive mutex and would deadlock.
        auto& s = fake(ch);
        {
            std::lock_guard lock(s.mutex);
            if (s.closed) {
                throw ssh::IOException(std::string("Channel has been closed"));
            }
            s.written.append(data.begin(), data.end());
        }
        if (onWrite) {
            onWrite(s, std::string(data.begin(), data.end()));
        }
    }
    void sendEof(ssh::SessionChannelNG& ch) override {
        auto& s = fake(ch);
        s.requests.push_back("eof");
        std::lock_guard lock(s.mutex);
        // Marks only the client's direction as ended. Reads go on as before, and a script waiting
        // on the condition variable can react to the change.
        s.localEof = true;
        s.cv.notify_all();
    }
    std::int32_t exitStatus(ssh::SessionChannelNG& ch) override {
        auto& s = fake(ch);
        std::lock_guard lock(s.mutex);
        return s.exitStatus;
    }
    void waitForExitStatus(ssh::SessionChannelNG& ch, int waitMs) override {
        auto& s = fake(ch);
        std::unique_lock lock(s.mutex);
        // A close ends the wait as well, so a command that ends without a status does not use up
        // the whole time. Nothing is returned; the caller asks exitStatus afterwards.
        s.cv.wait_for(lock, std::chrono::milliseconds(std::max(0, waitMs)),
                      [&] { return s.exitStatus != NO_EXIT_STATUS || s.closed; });
    }

    bool waitForServerClose(ssh::SessionChannelNG& ch, int waitMs) override {
        auto& s = fake(ch);
        std::unique_lock lock(s.mutex);
        s.cv.wait_for(lock, std::chrono::milliseconds(std::max(0, waitMs)), [&] { return s.closed; });
        // A lost connection ends the wait too but is no close by the server, so it gives false, as
        // does a wait that ran out.
        return s.closed && !s.lost;
    }
    std::string disconnectReason(ssh::SshClient&) override { return lostReason; }
    std::shared_ptr<ssh::SftpClient> openSftp(ssh::SshClient& c,
                                              const std::string& remotePath) override {
        // Thrown before the path is recorded, whereas an open that fails with sftpFailure does
        // appear in sftpOpens.
        if (!c.isConnected()) {
            throw ssh::IllegalStateException(std::string("Not connected."));
        }
        std::lock_guard lock(mutex);
        sftpOpens.push_back(remotePath);
        if (sftpFailure) {
            std::rethrow_exception(sftpFailure);
        }
        auto sftp = std::make_shared<FakeSftpClient>();
        // Set directly and not through cd, so the new client's call list starts empty.
        sftp->cwd = remotePath;
        sftps.push_back(sftp);
        return sftp;
    }
    // A server that ends the command closes the channel.
    void endCommand(ssh::SessionChannelNG& ch, int) override {
        // The session mutex is not taken here, because remoteClose locks it itself.
        auto& s = fake(ch);
        s.requests.push_back("end-command");
        s.remoteClose();
    }
    std::shared_ptr<ssh::ForwardingHandle> bindLocal(ssh::SshClient& c,
                                                     const ssh::ForwardingRequest& r) override {
        // The last argument tells the shared hook which direction was asked for: true for local,
        // false for remote.
        return onBind ? onBind(c, r, true) : nullptr;
    }
    std::shared_ptr<ssh::ForwardingHandle> bindRemote(ssh::SshClient& c,
                                                      const ssh::ForwardingRequest& r) override {
        return onBind ? onBind(c, r, false) : nullptr;
    }

    static FakeSession& fake(ssh::SessionChannelNG& ch) { return dynamic_cast<FakeSession&>(ch); }
    // The newest session, transfer sessions included, or null when none has been opened.
    std::shared_ptr<FakeSession> lastSession() {
        std::lock_guard lock(mutex);
        return sessions.empty() ? nullptr : sessions.back();
    }

    std::mutex mutex;
    std::vector<std::string> sftpOpens;  // the remote path of each openSftp
    std::exception_ptr sftpFailure;       // what openSftp throws, when set
    std::vector<std::shared_ptr<FakeSftpClient>> sftps;
    std::vector<std::string> connects;
    // The policy of the latest connect only; a further connect overwrites it.
    ssh::ForwardingPolicy lastPolicy;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    // When unset, connect returns a new connected FakeSshClient with the host and port asked for.
    std::function<std::shared_ptr<ssh::SshClient>(const app::SshConnectSettings&)> onConnect;
    std::function<void(FakeSession&, const std::string&)> onExec;
    // Called with what was written, after it was recorded (a scripted remote shell answers).
    std::function<void(FakeSession&, const std::string&)> onWrite;
    // bindLocal (local true) and bindRemote; unset binds nothing (null handle).
    std::function<std::shared_ptr<ssh::ForwardingHandle>(ssh::SshClient&,
                                                         const ssh::ForwardingRequest&, bool local)>
        onBind;
    bool refuseOpen = false;
    std::string lostReason;
    bool ptyOk = true;
    bool shellOk = true;
    bool execOk = true;
};

}  // namespace tarnwell::testing_fakes
