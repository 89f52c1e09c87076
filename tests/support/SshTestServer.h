#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::test {

// The account tests log in to. Created once per machine (by tests/support/ssh-test-account.sh,
// which the node tests share); the password is random per machine.
struct TestAccount {
    std::string user, password, home;
};

// Creates the account on first use in this process. Throws std::runtime_error when it cannot
// (not root, useradd missing).
const TestAccount& testAccount();
// Another local account made the same way, named `user` ("" is the one above): for tests that
// need a second user of this machine, such as one who changes files under the program's feet.
const TestAccount& localAccount(const std::string& user);

// The calling process acts as `user` (a local account, its group only) until the object goes,
// when it is root again: the saved ids stay root's. For tests whose subject must not be root, as
// root passes every permission check. Needs root; a failure to switch fails the test.
class AsAccount {
  public:
    explicit AsAccount(const std::string& user);
    ~AsAccount();
    AsAccount(const AsAccount&) = delete;
    AsAccount& operator=(const AsAccount&) = delete;
};

// A real SSH server on 127.0.0.1 and a free port, with fresh ed25519/ecdsa/rsa host keys, its own
// configuration and log in a temporary folder that the destructor removes.
//
// Not thread-safe: one test thread owns the object. The log is written by the server process.
class SshTestServer {
  public:
    enum class Kind { Sshd, Dropbear };

    // Why sshd cannot run here (not root, binaries missing), or nothing when it can.
    static std::optional<std::string> unavailableReason();
    static std::optional<std::string> dropbearUnavailableReason();

    // Starts sshd. `extraConfig` lines take precedence over the defaults (sshd keeps the first
    // value of a keyword, so they are written first; a "Match" line and everything after it goes
    // last); a "Subsystem sftp ..." line replaces the default internal-sftp one. Throws
    // std::runtime_error with the server's log when it does not come up.
    static std::unique_ptr<SshTestServer> sshd(std::vector<std::string> extraConfig = {});
    // Starts dropbear in the foreground with `extraArgs` appended to its command line.
    static std::unique_ptr<SshTestServer> dropbear(std::vector<std::string> extraArgs = {});

    ~SshTestServer();
    SshTestServer(const SshTestServer&) = delete;
    SshTestServer& operator=(const SshTestServer&) = delete;

    Kind kind() const { return kind_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& logPath() const { return logPath_; }
    pid_t pid() const { return pid_; }

    std::string readLog() const;
    // Log lines that report a protocol error or a disconnect for a protocol reason (patterns in
    // tests/support/ssh-protocol-errors.txt). Tests of well-behaved clients assert this is empty.
    std::vector<std::string> protocolErrors() const;

    // The server's public host key as a "<algorithm> <base64>" line; `type` is "ed25519",
    // "ecdsa" or "rsa".
    std::string hostPublicKey(const std::string& type) const;
    // Path of the server's private host key file of `type` (OpenSSH format for sshd, dropbear's
    // own format for dropbear).
    std::filesystem::path hostKeyPath(const std::string& type) const;

    // Lets `publicKeyLine` log in as the test account. sshd: written to this server's own
    // authorized_keys file (so parallel tests do not share keys). dropbear reads only the
    // account's ~/.ssh/authorized_keys, so there the line is appended (under the account lock).
    void authorizeKey(const std::string& publicKeyLine);

    // Stops the server (SIGTERM, then SIGKILL after 5 s). Idempotent; the folder stays until
    // destruction.
    void stop();

  private:
    SshTestServer(Kind kind);
    void start(const std::vector<std::string>& args);

    Kind kind_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    std::filesystem::path dir_;
    std::filesystem::path logPath_;
    pid_t pid_ = -1;
};

}  // namespace tarnwell::test

// Skips the current test, naming the reason, where sshd cannot run.
#define TARNWELL_REQUIRE_SSH_SERVER()                                                   \
    do {                                                                                \
        if (auto reason_ = ::tarnwell::test::SshTestServer::unavailableReason()) {      \
            GTEST_SKIP() << *reason_;                                                   \
        }                                                                               \
    } while (0)

#define TARNWELL_REQUIRE_DROPBEAR()                                                     \
    do {                                                                                \
        if (auto reason_ = ::tarnwell::test::SshTestServer::dropbearUnavailableReason()) { \
            GTEST_SKIP() << *reason_;                                                   \
        }                                                                               \
    } while (0)
