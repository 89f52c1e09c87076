// The expect-shell tools against real shells: sshd with bash, dash and busybox sh as the forced
// command on a terminal, real sudo and su.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/shell/ExpectShell.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"
#include "tools/SessionShellStreams.h"
#include "tools/ToolHarness.h"


namespace tarnwell::tools {
namespace {

namespace fs = std::filesystem;
using test::SshTestServer;
using test::localAccount;
using Account = test::TestAccount;

// A password rule for everything and a NOPASSWD rule for printf, asked afresh every time.
void installSudoers(const std::string& user) {
    // An existing file is kept as it is, so a change to the rules below takes effect only once the
    // old file is gone.
    fs::path file = "/etc/sudoers.d/tarnwell-expect-" + user;
    if (fs::exists(file)) {
        return;
    }
    // sudo skips files in sudoers.d whose names contain a dot, so the half-written .tmp file is
    // not read as policy. The rename then puts the finished file in place in one step.
    fs::path tmp = file.string() + ".tmp";
    {
        // The inner scope closes the stream, which flushes it, before the mode is set and the file
        // renamed.
        std::ofstream out(tmp);
        // The last matching sudoers rule wins, so the NOPASSWD line has to follow the general one.
        // With timestamp_timeout=0 a correct password is not remembered, and each later sudo
        // prompts again.
        out << "Defaults:" << user << " timestamp_timeout=0, lecture=never\n"
            << user << " ALL=(ALL) ALL\n"
            << user << " ALL=(root) NOPASSWD: /usr/bin/printf\n";
    }
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::group_read);
    fs::rename(tmp, file);
}

std::string shellPath(const std::string& kind) {
    // Without its startup files bash cannot pick up a prompt, alias or setting from the host.
    if (kind == "bash") {
        return "/bin/bash --norc --noprofile";
    }
    if (kind == "dash") {
        return "/bin/dash";
    }
    // Every other kind ends up here, so a new parameter value needs its own branch above or it
    // silently tests busybox.
    return "/bin/busybox sh";
}

// Runs each test once per shell kind, with a fresh home directory, sshd and password login every
// time. Tests reach the tools through the helpers below, which keep the handles the tools return.
class ExpectServersTest : public ToolHarness, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        TARNWELL_REQUIRE_SSH_SERVER();
        if (::access("/usr/bin/sudo", X_OK) != 0) {
            GTEST_SKIP() << "sudo is not installed";
        }
        ToolHarness::SetUp();
        if (std::getenv("TW_EXPECT_DEBUG")) {
            ssh::Log::getDefaultContext().enableConsole(ssh::LogLevel::DEBUG);
        }
        // The process id separates parallel runs and the counter separates tests within one run,
        // giving for example tw-expect-4711-1 and then tw-expect-4711-2.
        home = fs::temp_directory_path() /
               ("tw-expect-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::create_directories(home);
        // Set before the connect, so code that looks up user.home finds this empty directory and
        // not the real home of the account.
        ssh::Properties::set("user.home", home.string());
        me = localAccount("");
        installSudoers(me.user);
        // ForceCommand replaces the account's login shell with the one under test. LC_ALL=C keeps
        // program messages untranslated, so the texts do not depend on the host's language.
        server = SshTestServer::sshd({"ForceCommand " + shellPath(GetParam()), "SetEnv LC_ALL=C"});
        sshHandle = ok("ssh_connect", {{"host", server->host()},
                                       {"port", server->port()},
                                       {"username", me.user},
                                       {"password", me.password},
                                       {"halvardEnabled", false}})["sshHandle"];
    }
    void TearDown() override {
        // The sessions are closed while sshd still runs, and only then is the server dropped.
        registry->close();
        server.reset();
        // googletest calls TearDown after a skipped SetUp too, when home may still be empty. The
        // error_code overload reports a failed removal without throwing.
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    std::string openShell(int cols = 120) {
        Json shell = ok("shell_open", {{"sshHandle", sshHandle}, {"cols", cols}});
        return shell["shellHandle"];
    }
    std::string openExpect(int cols = 120) {
        // The shell handle is kept as well, because tests use it to show that other readers are
        // refused.
        shellHandle = openShell(cols);
        return ok("expect_open", {{"shellHandle", shellHandle},
                                  {"startupTimeoutSeconds", 10}})["expectShellHandle"];
    }
    Json command(const std::string& e, const std::string& cmd) {
        return ok("expect_execute_command", {{"expectShellHandle", e}, {"cmd", cmd}});
    }

    static inline int counter = 0;
    fs::path home;
    Account me;
    std::unique_ptr<SshTestServer> server;
    std::string sshHandle, shellHandle;
};

TEST_P(ExpectServersTest, CommandsReportTheirOwnStatusAndOutputAtEveryWidth) {
    for (int cols : {80, 120}) {
        SCOPED_TRACE(cols);
        std::string e = openExpect(cols);
        EXPECT_TRUE(ok("expect_in_startup", {{"expectShellHandle", e}})["inStartup"]);
        // The subshell sets the status without ending the login shell. 255 is the largest status a
        // POSIX shell can report.
        for (int code : {0, 1, 42, 255}) {
            Json r = command(
                e, "echo line-" + std::to_string(code) + "; (exit " + std::to_string(code) + ")");
            EXPECT_EQ(r["exitCode"], code);
            EXPECT_EQ(r["succeeded"], code == 0);
            EXPECT_EQ(r["active"], false);
            EXPECT_EQ(r["output"], "line-" + std::to_string(code));
        }
        EXPECT_FALSE(ok("expect_in_startup", {{"expectShellHandle", e}})["inStartup"]);
        EXPECT_EQ(ok("expect_get_os_type", {{"expectShellHandle", e}})["osType"], 2);
        // Long enough that the line editor wraps the typed line more than once.
        std::string longText(150, 'x');
        // With "echo " in front the command has 155 characters, more than either width. The output
        // must still come back as one unbroken line.
        EXPECT_EQ(command(e, "echo " + longText)["output"], longText);
        // Non-ASCII output, decoded as UTF-8.
        EXPECT_EQ(command(e, "printf 'gr\\303\\274\\303\\237e \\342\\234\\223\\n'")["output"],
                  "gr\u00fc\u00dfe \u2713");
        // A comment, an open quote and a trailing '&' cannot eat the trailer.
        EXPECT_EQ(command(e, "echo hash # comment")["output"], "hash");
        // The shells disagree on the number for a syntax error, so the test asks only for a
        // non-zero status.
        EXPECT_NE(command(e, "echo 'open")["exitCode"], 0);
        EXPECT_EQ(command(e, "true &")["exitCode"], 0);
        EXPECT_EQ(command(e, "echo after")["output"], "after");
        // State carries over between commands.
        command(e, "cd /tmp && X=kept");
        // Both values survive only if commands run in the login shell itself and not in a
        // subshell.
        EXPECT_EQ(command(e, "echo $X $(pwd)")["output"], "kept /tmp");
        EXPECT_EQ(ok("expect_get_num_commands_executed",
                     {{"expectShellHandle", e}})["numCommandsExecuted"],
                  14);
        // One reader per channel.
        EXPECT_EQ(
            error("expect_open", {{"shellHandle", shellHandle}}),
            "expect_open requires a shellHandle that no open expect shell reads: " + shellHandle);
        // A second reader would take bytes that the expect shell is waiting for, such as an end
        // marker.
        EXPECT_EQ(
            error("shell_read", {{"shellHandle", shellHandle}}),
            "shell_read requires a shellHandle that no open expect shell reads: " + shellHandle);
        // The shell would take this text as two command lines, while one status and one output are
        // reported per command.
        EXPECT_EQ(error("expect_execute", {{"expectShellHandle", e}, {"cmd", "echo a\necho b"}}),
                  "expect_execute failed: A command may not contain a carriage return or a line "
                  "feed");
        // Exit also drops the handle, so the question that follows gets "Unknown" and not
        // closed=true.
        Json exited = ok("expect_exit", {{"expectShellHandle", e}});
        EXPECT_EQ(exited["closed"], true);
        EXPECT_EQ(error("expect_is_closed", {{"expectShellHandle", e}}),
                  "Unknown expectShellHandle: " + e);
    }
}

TEST_P(ExpectServersTest, SudoAnswersOnlyItsOwnPromptAndSurvivesAWrongPassword) {
    std::string e = openExpect();
    EXPECT_EQ(error("expect_sudo",
                    {{"expectShellHandle", e}, {"cmd", "sudo id -u"}, {"password", "wrong"}}),
              "expect_sudo failed: Incorrect password!");
    // A sudo still waiting at its prompt would swallow this line as another password guess.
    EXPECT_EQ(command(e, "echo usable")["output"], "usable");

    Json r = ok("expect_sudo",
                {{"expectShellHandle", e}, {"cmd", "sudo id -u"}, {"password", me.password}});
    EXPECT_EQ(r["output"], "0");
    EXPECT_EQ(r["exitCode"], 0);

    // Output that looks like a prompt never receives the password.
    r = ok("expect_sudo", {{"expectShellHandle", e},
                           {"cmd", "sudo printf 'Password:'; echo; echo done"},
                           {"password", me.password}});
    // The NOPASSWD rule means sudo asks nothing here, and the only "Password:" is printf's own
    // output. The first echo ends that line, the terminal turns the newline into \r\n, and the
    // final line break is stripped.
    EXPECT_EQ(r["output"], "Password:\r\ndone");
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(command(e, "echo still-usable")["output"], "still-usable");
    EXPECT_EQ(error("expect_sudo", {{"expectShellHandle", e}, {"cmd", "sudo id -u"}}),
              "expect_sudo failed: No value present");
}

TEST_P(ExpectServersTest, SuStartsAChildOnlyWhenTheNewShellAnswers) {
    const Account& other = localAccount("tarnwellsu");
    std::string e = openExpect();
    EXPECT_EQ(
        error("expect_su",
              {{"expectShellHandle", e}, {"cmd", "su - " + other.user}, {"password", "wrong"}}),
        "expect_su failed: The command failed: su - " + other.user);
    // The failed su must have ended and given the terminal back to the parent shell.
    EXPECT_EQ(command(e, "echo parent-ready")["output"], "parent-ready");

    Json su =
        ok("expect_su",
           {{"expectShellHandle", e}, {"cmd", "su - " + other.user}, {"password", other.password}});
    std::string child = su["childExpectShellHandle"];
    EXPECT_EQ(command(child, "id -un")["output"], other.user);
    // The su command is still running from the parent's point of view, so the parent refuses work
    // while the child is open.
    EXPECT_EQ(error("expect_execute", {{"expectShellHandle", e}, {"cmd", "true"}}),
              "expect_execute failed: Command still active");
    EXPECT_EQ(ok("expect_exit", {{"expectShellHandle", child}})["closed"], true);
    // Closing the child has closed the whole chain, which leaves the parent's handle unknown too.
    EXPECT_EQ(error("expect_exit", {{"expectShellHandle", e}}), "Unknown expectShellHandle: " + e);
}

// Builds the ExpectShell directly on the registry's channel, because this test needs a command
// timeout of 1.5 seconds.
TEST_P(ExpectServersTest, ATimedOutCommandIsInterruptedAndTheShellStaysUsable) {
    std::string shell = openShell();
    auto channel = registry->shell(shell);
    ASSERT_TRUE(channel);
    auto expect =
        ssh::ExpectShell::Builder()
            .withStreams(std::make_shared<SessionShellStreams>(registry->sshOperations(), channel))
            .withStartupTimeout(std::chrono::seconds(10))
            .withCommandTimeout(std::chrono::milliseconds(1500))
            .build();
    auto start = std::chrono::steady_clock::now();
    try {
        expect->executeCommand("sleep 30");
        // FAIL records the failure and returns from the test. It is reached only if the sleep ends
        // without an exception.
        FAIL() << "the command should time out";
    } catch (const ssh::SshException& e) {
        EXPECT_EQ(e.getReason(), ssh::SshException::CHANNEL_READ_TIMEOUT);
    }
    // Ten seconds lie well above the 1.5 second timeout and well below the 30 second sleep, so
    // passing shows that nobody waited for the sleep to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(expect->state(), 1);
    // If the sleep still held the terminal, this line would sit unread in its input.
    EXPECT_EQ(expect->executeWithOutput("echo next"), "next");
    EXPECT_EQ(expect->executeWithExitCode("(exit 7)"), 7);
}

// The parameter doubles as the test name suffix, so values must be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shells, ExpectServersTest, ::testing::Values("bash", "dash", "busybox"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwell::tools
