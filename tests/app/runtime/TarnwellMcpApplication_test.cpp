// The command line and environment, against the built program. Every run has HOME and the
// working directory in a temp folder and the update check pointed nowhere.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/runtime/ProgramFixture.h"
#include "app/runtime/TarnwellMcpApplication.h"

namespace tarnwell::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::awaitListening;
using testing::freePort;
using testing::Outcome;
using testing::Program;

// Runs within one test case share the same home, so files a case puts there are seen by each
// program it starts.
class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override { home = testing::freshHome("tw-cli-"); }
    void TearDown() override { fs::remove_all(home); }
    // The whole input is written and closed before any output is read, so it has to be small
    // enough for the pipe to hold. In stdio mode the closed input is what ends the program; a
    // server in HTTP mode that did start would be killed at finish's limit and give 137.
    Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                const std::string& input = "") {
        Program p(args, std::move(env), home);
        p.write(input);
        p.closeInput();
        return p.finish();
    }
    fs::path home;
};

TEST_F(CommandLineTest, HelpVersionAndRejectedCommandLines) {
    // An empty errHas means standard error is not checked, whereas an empty outHas demands an
    // empty standard output.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string outHas;  // empty: nothing on stdout
        std::string errHas;
    };
    // Help and version win over the other options: the case with "-h" and HTTP mode must print and
    // exit with 0, not try to listen on port 1. Mode names are case-sensitive, and rejected
    // command lines exit with 2, apart from the 1 of a failed start.
    const Case cases[] = {
        {{"-V"}, 0, "0.", ""},
        {{"--version"}, 0, "0.", ""},
        {{"--help"}, 0, "Usage: tarnwell-mcp", ""},
        {{"-h", "--mode", "http", "--port", "1"}, 0, "Tarnwell Ostrel MCP server", ""},
        {{"--mode", "stdio", "-Dtarnwell.verbose=true", "-V"}, 0, "0.", ""},
        {{"--mode", "HTTP"}, 2, "", "Usage: tarnwell-mcp"},
        {{"--mode"}, 2, "", "Usage: tarnwell-mcp"},
        {{"--port", "abc"}, 2, "", "Usage: tarnwell-mcp"},
        {{"--port=7.5"}, 2, "", "--port"},
        // Past 65535 the resolver would wrap the number (70000 is 4464) or pick a free port.
        {{"--mode", "http", "--port", "70000"}, 2, "", "--port"},
        {{"--mode", "http", "--port", "65536"}, 2, "", "--port"},
        {{"--mode", "http", "--port", "-1"}, 2, "", "--port"},
        {{"--bogus"}, 2, "", "Usage: tarnwell-mcp"},
        {{"-x"}, 2, "", "Usage: tarnwell-mcp"},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.args);
        // The cases share the same checks, so the joined arguments tell in a failure message which
        // one it was.
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        EXPECT_EQ(r.exitCode, c.exitCode) << joined << "\n" << r.err;
        if (c.outHas.empty()) {
            EXPECT_EQ(r.out, "") << joined;
        } else {
            EXPECT_NE(r.out.find(c.outHas), std::string::npos) << joined << "\n" << r.out;
        }
        if (!c.errHas.empty()) {
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << joined << "\n" << r.err;
        }
    }
}

// The exact comparison rules out a banner or a second line. It would still hold if both sides were
// DEV_VERSION, which is why that text is ruled out separately.
TEST_F(CommandLineTest, VersionIsTheBuildVersionAlone) {
    Outcome r = run({"-V"});
    EXPECT_EQ(r.out, TarnwellMcpApplication::versionLine() + "\n");
    EXPECT_NE(r.out, "DEV_VERSION\n");
}

TEST_F(CommandLineTest, HelpListsLabelsAndTexts) {
    Outcome r = run({"--help"});
    for (const char* text :
         {"<mode>", "<host>", "<port>", "<endpoint>", "<oauthIssuer>", "<oauthStateDirectory>",
          "<destructivePolicy>", "Transport mode: stdio, http", "HTTP bind host (HTTP mode)",
          "HTTP bind port (HTTP mode)", "MCP HTTP endpoint path",
          "Public OAuth issuer URL (default: request origin; env: MCP_OAUTH_ISSUER)",
          "OAuth client registration state directory (default: ~/.halvard-mcp; env: "
          "MCP_OAUTH_STATE_DIR)",
          "Delete-operation tool gate policy: prompt|allow", "Log MCP tool requests to stderr",
          "--no-update-check",
          "Enable weekly version checks (default: true; env: MCP_UPDATE_CHECK)",
          "Show this help message and exit.", "Print version information and exit."}) {
        // Each text is looked for as one piece, so a description that the help output wrapped onto
        // a second line would fail here.
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // Labels are the field names alone: no validator text after "<mode>", and the negatable
    // flag shows no value.
    EXPECT_NE(r.out.find("--mode <mode> "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(":{"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--update-check,--no-update-check\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("{false}"), std::string::npos) << r.out;
}

// No arguments at all: stdio is the default mode, and input that ends before any request is a
// normal end, not an error.
TEST_F(CommandLineTest, StdioEndsWithItsInput) {
    Outcome r = run({}, {}, "");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

// Three messages, one to a line: the initialize request, the notification that completes the
// handshake and has no id, and a tool call. The handle is unknown, so the call is answered with an
// error and needs no connection. The password argument is there to be looked for in the log.
const std::string CALL =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"socket_status","arguments":{"socketHandle":"socket-x","password":"hunter2"}}})"
    "\n";

TEST_F(CommandLineTest, RequestDebuggingFromOptionOrEnvironment) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool debug;
    };
    // The option wins over the variable, even over "no". The variable is read without regard to
    // case or surrounding blanks, so " YES " turns logging on, while "2" is not a yes and leaves
    // it off.
    const Case cases[] = {
        {{}, {}, false},
        {{"--debug-requests"}, {}, true},
        {{"--debug-requests"}, {{"MCP_DEBUG_REQUESTS", "no"}}, true},
        {{}, {{"MCP_DEBUG_REQUESTS", " YES "}}, true},
        {{}, {{"MCP_DEBUG_REQUESTS", "on"}}, true},
        {{}, {{"MCP_DEBUG_REQUESTS", "2"}}, false},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.args, c.env, CALL);
        EXPECT_EQ(r.exitCode, 0);
        bool logged = r.err.find("[tarnwell-mcp][STDIO] tool request=socket_status arguments=") !=
                      std::string::npos;
        EXPECT_EQ(logged, c.debug) << r.err;
        // The password must stay out of standard error in each case, also where the arguments are
        // logged.
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
        // The answer on standard output shows that the call was handled, so a missing log line
        // cannot come from a call that never arrived.
        EXPECT_NE(r.out.find("Unknown socketHandle: socket-x"), std::string::npos) << r.out;
    }
}

TEST_F(CommandLineTest, StartFailuresExitWithOne) {
    fs::path broken = home / "broken-state";
    fs::create_directories(broken);
    // "null" is valid JSON but not an array, so the file parses and is then refused for its shape;
    // the last case checks that reason too.
    std::ofstream(broken / "oauth-clients.json") << "null";
    fs::path good = home / "good-state";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string errHas;
    };
    const Case cases[] = {
        {{"--mode", "http", "--host", "0.0.0.0", "--port", "0"}, {}, "without MCP_TOKEN"},
        {{"--mode", "http", "--host", "0.0.0.0", "--port", "0"},
         {{"MCP_TOKEN", "   "}},
         "without MCP_TOKEN"},
        {{"--mode", "http", "--port", "0", "--oauth-issuer", "ftp://x"},
         {{"MCP_TOKEN", "t"}, {"MCP_OAUTH_STATE_DIR", good.string()}},
         "OAuth issuer must be an absolute HTTP(S) URL with a host"},
        {{"--mode", "http", "--port", "0"},
         {{"MCP_TOKEN", "t"},
          {"MCP_OAUTH_ISSUER", "https://x/?q"},
          {"MCP_OAUTH_STATE_DIR", good.string()}},
         "OAuth issuer must be an absolute URL without query or fragment"},
        {{"--mode", "http", "--port", "0"},
         {{"MCP_TOKEN", "t"}, {"MCP_OAUTH_STATE_DIR", broken.string()}},
         "Unable to load persistent OAuth clients from " + broken.string()},
        {{"--mode", "http", "--port", "0", "--oauth-state-dir", broken.string()},
         {{"MCP_TOKEN", "t"}, {"MCP_OAUTH_STATE_DIR", good.string()}},
         "Unable to load persistent OAuth clients from " + broken.string() +
             ": OAuth client store must contain a JSON array"},
    };
    // A start that wrongly succeeded would not end by itself; finish would kill it and the exit
    // code would be 137.
    for (const auto& c : cases) {
        Outcome r = run(c.args, c.env);
        EXPECT_EQ(r.exitCode, 1) << c.errHas << "\n" << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        // Plain words: no kind of failure, no "Caused by" trace.
        for (const char* internal : {"Exception", "std::", "Caused by"}) {
            EXPECT_EQ(r.err.find(internal), std::string::npos) << r.err;
        }
    }
}

// The test itself listens on a port the kernel picked and keeps the socket open until the program
// has ended, so the port is surely taken. No host or token is given: the default is loopback, as
// the address in the message shows, and that start is not stopped for lacking a token.
TEST_F(CommandLineTest, BusyPortExitsWithOne) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    Outcome r = run({"--mode", "http", "--port", port});
    ::close(fd);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The whole of standard error is compared, so one more line of any kind would fail the test.
    EXPECT_EQ(r.err, "tarnwell-mcp: start-up failed: address 127.0.0.1:" + port +
                         " is already in use\n");
}

// Whether the update thread runs, by option and environment. A fresh cache file puts the first
// check a day away, so nothing leaves the machine.
TEST_F(CommandLineTest, UpdateCheckFromOptionOrEnvironment) {
    struct Case {
        std::vector<std::string> args;
        // No value means the variable is absent from the program's environment, which is a
        // different case from one set to an empty string.
        std::optional<std::string> env;
        bool running;
    };
    // The check is on unless it is clearly turned off: absent, empty, blank and unknown values
    // such as "nope" leave it running. "Disabled", " OFF " and "0" stop it, whatever the case or
    // surrounding blanks. An option beats the variable in both directions.
    const Case cases[] = {
        {{}, std::nullopt, true},
        {{}, "", true},
        {{}, "   ", true},
        {{}, "nope", true},
        {{}, "Disabled", false},
        {{}, " OFF ", false},
        {{}, "0", false},
        {{"--no-update-check"}, "on", false},
        {{"--update-check"}, "off", true},
    };
    fs::create_directories(home / ".halvard-mcp");
    std::ofstream(home / ".halvard-mcp" / "tarnwell-ssh-mcp-available-version.json")
        << R"({"version":"9.9.9"})";
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        if (c.env) {
            env["MCP_UPDATE_CHECK"] = *c.env;
        } else {
            // Leaving the variable out is not enough, because Program would then set it to "off";
            // the marker asks it not to.
            env["MCP_UPDATE_CHECK_UNSET"] = "1";
        }
        Program p(c.args, env, home);
        // Only the first line of CALL with its newline, the initialize request. The input stays
        // open, so the program keeps running while its threads are looked at.
        p.write(CALL.substr(0, CALL.find('\n') + 1));
        std::string reply = p.readLine();
        ASSERT_NE(reply.find("\"serverInfo\""), std::string::npos) << reply;
        // The check starts beside the first reply, not before it: wait for it (bounded), and
        // give a disabled one a moment in which it would have shown up.
        const auto deadline = std::chrono::steady_clock::now() +
                              (c.running ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(300));
        bool running = false;
        // An expected thread ends the wait as soon as it shows up. Where none is expected the loop
        // uses its full 300 ms, or stops early on a thread that should not be there.
        while (!running && std::chrono::steady_clock::now() < deadline) {
            auto names = p.threadNames();
            // This is 15 characters, the longest thread name Linux keeps, so a longer name would
            // have to be compared in its cut form.
            running = std::find(names.begin(), names.end(), "tarnwell-mcp-up") != names.end();
            if (!running) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        EXPECT_EQ(running, c.running)
            << (c.args.empty() ? "" : c.args[0]) << " env=" << c.env.value_or("<unset>");
        // Closing the input must end the program with 0 also while the update thread exists; if
        // that thread held up the exit, finish would kill the program and return 137.
        p.closeInput();
        EXPECT_EQ(p.finish().exitCode, 0);
    }
}

// An empty --oauth-issuer still counts as given: a broken MCP_OAUTH_ISSUER is then not read.
TEST_F(CommandLineTest, EmptyIssuerOptionHidesTheEnvironment) {
    int port = freePort();
    // The equals sign with nothing after it passes an empty value within a single argument. An ftp
    // issuer stops the start, as StartFailuresExitWithOne shows, so a listening port proves that
    // the variable was not used.
    Program p({"--mode", "http", "--port", std::to_string(port), "--oauth-issuer="},
              {{"MCP_TOKEN", "t"},
               {"MCP_OAUTH_ISSUER", "ftp://broken"},
               {"MCP_OAUTH_STATE_DIR", (home / "state").string()}},
              home);
    // The result is kept and checked only after finish, so that a failure can show what the
    // program wrote to standard error.
    bool listening = awaitListening(port);
    p.terminate();
    Outcome r = p.finish();
    EXPECT_TRUE(listening) << r.err;
}

}  // namespace
}  // namespace tarnwell::app
