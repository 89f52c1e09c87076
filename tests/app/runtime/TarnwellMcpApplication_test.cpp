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

#include "app/runtime/TarnwellMcpApplication.h"

namespace tarnwell::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

fs::path binary() {
    return fs::path(TARNWELL_BINARY_DIR) / "bin" / "tarnwell-mcp";
}

class Program {
  public:
    Program(const std::vector<std::string>& args, std::map<std::string, std::string> env,
            const fs::path& home) {
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        env["HOME"] = home.string();
        if (env.erase("MCP_UPDATE_CHECK_UNSET") == 0) {
            env.try_emplace("MCP_UPDATE_CHECK", "off");
        }
        env["PATH"] = "/usr/bin:/bin";
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) {
            envText.push_back(k + "=" + v);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (::chdir(home.c_str()) != 0) {
                ::_exit(127);
            }
            std::vector<char*> argv{const_cast<char*>(binary().c_str())};
            std::string b = binary().string();
            argv[0] = b.data();
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : envText) {
                envp.push_back(e.data());
            }
            envp.push_back(nullptr);
            ::execve(b.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Program() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {stdin_, stdout_, stderr_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    void write(const std::string& text) { (void)!::write(stdin_, text.data(), text.size()); }
    void closeInput() {
        ::close(stdin_);
        stdin_ = -1;
    }
    void terminate() { ::kill(pid_, SIGTERM); }
    pid_t pid() const { return pid_; }
    // The first line on standard output, waiting at most the limit; empty when none came.
    std::string readLine(std::chrono::milliseconds limit = 10s) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{stdout_, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) {
                continue;
            }
            char c;
            if (::read(stdout_, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return line;
            }
            line.push_back(c);
        }
        return line;
    }
    // The kernel names of the program's threads.
    std::vector<std::string> threadNames() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& t :
             fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::ifstream in(t.path() / "comm");
            std::string name;
            std::getline(in, name);
            out.push_back(name);
        }
        return out;
    }
    // Reads both outputs until the program ends or the time is up (then it is killed).
    Outcome finish(std::chrono::milliseconds limit = 15s) {
        Outcome run;
        auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid_, SIGKILL);
                break;
            }
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                    char buf[4096];
                    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        fds[i].fd = -1;
                        --open;
                    } else {
                        (i == 0 ? run.out : run.err).append(buf, n);
                    }
                }
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        done_ = true;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    bool done_ = false;
};

class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("tw-cli-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(home); }
    Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                const std::string& input = "") {
        Program p(args, std::move(env), home);
        p.write(input);
        p.closeInput();
        return p.finish();
    }
    fs::path home;
};

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool awaitListening(int port) {
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(CommandLineTest, HelpVersionAndRejectedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string outHas;  // empty: nothing on stdout
        std::string errHas;
    };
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
        {{"--bogus"}, 2, "", "Usage: tarnwell-mcp"},
        {{"-x"}, 2, "", "Usage: tarnwell-mcp"},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.args);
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
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // Labels are the field names alone: no validator text after "<mode>", and the negatable
    // flag shows no value.
    EXPECT_NE(r.out.find("--mode <mode> "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(":{"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--update-check,--no-update-check\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("{false}"), std::string::npos) << r.out;
}

TEST_F(CommandLineTest, StdioEndsWithItsInput) {
    Outcome r = run({}, {}, "");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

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
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
        EXPECT_NE(r.out.find("Unknown socketHandle: socket-x"), std::string::npos) << r.out;
    }
}

TEST_F(CommandLineTest, StartFailuresExitWithOne) {
    fs::path broken = home / "broken-state";
    fs::create_directories(broken);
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
         "Unable to load persistent OAuth clients from " + broken.string()},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.args, c.env);
        EXPECT_EQ(r.exitCode, 1) << c.errHas << "\n" << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
}

TEST_F(CommandLineTest, BusyPortExitsWithOne) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Outcome r = run({"--mode", "http", "--port", std::to_string(ntohs(a.sin_port))});
    ::close(fd);
    EXPECT_EQ(r.exitCode, 1) << r.err;
}

// Whether the update thread runs, by option and environment. A fresh cache file puts the first
// check a day away, so nothing leaves the machine.
TEST_F(CommandLineTest, UpdateCheckFromOptionOrEnvironment) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> env;
        bool running;
    };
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
            env["MCP_UPDATE_CHECK_UNSET"] = "1";
        }
        Program p(c.args, env, home);
        p.write(CALL.substr(0, CALL.find('\n') + 1));
        std::string reply = p.readLine();
        ASSERT_NE(reply.find("\"serverInfo\""), std::string::npos) << reply;
        auto names = p.threadNames();
        bool running = std::find(names.begin(), names.end(), "tarnwell-mcp-up") != names.end();
        EXPECT_EQ(running, c.running)
            << (c.args.empty() ? "" : c.args[0]) << " env=" << c.env.value_or("<unset>");
        p.closeInput();
        EXPECT_EQ(p.finish().exitCode, 0);
    }
}

// An empty --oauth-issuer still counts as given: a broken MCP_OAUTH_ISSUER is then not read.
TEST_F(CommandLineTest, EmptyIssuerOptionHidesTheEnvironment) {
    int port = freePort();
    Program p({"--mode", "http", "--port", std::to_string(port), "--oauth-issuer="},
              {{"MCP_TOKEN", "t"},
               {"MCP_OAUTH_ISSUER", "ftp://broken"},
               {"MCP_OAUTH_STATE_DIR", (home / "state").string()}},
              home);
    bool listening = awaitListening(port);
    p.terminate();
    Outcome r = p.finish();
    EXPECT_TRUE(listening) << r.err;
}

}  // namespace
}  // namespace tarnwell::app
