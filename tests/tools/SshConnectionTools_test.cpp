/*
 * Runs the SSH and shell tools against a fake SSH client API and checks the JSON they return,
 * their error texts and the requests that reached the fake. A test takes a handle from connect(),
 * and most exec tests then hand exec() a script that plays the server: it feeds output, sends an
 * exit status and closes the channel while the tool waits. Afterwards the test compares the result
 * with what ops->lastSession() recorded. The switches and handlers on ops are shared state and
 * stay set until a test changes them, so their order within a test matters. Handles are looked up
 * in registry, which shows whether a failed or closed one is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/core/FakeSsh.h"
#include "mcp/CallCancellation.h"
#include "mcp/Json.h"
#include "ssh/common/Exceptions.h"
#include "tools/McpToolset.h"
#include "tools/FakeSshHarness.h"

namespace tarnwell::tools {
namespace {

using namespace std::chrono_literals;
using testing_fakes::FakeSession;
using testing_fakes::FakeSshClient;
using testing_fakes::FakeSshOperations;
using app::SessionStream;
using FP = ssh::ForwardingPolicy::ForwardingPermission;

constexpr std::int32_t NO_EXIT = app::SshOperations::NO_EXIT_STATUS;

// The SSH tools over a registry whose SSH client API is the fake.
class SshConnectionToolsTest : public FakeSshHarness {
  protected:
    // No port is given, so the connection goes to 22; the texts that name h.test:22 further down
    // depend on this.
    std::string connect() {
        return ok("ssh_connect", {{"host", "h.test"}, {"username", "u"}, {"password", "pw"}})
            ["sshHandle"];
    }
    // An exec whose command the fake answers by running `script` on the channel.
    Json exec(const std::string& ssh, Json extra,
              std::function<void(FakeSession&)> script) {
        // The handler stays installed after exec() returns, so it holds its own copy of the
        // script. The session is held by reference and has to outlive the script that runs on it.
        ops->onExec = [script](FakeSession& s, const std::string&) {
            s.scripts.emplace_back([&s, script] { script(s); });
        };
        Json args = {{"sshHandle", ssh}, {"command", "cmd"}};
        // Keys in extra replace those already in args, so a test can override the command or the
        // handle as well as add timeoutMs or charset.
        args.update(extra);
        auto r = run("ssh_exec", args);
        // An error comes back as a plain JSON string and a success as an object, so a caller can
        // compare the value with an error text or tell the two apart with is_string() and
        // is_object(). A success without structured content gives null.
        return r.isError ? Json(text(r)) : r.structuredContent.value_or(Json());
    }

};

TEST_F(SshConnectionToolsTest, SchemasListTheArgumentsInOrder) {
    // A name the server doesn't list gives a null Json, whose "type" is not "object", so a missing
    // tool fails the first check of its row.
    auto schema = [&](const std::string& name) {
        for (const auto& t : server.tools()) {
            if (t.tool.name == name) {
                return t.tool.inputSchema;
            }
        }
        return Json();
    };
    struct Case {
        const char* tool;
        std::vector<std::string> properties;
        Json required;
    };
    const Case cases[] = {
        {"ssh_connect",
         {"host", "port", "username", "password", "privateKeyPath", "privateKeyPassphrase",
          "keyboardInteractivePassword", "connectTimeoutMs", "idleConnectionTimeoutSeconds",
          "halvardEnabled", "fallbackAuthentication", "halvardServer", "halvardIgnoreSslTrust",
          "halvardCertificateType", "halvardTimezone", "confirm"},
         {"host", "username"}},
        {"ssh_status", {"sshHandle"}, {"sshHandle"}},
        {"ssh_exec", {"sshHandle", "command", "timeoutMs", "charset"}, {"sshHandle", "command"}},
        {"shell_open",
         {"sshHandle", "pty", "term", "cols", "rows", "command", "timeoutMs"},
         {"sshHandle"}},
        {"shell_write", {"shellHandle", "data", "appendNewline"}, {"shellHandle", "data"}},
        {"shell_read", {"shellHandle", "maxBytes", "base64"}, {"shellHandle"}},
    };
    for (const auto& c : cases) {
        Json s = schema(c.tool);
        EXPECT_EQ(s["type"], "object") << c.tool;
        // Both sides are vectors, so an argument that moved fails here just as a missing one does.
        EXPECT_EQ(keys(s["properties"]), c.properties) << c.tool;
        EXPECT_EQ(s["required"], c.required) << c.tool;
    }
    Json idle = schema("ssh_connect")["properties"]["idleConnectionTimeoutSeconds"];
    EXPECT_EQ(idle["minimum"], 0);
    EXPECT_EQ(idle["description"],
              "Override the established SSH connection idle timeout in seconds. Use 0 to disable "
              "it.");
    EXPECT_EQ(schema("ssh_exec")["properties"]["charset"]["default"], "UTF-8");
    EXPECT_EQ(schema("shell_open")["properties"]["term"]["default"], "xterm");
    // ssh_close has no row in the table; being equal to ssh_status, which has one, covers it.
    EXPECT_EQ(schema("ssh_status"), schema("ssh_close"));
}

TEST_F(SshConnectionToolsTest, ConnectPassesTheCallsCredentialsAndRegistersTheClient) {
    Json r = ok("ssh_connect", {{"host", "h.test"},
                                {"port", 2222},
                                {"username", "u"},
                                {"password", "pw"},
                                {"privateKeyPath", "/k"},
                                {"privateKeyPassphrase", "pp"},
                                {"keyboardInteractivePassword", true},
                                {"connectTimeoutMs", 5000},
                                {"idleConnectionTimeoutSeconds", 0},
                                {"confirm", true}});
    EXPECT_EQ(keys(r), (std::vector<std::string>{"sshHandle", "host", "port", "authenticated",
                                                 "remotePublicKeys", "halvardAttempted",
                                                 "halvardCertAttempted",
                                                 "fallbackAuthenticationUsed"}));
    // The recorded line has the words password and passphrase where pw and pp were given, so it
    // shows that both secrets arrived but not their values. The idle timeout of 0 is listed, which
    // keeps "disable it" apart from "not given".
    EXPECT_EQ(ops->connects,
              std::vector<std::string>{
                  "h.test:2222 u password key=/k passphrase kbdint timeout=5000 idle=0"});
    EXPECT_EQ(r["host"], "h.test");
    EXPECT_EQ(r["port"], 2222);
    EXPECT_EQ(r["authenticated"], true);
    EXPECT_EQ(r["remotePublicKeys"], (Json{"rsa-sha2-512", "ssh-ed25519"}));
    // No registration: the certificate step is not attempted.
    EXPECT_EQ(r["halvardAttempted"], true);
    EXPECT_EQ(r["halvardCertAttempted"], false);
    EXPECT_EQ(r["fallbackAuthenticationUsed"], false);
    // The handle must resolve in the registry, since the later tools find the client through it.
    EXPECT_NE(registry->ssh(r["sshHandle"]), nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(r["sshHandle"]).rfind("ssh-", 0), 0u);

    // Defaults, and halvardEnabled reported as given.
    Json plain = ok("ssh_connect", {{"host", "h2"}, {"username", "u"}, {"halvardEnabled", false}});
    // With only a host and a user, the port becomes 22 and the connect timeout 30000 ms. No idle
    // entry appears, so an omitted idle timeout is not passed on as 0.
    EXPECT_EQ(ops->connects.back(), "h2:22 u timeout=30000");
    // The first call left halvardEnabled out and reported true, so the argument counts as on
    // unless it is false.
    EXPECT_EQ(plain["halvardAttempted"], false);
    EXPECT_NE(plain["sshHandle"], r["sshHandle"]);
}

TEST_F(SshConnectionToolsTest, ConnectionsMayBindOnAnyAddressTheyName) {
    connect();
    const ssh::ForwardingPolicy& policy = ops->lastPolicy;
    EXPECT_TRUE(policy.check(FP::TCP));
    EXPECT_TRUE(policy.check(FP::GATEWAY));
    EXPECT_TRUE(policy.allowsDomainSocket());
    for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "0.0.0.0", "::",
                                "192.0.2.7"}) {
        EXPECT_TRUE(policy.allowsTcpBind(address)) << address;
    }
    // The .invalid domain is reserved and never resolves. Even a policy that binds on all the
    // addresses above has to refuse a name that gives no address.
    EXPECT_FALSE(policy.allowsTcpBind("no-such-host.invalid"));
    // No destinations configured: remote tunnels may reach any.
    EXPECT_TRUE(policy.getValidator()->allowedDestinations().empty());
    // The window may grow to 4 MiB, which is 128 times the 32768 minimum below.
    EXPECT_EQ(policy.getMaxWindow().longValue(), 4 * 1024 * 1024);
    EXPECT_EQ(policy.getMinWindow().longValue(), 32768);
    EXPECT_EQ(policy.getMaxPacket(), 65536);

    // A policy granting anything grants TCP; GATEWAY binds anywhere; none grants nothing.
    auto unixOnly = ssh::ForwardingPolicy::ForwardingPolicyBuilder::create()
                        .addPermissions({FP::UNIX_DOMAIN_SOCKET})
                        .build();
    EXPECT_TRUE(unixOnly.check(FP::TCP));
    auto all = ssh::ForwardingPolicy::ForwardingPolicyBuilder::create().allowAll().build();
    EXPECT_TRUE(all.allowsTcpBind("0.0.0.0"));
    // A default-built policy has no permissions, so even loopback is refused.
    EXPECT_FALSE(ssh::ForwardingPolicy().allowsTcpBind("127.0.0.1"));
}

TEST_F(SshConnectionToolsTest, ConnectFailuresAreTheToolsErrorsAndRegisterNothing) {
    struct Case {
        Json args;
        std::string error;
    };
    // The rows with a NUL pass an explicit length, because building the string from the literal
    // alone would stop at the NUL and send a valid "h" or "/k". The 7 counts h, the NUL and the
    // five characters of ".evil"; the 4 counts "/k", the NUL and x.
    const Case cases[] = {
        {{{"username", "u"}}, "ssh_connect failed: Missing required argument: host"},
        {{{"host", " "}, {"username", "u"}}, "ssh_connect failed: Blank argument: host"},
        {{{"host", "h"}, {"username", "u"}, {"port", "x"}},
         "ssh_connect failed: For input string: \"x\""},
        {{{"host", "h"}, {"username", "u"}, {"idleConnectionTimeoutSeconds", -1}},
         "ssh_connect requires idleConnectionTimeoutSeconds >= 0"},
        {{{"host", std::string("h\0.evil", 7)}, {"username", "u"}},
         "ssh_connect requires host and privateKeyPath without NUL characters"},
        {{{"host", "h"}, {"username", "u"}, {"privateKeyPath", std::string("/k\0x", 4)}},
         "ssh_connect requires host and privateKeyPath without NUL characters"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error("ssh_connect", c.args), c.error) << c.args.dump();
    }
    // All six rows must be turned down before the client API is called, so no connect was
    // recorded.
    EXPECT_TRUE(ops->connects.empty());

    // The client's own failure, with the call's secrets taken out should it echo one.
    ops->onConnect = [](const app::SshConnectSettings& s) -> std::shared_ptr<ssh::SshClient> {
        // Both optionals are dereferenced, so this handler only suits calls that pass a password
        // and a key passphrase, as the next two do.
        throw ssh::IOException("Authentication failed for " + *s.password + " and " +
                               *s.privateKeyPassphrase);
    };
    // Both secrets are long enough to be replaced, at 8 and 11 characters. The two 3-character
    // ones in the next call are left alone; replacing "for" would also have damaged the message's
    // own "for".
    EXPECT_EQ(error("ssh_connect", {{"host", "h"},
                                    {"username", "u"},
                                    {"password", "hunter2!"},
                                    {"privateKeyPassphrase", "open sesame"}}),
              "ssh_connect failed: Authentication failed for <redacted> and <redacted>");
    // A short one is an ordinary word of the message more often than an echo.
    EXPECT_EQ(error("ssh_connect", {{"host", "h"},
                                    {"username", "u"},
                                    {"password", "for"},
                                    {"privateKeyPassphrase", "and"}}),
              "ssh_connect failed: Authentication failed for for and and");
    // The client's summary keeps the refusal it wraps: host, key type and fingerprint.
    ops->onConnect = [](const app::SshConnectSettings&) -> std::shared_ptr<ssh::SshClient> {
        // The chain has three links: the summary, an exception built from nothing but the refusal,
        // and the refusal itself. The expected text holds the first and the last once each, so the
        // middle link must add no text of its own.
        auto refusal = std::make_exception_ptr(ssh::SshException(
            "The host key of [h]:22 has changed: it offered the ssh-ed25519 key SHA256:AbC",
            ssh::SshException::KEY_EXCHANGE_FAILED));
        throw ssh::SshException("Failed to authenticate user u at h:22",
                                ssh::SshException::KEY_EXCHANGE_FAILED,
                                std::make_exception_ptr(ssh::SshException(refusal)));
    };
    EXPECT_EQ(error("ssh_connect", {{"host", "h"}, {"username", "u"}}),
              "ssh_connect failed: Failed to authenticate user u at h:22: The host key of [h]:22 "
              "has changed: it offered the ssh-ed25519 key SHA256:AbC");
    ops->onConnect = [](const app::SshConnectSettings&) -> std::shared_ptr<ssh::SshClient> {
        // An exception without a message must still give the caller something to read, hence "I/O
        // error" after the prefix.
        throw ssh::IOException();
    };
    EXPECT_EQ(error("ssh_connect", {{"host", "h"}, {"username", "u"}}),
              "ssh_connect failed: I/O error");
    // Checked once at the end, after every kind of failure above, so a handle left behind by any
    // of them would show here.
    EXPECT_TRUE(registry->snapshot()["ssh"].empty());
}

TEST_F(SshConnectionToolsTest, StatusReportsTheClientInOrder) {
    std::string id = connect();
    Json s = ok("ssh_status", {{"sshHandle", id}});
    // Comparing the dumped text makes the order of the keys count as well as their values.
    EXPECT_EQ(s.dump(), Json({{"sshHandle", id},
                              {"connected", true},
                              {"authenticated", true},
                              {"host", "h.test"},
                              {"port", 22},
                              {"remoteIdentification", "SSH-2.0-Fake_1.0"}})
                            .dump());
    // The flag changes on the registered client itself, so the next status call shows that the
    // tool asks the client each time. A dropped connection also has to report authenticated as
    // false.
    std::dynamic_pointer_cast<FakeSshClient>(registry->ssh(id))->connected = false;
    s = ok("ssh_status", {{"sshHandle", id}});
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["authenticated"], false);
    EXPECT_NE(registry->ssh(id), nullptr);  // stays until ssh_close
    EXPECT_EQ(error("ssh_status", {{"sshHandle", "ssh-x"}}), "Unknown sshHandle: ssh-x");
    // A missing handle leaves run() as an exception, while ssh_connect turns its missing host into
    // an error result. Tests of the two need different checks.
    EXPECT_THROW(run("ssh_status", Json::object()), ssh::IllegalArgumentException);
}

TEST_F(SshConnectionToolsTest, ExecReturnsBothStreamsAndTheExitCode) {
    std::string id = connect();
    // Only 0 counts as success. 255 is the largest status an 8-bit exit code can hold and must not
    // come back as a negative number.
    for (int status : {0, 1, 3, 255}) {
        Json r = exec(id, Json::object(), [status](FakeSession& s) {
            s.feed(SessionStream::STDOUT, "out");
            s.feed(SessionStream::STDERR, "err");
            // The status goes out before the close, because a channel that closes without one is
            // reported as NO_EXIT.
            s.exit(status);
            s.remoteClose();
        });
        ASSERT_TRUE(r.is_object()) << r;
        EXPECT_EQ(keys(r), (std::vector<std::string>{"sshHandle", "command", "mode", "stateful",
                                                     "stdout", "stderr", "exitCode",
                                                     "succeeded"}));
        EXPECT_EQ(r["stdout"], "out");
        EXPECT_EQ(r["stderr"], "err");
        EXPECT_EQ(r["exitCode"], status);
        EXPECT_EQ(r["succeeded"], status == 0);
        EXPECT_EQ(r["mode"], "exec");
        EXPECT_EQ(r["stateful"], false);
    }
    // Standard input ends as soon as the command runs; a command that ended is not signalled.
    EXPECT_EQ(ops->lastSession()->requests, (std::vector<std::string>{"exec UTF-8 cmd", "eof"}));
    EXPECT_EQ(ops->lastSession()->closes, 1);  // closed by the call, once
}

TEST_F(SshConnectionToolsTest, ExecWaitsForAnExitStatusThatFollowsTheStreamsEnd) {
    std::string id = connect();
    Json r = exec(id, Json::object(), [](FakeSession& s) {
        s.feed(SessionStream::STDOUT, "done\n");
        s.remoteEof();
        // The pause puts the status clearly after the end of the streams. A tool that returned as
        // soon as both streams ended would report NO_EXIT here instead of 0.
        std::this_thread::sleep_for(150ms);
        s.exit(0);
    });
    EXPECT_EQ(r["exitCode"], 0) << r;
    EXPECT_EQ(r["succeeded"], true);

    // A command ended by a signal: the server closes without a status.
    r = exec(id, Json::object(), [](FakeSession& s) {
        s.remoteEof();
        std::this_thread::sleep_for(50ms);
        s.remoteClose();
    });
    // With no status to report, the result is still a normal one: exitCode holds the marker value
    // and succeeded is false.
    EXPECT_EQ(r["exitCode"], NO_EXIT) << r;
    EXPECT_EQ(r["succeeded"], false);
}

TEST_F(SshConnectionToolsTest, TimedOutExecClosesItsChannelAndLeavesTheConnectionUsable) {
    std::string id = connect();
    auto start = std::chrono::steady_clock::now();
    // The script sends neither a status nor a close, so only the 300 ms deadline can end this
    // call. What was already received is not returned; the result is the error text alone.
    Json r = exec(id, {{"timeoutMs", 300}}, [](FakeSession& s) { s.feed(SessionStream::STDOUT, "partial"); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r, "ssh_exec timed out after 300 ms.");
    // The bound is well above 300 ms to leave room for a slow machine, yet low enough to show that
    // nothing waits much past the deadline.
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(ops->lastSession()->closed);
    // A command cut off by the tool gets end-command as its last request, unlike one that finished
    // by itself, whose list stops at eof.
    EXPECT_EQ(ops->lastSession()->requests.back(), "end-command");
    EXPECT_TRUE(registry->ssh(id)->isConnected());
    // Exit status after the deadline's end counts as none; the next call works.
    r = exec(id, Json::object(), [](FakeSession& s) {
        s.exit(0);
        s.remoteClose();
    });
    EXPECT_EQ(r["exitCode"], 0) << r;
}

TEST_F(SshConnectionToolsTest, ExecErrors) {
    std::string id = connect();
    // Zero is refused here, while shell_open accepts a timeoutMs of 0.
    EXPECT_EQ(error("ssh_exec", {{"sshHandle", id}, {"command", "c"}, {"timeoutMs", 0}}),
              "ssh_exec requires timeoutMs > 0");
    EXPECT_EQ(error("ssh_exec", {{"sshHandle", id}, {"command", "c"}, {"charset", "x-nope"}}),
              "ssh_exec invalid charset: x-nope");
    EXPECT_EQ(error("ssh_exec", {{"sshHandle", "ssh-x"}, {"command", "c"}}),
              "Unknown sshHandle: ssh-x");
    EXPECT_THROW(run("ssh_exec", {{"sshHandle", id}, {"command", " "}}),
                 ssh::IllegalArgumentException);
    // The channel opens but the exec request on it is refused, so the tool holds an open channel
    // when it fails and has to close it. The switch is set back before the next case, which would
    // otherwise stop at the same point.
    ops->execOk = false;
    EXPECT_EQ(error("ssh_exec", {{"sshHandle", id}, {"command", "c"}}),
              "SSH exec request failed.");
    EXPECT_TRUE(ops->lastSession()->closed);
    ops->execOk = true;
    ops->refuseOpen = true;
    // The 700 in the message is the call's own timeoutMs, so that limit covers opening the channel
    // too and not just running the command.
    EXPECT_EQ(error("ssh_exec", {{"sshHandle", id}, {"command", "c"}, {"timeoutMs", 700}}),
              "ssh_exec failed: Session was not opened after 700 ms timeout threshold");
    ops->refuseOpen = false;

    // The server goes away mid-command: a clear error, at once.
    auto client = std::dynamic_pointer_cast<FakeSshClient>(registry->ssh(id));
    auto start = std::chrono::steady_clock::now();
    Json r = exec(id, Json::object(), [client](FakeSession& s) {
        s.feed(SessionStream::STDOUT, "half");
        // The client goes down before the channel reports the loss, so a call woken by
        // connectionLost() already finds it disconnected.
        client->connected = false;
        s.connectionLost();
    });
    EXPECT_EQ(r, "ssh_exec failed: The connection to h.test:22 was lost before the command "
                 "finished");
    // No timeoutMs is passed, so returning within a second shows that the loss itself ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // With an exit status already in, and the reason the connection ended named.
    client->connected = true;
    // The reason is added after a colon. The case before had none, and its message ends at
    // "finished".
    ops->lostReason = "Channel data received after EOF on channel 0";
    r = exec(id, Json::object(), [client](FakeSession& s) {
        s.feed(SessionStream::STDOUT, "all");
        // Even a status of 0 does not make this a success, because the channel never closed in the
        // normal way before the connection went.
        s.exit(0);
        client->connected = false;
        s.connectionLost();
    });
    EXPECT_EQ(r, "ssh_exec failed: The connection to h.test:22 was lost before the command "
                 "finished: Channel data received after EOF on channel 0");
}

TEST_F(SshConnectionToolsTest, ExecDecodesWithTheCharsetAndKeepsLargeOutputWhole) {
    std::string id = connect();
    Json r = exec(id, {{"charset", "ISO-8859-1"}}, [](FakeSession& s) {
        s.feed(SessionStream::STDOUT, "caf\xE9");
        s.feed(SessionStream::STDERR, "\xFF");
        s.exit(0);
        s.remoteClose();
    });
    // The byte E9 is é in ISO-8859-1 and becomes C3 A9 in UTF-8; on stderr, FF is ÿ and becomes C3
    // BF.
    EXPECT_EQ(r["stdout"], "caf\xC3\xA9");
    EXPECT_EQ(r["stderr"], "\xC3\xBF");
    EXPECT_EQ(ops->lastSession()->requests.front(), "exec ISO-8859-1 cmd");
    // Blank charset: UTF-8, invalid bytes replaced.
    r = exec(id, {{"charset", " "}}, [](FakeSession& s) {
        // E2 82 is the start of a three-byte character whose last byte never comes. The two bytes
        // together give one U+FFFD, which is EF BF BD, and not one each.
        s.feed(SessionStream::STDOUT, "a\xE2\x82");
        s.remoteClose();
    });
    EXPECT_EQ(r["stdout"], "a\xEF\xBF\xBD");

    // Up to the limit, both streams together, the output comes back whole.
    const std::string chunk(64 * 1024, 'x');
    // Stopping one chunk short leaves 64 KiB of room for stderr, which gets a single byte per
    // chunk, so the sum of both streams stays within the limit.
    const int chunks = static_cast<int>(McpToolset::MAX_EXEC_OUTPUT / chunk.size()) - 1;
    r = exec(id, Json::object(), [&chunk, chunks](FakeSession& s) {
        for (int i = 0; i < chunks; ++i) {
            s.feed(SessionStream::STDOUT, chunk);
            s.feed(SessionStream::STDERR, "e");
        }
        s.exit(0);
        s.remoteClose();
    });
    // The writes alternated between the streams, so exact sizes show that nothing was dropped and
    // nothing landed in the wrong stream.
    EXPECT_EQ(std::string(r["stdout"]).size(), chunks * chunk.size());
    EXPECT_EQ(std::string(r["stderr"]).size(), static_cast<std::size_t>(chunks));
}

// The bytes the JSON-RPC message of a result takes, but for its envelope.
std::size_t messageBytes(const mcp::CallToolResult& r) { return mcp::jsonTextSize(r.toJson()); }

TEST_F(SshConnectionToolsTest, ExecCountsItsOutputAsTheResultCarriesIt) {
    std::string id = connect();
    // A NUL takes 13 bytes in the result (\u0000, then \\u0000), a quote 6, "é" 4.
    const std::size_t limit = McpToolset::MAX_RESULT_BYTES;
    // The result carries the output twice, as structured content and as JSON text inside a string,
    // where the escapes are escaped again: 6 + 7 bytes for a NUL, 2 + 4 for a quote. The first row
    // leaves 16 KiB for the rest of the result, and the second is too large by its NULs alone. In
    // the third, each stream takes about half the limit and would fit without the other.
    const struct {
        const char* what;
        std::string out, err;
        bool fits;
    } cases[] = {
        {"NULs just below the limit", std::string((limit - 16 * 1024) / 13, '\0'), "", true},
        {"NULs just past it", std::string(limit / 13 + 1, '\0'), "", false},
        {"both streams together", std::string(limit / 26, '\0'), std::string(limit / 26 + 1, '\0'),
         false},
        {"quotes", std::string(limit / 6 + 1, '"'), "", false},
        {"non-ASCII text near the byte limit",
         [] {
             // The text grows by whole characters and ends 2 or 3 bytes below MAX_EXEC_OUTPUT, so
             // no é is cut. It is not escaped, so it costs just twice its size and has to fit.
             std::string s;
             while (s.size() + 2 <= McpToolset::MAX_EXEC_OUTPUT - 2) s += "\xC3\xA9";
             return s;
         }(),
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler is set directly instead of through exec(), because the test measures the
        // whole result and reads isError, which exec() does not return.
        ops->onExec = [&c](FakeSession& s, const std::string&) {
            s.scripts.emplace_back([&s, &c] {
                // The output goes out in 64 KiB pieces, and the loop stops once the tool has
                // closed the channel, as it may do when the output grows too large.
                for (std::size_t at = 0; at < c.out.size() && !s.isClosed(); at += 65536) {
                    s.feed(SessionStream::STDOUT, std::string_view(c.out).substr(at, 65536));
                }
                s.feed(SessionStream::STDERR, c.err);
                s.exit(0);
                s.remoteClose();
            });
        };
        const auto r = run("ssh_exec", {{"sshHandle", id}, {"command", "cmd"}});
        // The bound holds for refusals as well, so an error result must not repeat the large
        // output.
        EXPECT_LE(messageBytes(r), limit);
        if (c.fits) {
            ASSERT_FALSE(r.isError) << text(r).substr(0, 300);
            // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both
            // strings in full.
            EXPECT_TRUE((*r.structuredContent)["stdout"] == c.out);
        } else {
            ASSERT_TRUE(r.isError);
            EXPECT_TRUE(text(r).starts_with("ssh_exec failed: the command's output would make the "
                                            "result larger than " +
                                            std::to_string(limit) + " bytes"))
                << text(r);
            EXPECT_NE(text(r).find("Redirect the output to a file"), std::string::npos);
            EXPECT_EQ(ops->lastSession()->requests.back(), "end-command");
        }
    }
}

TEST_F(SshConnectionToolsTest, ExecOverItsOutputLimitEndsTheCommandAndSaysHowMuchCame) {
    std::string id = connect();
    const std::string chunk(64 * 1024, 'x');
    for (auto stream : {SessionStream::STDOUT, SessionStream::STDERR}) {
        Json r = exec(id, Json::object(), [&chunk, stream](FakeSession& s) {
            // More than the limit on one stream, a little on the other: the sum counts.
            s.feed(stream == SessionStream::STDOUT ? SessionStream::STDERR : SessionStream::STDOUT,
                   "a few bytes");
            // Because of the <=, the loop sends one chunk more than fits unless the channel closes
            // first. No status or close follows, so the call has to end the command itself.
            for (std::size_t sent = 0; sent <= McpToolset::MAX_EXEC_OUTPUT && !s.isClosed();
                 sent += chunk.size()) {
                s.feed(stream, chunk);
            }
        });
        ASSERT_TRUE(r.is_string()) << r.dump().substr(0, 200);
        EXPECT_TRUE(std::string(r).starts_with("ssh_exec failed: the command produced more than " +
                                               std::to_string(McpToolset::MAX_EXEC_OUTPUT) +
                                               " bytes of output"))
            << r;
        EXPECT_NE(std::string(r).find("Redirect the output to a file"), std::string::npos);
        EXPECT_EQ(ops->lastSession()->requests.back(), "end-command");
        EXPECT_TRUE(ops->lastSession()->closed);
    }
    // The handle stays usable.
    Json r = exec(id, Json::object(), [](FakeSession& s) {
        s.feed(SessionStream::STDOUT, "next");
        s.exit(0);
        s.remoteClose();
    });
    // The new command returns only its own output, with nothing left over from the two that were
    // cut off.
    EXPECT_EQ(r["stdout"], "next");
}

TEST_F(SshConnectionToolsTest, CancelledExecEndsTheCommandAtOnce) {
    std::string id = connect();
    auto cancellation = std::make_shared<mcp::CallCancellation>();
    // The thread cancels while the call is waiting for a command that never ends. It holds the
    // cancellation by shared pointer and is joined at the end of the test.
    std::jthread canceller([cancellation] {
        std::this_thread::sleep_for(200ms);
        cancellation->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Json r;
    {
        // exec() has no parameter for a cancellation; the tool call picks it up because it runs
        // while this scope is alive.
        mcp::CallCancellation::Scope scope(cancellation);
        // The empty script leaves just two ways out, the cancellation after 200 ms or the deadline
        // after 20 s, and the 2 s bound below tells them apart.
        r = exec(id, {{"timeoutMs", 20000}}, [](FakeSession&) {});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r, "ssh_exec cancelled; the command was ended.");
    EXPECT_EQ(ops->lastSession()->requests,
              (std::vector<std::string>{"exec UTF-8 cmd", "eof", "end-command"}));
}

TEST_F(SshConnectionToolsTest, ConcurrentExecsOnOneHandleEachGetTheirOwnResult) {
    std::string id = connect();
    // One handler is installed before the threads start and answers from the command it is given.
    // Calling exec() in each thread would replace the shared handler while other calls were using
    // it.
    ops->onExec = [](FakeSession& s, const std::string& command) {
        s.scripts.emplace_back([&s, command] {
            std::this_thread::sleep_for(20ms);
            s.feed(SessionStream::STDOUT, command);
            // "exit " is five characters long, so "exit 3" leaves "3" and the status 3. Output and
            // status both name the caller, and a mix-up between channels would show in either.
            s.exit(std::stoi(command.substr(5)));
            s.remoteClose();
        });
    };
    // The vector has its full size from the start, so each thread writes its own element and no
    // write moves the others.
    std::vector<Json> results(8);
    {
        // Leaving this block joins all the threads, so every result is in place before the loop
        // below reads it.
        std::vector<std::jthread> callers;
        for (int i = 0; i < 8; ++i) {
            callers.emplace_back([&, i] {
                auto r = run("ssh_exec",
                             {{"sshHandle", id}, {"command", "exit " + std::to_string(i)}});
                results[i] = r.structuredContent.value_or(Json());
            });
        }
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(results[i]["stdout"], "exit " + std::to_string(i));
        EXPECT_EQ(results[i]["exitCode"], i);
    }
}

TEST_F(SshConnectionToolsTest, ShellOpenRequestsAndModes) {
    std::string ssh = connect();
    struct Case {
        Json args;
        std::vector<std::string> requests;
        std::string mode;
    };
    // A blank term falls back to xterm and a blank command counts as none, so the second row still
    // starts a shell. The command alone decides between shell and exec; pty set to false only
    // drops the pty-req that otherwise comes first.
    const Case cases[] = {
        {Json::object(), {"pty-req xterm 120 40", "shell"}, "shell"},
        {{{"term", " "}, {"cols", 80}, {"rows", 24}, {"command", "   "}},
         {"pty-req xterm 80 24", "shell"},
         "shell"},
        {{{"term", "vt100"}, {"command", "top"}}, {"pty-req vt100 120 40", "exec UTF-8 top"}, "exec"},
        {{{"pty", false}}, {"shell"}, "shell"},
        {{{"pty", false}, {"command", "ls"}}, {"exec UTF-8 ls"}, "exec"},
    };
    for (const auto& c : cases) {
        Json args = {{"sshHandle", ssh}};
        args.update(c.args);
        Json r = ok("shell_open", args);
        EXPECT_EQ(ops->lastSession()->requests, c.requests) << c.args.dump();
        EXPECT_EQ(r["mode"], c.mode);
        EXPECT_EQ(r["sshHandle"], ssh);
        // The handle must lead to the very session that received the requests, not merely to some
        // open one.
        EXPECT_EQ(registry->shell(r["shellHandle"]), ops->lastSession());
        EXPECT_EQ(registry->shellOwner(r["shellHandle"]), ssh);
        EXPECT_EQ(registry->isInteractiveShell(r["shellHandle"]), c.mode == "shell");
    }
}

TEST_F(SshConnectionToolsTest, ShellOpenFailuresCloseTheChannelAndLeaveNoHandle) {
    std::string ssh = connect();
    ops->ptyOk = false;
    EXPECT_EQ(error("shell_open", {{"sshHandle", ssh}}), "PTY request failed.");
    EXPECT_TRUE(ops->lastSession()->closed);
    ops->ptyOk = true;
    // This fails one step later than the case above: the PTY is granted and then the shell is
    // refused, and the channel must be closed from there too.
    ops->shellOk = false;
    EXPECT_EQ(error("shell_open", {{"sshHandle", ssh}}), "Shell/exec start request failed.");
    EXPECT_TRUE(ops->lastSession()->closed);
    ops->refuseOpen = true;
    // A timeout of 0 is passed through to the opening of the channel and shows up in the message,
    // where ssh_exec would have refused it.
    EXPECT_EQ(error("shell_open", {{"sshHandle", ssh}, {"timeoutMs", 0}}),
              "shell_open failed: Session was not opened after 0 ms timeout threshold");
    EXPECT_TRUE(registry->snapshot()["shell"].empty());

    EXPECT_EQ(error("shell_open", {{"sshHandle", "ssh-x"}}), "Unknown sshHandle: ssh-x");
    // refuseOpen is still set, yet the error is about the handle, so the tool checks the
    // connection before it tries to open a channel.
    std::dynamic_pointer_cast<FakeSshClient>(registry->ssh(ssh))->connected = false;
    EXPECT_EQ(error("shell_open", {{"sshHandle", ssh}}),
              "SSH handle is closed or disconnected; open a new SSH connection: " + ssh);
}

TEST_F(SshConnectionToolsTest, ShellWriteAndRead) {
    std::string shell = ok("shell_open", {{"sshHandle", connect()}})["shellHandle"];
    auto session = ops->lastSession();
    // "ls" and the newline added by default make 3. The next write turns the newline off and
    // counts bytes, not characters, so é is 2.
    EXPECT_EQ(ok("shell_write", {{"shellHandle", shell}, {"data", "ls"}})["bytesWritten"], 3);
    EXPECT_EQ(ok("shell_write", {{"shellHandle", shell}, {"data", "\xC3\xA9"},
                                 {"appendNewline", false}})["bytesWritten"],
              2);
    EXPECT_EQ(session->written, "ls\n\xC3\xA9");
    // Blank data is refused with an exception, not an error result, in the same way as a blank
    // command in ssh_exec.
    EXPECT_THROW(run("shell_write", {{"shellHandle", shell}, {"data", " "}}),
                 ssh::IllegalArgumentException);

    // Nothing has been fed yet, so the read answers with zero counts and empty strings instead of
    // an error.
    Json empty = ok("shell_read", {{"shellHandle", shell}});
    EXPECT_EQ(empty.dump(), Json({{"shellHandle", shell},
                                  {"stdoutBytes", 0},
                                  {"stderrBytes", 0},
                                  {"stdout", ""},
                                  {"stderr", ""},
                                  {"encoding", "utf-8"}})
                                .dump());

    // maxBytes below 1 reads one byte of each stream; a character cut by the limit reads as
    // U+FFFD and its rest comes with the next read.
    session->feed(SessionStream::STDOUT, "\xE2\x82\xAC!");
    session->feed(SessionStream::STDERR, "ab");
    // The stdout bytes E2 82 AC 21 are spread over three reads. This one takes E2 and "a", the
    // next takes 82, which decodes to U+FFFD, and "b", and the last gets AC 21.
    Json one = ok("shell_read", {{"shellHandle", shell}, {"maxBytes", 0}});
    EXPECT_EQ(one["stdoutBytes"], 1);
    EXPECT_EQ(one["stderr"], "a");
    Json cut = ok("shell_read", {{"shellHandle", shell}, {"maxBytes", 1}});
    EXPECT_EQ(cut["stdout"], "\xEF\xBF\xBD");
    EXPECT_EQ(cut["stderr"], "b");
    // Base64 returns the raw bytes, so AC survives, which as text would have been replaced.
    Json rest = ok("shell_read", {{"shellHandle", shell}, {"base64", true}});
    EXPECT_EQ(rest["stdout"], "rCE=");  // AC 21
    EXPECT_EQ(rest["stderr"], "");
    EXPECT_EQ(rest["encoding"], "base64");

    EXPECT_EQ(error("shell_read", {{"shellHandle", "shell-x"}}), "Unknown shellHandle: shell-x");
    EXPECT_EQ(error("shell_write", {{"shellHandle", "shell-x"}, {"data", "x"}}),
              "Unknown shellHandle: shell-x");
}

TEST_F(SshConnectionToolsTest, OutputOfAnEndedShellIsReadBeforeTheHandleGoes) {
    std::string shell = ok("shell_open", {{"sshHandle", connect()}})["shellHandle"];
    // The session is kept here because the registry drops its handle later in the test.
    auto session = ops->lastSession();
    session->feed(SessionStream::STDOUT, "bye\r\n");
    session->remoteClose();
    // The write fails on the closed channel but must leave the handle in place, as the unread
    // output can only be fetched through it.
    EXPECT_EQ(error("shell_write", {{"shellHandle", shell}, {"data", "more"}}),
              "shell_write failed: Channel has been closed");
    EXPECT_EQ(ok("shell_read", {{"shellHandle", shell}})["stdout"], "bye\r\n");
    // The channel is closed and its output has been read, so the handle no longer exists and this
    // read gets the same error as a made-up one.
    EXPECT_EQ(error("shell_read", {{"shellHandle", shell}}), "Unknown shellHandle: " + shell);
    EXPECT_TRUE(registry->snapshot()["shell"].empty());
}

TEST_F(SshConnectionToolsTest, SshCloseCascadesToItsShells) {
    std::string ssh = connect();
    std::string shell = ok("shell_open", {{"sshHandle", ssh}})["shellHandle"];
    // Taken before the close, so the channel can still be examined once its handle is gone.
    auto session = ops->lastSession();
    EXPECT_EQ(ok("ssh_close", {{"sshHandle", ssh}})["closed"], true);
    // Closing the connection has to do both things for the shell: close its channel and remove its
    // handle, which the next line checks.
    EXPECT_TRUE(session->closed);
    EXPECT_EQ(error("shell_read", {{"shellHandle", shell}}), "Unknown shellHandle: " + shell);
    EXPECT_TRUE(registry->snapshot()["ssh"].empty());
}

}  // namespace
}  // namespace tarnwell::tools
