// The expect-shell tools over a fake session whose remote shell answers each typed command.
#include <gtest/gtest.h>

#include <regex>

#include "app/core/FakeSsh.h"
#include "tools/FakeSshHarness.h"

namespace tarnwell::tools {
namespace {

using testing_fakes::FakeSession;
using testing_fakes::FakeSshClient;
using testing_fakes::FakeSshOperations;

// A POSIX shell behind the fake session: prints each command's output between its markers,
// the status being what `statusOf` gives for the command.
class ExpectToolsTest : public FakeSshHarness {
  protected:
    // Installs the remote side. Each write to the session goes through this callback, which
    // answers synchronously by feeding the session's stdout. Text that does not look like a
    // wrapped command, such as a startup probe or a plain exit, gets no answer.
    ExpectToolsTest() {
        ops->onWrite = [this](FakeSession& s, const std::string& typed) {
            // Group 1 is the 32-digit hex id of the command and group 2 its single-quoted text.
            // The second alternative in group 2 accepts '\'' inside the quotes, so a quoted
            // apostrophe does not end the match early. The marker is typed in two quoted pieces
            // that the shell joins, so the echoed line never contains the joined ---BEGIN---.
            static const std::regex RE(
                "\"---BEG\"\"IN---([0-9a-f]{32})\"; command eval '((?:[^']|'\\\\'')*)'; __tw_s");
            std::smatch m;
            if (!std::regex_search(typed, m, RE)) {
                return;
            }
            // Undoes the shell quoting: it'\''s becomes it's again before the answer is chosen.
            std::string cmd = std::regex_replace(m[2].str(), std::regex("'\\\\''"), "'");
            auto [output, status] = answer(cmd);
            // Imitates a terminal: prompt and echoed input come first, then the real markers
            // around the output, then a new prompt. Both markers carry the id from the typed line,
            // which ties the answer to this command.
            s.feed(app::SessionStream::STDOUT,
                   "$ " + typed + "\n---BEGIN---" + m[1].str() + "\r\n" + output +
                       "---END---;PROCESS=" + m[1].str() + ";EXITCODE=" + status + "\r\n$ ");
        };
    }
    // Returns output and exit status as text. Two commands have fixed answers; anything else
    // prints itself and succeeds, so a test can compare the output with what it sent.
    std::pair<std::string, std::string> answer(const std::string& cmd) {
        if (cmd == "exit 3") {
            return {"", "3"};
        }
        // Surrounds the text with blank lines and spaces to show what the output tool trims.
        if (cmd == "blank") {
            return {"\r\n\r\n  text  \r\n\r\n", "0"};
        }
        return {cmd + "\r\n", "0"};
    }
    // Each call makes a new connection and a new shell, so two expect shells in one test never
    // compete for a channel.
    std::string shell() {
        std::string ssh = ok("ssh_connect", {{"host", "h"},
                                             {"username", "u"},
                                             {"password", "p"},
                                             {"halvardEnabled", false}})["sshHandle"];
        return ok("shell_open", {{"sshHandle", ssh}})["shellHandle"];
    }
    // Opens without detection, since the fake would not answer a startup probe. Entries in extra
    // replace the defaults of the same name.
    std::string expect(Json extra = Json::object()) {
        Json args = {{"shellHandle", shell()}, {"detectSettings", false}, {"os", "LINUX"}};
        args.update(extra);
        return ok("expect_open", args)["expectShellHandle"];
    }
};

TEST_F(ExpectToolsTest, SchemasDeclareTheArgumentsAndDefaults) {
    // Looks a tool up by name in the server's list. An unknown name gives a null Json, so a
    // missing tool shows up as a failed comparison.
    auto schema = [&](const std::string& name) {
        for (const auto& t : server.tools()) {
            if (t.tool.name == name) {
                return t.tool.inputSchema;
            }
        }
        return Json();
    };
    Json open = schema("expect_open");
    // Vector equality also checks the order of the names, so moving an argument in the schema
    // breaks this test.
    EXPECT_EQ(
        keys(open["properties"]),
        (std::vector<std::string>{"shellHandle", "os", "startupTimeoutSeconds", "detectSettings",
                                  "encoding", "passwordPrompt", "passwordErrorText"}));
    EXPECT_EQ(open["properties"]["startupTimeoutSeconds"]["default"], 30);
    EXPECT_EQ(open["required"], Json::array({"shellHandle"}));
    EXPECT_EQ(keys(schema("expect_sudo")["properties"]),
              (std::vector<std::string>{"expectShellHandle", "cmd", "password", "promptExpression",
                                        "waitFor"}));
    EXPECT_EQ(schema("expect_execute_command")["properties"]["consume"]["default"], true);
    // This setting belongs to no single shell, so its schema asks for no handle.
    EXPECT_EQ(schema("expect_set_shell_init_timeout")["required"], Json::array({"timeoutMs"}));
    EXPECT_EQ(schema("expect_set_character_encoding")["required"],
              Json::array({"expectShellHandle", "characterEncoding"}));
}

TEST_F(ExpectToolsTest, OpenReadsItsArgumentsAndKeepsOneReaderPerChannel) {
    EXPECT_EQ(error("expect_open", {{"shellHandle", "shell-x"}}),
              "Unknown or closed shellHandle: shell-x");
    std::string s = shell();
    EXPECT_EQ(error("expect_open", {{"shellHandle", s}, {"os", "HP-UX"}}),
              "Invalid os value for expect_open: HP-UX");
    EXPECT_EQ(error("expect_open", {{"shellHandle", s}, {"encoding", "nope"}}),
              "expect_open failed: Unsupported character set: nope");
    // The refused opens above must leave the channel untouched: nothing was typed into it, and the
    // same handle can still be opened below.
    EXPECT_TRUE(ops->lastSession()->written.empty());

    // Without "os" the family is guessed from the server's identification.
    dynamic_cast<FakeSshClient&>(*registry->ssh(*registry->shellOwner(s))).identification =
        "SSH-2.0-OpenSSH_for_Windows_8.1";
    // A blank "os" counts as absent, so the server's identification decides. The Windows text set
    // above leads to osType 1.
    Json r = ok("expect_open", {{"shellHandle", s}, {"os", "  "}});
    EXPECT_EQ(keys(r), (std::vector<std::string>{"expectShellHandle", "shellHandle", "osType",
                                                 "osDescription"}));
    EXPECT_EQ(r["osType"], 1);
    // In the Windows command shell ^ is the escape character, so the output reads ---BEGIN---
    // while the echoed input still shows ---BEG^IN---. That difference lets a reader tell the
    // answer from the echo.
    EXPECT_EQ(ops->lastSession()->written, "echo ---BEG^IN---&& echo %errorlevel%\r\n");
    // The fake never answers the probe, yet the open has returned, so opening does not wait for
    // the startup to finish.
    EXPECT_TRUE(
        ok("expect_in_startup", {{"expectShellHandle", r["expectShellHandle"]}})["inStartup"]);

    EXPECT_EQ(error("expect_open", {{"shellHandle", s}}),
              "expect_open requires a shellHandle that no open expect shell reads: " + s);
    EXPECT_EQ(error("shell_read", {{"shellHandle", s}}),
              "shell_read requires a shellHandle that no open expect shell reads: " + s);
    // Writing is refused as well, since foreign input could land in the middle of a typed command.
    EXPECT_EQ(error("shell_write", {{"shellHandle", s}, {"data", "x"}}),
              "shell_write requires a shellHandle that no open expect shell reads: " + s);

    // The value is trimmed and matched without regard to case. A new shell is needed because the
    // first one now has a reader.
    Json linux =
        ok("expect_open", {{"shellHandle", shell()}, {"os", " linux "}, {"detectSettings", false}});
    EXPECT_EQ(linux["osType"], 2);
    EXPECT_EQ(linux["osDescription"], "Linux");
    // Without detection there is no probe to wait for, and the shell counts as started from the
    // beginning.
    EXPECT_FALSE(
        ok("expect_in_startup", {{"expectShellHandle", linux["expectShellHandle"]}})["inStartup"]);
}

TEST_F(ExpectToolsTest, CommandToolsReportWhatTheyPromise) {
    std::string e = expect();
    // "executed" says only that the command ran to its end; its status of 3 does not make the call
    // fail.
    EXPECT_EQ(ok("expect_execute", {{"expectShellHandle", e}, {"cmd", "exit 3"}})["executed"],
              true);
    EXPECT_EQ(ok("expect_execute_with_exit_code",
                 {{"expectShellHandle", e}, {"cmd", "exit 3"}})["exitCode"],
              3);
    Json p = ok("expect_execute_command", {{"expectShellHandle", e}, {"cmd", "exit 3"}});
    EXPECT_EQ(keys(p), (std::vector<std::string>{"expectShellHandle", "active", "exitCode",
                                                 "succeeded", "output"}));
    EXPECT_EQ(p["exitCode"], 3);
    EXPECT_EQ(p["succeeded"], false);
    EXPECT_EQ(p["active"], false);
    EXPECT_EQ(p["output"], "");
    // The answer is \r\n\r\n, then "  text  ", then \r\n\r\n. Blank lines and spaces on both sides
    // are removed.
    EXPECT_EQ(
        ok("expect_execute_with_output", {{"expectShellHandle", e}, {"cmd", "blank"}})["output"],
        "text");
    // The apostrophe makes the round trip: quoted by the expect shell, unquoted by the fake, then
    // printed back. The call also shows that latin1 is accepted as a charset name.
    EXPECT_EQ(ok("expect_execute_command",
                 {{"expectShellHandle", e}, {"cmd", "it's"}, {"charset", "latin1"}})["output"],
              "it's");
    EXPECT_EQ(
        error("expect_execute_command", {{"expectShellHandle", e}, {"cmd", "x"}, {"charset", ""}}),
        "expect_execute_command failed: Unsupported character set: ");
    // The consume check comes before the handle lookup, so even an unknown handle gets this
    // message.
    EXPECT_EQ(error("expect_execute_command",
                    {{"expectShellHandle", "expectshell-x"}, {"cmd", "x"}, {"consume", false}}),
              "expect_execute_command requires consume=true; asynchronous ShellProcess handles "
              "are not retained.");
    EXPECT_EQ(
        error("expect_execute_command", {{"expectShellHandle", "expectshell-x"}, {"cmd", "x"}}),
        "Unknown or closed expectShellHandle: expectshell-x");
    // The wording differs from the call above, which says "Unknown or closed"; clients may see
    // either, depending on the tool.
    EXPECT_EQ(error("expect_execute", {{"expectShellHandle", "expectshell-x"}, {"cmd", "x"}}),
              "Unknown expectShellHandle: expectshell-x");
    // Counts "exit 3" three times, "blank" once and "it's" once. The call refused for its charset
    // ran nothing and is not counted.
    EXPECT_EQ(
        ok("expect_get_num_commands_executed", {{"expectShellHandle", e}})["numCommandsExecuted"],
        5);
}

TEST_F(ExpectToolsTest, PropertiesAndTheLegacySetting) {
    std::string e = expect();
    EXPECT_EQ(ok("expect_get_character_encoding", {{"expectShellHandle", e}})["characterEncoding"],
              "UTF-8");
    // The alias is stored under its canonical name, so the answer differs from the argument.
    EXPECT_EQ(ok("expect_set_character_encoding",
                 {{"expectShellHandle", e}, {"characterEncoding", "latin1"}})["characterEncoding"],
              "ISO-8859-1");
    EXPECT_EQ(error("expect_set_character_encoding",
                    {{"expectShellHandle", e}, {"characterEncoding", "nope"}}),
              "expect_set_character_encoding failed: Unsupported character set: nope");
    // A refused name leaves the earlier encoding in force.
    EXPECT_EQ(ok("expect_get_character_encoding", {{"expectShellHandle", e}})["characterEncoding"],
              "ISO-8859-1");
    // A Linux shell is sent a bare carriage return, as the Enter key would do, in contrast to the
    // \r\n of the Windows probe.
    EXPECT_EQ(ok("expect_get_newline", {{"expectShellHandle", e}})["newline"], "\r");
    EXPECT_EQ(ok("expect_get_os_description", {{"expectShellHandle", e}})["osDescription"],
              "Linux");
    EXPECT_EQ(ok("expect_is_closed", {{"expectShellHandle", e}})["closed"], false);
    EXPECT_EQ(error("expect_set_shell_init_timeout", {{"timeoutMs", -1}}),
              "expect_set_shell_init_timeout requires timeoutMs >= 0");
    // Zero and positive values pass the range check above but are refused all the same, since no
    // value can enable the setting.
    for (int ms : {0, 5000}) {
        EXPECT_EQ(error("expect_set_shell_init_timeout", {{"timeoutMs", ms}}),
                  "The legacy process-global ExpectShell init timeout is disabled. Use "
                  "startupTimeoutSeconds on expect_open for each shell.");
    }
}

TEST_F(ExpectToolsTest, SudoSuAndExitRefusalsAndTheCloseOfTheChain) {
    std::string e = expect();
    // As with consume, the waitFor check needs no valid handle.
    EXPECT_EQ(error("expect_sudo",
                    {{"expectShellHandle", "expectshell-x"}, {"cmd", "x"}, {"waitFor", false}}),
              "expect_sudo requires waitFor=true so the shell is left ready for the next "
              "command.");
    // The fake never prints a password prompt, so the failure comes from the absent argument
    // alone.
    EXPECT_EQ(error("expect_sudo", {{"expectShellHandle", e}, {"cmd", "sudo id"}}),
              "expect_sudo failed: No value present");
    EXPECT_EQ(error("expect_su", {{"expectShellHandle", "expectshell-x"}, {"cmd", "su"}}),
              "Unknown or closed expectShellHandle: expectshell-x");
    Json exited = ok("expect_exit", {{"expectShellHandle", e}});
    EXPECT_EQ(exited["closed"], true);
    // The shell is asked to leave first, and its channel is then closed exactly once.
    EXPECT_NE(ops->lastSession()->written.find("exit\r"), std::string::npos);
    EXPECT_EQ(ops->lastSession()->closes, 1);
    // The handle is gone after the first exit, so a repeated exit is an error and cannot close the
    // channel again.
    EXPECT_EQ(error("expect_exit", {{"expectShellHandle", e}}), "Unknown expectShellHandle: " + e);
    EXPECT_EQ(error("expect_is_closed", {{"expectShellHandle", e}}),
              "Unknown expectShellHandle: " + e);
}

}  // namespace
}  // namespace tarnwell::tools
