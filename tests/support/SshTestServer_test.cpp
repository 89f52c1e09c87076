/*
 * Checks the SSH server helper against real clients: a raw socket for the banner and for malformed
 * input, and the ssh, ssh-keyscan and ssh-keygen programs for host keys and logins. The
 * parameterised tests run once against sshd and once against dropbear, each with a fresh server
 * from SetUp; the two plain tests at the end concern sshd alone. Logins go through sshCommand,
 * which passwordLogin wraps with a way to supply the password. When a login fails, the server's
 * log is mostly printed with it, since the client's output seldom tells the cause.
 */
#include "support/SshTestServer.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarnwell::test {
namespace {

// Connects, optionally sends `send`, and returns what the server sends within two seconds
// (up to its first line when `send` is empty).
std::string talk(const SshTestServer& server, const std::string& send = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    ::inet_pton(AF_INET, server.host().c_str(), &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!send.empty()) {
        EXPECT_EQ(::write(fd, send.data(), send.size()), static_cast<ssize_t>(send.size()));
    }
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // The timeout starts afresh with each wait. With `send` given, reading goes on until the
    // server closes the connection or stays quiet for two seconds, so the caller returns only
    // after the server has had time to react.
    while (::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
        if (send.empty() && got.find('\n') != std::string::npos) {
            break;
        }
    }
    ::close(fd);
    return got;
}

// Ignores the user's own ssh configuration and known hosts: each server has fresh host keys, so a
// remembered key would not match.
std::string sshCommand(const SshTestServer& server, const std::string& options) {
    return "ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
           "-o BatchMode=no -o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 " +
           options + " -p " + std::to_string(server.port()) + " " + testAccount().user + "@" +
           server.host();
}

// Logs in with the account's password through the OpenSSH client (its password comes from an
// askpass helper that reads it from the environment, never from a command line).
std::string passwordLogin(const SshTestServer& server, const std::string& command) {
    const auto askpass = server.dir() / "askpass.sh";
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when ssh executes it.
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$TW_TEST_PASSWORD\"\n";
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    ::setenv("TW_TEST_PASSWORD", testAccount().password.c_str(), 1);
    // "force" makes ssh call the helper even where a terminal is present, so the test never waits
    // for someone to type.
    const std::string out =
        shell("SSH_ASKPASS=" + askpass.string() + " SSH_ASKPASS_REQUIRE=force " +
              sshCommand(server, "-o PreferredAuthentications=password,keyboard-interactive") +
              " " + command + " </dev/null");
    ::unsetenv("TW_TEST_PASSWORD");
    return out;
}

class SshTestServerTest : public ::testing::TestWithParam<SshTestServer::Kind> {
  protected:
    // The skip macros return from the function they stand in, so they must be used directly here.
    // After a skip server_ stays null, and GoogleTest does not run the test body.
    void SetUp() override {
        if (GetParam() == SshTestServer::Kind::Sshd) {
            TARNWELL_REQUIRE_SSH_SERVER();
            server_ = SshTestServer::sshd();
        } else {
            TARNWELL_REQUIRE_DROPBEAR();
            server_ = SshTestServer::dropbear();
        }
    }
    std::unique_ptr<SshTestServer> server_;
};

TEST_P(SshTestServerTest, ListensOnLoopbackWithAnSsh2Banner) {
    EXPECT_EQ(server_->host(), "127.0.0.1");
    EXPECT_GT(server_->port(), 0);
    EXPECT_EQ(talk(*server_).rfind("SSH-2.0-", 0), 0u);
}

TEST_P(SshTestServerTest, HostKeysAreTheOnesTheServerShows) {
    // ssh-keyscan prints the host before the algorithm and key, hence a substring search rather
    // than equality.
    for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
        const std::string key = server_->hostPublicKey(type);
        const std::string scanned = shell("ssh-keyscan -T 10 -t " + type + " -p " +
                                          std::to_string(server_->port()) + " 127.0.0.1");
        EXPECT_NE(scanned.find(key), std::string::npos) << type << "\n" << scanned;
    }
}

TEST_P(SshTestServerTest, AccountLogsInWithPasswordAndWithAuthorizedKey) {
    // The single quotes keep the local shell from expanding $USER; the remote shell does it, so
    // the output proves which account was logged in to.
    EXPECT_NE(passwordLogin(*server_, "'echo logged-in-$USER'").find("logged-in-" + testAccount().user),
              std::string::npos)
        << server_->readLog();

    const auto key = server_->dir() / "client_ed25519";
    shell("ssh-keygen -q -t ed25519 -N '' -C '' -f " + key.string());
    std::ifstream pub(key.string() + ".pub");
    std::string line;
    std::getline(pub, line);
    server_->authorizeKey(line);
    const std::string out = shell(sshCommand(*server_, "-o BatchMode=yes -o IdentitiesOnly=yes -i " +
                                                           key.string()) +
                                  " echo key-ok </dev/null");
    EXPECT_NE(out.find("key-ok"), std::string::npos) << out << server_->readLog();
    EXPECT_TRUE(server_->protocolErrors().empty());
}

TEST_P(SshTestServerTest, GarbageAfterTheBannerIsAProtocolError) {
    // After the version line the server reads a binary packet, whose first four bytes are its
    // length: 0x7f7f7f7f is 2139062143, far beyond what a server accepts.
    talk(*server_, "SSH-2.0-garbage\r\n" + std::string(64, '\x7f'));
    // Stopping first means the server has finished writing its log; the folder outlives stop(), so
    // it can still be read.
    server_->stop();
    EXPECT_FALSE(server_->protocolErrors().empty()) << server_->readLog();
}

INSTANTIATE_TEST_SUITE_P(Servers, SshTestServerTest,
                         ::testing::Values(SshTestServer::Kind::Sshd, SshTestServer::Kind::Dropbear),
                         [](const auto& info) {
                             return info.param == SshTestServer::Kind::Sshd ? "sshd" : "dropbear";
                         });

TEST(SshdTestServer, ExtraConfigOverridesTheDefaults) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd({"HostKeyAlgorithms ssh-ed25519", "PasswordAuthentication no",
                                       "KbdInteractiveAuthentication no",
                                       "Match User nobody", "  PermitTTY no"});
    // Without -t, ssh-keyscan asks for several key types, so the missing rsa key shows that the
    // HostKeyAlgorithms line took effect.
    const std::string scanned =
        shell("ssh-keyscan -T 10 -p " + std::to_string(server->port()) + " 127.0.0.1");
    EXPECT_NE(scanned.find(server->hostPublicKey("ed25519")), std::string::npos) << scanned;
    EXPECT_EQ(scanned.find(server->hostPublicKey("rsa")), std::string::npos) << scanned;
    EXPECT_EQ(passwordLogin(*server, "echo logged-in").find("logged-in"), std::string::npos);
}

TEST(SshdTestServer, ServersRunSideBySideAndStopCleanly) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto a = SshTestServer::sshd();
    auto b = SshTestServer::sshd();
    EXPECT_NE(a->port(), b->port());
    // Copied, because dir() returns a reference into the object that reset() destroys.
    const auto dir = a->dir();
    const pid_t pid = a->pid();
    a->stop();
    // Signal 0 only tests whether the process exists. An exited child that was not waited for
    // still counts, so this also needs stop() to have reaped it.
    EXPECT_NE(::kill(pid, 0), 0);
    a.reset();
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(talk(*b).rfind("SSH-2.0-", 0), 0u);
}

}  // namespace
}  // namespace tarnwell::test
