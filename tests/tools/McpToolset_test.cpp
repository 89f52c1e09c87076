/*
 * Checks registration, the confirmation gate and result shapes on hand-built objects, then the
 * close and socket tools over a registry and loopback sockets. A call goes by tool name to a
 * registered handler, which finds its object through the handle in the arguments and answers with
 * a result, an error result or an exception. The socket tests depend on order: listen, connect,
 * accept, exchange, close, with handles and ports from one answer feeding the next call. The debug
 * and transport settings outlive a server description, so tests that turn them on turn them off
 * again.
 */
#include "tools/McpToolset.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/FakeSftp.h"
#include "ssh/common/Exceptions.h"
#include "tools/ToolHarness.h"

namespace tarnwell::tools {
namespace {

namespace H = app::McpToolsetHelpers;


using FakeSftp = testing_fakes::FakeSftpClient;

// Order is checked twice: against the ordinals of the gate table, which catches a tool registered
// out of step with it, and against a literal list of names, which also catches a tool added,
// dropped or renamed.
TEST(McpToolsetTest, RegistrationFollowsTheCatalogueOrder) {
    mcp::ServerDescription server;
    auto registry = std::make_shared<app::HandleRegistry>();
    auto updates =
        std::make_shared<app::UpdateService>("1.2.3", std::filesystem::temp_directory_path());
    McpToolset::registerTools(
        server, registry,
        std::make_shared<app::SimpleToolGate>(app::SimpleToolGate::fromCli("prompt")), nullptr,
        updates, false, true);
    // Must be fatal, since front() on an empty list is undefined.
    ASSERT_FALSE(server.tools().empty());
    EXPECT_EQ(server.tools().front().tool.name, "get_version");
    // Every other tool is gated, in the gate table's order (which lists ssh_exec last).
    int last = -1;
    // Index 0 is get_version, which is checked above and takes no part in the comparison with the
    // gate table.
    for (std::size_t i = 1; i < server.tools().size(); ++i) {
        const auto* entry = app::StandardGatedTool::fromToolName(server.tools()[i].tool.name);
        ASSERT_NE(entry, nullptr) << server.tools()[i].tool.name;
        // ssh_exec is registered between ssh_status and ssh_close, yet its ordinal is the highest.
        // Were it compared, last would jump to that value and the next tool would fail.
        if (server.tools()[i].tool.name == "ssh_exec") {
            continue;
        }
        // Strictly greater, so a tool registered twice fails as well. Starting last at -1 lets
        // ordinal 0 pass.
        EXPECT_GT(entry->ordinal(), last) << server.tools()[i].tool.name;
        last = entry->ordinal();
    }
    std::vector<std::string> names;
    for (const auto& t : server.tools()) {
        names.push_back(t.tool.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "get_version", "halvard_register", "halvard_status", "halvard_register_poll",
                  "halvard_revoke_device", "ssh_connect", "ssh_status", "ssh_exec", "ssh_close",
                  "socket_open", "socket_status", "socket_set_options", "socket_write",
                  "socket_read", "socket_close", "socket_listen_open", "socket_listen_accept",
                  "socket_listen_close", "shell_open", "shell_write", "shell_read", "shell_close",
                  "expect_open", "expect_close", "expect_get_character_encoding",
                  "expect_set_character_encoding", "expect_set_shell_init_timeout",
                  "expect_in_startup", "expect_su", "expect_sudo", "expect_is_closed",
                  "expect_exit", "expect_get_newline", "expect_execute_with_output",
                  "expect_execute_with_exit_code", "expect_execute", "expect_execute_command",
                  "expect_get_num_commands_executed", "expect_get_os_type",
                  "expect_get_os_description", "sftp_open", "sftp_close", "sftp_pwd", "sftp_cd",
                  "sftp_ls", "sftp_stat", "sftp_mkdir", "sftp_rmdir", "sftp_rm", "sftp_rename",
                  "sftp_symlink", "sftp_chmod", "sftp_chown", "sftp_file_open", "sftp_file_read",
                  "sftp_file_write", "sftp_file_close", "tunnel_open_local",
                  "tunnel_open_remote", "tunnel_close", "scp_copy_to",
                  "scp_copy_from"}));
    // The last argument given to registerTools shows up here, in state held outside the server
    // object.
    EXPECT_TRUE(H::stdioTransport());
    ASSERT_EQ(server.resources().size(), 1u);
    EXPECT_EQ(server.resources()[0].resource.uri, "mcp://tarnwell/handles");
    EXPECT_EQ(server.resources()[0].resource.name, "Tarnwell Handle Registry");
    EXPECT_EQ(server.resources()[0].resource.mimeType, "application/json");
    // Put back so that later tests in the same process do not run with the stdio setting.
    H::setStdioTransport(false);
}

// Schemas are compared as dumped text, so the order of the properties, their defaults and the list
// of required names are pinned along with the types.
TEST(McpToolsetTest, SchemasOfTheSocketTools) {
    mcp::ServerDescription server;
    McpToolset::registerTools(
        server, std::make_shared<app::HandleRegistry>(),
        std::make_shared<app::SimpleToolGate>(app::SimpleToolGate::fromCli("")), nullptr,
        std::make_shared<app::UpdateService>("1", "/nonexistent"), false, false);
    for (const auto& t : server.tools()) {
        if (t.tool.name == "socket_read") {
            EXPECT_EQ(
                t.tool.inputSchema.dump(),
                R"({"type":"object","properties":{"socketHandle":{"type":"string"},"maxBytes":{"type":"integer","default":8192},"waitMs":{"type":"integer","default":250},"base64":{"type":"boolean","default":false}},"required":["socketHandle"]})");
        }
        if (t.tool.name == "socket_listen_open") {
            // The listener takes three options; the connection options tcpNoDelay, lingerSeconds
            // and sendBufferSize used elsewhere in these tests are not offered for it.
            EXPECT_EQ(
                t.tool.inputSchema["properties"]["options"]["properties"].dump(),
                R"({"reuseAddress":{"type":"boolean"},"receiveBufferSize":{"type":"integer"},"soTimeoutMs":{"type":"integer"}})");
            EXPECT_EQ(t.tool.inputSchema["required"].dump(), R"(["bindPort"])");
        }
    }
}

// The gate either answers in place of the executor or lets the call through to it. The ran flag
// tells the two apart, because the executor is the one place that sets it.
TEST(McpToolsetTest, RefusedDestructiveCallAsksForConfirmationWithoutSecrets) {
    auto gate = app::SimpleToolGate::fromCli("prompt");
    bool ran = false;
    McpToolset::ToolExecutor executor = [&](const Json&) {
        ran = true;
        return H::ok({{"ran", true}});
    };
    // The confirm value here is the string "true", which does not count as consent; the boolean
    // true in the second call does.
    auto r = McpToolset::runGated(gate,
                                  call("sftp_rm", {{"sftpHandle", "sftp-1"},
                                                   {"path", "/x"},
                                                   {"password", "p"},
                                                   {"privateKeyPassphrase", "q"},
                                                   {"apiToken", "t"},
                                                   {"confirm", "true"}}),
                                  executor);
    EXPECT_FALSE(ran);
    // A request for confirmation is an ordinary result, so a client can read the policy and the
    // next step from its structured content instead of treating the call as failed.
    EXPECT_FALSE(r.isError);
    // The echoed arguments lack password, privateKeyPassphrase and apiToken, while the handle, the
    // path and the insufficient confirm value stay for the client to repeat.
    EXPECT_EQ(
        r.structuredContent->dump(),
        R"({"approved":false,"policy":"prompt","message":"Confirmation required for destructive operation.","tool":"sftp_rm","arguments":{"sftpHandle":"sftp-1","path":"/x","confirm":"true"},"next":"Call again with confirm=true to continue."})");
    // Once confirmed, the executor's result is passed on as it is, with nothing added by the gate.
    r = McpToolset::runGated(gate, call("sftp_rm", {{"confirm", true}}), executor);
    EXPECT_TRUE(ran);
    EXPECT_EQ(r.structuredContent->dump(), R"({"ran":true})");
    // A name outside the gate table is an error whatever the policy, so a tool must be in that
    // table before runGated will run it.
    r = McpToolset::runGated(gate, call("no_such_tool", Json::object()), executor);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(text(r), "Unknown gated tool: no_such_tool");
}

// An update service over a directory that does not exist reports the current version and a null
// for the available one, not an error.
TEST(McpToolsetTest, VersionAndCloseResults) {
    app::UpdateService updates("1.2.3", "/nonexistent");
    auto v = McpToolset::getVersion(updates);
    EXPECT_EQ(v.structuredContent->dump(), R"({"currentVersion":"1.2.3","availableVersion":null})");
    auto ok = McpToolset::closeResult("sftp", true);
    EXPECT_EQ((*ok.structuredContent)["type"], "sftp");
    EXPECT_EQ((*ok.structuredContent)["closed"], true);
    // A failed close names the kind of handle in its text, and one message covers both an unknown
    // handle and a close that did not succeed.
    auto bad = McpToolset::closeResult("ssh", false);
    EXPECT_TRUE(bad.isError);
    EXPECT_EQ(text(bad), "ssh handle not found or close failed");
}

// Debug records are written to stderr, so the test captures that stream around three calls and
// looks at what was left there. The two version calls must leave nothing, and the status call must
// leave one that hides its token.
TEST(McpToolsetTest, GetVersionWritesNoDebugRecordAndIgnoresItsArguments) {
    mcp::ServerDescription server;
    McpToolset::registerTools(
        server, std::make_shared<app::HandleRegistry>(),
        std::make_shared<app::SimpleToolGate>(app::SimpleToolGate::fromCli("prompt")), nullptr,
        std::make_shared<app::UpdateService>("4.5.6", "/nonexistent"), true, false);
    // Looks a handler up by tool name. A lambda returning a handler must return something on a
    // miss, so it records a failure and falls back on the first tool.
    auto handler = [&](const std::string& name) {
        for (const auto& t : server.tools()) {
            if (t.tool.name == name) {
                return t.handler;
            }
        }
        ADD_FAILURE() << "no tool " << name;
        return server.tools().front().handler;
    };
    mcp::ServerExchange exchange(nullptr);
    // Capture starts after registration, so that only output of the three calls is examined, and
    // it must be ended by GetCapturedStderr before another capture can begin.
    testing::internal::CaptureStderr();
    auto plain = handler("get_version")(exchange, call("get_version", Json::object()));
    auto odd = handler("get_version")(exchange, call("get_version", {{"password", "p"}, {"x", 1}}));
    mcp::CallToolRequest bare;
    bare.name = "socket_status";
    bare.arguments = Json{{"socketHandle", "socket-x"}, {"token", "t0k"}};
    auto status = handler("socket_status")(exchange, bare);
    std::string err = testing::internal::GetCapturedStderr();
    // The setting was switched on by registerTools and is not tied to this server; left on, it
    // would add records to the stderr of later tests.
    H::setDebugRequests(false);
    EXPECT_EQ(plain.structuredContent->dump(), odd.structuredContent->dump());
    EXPECT_EQ(err.find("get_version"), std::string::npos) << err;
    // Searching backwards from position 0 can match at the start alone, so this also shows that
    // nothing was written ahead of the status record.
    EXPECT_EQ(err.rfind("[tarnwell-mcp][HTTP] tool request=socket_status arguments={", 0), 0u)
        << err;
    // The value under token must not appear anywhere in the output, whatever the record puts in
    // its place.
    EXPECT_EQ(err.find("t0k"), std::string::npos) << err;
    EXPECT_EQ(text(status), "Unknown socketHandle: socket-x");
}

// The tool set over the stack's SSH client API.
class RegisteredToolsTest : public ToolHarness {};

// Closing is tied to the kind of handle and works once. The refused tunnel_close calls must leave
// the SFTP session registered, which the successful sftp_close after them proves.
TEST_F(RegisteredToolsTest, CloseToolsAnswerOnceAndRefuseOtherKinds) {
    std::string id = registry->registerSftp(std::make_shared<FakeSftp>());
    EXPECT_TRUE(run("tunnel_close", {{"tunnelHandle", id}}).isError);
    EXPECT_EQ(text(run("tunnel_close", {{"tunnelHandle", id}})),
              "tunnel handle not found or close failed");
    EXPECT_EQ(ok("sftp_close", {{"sftpHandle", id}})["closed"], true);
    // The first close took the handle out of the registry, so the same call now finds nothing.
    EXPECT_EQ(text(run("sftp_close", {{"sftpHandle", id}})),
              "sftp handle not found or close failed");
    // A blank handle is raised out of the tool, for the library to answer as a JSON-RPC error.
    EXPECT_THROW(run("ssh_close", {{"sshHandle", " "}}), ssh::IllegalArgumentException);
    // A missing handle is treated like a blank one and raised in the same way.
    EXPECT_THROW(run("shell_close", Json::object()), ssh::IllegalArgumentException);
}

// One thread plays both ends. This works because the system completes a loopback connection into
// the listener's queue, so socket_open can return before socket_listen_accept is called.
TEST_F(RegisteredToolsTest, SocketRoundTripThroughTheTools) {
    // Port 0 asks the system for a free port, which keeps the test from clashing with other
    // programs; the answer must then report the real port, not the 0 that was asked for.
    Json listen = ok("socket_listen_open", {{"bindPort", 0}});
    EXPECT_EQ(listen["bindAddress"], "127.0.0.1");
    EXPECT_EQ(listen["backlog"], 50);
    int port = listen["bindPort"];
    EXPECT_GT(port, 0);
    std::string listener = listen["socketListenerHandle"];

    Json open = ok("socket_open", {{"host", "127.0.0.1"},
                                   {"port", port},
                                   {"options", {{"tcpNoDelay", true}, {"lingerSeconds", -1}}}});
    std::vector<std::string> keys;
    for (auto it = open.begin(); it != open.end(); ++it) {
        keys.push_back(it.key());
    }
    // The keys are collected in the order they come, so this pins their sequence as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"socketHandle", "host", "port", "connected",
                                              "localAddress", "localPort"}));
    std::string client = open["socketHandle"];

    Json accepted = ok("socket_listen_accept", {{"socketListenerHandle", listener},
                                                {"timeoutMs", 2000},
                                                {"options", {{"tcpNoDelay", true}}}});
    EXPECT_EQ(accepted["accepted"], true);
    // The client's local port is the peer's remote port, which shows that the accepted socket is
    // the other end of this very connection.
    EXPECT_EQ(accepted["remotePort"], open["localPort"]);
    std::string server = accepted["socketHandle"];
    // Options passed to the accept apply to the accepted socket, not to the listener.
    EXPECT_TRUE(registry->socket(server)->getTcpNoDelay());

    // A character cut at maxBytes reads as U+FFFD; Base64 both ways.
    EXPECT_EQ(ok("socket_write", {{"socketHandle", client}, {"data", "h\xC3\xA9"}})["bytesWritten"],
              3);
    // The three bytes sent are 68 C3 A9. Two are taken, so C3 stands alone and becomes EF BF BD,
    // while A9 stays in the stream for the next read.
    Json read = ok("socket_read", {{"socketHandle", server}, {"maxBytes", 2}, {"waitMs", 2000}});
    EXPECT_EQ(read["data"], "h\xEF\xBF\xBD");
    EXPECT_EQ(read["encoding"], "utf-8");
    ok("socket_write",
       {{"socketHandle", client}, {"data", "AAEC"}, {"base64", true}, {"flush", false}});
    read = ok("socket_read", {{"socketHandle", server}, {"waitMs", 2000}, {"base64", true}});
    EXPECT_EQ(read["encoding"], "base64");
    EXPECT_EQ(read["bytesRead"], 4);  // the byte left over from the first write, then 00 01 02
    // The bytes A9 00 01 encode as qQAB and the remaining 02 as Ag==.
    EXPECT_EQ(read["data"], "qQABAg==");

    // Silence within the wait is a normal result marked timedOut with empty data, so a client can
    // poll without handling errors.
    Json timedOut = ok("socket_read", {{"socketHandle", server}, {"waitMs", 50}});
    EXPECT_EQ(timedOut["timedOut"], true);
    EXPECT_EQ(timedOut["data"], "");

    Json status = ok("socket_status", {{"socketHandle", server}});
    EXPECT_EQ(status.size(), 9u);
    EXPECT_EQ(status["remotePort"], open["localPort"]);

    EXPECT_EQ(ok("socket_close", {{"socketHandle", client}})["type"], "socket");
    Json eof = ok("socket_read", {{"socketHandle", server}, {"waitMs", 2000}});
    EXPECT_EQ(eof["eof"], true);
    // End of stream from the peer does not change the connected flag, which stays true while this
    // side's socket is still open; a client has to learn of the peer's close from a read.
    EXPECT_EQ(ok("socket_status", {{"socketHandle", server}})["connected"], true);

    // A wait of 0 returns at once with accepted false when no client is queued. It does not mean
    // waiting forever.
    Json none = ok("socket_listen_accept", {{"socketListenerHandle", listener}, {"timeoutMs", 0}});
    EXPECT_EQ(none.dump(), Json({{"socketListenerHandle", listener},
                                 {"accepted", false},
                                 {"message", "Accept timed out."}})
                               .dump());
    ok("socket_listen_close", {{"socketListenerHandle", listener}});
    EXPECT_EQ(registry->snapshot()["socketlistener"].size(), 0u);
}

// Each row fails at a different check, and the text shows where. Port range errors are worded as
// requirements, bad options and addresses carry the "failed:" prefix, and an unknown handle has a
// message of its own.
TEST_F(RegisteredToolsTest, SocketToolErrors) {
    struct Case {
        const char* tool;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"socket_open",
         {{"host", "127.0.0.1"}, {"port", 65536}},
         "socket_open requires port in range 0..65535"},
        {"socket_open", {{"host", "127.0.0.1"}}, "socket_open requires port in range 0..65535"},
        {"socket_open", {{"host", ""}, {"port", 1}}, "socket_open failed: Blank argument: host"},
        {"socket_open",
         {{"host", "127.0.0.1"}, {"port", 1}, {"options", "x"}},
         "socket_open failed: Argument must be an object: options"},
        {"socket_open",
         {{"host", "127.0.0.1"}, {"port", 1}, {"options", {{"sendBufferSize", 0}}}},
         "socket_open failed: Send buffer size must be at least 1"},
        {"socket_open",
         {{"host", "127.0.0.1"}, {"port", 1}, {"connectTimeoutMs", -1}},
         "socket_open failed: Connect time-out must not be negative"},
        {"socket_listen_open",
         {{"bindPort", -1}},
         "socket_listen_open requires bindPort in range 0..65535"},
        {"socket_listen_open",
         {{"bindPort", 0}, {"options", {{"soTimeoutMs", -1}}}},
         "socket_listen_open failed: Accept time-out must not be negative"},
        {"socket_status", {{"socketHandle", "socket-x"}}, "Unknown socketHandle: socket-x"},
        {"socket_read",
         {{"socketHandle", "socket-x"}, {"maxBytes", 0}},
         "Unknown socketHandle: socket-x"},
        {"socket_listen_accept",
         {{"socketListenerHandle", "l"}},
         "Unknown socketListenerHandle: l"},
    };
    // A handle is looked up before the other arguments are judged: socket_read with maxBytes 0 on
    // an unknown handle reports the handle, not the size.
    for (const auto& c : cases) {
        auto r = run(c.tool, c.args);
        EXPECT_TRUE(r.isError) << c.tool;
        EXPECT_EQ(text(r), c.error) << c.tool << " " << c.args.dump();
    }
    // A refused open or listen must leave nothing behind in the registry, or its socket would stay
    // open with no handle known to the client.
    EXPECT_TRUE(registry->snapshot()["socket"].empty());
    EXPECT_TRUE(registry->snapshot()["socketlistener"].empty());
}

// The checks that come after the handle lookup can be reached only with a live socket, so this
// test opens one to itself first.
TEST_F(RegisteredToolsTest, ErrorsOnAnOpenSocket) {
    Json listen = ok("socket_listen_open", {{"bindPort", 0}});
    std::string client =
        ok("socket_open", {{"host", "127.0.0.1"}, {"port", listen["bindPort"]}})["socketHandle"];
    EXPECT_EQ(text(run("socket_read", {{"socketHandle", client}, {"maxBytes", 0}})),
              "socket_read requires maxBytes > 0");
    auto bad = run("socket_write", {{"socketHandle", client}, {"data", "@@"}, {"base64", true}});
    // Just the prefix is compared, since the rest of the text comes from the decoder.
    EXPECT_EQ(text(bad).rfind("socket_write failed: ", 0), 0u) << text(bad);
    // Options before the refused one stay applied.
    auto refused =
        run("socket_set_options",
            {{"socketHandle", client}, {"options", {{"tcpNoDelay", true}, {"sendBufferSize", 0}}}});
    EXPECT_EQ(text(refused), "socket_set_options failed: Send buffer size must be at least 1");
    EXPECT_TRUE(registry->socket(client)->getTcpNoDelay());
    // Leaving the options out is a valid call that changes nothing and still reports success.
    EXPECT_EQ(ok("socket_set_options", {{"socketHandle", client}})["updated"], true);
    // Empty data counts as a missing argument and is raised, not reported as zero bytes written.
    EXPECT_THROW(run("socket_write", {{"socketHandle", client}, {"data", ""}}),
                 ssh::IllegalArgumentException);
    // The first listener still holds this port, so the second bind has to fail; the system's
    // wording varies, hence the prefix check.
    auto second = run("socket_listen_open", {{"bindPort", listen["bindPort"]}});
    EXPECT_EQ(text(second).rfind("socket_listen_open failed: ", 0), 0u) << text(second);
}

// A tool's wait is meant for one call, while soTimeoutMs belongs to the socket. The time-out is
// read back after each call to show that the tool left the socket's own value at 5000.
TEST_F(RegisteredToolsTest, ListenerAddressBacklogAndTheSocketsOwnTimeOuts) {
    // Blank address: loopback; "0.0.0.0" is reported as bound; backlog 0 is reported as asked.
    Json blank = ok("socket_listen_open", {{"bindAddress", "  "}, {"bindPort", 0}, {"backlog", 0}});
    EXPECT_EQ(blank["bindAddress"], "127.0.0.1");
    EXPECT_EQ(blank["backlog"], 0);
    Json any =
        ok("socket_listen_open",
           {{"bindAddress", "0.0.0.0"}, {"bindPort", 0}, {"options", {{"soTimeoutMs", 5000}}}});
    EXPECT_EQ(any["bindAddress"], "0.0.0.0");
    std::string listener = any["socketListenerHandle"];

    // A client that connected before the accept is taken at once; the accept's own wait does
    // not replace the listener's time-out.
    std::string client = ok("socket_open", {{"host", "127.0.0.1"},
                                            {"port", any["bindPort"]},
                                            {"options", {{"soTimeoutMs", 5000}}}})["socketHandle"];
    Json accepted =
        ok("socket_listen_accept", {{"socketListenerHandle", listener}, {"timeoutMs", 100}});
    EXPECT_EQ(accepted["accepted"], true);
    EXPECT_EQ(registry->socketListener(listener)->getSoTimeout(), 5000);
    // The one queued client was taken by the accept before, so this call runs into its own 100 ms
    // limit and not the listener's 5000 ms.
    EXPECT_EQ(ok("socket_listen_accept",
                 {{"socketListenerHandle", listener}, {"timeoutMs", 100}})["accepted"],
              false);
    EXPECT_EQ(registry->socketListener(listener)->getSoTimeout(), 5000);

    // The client's own time-out is 5000 ms, yet the read gives up after the 250 ms it was asked to
    // wait.
    Json read = ok("socket_read", {{"socketHandle", client}, {"waitMs", 250}});
    EXPECT_EQ(read["timedOut"], true);
    EXPECT_EQ(registry->socket(client)->getSoTimeout(), 5000);

    // The peer's close reads as end of stream every time, at once.
    ok("socket_close", {{"socketHandle", accepted["socketHandle"]}});
    for (int i = 0; i < 2; ++i) {
        // The long wait makes the difference visible: end of stream must be reported as eof with
        // zero bytes, never as a time-out.
        Json eof = ok("socket_read", {{"socketHandle", client}, {"waitMs", 5000}});
        EXPECT_EQ(eof["eof"], true);
        EXPECT_EQ(eof["bytesRead"], 0);
        EXPECT_EQ(eof["timedOut"], false);
    }
}

// The wording tells the two outcomes apart. A port inside the range gets as far as connecting and
// answers "failed:", while one outside it answers "requires".
TEST_F(RegisteredToolsTest, PortBoundsPassTheRangeCheck) {
    // 0 and 65535 reach the connect (and fail there), unlike 65536 and -1.
    for (int port : {0, 65535}) {
        std::string error = text(run(
            "socket_open", {{"host", "127.0.0.1"}, {"port", port}, {"connectTimeoutMs", 2000}}));
        EXPECT_EQ(error.rfind("socket_open failed: ", 0), 0u) << port << ": " << error;
    }
    // Numbers whose low 32 (or 64) bits are a valid port are refused, not wrapped onto it.
    for (Json port : {Json(65536), Json(4294967376LL), Json(-4294967216LL),
                      Json(18446744073709551696.0), Json("4294967376")}) {
        EXPECT_EQ(text(run("socket_listen_open", {{"bindPort", port}})),
                  "socket_listen_open requires bindPort in range 0..65535")
            << port.dump();
        EXPECT_EQ(text(run("socket_open", {{"host", "127.0.0.1"}, {"port", port}})),
                  "socket_open requires port in range 0..65535")
            << port.dump();
    }
    EXPECT_TRUE(registry->snapshot()["socketlistener"].empty());
}

}  // namespace
}  // namespace tarnwell::tools
