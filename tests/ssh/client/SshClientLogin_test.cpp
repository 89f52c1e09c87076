// SshClient logins against the real servers of the test fixture: every method, key-file format
// and certificate, the failures users meet, and no secret in a TRACE log of the whole login.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/KnownHostsVerification.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/SshPrivateKeyFileFactory.h"
#include "ssh/transport/Connection.h"
#include "support/Shell.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;
using platform::SecureString;
using tarnwell::test::SshTestServer;
using tarnwell::test::testAccount;
using tarnwell::test::readText;

std::string run(const std::string& command) { return tarnwell::test::shell(command); }

// The first line of the .pub file without its line break, as authorizeKey() is given it. With no
// line break in the file, find() returns npos and the whole text is used.
std::string publicLine(const fs::path& key) {
    std::string line = readText(key.string() + ".pub");
    return line.substr(0, line.find('\n'));
}

// Gives each test a temporary directory and, once the test has started one, a server. The tests
// that loop over server configurations call TearDown() and SetUp() themselves between cases, so
// both must work repeatedly on the same object.
class LoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNWELL_REQUIRE_SSH_SERVER();
        std::string tmpl = (fs::temp_directory_path() / "tw-login-XXXXXX").string();
        // mkdtemp() writes the final name over the X characters, so it needs the writable buffer
        // of a non-const string.
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        // TearDown() also runs when SetUp() skipped the test, so the server may be null and the
        // directory name empty.
        if (server_) {
            const auto errors = server_->protocolErrors();
            // The streamed part is evaluated only when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
        // The server goes before the directory, since its configuration may point at files there,
        // such as a banner or authority keys.
        server_.reset();
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }
    void startSshd(std::vector<std::string> config = {}) { server_ = SshTestServer::sshd(std::move(config)); }

    // A fresh key pair by ssh-keygen; `extra` adds options such as "-m PEM -N pass".
    fs::path makeKey(const std::string& name, const std::string& type,
                     const std::string& extra = "-N ''") {
        // The private key lands at the returned path and the public one beside it with ".pub"
        // added. The options are pasted into a shell command, so a passphrase with blanks needs
        // its own quotes.
        const fs::path key = dir_ / name;
        run("ssh-keygen -q -t " + type + " -C '' " + extra + " -f " + key.string());
        return key;
    }

    // Needs a running server, because host and port are read here and not at build(). Each call
    // makes a new context. Its known_hosts file lies in the test's directory and the list of
    // further files is empty, so results do not depend on the account running the tests.
    SshClientBuilder builder() {
        auto context = SshClientContext::create();
        context->setHostKeyVerification(
            std::make_shared<KnownHostsVerification>(dir_ / "known_hosts", std::vector<fs::path>{}));
        auto b = SshClientBuilder::create();
        b.withSshContext(context)
            .withTarget(server_->host(), server_->port())
            .withUsername(testAccount().user)
            .withConnectTimeout(std::chrono::seconds(20));
        return b;
    }

    fs::path dir_;
    std::unique_ptr<SshTestServer> server_;
};

TEST_F(LoginTest, PasswordAndKeyboardInteractive) {
    // Each row gives the server settings, the client's preference and the method that must
    // complete. In the first row the preferred method is switched off at the server, so password
    // has to step in. The last two rows differ only in the preference, which therefore decides.
    const struct {
        std::vector<std::string> config;
        bool preferKeyboardInteractive;
        std::vector<std::string> methods;
    } cases[] = {
        {{"KbdInteractiveAuthentication no"}, true, {"password"}},
        {{"PasswordAuthentication no"}, true, {"keyboard-interactive"}},
        {{}, true, {"keyboard-interactive"}},
        {{}, false, {"password"}},
    };
    for (const auto& c : cases) {
        startSshd(c.config);
        auto b = builder();
        b.withPassword(SecureString(testAccount().password)).onConfiguration([&](SshClientContext& ctx) {
            ctx.setPreferKeyboardInteractiveOverPassword(c.preferKeyboardInteractive);
        });
        auto client = b.build();
        EXPECT_TRUE(client->isAuthenticated());
        EXPECT_EQ(client->getCompletedMethods(), c.methods);
        EXPECT_EQ(client->getRemoteIdentification().rfind("SSH-2.0-OpenSSH", 0), 0u);
        EXPECT_EQ(client->getTransport()->getConnectionEntry()->getUsername(), testAccount().user);
        client->close();
        EXPECT_FALSE(client->isConnected());
        EXPECT_FALSE(client->isAuthenticated());
        // Ends this case's server, which also checks its protocol errors, and prepares a new
        // directory for the next one. The last round leaves a fresh directory for the regular
        // TearDown().
        TearDown();
        SetUp();
    }
}

TEST_F(LoginTest, AWrongPasswordFailsClearlyAndPromptly) {
    startSshd({"MaxAuthTries 3"});
    const auto started = std::chrono::steady_clock::now();
    auto b = builder();
    b.withPassword(SecureString("not-the-password"));
    try {
        b.build();
        FAIL() << "logged in with a wrong password";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "Authentication failed");
    }
    // Lower than the builder's connect time-out of 20 s, so a login that merely ran out of time
    // would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(LoginTest, EveryKeyFileFormat) {
    startSshd();
    struct Row {
        const char* name;
        const char* type;
        const char* keygenOptions;
        const char* passphrase;  // nullptr: none
        const char* convert;     // puttygen output type, or nullptr
    } rows[] = {
        {"openssh-ed25519", "ed25519", "-N ''", nullptr, nullptr},
        {"openssh-rsa", "rsa", "-b 2048 -N ''", nullptr, nullptr},
        {"openssh-ecdsa", "ecdsa", "-N ''", nullptr, nullptr},
        {"openssh-ed25519-encrypted", "ed25519", "-N 'pass phrase'", "pass phrase", nullptr},
        {"pem-rsa", "rsa", "-b 2048 -m PEM -N ''", nullptr, nullptr},
        {"pem-ecdsa-encrypted", "ecdsa", "-m PEM -N 'pem pass'", "pem pass", nullptr},
        {"sshcom-rsa", "rsa", "-b 2048 -N ''", nullptr, "private-sshcom"},
        {"sshcom-rsa-encrypted", "rsa", "-b 2048 -N ''", "sshcom pass", "private-sshcom"},
    };
    // All rows share one server, which gets one more authorized key each time. The public line is
    // taken from the original key pair: converting the private file changes its format, not the
    // key.
    for (const auto& r : rows) {
        fs::path key = makeKey(r.name, r.type, r.keygenOptions);
        server_->authorizeKey(publicLine(key));
        if (r.convert != nullptr) {
            const fs::path converted = dir_ / (std::string(r.name) + ".converted");
            std::string passphraseOption;
            if (r.passphrase != nullptr) {
                // Converted keys are generated without a passphrase and get theirs from puttygen,
                // which reads it from this file. The temporary stream closes with the statement,
                // so the file is complete when puttygen starts.
                std::ofstream(dir_ / "new-passphrase") << r.passphrase;
                passphraseOption = " --new-passphrase " + (dir_ / "new-passphrase").string();
            }
            run("puttygen " + key.string() + " -O " + r.convert + " -o " + converted.string() +
                passphraseOption);
            key = converted;
        }
        auto b = builder();
        if (r.passphrase != nullptr) {
            b.withPrivateKeyFile(key, SecureString(r.passphrase));
        } else {
            b.withPrivateKeyFile(key);
        }
        auto client = b.build();
        EXPECT_TRUE(client->isAuthenticated()) << r.name;
        // The method list is checked as well as the login itself: it must hold publickey and
        // nothing else.
        EXPECT_EQ(client->getCompletedMethods(), std::vector<std::string>{"publickey"}) << r.name;
        client->close();
    }
}

TEST_F(LoginTest, AWrongPassphraseSaysSo) {
    startSshd();
    // The server accepts the key, so the only thing wrong in this login is the passphrase given
    // below.
    const fs::path key = makeKey("encrypted", "ed25519", "-N right");
    server_->authorizeKey(publicLine(key));
    auto b = builder();
    b.withPrivateKeyFile(key, SecureString("WRONG-pp-123"));
    try {
        b.build();
        FAIL();
    } catch (const IOException& e) {
        // The text has to name the cause without repeating what the user typed.
        EXPECT_NE(std::string(e.what()).find("passphrase"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("WRONG-pp-123"), std::string::npos) << "no passphrase in the text";
    }
}

TEST_F(LoginTest, AConnectFailureNamesTheTarget) {
    startSshd();
    const int port = server_->port();
    // Both builders are made while the server still runs, since builder() asks it for host and
    // port. The second then has its host replaced. The .invalid domain is reserved and does not
    // resolve.
    auto closed = builder();
    auto unknown = builder();
    unknown.withTarget("no-such-host.invalid", port);
    server_.reset();  // nothing listens on the port any more
    const struct {
        SshClientBuilder* b;
        std::string message;
    } cases[] = {
        {&closed, "Failed to connect to 127.0.0.1:" + std::to_string(port)},
        {&unknown, "Unknown host no-such-host.invalid"},
    };
    for (const auto& c : cases) {
        try {
            c.b->build();
            ADD_FAILURE() << c.message;
        } catch (const IOException& e) {
            // The whole text is compared: a refused connection names host and port, an unknown
            // host only the name.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(LoginTest, RsaUnderTheOnlySignatureTheServerAccepts) {
    // The server takes no other signature algorithm, so a client that signed with SHA-1 or SHA-512
    // under the same RSA key would be turned away.
    startSshd({"PubkeyAcceptedAlgorithms rsa-sha2-256"});
    const fs::path key = makeKey("rsa", "rsa", "-b 2048 -N ''");
    server_->authorizeKey(publicLine(key));
    auto b = builder();
    b.withPrivateKeyFile(key);
    auto client = b.build();
    EXPECT_TRUE(client->isAuthenticated());
    // The server's own log confirms which algorithm was used, independently of what the client
    // reports.
    EXPECT_NE(server_->readLog().find("rsa-sha2-256"), std::string::npos);
}

TEST_F(LoginTest, PartialSuccessThenTheNextMethod) {
    // The comma makes sshd require both methods in this order. After the key it answers with a
    // partial success, and the client has to go on with the password instead of taking that answer
    // as a failure or as a finished login.
    startSshd({"AuthenticationMethods publickey,password", "KbdInteractiveAuthentication no"});
    const fs::path key = makeKey("first", "ed25519");
    server_->authorizeKey(publicLine(key));
    auto b = builder();
    b.withPrivateKeyFile(key).withPassword(SecureString(testAccount().password));
    auto client = b.build();
    EXPECT_TRUE(client->isAuthenticated());
    // Methods are listed in the order in which they completed, the partial one included.
    EXPECT_EQ(client->getCompletedMethods(), (std::vector<std::string>{"publickey", "password"}));
}

TEST_F(LoginTest, TheBannerReachesItsListener) {
    // Written before the server starts, so the file is there when sshd needs it. The text must
    // reach the listener unchanged, line break included, and exactly once.
    std::ofstream(dir_ / "banner") << "Authorised use only.\n";
    startSshd({"Banner " + (dir_ / "banner").string()});
    // Declared before the builder and the client, so it outlives the listener's reference to it.
    std::vector<std::string> banners;
    auto b = builder();
    b.withPassword(SecureString(testAccount().password)).withBannerListener([&](const std::string& text) {
        banners.push_back(text);
    });
    auto client = b.build();
    EXPECT_TRUE(client->isAuthenticated());
    EXPECT_EQ(banners, std::vector<std::string>{"Authorised use only.\n"});
}

TEST_F(LoginTest, UserCertificatesSignedByATrustedAuthority) {
    // The first three certificates are valid and must log in by publickey. The fourth expired in
    // the year 2000 and the fifth names another principal, so the server turns both down and the
    // password completes the login. A start five minutes in the past makes the valid ones usable
    // at once.
    const struct {
        const char* caType;
        const char* userType;
        const char* validity;
        const char* principal;  // nullptr: the account
        bool byCertificate;
    } cases[] = {
        {"ed25519", "ed25519", "-5m:+1h", nullptr, true},
        {"rsa", "ed25519", "-5m:+1h", nullptr, true},
        // An RSA user certificate goes out as rsa-sha2-512-cert-v01@openssh.com.
        {"ed25519", "rsa", "-5m:+1h", nullptr, true},
        {"ed25519", "ed25519", "20000101:20000102", nullptr, false},
        {"ed25519", "ed25519", "-5m:+1h", "someone-else", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string tag = std::to_string(n++);
        // The bit count is given for RSA only; it is not a valid choice for ed25519.
        const fs::path ca = makeKey("ca" + tag, c.caType, std::string(c.caType) == "rsa" ? "-b 2048 -N ''" : "-N ''");
        startSshd({"TrustedUserCAKeys " + ca.string() + ".pub", "KbdInteractiveAuthentication no"});
        const fs::path key = makeKey("user" + tag, c.userType,
                                     std::string(c.userType) == "rsa" ? "-b 2048 -N ''" : "-N ''");
        const std::string principal = c.principal ? c.principal : testAccount().user;
        // Signs the user's public key with the authority's key (-s) for one principal (-n) and a
        // validity period (-V). ssh-keygen writes the certificate beside the key with "-cert.pub"
        // in its name. The builder is given only the private key's path, so the client finds the
        // certificate from that.
        run("ssh-keygen -q -s " + ca.string() + " -I test -n " + principal + " -V " + c.validity +
            " " + key.string() + ".pub");
        // Without this check a failed signing would look like a refused certificate, and the cases
        // that expect the password would pass for the wrong reason.
        ASSERT_TRUE(fs::exists(key.string() + "-cert.pub"));
        auto b = builder();
        // The plain key is not authorized: only the certificate can log in; else the password.
        b.withPrivateKeyFile(key).withPassword(SecureString(testAccount().password));
        auto client = b.build();
        EXPECT_TRUE(client->isAuthenticated());
        EXPECT_EQ(client->getCompletedMethods(),
                  std::vector<std::string>{c.byCertificate ? "publickey" : "password"})
            << c.caType << " " << c.validity;
        // The completed method is "publickey" with any signature, so only the server's log shows
        // the algorithm name that was sent.
        if (std::string(c.userType) == "rsa") {
            EXPECT_NE(server_->readLog().find("rsa-sha2-512-cert-v01@openssh.com"), std::string::npos);
        }
        client->close();
        TearDown();
        SetUp();
    }
}

TEST_F(LoginTest, ACancelledPasswordPromptEndsTheConnection) {
    startSshd({"KbdInteractiveAuthentication no"});
    auto b = builder();
    // An empty optional stands for a user who cancelled the prompt, as distinct from one who
    // entered an empty password.
    b.withPasswordPrompt([] { return std::optional<SecureString>(); });
    try {
        b.build();
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Authentication cancelled.");
        // Cancelling has a reason code of its own, so callers can tell it from a refused login.
        EXPECT_EQ(e.getReason(), SshException::CANCELLED_CONNECTION);
    }
    // The server saw the client go: it does not wait for the rest of a login.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The log is written by another process and may lag behind the exception. It is polled every
    // 20 ms for at most 5 s, and the check after the loop gives the verdict.
    while (server_->readLog().find("Received disconnect") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(server_->readLog().find("Received disconnect"), std::string::npos);
}

TEST_F(LoginTest, NoSecretInATraceLogOfAFullLogin) {
    startSshd();
    const fs::path log = dir_ / "trace.log";
    // Tracing starts before the key is made and before both logins, so reading the encrypted key
    // file is covered along with the network traffic.
    Log::getDefaultContext().enableFile(LogLevel::TRACE, log, 1, 64 * 1024 * 1024);
    const fs::path key = makeKey("traced", "ed25519", "-N 'key pass phrase'");
    server_->authorizeKey(publicLine(key));
    {
        // Two logins follow one another, because each handles a different secret: first the
        // account's password, then the passphrase of a key file.
        auto b = builder();
        b.withPassword(SecureString(testAccount().password));
        b.build()->close();
    }
    {
        auto b = builder();
        b.withPrivateKeyFile(key, SecureString("key pass phrase"));
        b.build()->close();
    }
    const std::string text = readText(log);
    // Has to hold for the two checks below to mean anything: an empty log would contain no secret
    // either.
    EXPECT_NE(text.find("SSH_MSG_USERAUTH_REQUEST"), std::string::npos) << "TRACE lines were written";
    EXPECT_EQ(text.find(testAccount().password), std::string::npos);
    EXPECT_EQ(text.find("key pass phrase"), std::string::npos);
}

TEST_F(LoginTest, RemotePublicKeysAreThoseOfTheFirstExchangeOnly) {
    startSshd();
    auto b = builder();
    b.withPassword(SecureString(testAccount().password));
    auto client = b.build();
    ASSERT_TRUE(client->isAuthenticated());
    const auto first = client->getRemotePublicKeys();
    ASSERT_FALSE(first.empty());
    // Shared with the listener by value, so the counter stays valid even if an event arrives after
    // the test has returned.
    auto exchanges = std::make_shared<std::atomic<int>>(0);
    // Added after the login, when the first exchange is already over, so the counter sees only
    // exchanges that follow.
    client->getTransport()->getConnectionEntry()->addEventListener(makeEventListener([exchanges](const Event& e) {
        if (e.getId() == EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) {
            ++*exchanges;
        }
    }));
    client->getTransport()->sendKeyExchangeInit();
    // Waits for at most 500 times 20 ms, which is 10 s. The assertion then wants exactly one
    // exchange, the one started above.
    for (int i = 0; i < 500 && exchanges->load() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(exchanges->load(), 1) << "no re-key";
    // The list was copied before the second exchange, so a client that replaced or extended its
    // keys on a re-key would differ here.
    EXPECT_EQ(client->getRemotePublicKeys(), first);
    client->close();
}

// What the tests read of the events a connection fires. Events hold their connection, whose
// context holds this listener: keeping whole events would make a cycle.
struct Recorded {
    // An empty optional means that the event did not carry the attribute, or not in the expected
    // type. A missing reason becomes an empty text.
    int32_t id = 0;
    std::optional<std::chrono::system_clock::time_point> started, finished;
    std::optional<std::vector<std::string>> methods;
    std::string reason;
};

// The listener shares the state, so a late event after the test is harmless.
class EventRecorder {
  public:
    EventListenerPtr listener() {
        return makeEventListener([state = state_](const Event& e) {
            using Time = std::chrono::system_clock::time_point;
            // The record is filled before the lock is taken, so the mutex is held only while it is
            // appended and the waiting thread is woken.
            Recorded r;
            r.id = e.getId();
            if (const auto* t = e.getAttributeAs<Time>("OP_STARTED")) {
                r.started = *t;
            }
            if (const auto* t = e.getAttributeAs<Time>("OP_FINISHED")) {
                r.finished = *t;
            }
            if (const auto* m = e.getAttributeAs<std::vector<std::string>>("AUTHENTICATION_METHODS")) {
                r.methods = *m;
            }
            r.reason = e.getAttributeText("REASON").value_or("");
            std::lock_guard lock(state->mutex);
            state->events.push_back(std::move(r));
            state->changed.notify_all();
        });
    }
    // Also finds events recorded before the call, since the whole list is searched before any
    // waiting. The search does not stop at the first match, so with several events of one id the
    // latest is returned. After 10 s without a match the result is empty.
    std::optional<Recorded> waitFor(int32_t id) {
        std::unique_lock lock(state_->mutex);
        std::optional<Recorded> found;
        state_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& e : state_->events) {
                if (e.id == id) {
                    found = e;
                }
            }
            return found.has_value();
        });
        return found;
    }

  private:
    // Held by a shared_ptr that each listener copies, so the mutex and the list live as long as
    // the last listener and not just as long as the recorder.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Recorded> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Both times present and in order.
void expectTimes(const Recorded& e) {
    // The two assertions guard the dereferences below. As in any helper function, a failed ASSERT
    // leaves only this function, and the calling test goes on.
    ASSERT_TRUE(e.started) << e.id;
    ASSERT_TRUE(e.finished) << e.id;
    EXPECT_LE(*e.started, *e.finished) << e.id;
    EXPECT_LT(*e.finished - *e.started, std::chrono::seconds(30)) << e.id;
}

// Counts notices of an established connection. The lock and condition variable let a test wait for
// a notice that comes from another thread, without polling.
class EstablishedCounter : public ClientStateListener {
  public:
    void established(TransportProtocol&) override {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock lock(mutex);
        // Satisfied by n or more notices, and at once if they have already arrived. The test
        // therefore checks separately that the count is exactly 1.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

TEST_F(LoginTest, LoginAndCloseNotices) {
    startSshd();
    const fs::path log = dir_ / "debug.log";
    Log::getDefaultContext().enableFile(LogLevel::DEBUG, log, 1, 64 * 1024 * 1024);
    EventRecorder events;
    auto established = std::make_shared<EstablishedCounter>();
    auto b = builder();
    b.withPassword(SecureString(testAccount().password))
        .withStateListener(established)
        .withEventListener(events.listener())
        .onConfiguration([](SshClientContext& ctx) {
            // The fixed-group exchange logs the server's host key.
            ctx.keyExchanges().removeAllBut("diffie-hellman-group14-sha256");
            // The list has been cut to this one method just before, so the preference names
            // something that is still available, and the server cannot settle on another method.
            ctx.setPreferredKeyExchange("diffie-hellman-group14-sha256");
        });
    auto client = b.build();
    ASSERT_TRUE(client->isAuthenticated());
    EXPECT_TRUE(established->waitFor(1));
    // Waits instead of looking once, since the event may be recorded a little after build()
    // returns.
    const auto login = events.waitFor(EventCodes::EVENT_AUTHENTICATION_METHODS_RECEIVED);
    ASSERT_TRUE(login);
    expectTimes(*login);
    ASSERT_TRUE(login->methods);
    EXPECT_EQ(*login->methods, client->getCompletedMethods());
    // Taken while the connection is open and compared with the logged host key line further down.
    const std::string fingerprint = client->getTransport()->getHostKey()->getFingerprint();
    client->close();
    const auto closed = events.waitFor(EventCodes::EVENT_DISCONNECTED);
    ASSERT_TRUE(closed);
    expectTimes(*closed);
    // Closing the connection must not count as a second notice.
    EXPECT_EQ(established->count, 1);

    const std::string text = readText(log);
    Log::getDefaultContext().loadFile();
    // Returns the log text from the first occurrence of start to the end of that line, or an empty
    // string if there is none. A missing line therefore fails the checks below, because nothing
    // can be found in an empty text.
    auto lineWith = [&](const std::string& start) {
        const auto at = text.find(start);
        return at == std::string::npos ? std::string()
                                       : text.substr(at, text.find('\n', at) - at);
    };
    EXPECT_NE(lineWith("Remote side supports the signature algorithms ").find("ssh-ed25519"),
              std::string::npos);
    EXPECT_FALSE(lineWith("Received SSH_MSG_KEXDH_INIT f=").empty());
    // Shown as algorithm and fingerprint only.
    EXPECT_NE(lineWith("Host key: ").find(fingerprint), std::string::npos) << lineWith("Host key: ");
    EXPECT_FALSE(lineWith("Logging off user").empty());
}

TEST_F(LoginTest, TheServersDisconnectIsReportedWithItsTimes) {
    // One wrong answer is all sshd allows: it answers with SSH_MSG_DISCONNECT.
    startSshd({"MaxAuthTries 1"});
    // The recorder is attached through the builder, since build() throws here and no client is
    // returned to ask afterwards.
    EventRecorder events;
    auto b = builder();
    b.withPassword(SecureString("not-the-password")).withEventListener(events.listener());
    // The password method queued behind keyboard-interactive never gets its turn: the
    // disconnect fails it too, at once, instead of leaving the connect to its time-out.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(b.build(), IOException);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // The disconnect is recorded as two events: this one for the server's message, which carries
    // the reason, and EVENT_DISCONNECTED for the end of the connection. Both must have their start
    // and finish times.
    const auto received = events.waitFor(EventCodes::EVENT_RECEIVED_DISCONNECT);
    ASSERT_TRUE(received) << server_->readLog();
    expectTimes(*received);
    EXPECT_NE(received->reason.find("Too many authentication"), std::string::npos)
        << received->reason;
    const auto closed = events.waitFor(EventCodes::EVENT_DISCONNECTED);
    ASSERT_TRUE(closed);
    expectTimes(*closed);
}

// Never answers: sends nothing and never completes.
class SilentAuthenticator : public SimpleClientAuthenticator {
  public:
    // Returns at once without completing, so no thread is blocked here and only the connect
    // deadline can end the login.
    void authenticate(AuthenticationTransport&, const std::string&) override {}
    std::string getName() const override { return "silent"; }
};

TEST_F(LoginTest, BuilderOptionsAndTheirDefaults) {
    startSshd();
    {
        // No authenticators: connected, not authenticated, no error; an emptied user is "guest".
        auto b = builder();
        // The second call replaces the first, so this shows that the fallback name applies to a
        // user that was set and then emptied.
        b.withUsername("someone").withUsername("");
        auto client = b.build();
        EXPECT_TRUE(client->isConnected());
        EXPECT_FALSE(client->isAuthenticated());
        EXPECT_EQ(client->getContext()->getUsername(), "guest");
        EXPECT_EQ(client->getHostname(), "127.0.0.1");
        EXPECT_EQ(client->getPort(), server_->port());
        // The server proves its host key during the key exchange, before any authentication, so
        // the keys are known without a login.
        EXPECT_FALSE(client->getRemotePublicKeys().empty());
        client->close();
        // A second end of the connection has to be harmless, in whichever way it is asked for.
        client->disconnect();  // nothing left to do
        EXPECT_FALSE(client->isConnected());
    }
    {
        // Key pairs go first, before the authenticators given earlier.
        const fs::path key = makeKey("identity", "ed25519");
        server_->authorizeKey(publicLine(key));
        // The key has no passphrase, hence nullopt. The pair is passed as an object, so this path
        // does not depend on the client reading a key file.
        auto pair = SshPrivateKeyFileFactory::parse(key)->toKeyPair(std::nullopt);
        auto b = builder();
        b.withPassword(SecureString(testAccount().password)).addIdentities({pair});
        auto client = b.build();
        // The password was added first and would have worked too. That only publickey completed
        // shows that the identity was tried before it.
        EXPECT_EQ(client->getCompletedMethods(), std::vector<std::string>{"publickey"});
    }
    {
        // A method that never finishes fails the connect once its one deadline has passed,
        // and the text says so; a second method gets no time of its own.
        auto b = builder();
        // Two authenticators that do not answer share the 1500 ms. If each had its own time-out,
        // the connect would take at least 3000 ms, above the limit of 2900 ms checked at the end.
        b.withConnectTimeout(std::chrono::milliseconds(1500))
            .addAuthenticators({std::make_shared<SilentAuthenticator>(),
                                std::make_shared<SilentAuthenticator>()});
        const auto started = std::chrono::steady_clock::now();
        try {
            b.build();
            ADD_FAILURE() << "connected";
        } catch (const SshException& e) {
            // The text gives the time-out, the stage that was reached and the name of the
            // authenticator that was being waited for.
            EXPECT_NE(std::string(e.what()).find(
                          "timed out after 1500 ms during authentication (no answer to silent)"),
                      std::string::npos)
                << e.what();
        }
        // Below two deadlines' worth, with room for a loaded machine's close.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    }
}

TEST_F(LoginTest, DropbearWithPasswordAndKey) {
    // SetUp() has already asked for the regular server; this adds the condition that dropbear is
    // there too.
    TARNWELL_REQUIRE_DROPBEAR();
    server_ = SshTestServer::dropbear();
    const fs::path key = makeKey("dropbear", "ed25519");
    // The key is authorized before either login, but the first builder is given no key and so can
    // use only the password.
    server_->authorizeKey(publicLine(key));
    {
        // The block ends the first client before the second connects, so the two logins do not
        // overlap on the server.
        auto b = builder();
        b.withPassword(SecureString(testAccount().password));
        auto client = b.build();
        EXPECT_TRUE(client->isAuthenticated());
        EXPECT_EQ(client->getCompletedMethods(), std::vector<std::string>{"password"});
    }
    {
        auto b = builder();
        b.withPrivateKeyFile(key);
        auto client = b.build();
        EXPECT_TRUE(client->isAuthenticated());
        EXPECT_EQ(client->getCompletedMethods(), std::vector<std::string>{"publickey"});
    }
}

}  // namespace
}  // namespace tarnwell::ssh
