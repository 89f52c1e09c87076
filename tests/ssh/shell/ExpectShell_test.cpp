// The expect shell over scripted shell output: markers, exit codes, ends of input, time-outs,
// and the mark and reset of its buffered stream. Real shells are in tests/tools.
#include <gtest/gtest.h>

#include <regex>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/shell/ExpectShell.h"
#include "ssh/shell/ScriptedShell.h"
#include "ssh/shell/ShellText.h"

namespace tarnwell::ssh {
namespace {

using namespace std::chrono_literals;
using test::linuxShell;
using test::parseWrapper;
using test::posixShell;
using test::ScriptedStreams;
using test::Typed;

// Builds the line a wrapper prints after its command; the tag ties it to that command.
// endLine("ab", "0") gives "---END---;PROCESS=ab;EXITCODE=0" and a line end.
std::string endLine(const std::string& tag, const std::string& status) {
    return "---END---;PROCESS=" + tag + ";EXITCODE=" + status + "\r\n";
}

TEST(ExpectShellTest, FamiliesCarryTheirCodesDescriptionsAndLineEnds) {
    ASSERT_EQ(ExpectShell::values().size(), 13u);
    EXPECT_EQ(ExpectShell::code(ExpectShell::OS::UNIX), 20);
    EXPECT_EQ(ExpectShell::description(ExpectShell::OS::POWERSHELL), "Windows PowerShell");
    EXPECT_EQ(ExpectShell::eol(ExpectShell::OS::WINDOWS), "\r\n");
    EXPECT_EQ(ExpectShell::eol(ExpectShell::OS::POWERSHELL), "\r");
    EXPECT_EQ(ExpectShell::fromName("HPUX"), ExpectShell::OS::HPUX);
    // The lookup takes the enumerator's spelling, and an unknown name gives nullopt instead of an
    // exception.
    EXPECT_EQ(ExpectShell::fromName("HP-UX"), std::nullopt);
    EXPECT_EQ(ExpectShell::determineServerType("SSH-2.0-OpenSSH_for_Windows_8.1"),
              ExpectShell::OS::WINDOWS);
    // This identification holds both words, so the check for OpenVMS has to win over the one for
    // Windows.
    EXPECT_EQ(ExpectShell::determineServerType("SSH-2.0-OpenVMS Windows"),
              ExpectShell::OS::OPENVMS);
    EXPECT_EQ(ExpectShell::determineServerType("SSH-2.0-OpenSSH_9.2"), ExpectShell::OS::UNKNOWN);
    // A family alone is not enough to build a shell: the builder refuses when no streams were
    // given.
    EXPECT_THROW(ExpectShell::Builder().withOS(ExpectShell::OS::LINUX).build(),
                 IllegalStateException);
}

// A terminal echoes what is typed. If the typed line held a marker in one piece, its echo could be
// taken for the command's output, so the wrapper splits it with quotes, as in "---BEG""IN---", and
// the shell's echo joins it again.
TEST(ExpectShellTest, TypedLinesNeverHoldAWholeMarker) {
    auto streams = std::make_shared<ScriptedStreams>();
    streams->respond = posixShell([](const std::string&) { return std::pair{"", "0"}; });
    auto shell = linuxShell(streams);
    std::string a = shell->nextEndMarker(), b = shell->nextEndMarker();
    EXPECT_NE(a, b);
    // The marker stops right after "EXITCODE=", since the status that follows is known only when
    // the command has ended.
    EXPECT_TRUE(std::regex_match(a, std::regex("---END---;PROCESS=[0-9a-f]{32};EXITCODE=")));
    shell->execute("uname");
    EXPECT_EQ(streams->written.find("---BEGIN---"), std::string::npos);
    EXPECT_EQ(streams->written.find("---END---;PROCESS="), std::string::npos);
    // Lines on this family are entered with a bare carriage return, and no line feed is typed.
    EXPECT_EQ(streams->written.back(), '\r');
    EXPECT_EQ(streams->written.find('\n'), std::string::npos);
}

// The status is read as a 32-bit number or as the words True and False, which become 0 and 1.
// Empty text, other words and numbers out of range, such as 99999999999 (above 2147483647), give
// EXIT_CODE_UNKNOWN instead of failing the command.
TEST(ExpectShellTest, ExitStatusTexts) {
    struct Case {
        std::string status;
        std::int32_t code;
    };
    for (const Case& c : std::vector<Case>{{"0", 0},
                                           {"42", 42},
                                           {"255", 255},
                                           {"-1", -1},
                                           {"True", 0},
                                           {"False", 1},
                                           {"", ShellInputStream::EXIT_CODE_UNKNOWN},
                                           {"abc", ShellInputStream::EXIT_CODE_UNKNOWN},
                                           {"99999999999", ShellInputStream::EXIT_CODE_UNKNOWN}}) {
        auto streams = std::make_shared<ScriptedStreams>();
        streams->respond = posixShell([&](const std::string&) { return std::pair{"", c.status}; });
        EXPECT_EQ(linuxShell(streams)->executeWithExitCode("x"), c.code) << c.status;
    }
}

TEST(ExpectShellTest, OutputLiesBetweenThisCommandsMarkersOnly) {
    auto streams = std::make_shared<ScriptedStreams>();
    streams->respond = posixShell([](const std::string& cmd) {
        // A stale begin line and another command's end marker are output like any other.
        return std::pair{
            "---BEGIN---\r\n---END---;PROCESS=00112233;EXITCODE=5\r\n" + cmd + " caf\xC3\xA9\r\n",
            "0"};
    });
    auto shell = linuxShell(streams);
    // This begin marker has no tag and arrives before the command is typed, so neither it nor the
    // banner may show up in the output.
    streams->feed("---BEGIN---\r\nstale banner\r\n");
    auto p = shell->executeCommand("abc");
    EXPECT_EQ(p->getExitCode(), 0);
    EXPECT_FALSE(p->isActive());
    // The line end before the real end marker is dropped while those inside the output stay, and
    // the two bytes C3 A9 are decoded as one character.
    EXPECT_EQ(p->getCommandOutput(),
              "---BEGIN---\r\n---END---;PROCESS=00112233;EXITCODE=5\r\nabc caf\u00e9");
    EXPECT_EQ(shell->state(), 1);
    EXPECT_EQ(shell->getNumCommandsExecuted(), 1);
}

// The word a POSIX shell makes of single-quoted pieces and \' between them.
std::string unquoted(std::string_view text) {
    // For 'it'\''s' the quotes switch on, "it" is copied, the quotes switch off, the backslash
    // yields a bare quote, and the last quoted piece adds "s": the result is it's. Inside quotes a
    // backslash is copied like other text.
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            quoted = !quoted;
        } else if (!quoted && text[i] == '\\' && i + 1 < text.size()) {
            out.push_back(text[++i]);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

TEST(ExpectShellTest, ALongCommandIsTypedInLinesThatNoLineEditorCuts) {
    auto streams = std::make_shared<ScriptedStreams>();
    std::string gathered;
    std::size_t longest = 0;
    // A POSIX shell that runs each typed line: assignments to the wrapper's variable, and a
    // wrapper that prints the command it runs.
    streams->respond = [&](const std::string& typed) {
        // The wrapper of a long command does not contain the command; it evaluates the variable
        // filled by the lines before it. The group captures the process tag.
        static const std::regex GATHERED(
            "echo \"---BEG\"\"IN---([0-9a-f]{32})\"; command eval \"\\$__tw_c\"; __tw_s");
        std::string out;
        std::size_t start = 0;
        // Runs the typed text line by line, each ended by a carriage return; text after the last
        // one is ignored.
        for (std::size_t end; (end = typed.find('\r', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = typed.substr(start, end - start);
            longest = std::max(longest, line.size());
            std::smatch m;
            std::optional<Typed> wrapper = parseWrapper(line);
            // This test has to come before the next one, because an appending line also starts
            // with "__tw_c=". The prefix is 14 characters long, and the plain assignment's is 7.
            if (line.rfind("__tw_c=$__tw_c", 0) == 0) {
                gathered += unquoted(line.substr(14));
            } else if (line.rfind("__tw_c=", 0) == 0) {
                gathered = unquoted(line.substr(7));
            } else if (std::regex_search(line, m, GATHERED)) {
                // The reassembled command takes the place of the one parseWrapper would have read
                // from a short line.
                wrapper = Typed{m[1], gathered};
            }
            if (wrapper) {
                // Printing the command as its own output lets the test compare what arrived with
                // what was sent, so a byte lost or doubled at a piece's bound shows up.
                out += "---BEGIN---" + wrapper->tag + "\r\n" + wrapper->command + "\r\n" +
                       endLine(wrapper->tag, "0") + "$ ";
            }
        }
        return out;
    };
    auto shell = linuxShell(streams);
    for (std::size_t length : {5000u, 20000u}) {
        SCOPED_TRACE(length);
        // Quotes and two-byte characters across the pieces' bounds.
        std::string command = "printf %s 'it'\\''s";
        // Each round adds 10 bytes: a space, "caf", a two-byte character and the four bytes '\''.
        // From the 18 bytes at the start, the first length ends at 5008.
        while (command.size() < length) {
            command += " caf\xC3\xA9'\\''";
        }
        EXPECT_EQ(shell->executeWithOutput(command), command);
        // The longest line is kept over both rounds, so the bound holds for the 20000-byte command
        // as well; more text means more lines, not longer ones.
        EXPECT_LE(longest, 960u);
    }
    // A short command after long ones is typed in its ordinary wrapper and must not pick up what
    // the variable still holds.
    EXPECT_EQ(shell->executeWithOutput("echo short"), "echo short");

    // Longer than a command may be, or than one line on a family typed in one line: refused
    // before anything is typed, naming the limit.
    const std::size_t typed = streams->written.size();
    try {
        shell->execute(std::string(ExpectShell::MAX_COMMAND + 1, 'x'));
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(),
                     "The command is 262145 bytes long; a command may have at most 262144");
    }
    EXPECT_EQ(streams->written.size(), typed);
    auto windows = std::make_shared<ScriptedStreams>();
    auto cmd = ExpectShell::Builder()
                   .withStreams(windows)
                   .withOS(ExpectShell::OS::WINDOWS)
                   .withDetectSettings(false)
                   .build();
    try {
        // At 5005 bytes this is far below the general limit of 262144, so the refusal comes from
        // the limit on a single typed line.
        cmd->execute("echo " + std::string(5000, 'x'));
        FAIL();
    } catch (const IllegalArgumentException& e) {
        EXPECT_TRUE(std::regex_match(
            std::string(e.what()),
            std::regex("The command is too long: its typed line of [0-9]+ bytes exceeds the 4095 "
                       "bytes of a terminal line")))
            << e.what();
    }
    EXPECT_TRUE(windows->written.empty());
    // A refused command leaves the shell ready for the next one.
    EXPECT_EQ(cmd->state(), 1);
}

TEST(ExpectShellTest, EndsOfInput) {
    // Before the begin marker: the shell is closed, and the command fails for it.
    {
        auto streams = std::make_shared<ScriptedStreams>();
        auto shell = linuxShell(streams);
        streams->end();
        // The command can still be started although the input has ended; the failure is reported
        // by waitFor.
        auto p = shell->executeCommand("x", false, false, std::nullopt);
        try {
            p->waitFor();
            FAIL() << "a command without its end should fail";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "The shell was closed before the command ended");
        }
        EXPECT_TRUE(shell->isClosed());
        // No end marker was read, so the process keeps the code of a running command even though
        // waiting for it has failed.
        EXPECT_EQ(p->getExitCode(), ShellInputStream::EXIT_CODE_PROCESS_ACTIVE);
        try {
            shell->execute("y");
            FAIL();
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Shell is closed!");
            // The reason marks this as a call on a shell already closed, as distinct from a
            // command that failed.
            EXPECT_EQ(e.getReason(), SshException::BAD_API_USAGE);
        }
    }
    // Inside a partial end marker: its bytes are output, the code unreadable, the shell ready.
    {
        auto streams = std::make_shared<ScriptedStreams>();
        streams->respond = [&](const std::string& typed) {
            auto t = parseWrapper(typed);
            // The input stops after five of the tag's 32 characters, so what has arrived could
            // still have become this command's end marker.
            return "---BEGIN---" + t->tag + "\r\nout\r\n---END---;PROCESS=" + t->tag.substr(0, 5);
        };
        auto shell = linuxShell(streams);
        auto p = shell->executeCommand("x", false, false, std::nullopt);
        streams->end();
        p->waitFor();
        EXPECT_EQ(p->getExitCode(), ShellInputStream::EXIT_CODE_UNKNOWN);
        // "---END---;PROCESS=" is 18 characters long, so substr(18, 5) gives the five tag
        // characters that were sent. The line end after "out" stays, because what follows it
        // turned out to be output.
        EXPECT_EQ(p->getCommandOutput(),
                  "out\r\n---END---;PROCESS=" + p->endMarker().substr(18, 5));
        EXPECT_EQ(shell->state(), 1);
    }
}

TEST(ExpectShellTest, RefusalsWriteNothing) {
    auto streams = std::make_shared<ScriptedStreams>();
    auto shell = linuxShell(streams);
    // A line break inside the command would end the typed line early and make the shell run the
    // rest as a line of its own; a trailing one is refused too.
    EXPECT_THROW(shell->execute("echo a\necho b"), IllegalArgumentException);
    EXPECT_THROW(shell->execute("echo a\r"), IllegalArgumentException);
    // The unknown character set is found before the command is typed, not when its output is
    // decoded.
    EXPECT_THROW(shell->executeCommand("x", false, true, std::string("no-such-set")),
                 IllegalArgumentException);
    EXPECT_TRUE(streams->written.empty());
    // The scripted shell has no answer for this command, so it stays active and the next call
    // meets a busy shell.
    auto running = shell->executeCommand("x", false, false, std::nullopt);
    std::size_t typed = streams->written.size();
    try {
        shell->execute("y");
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Command still active");
    }
    EXPECT_EQ(streams->written.size(), typed);
    // The command above is still active, yet this call fails with NoSuchElementException, so that
    // check comes before the one for a busy shell.
    EXPECT_THROW(shell->sudo("id"), NoSuchElementException);
}

TEST(ExpectShellTest, SilenceEndsInTimeOuts) {
    // The start-up marker never answered: reason 20 once the start-up time-out has passed.
    {
        auto streams = std::make_shared<ScriptedStreams>();
        auto shell = ExpectShell::Builder()
                         .withStreams(streams)
                         .withStartupTimeout(300ms)
                         .withDetectSettings(true)
                         .build();
        // build() does not wait for the shell's answer: start-up is still under way when it
        // returns, and the time-out surfaces in the first command.
        EXPECT_TRUE(shell->inStartup());
        // The start-up marker is split by quotes like those of the commands, so that the
        // terminal's echo of this line is not taken for the answer.
        EXPECT_EQ(streams->written, "echo \"---BEG\"\"IN---\"; echo \"$?\"\r");
        auto start = std::chrono::steady_clock::now();
        try {
            shell->execute("x");
            FAIL();
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::SHELL_ERROR);
        }
        // The upper bound is loose for slow machines; it tells a 300 ms time-out from one that
        // does not apply at all.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    // A command whose end never comes is interrupted; unanswered, the shell closes.
    {
        auto streams = std::make_shared<ScriptedStreams>();
        auto shell = linuxShell(streams, 200ms);
        auto start = std::chrono::steady_clock::now();
        try {
            shell->execute("sleep 100");
            FAIL();
        } catch (const SshException& e) {
            // The caller gets the read time-out as the reason, although the shell is closed as
            // well by then.
            EXPECT_EQ(e.getReason(), SshException::CHANNEL_READ_TIMEOUT);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // Byte 3 is Ctrl-C. This script has no reply to it, and a shell whose command may still be
        // running cannot be used again, hence the close below. Where the interrupt is answered, as
        // in ACancelledCallInterruptsItsCommand, the shell stays ready.
        EXPECT_NE(streams->written.find('\x03'), std::string::npos);
        EXPECT_TRUE(shell->isClosed());
    }
}

TEST(ExpectShellTest, AnIoErrorEndsTheCommandWithAnError) {
    auto streams = std::make_shared<ScriptedStreams>();
    auto shell = linuxShell(streams);
    auto p = shell->executeCommand("x", false, false, std::nullopt);
    // fail() makes the stream report an error where end() would report its end; waitFor passes the
    // error on as an IOException, and the shell is closed.
    streams->fail();
    EXPECT_THROW(p->waitFor(), IOException);
    EXPECT_TRUE(shell->isClosed());
}

TEST(ExpectShellTest, StartupDetectsTheFamilyAndSetsTheSudoPrompt) {
    auto streams = std::make_shared<ScriptedStreams>();
    // The script answers "uname" with Linux, which is what the detection goes by, and gives other
    // commands empty output and status 0.
    streams->respond = test::startingPosixShell([](const std::string& cmd) {
        return cmd == "uname" ? std::pair{"Linux\r\n", "0"} : std::pair{"", "0"};
    });
    auto shell = ExpectShell::Builder()
                     .withStreams(streams)
                     .withStartupTimeout(2s)
                     .withDetectSettings(true)
                     .build();
    // Asked before the first command, while the family has not been detected yet; after it,
    // getOS() gives LINUX.
    EXPECT_EQ(shell->getOsType(), 99);
    // The first command waits until start-up is over. Its output is empty because the script
    // answers nothing to an echo.
    EXPECT_EQ(shell->executeWithOutput("echo hi"), "");
    EXPECT_FALSE(shell->inStartup());
    EXPECT_EQ(shell->getOS(), ExpectShell::OS::LINUX);
    // The start-up commands count too: uname and the export of SUDO_PROMPT come before the echo,
    // which makes three.
    EXPECT_EQ(shell->getNumCommandsExecuted(), 3);
    EXPECT_NE(streams->written.find("export SUDO_PROMPT=Password:"), std::string::npos);
}

TEST(ExpectShellTest, SudoTypesThePasswordOnlyAfterItsOwnPromptPastLongOutput) {
    auto streams = std::make_shared<ScriptedStreams>();
    std::string tag, typedPassword;
    const std::string longLine(20000, 'x');
    streams->respond = [&](const std::string& typed) -> std::string {
        // A wrapped line starts the command. The prompt is read from the SUDO_PROMPT assignment in
        // it, so the script can show the same prompt that the shell will look for.
        if (auto t = parseWrapper(typed)) {
            tag = t->tag;
            std::smatch m;
            std::regex_search(t->command, m, std::regex("SUDO_PROMPT='([^']*)'"));
            // Output that looks like a prompt, a long line, then sudo's own prompt.
            return "---BEGIN---" + tag + "\r\nPassword:\r\n" + longLine + "\r\n" + m[1].str();
        }
        // Whatever is not a wrapper is typed input. The password and its line end arrive as
        // separate writes, which is why the end can be recognised as "\r" alone.
        typedPassword += typed;
        // Nothing comes back until the line end: the prompt has turned the echo off.
        return typed == "\r" ? "\r\nroot\r\n---END---;PROCESS=" + tag + ";EXITCODE=0\r\n$ "
                             : std::string();
    };
    auto shell = linuxShell(streams);
    ShellDefaultMatcher matcher;
    // With nullopt as the prompt the shell gives sudo one of its own, so the plain "Password:"
    // line in the output does not trigger the password.
    auto p = shell->sudo("sudo whoami", platform::SecureString("s3cret"), std::nullopt, matcher);
    p->waitFor();
    // The password is typed once, with one line end; an answer to the first "Password:" would have
    // added a second copy.
    EXPECT_EQ(typedPassword, "s3cret\r");
    EXPECT_EQ(p->getExitCode(), 0);
    // The text up to and including the prompt is not part of the output, and neither is the line
    // end that follows the password.
    EXPECT_EQ(p->getCommandOutput(), "root");
    EXPECT_EQ(shell->state(), 1);
}

// A sudo behind a scripted shell: after the begin marker it prints `before`, in which "{OWN}"
// stands for the prompt of our own that the typed line gives sudo and "{TAG}" for the command's
// process tag. What is typed there is recorded: the password is answered with `echo` (nothing,
// where a prompt has turned the echo off), its line end with `after` ("{OWN}" again: sudo asks
// once more) and the command's end; Ctrl-C ends the command as the wrapper's trap does.
struct ScriptedSudo {
    // The shell shares these streams, but their handler refers back to this object. A ScriptedSudo
    // must therefore stay in place and outlive the use of its shell; the tests declare it first.
    std::shared_ptr<ScriptedStreams> streams = std::make_shared<ScriptedStreams>();
    std::string tag, own, typedPassword, before, echo, after = "\r\nroot\r\n";

    ScriptedSudo() {
        streams->respond = [this](const std::string& typed) -> std::string {
            // Placeholders are filled in when a reply is sent, because the tag and the prompt are
            // known only once the command's line has been typed.
            auto shown = [this](const std::string& text) {
                return std::regex_replace(std::regex_replace(text, std::regex("\\{TAG\\}"), tag),
                                          std::regex("\\{OWN\\}"), own);
            };
            if (auto t = parseWrapper(typed)) {
                tag = t->tag;
                std::smatch m;
                // The prompt is taken over only if the command sets one; with a prompt given by
                // the caller own may stay empty.
                if (std::regex_search(t->command, m, std::regex("SUDO_PROMPT='([^']*)'"))) {
                    own = m[1].str();
                }
                return "---BEGIN---" + tag + "\r\n" + shown(before);
            }
            if (typed == "\x03") {
                // 130 is 128 plus signal 2, the usual status after Ctrl-C. The end line comes
                // twice, so the shell has to get past both before it takes the next command.
                return "^C\r\n" + endLine(tag, "130") + endLine(tag, "130") + "$ ";
            }
            // Ctrl-C has returned above and is not recorded. The Ctrl-U that erases a line is, so
            // a test can see that a password was withdrawn.
            typedPassword += typed;
            if (typed == "\r") {
                return shown(after) + endLine(tag, "0") + "$ ";
            }
            // Ctrl-U (0x15) is answered with silence; any other text here is the password, which
            // gets the echo of the test case.
            return typed == "\x15" ? std::string() : shown(echo);
        };
    }
};

TEST(ExpectShellTest, SudoTypesThePasswordOnlyWhereAPromptWaits) {
    struct Case {
        const char* name;
        // nullopt lets the shell choose the prompt and hand it to sudo; a text is a prompt the
        // caller expects from the command.
        std::optional<std::string> prompt;
        std::string before;
        std::string echo;    // what the password brings back before its line end
        std::string after;   // what its line end brings
        std::string result;  // the output, or the failure's text
        std::string typed;   // what was typed after the command
    };
    const std::string notEntered =
        "The prompt \"Password:\" echoed what was typed, so it is not a password prompt; the "
        "password was erased and not entered";
    // The password belongs where the prompt ends the output and nothing follows it: "Password:
    // expires in 7 days" is a complete line and gets no answer. Six stars for the six characters
    // of s3cret are accepted, while "s3" shows that input is echoed, so the line is erased with
    // Ctrl-U (0x15) and not entered. A second prompt after the password is not answered again,
    // because that would enter it twice.
    const std::vector<Case> cases{
        {"a complete line that starts with the prompt", "Password:",
         "Password: expires in 7 days\r\ndone\r\n---END---;PROCESS={TAG};EXITCODE=0\r\n", "", "",
         "Password: expires in 7 days\r\ndone", ""},
        {"the prompt after such a line", "Password:", "Password: expires in 7 days\r\nPassword: ",
         "", "\r\nroot\r\n", "root", "s3cret\r"},
        {"our own prompt ending a long line", std::nullopt, std::string(20000, 'x') + "{OWN}", "",
         "\r\nroot\r\n", "root", "s3cret\r"},
        {"a given prompt with trailing blanks", "Password:  ", "Password: ", "", "\r\nroot\r\n",
         "root", "s3cret\r"},
        {"a prompt that shows a star per character", std::nullopt, "{OWN}", "******",
         "\r\nroot\r\n", "root", "s3cret\r"},
        {"a prompt that echoes what is typed", "Password:", "Password: ", "s3cret", "", notEntered,
         "s3cret\x15"},
        {"a prompt that echoes part of it", "Password:", "Password: ", "s3", "", notEntered,
         "s3cret\x15"},
        {"a prompt whose command ends while the password is typed", "Password:", "Password: ",
         "\r\n---END---;PROCESS={TAG};EXITCODE=0\r\n", "", notEntered, "s3cret\x15"},
        {"our own prompt again after the password", std::nullopt, "{OWN}", "", "\r\n{OWN}",
         "The command asked for the password again; it was typed once, and the command was "
         "interrupted",
         "s3cret\r"},
        {"another program's password prompt", std::nullopt, "[sudo] password for me: ", "", "",
         "The password prompt was not found: the command waits at \"[sudo] password for me:\"; "
         "nothing was typed",
         ""},
        {"a prompt other than the given one", "Password:", "Passwort: ", "", "",
         "The password prompt \"Password:\" was not found: the command waits at \"Passwort:\"; "
         "nothing was typed",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSudo sudo;
        sudo.before = c.before;
        sudo.echo = c.echo;
        sudo.after = c.after;
        auto shell = linuxShell(sudo.streams);
        ShellDefaultMatcher matcher;
        std::string result;
        // Both the sudo call and waitFor are inside the try, so a failure counts the same whether
        // it comes while the prompt is awaited or later.
        try {
            auto p =
                shell->sudo("sudo whoami", platform::SecureString("s3cret"), c.prompt, matcher);
            p->waitFor();
            result = p->getCommandOutput();
        } catch (const IOException& e) {
            result = e.what();
            // Each failure has to interrupt the command, since it would otherwise go on waiting at
            // its prompt and block the shell.
            EXPECT_NE(sudo.streams->written.find('\x03'), std::string::npos);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(sudo.typedPassword, c.typed);
        // The shell is ready after the failures too, because the interrupted command has printed
        // its end marker.
        EXPECT_EQ(shell->state(), 1);
    }
}

TEST(ExpectShellTest, PasswordsThatWouldActOnTheLineAreRefusedBeforeAnythingIsTyped) {
    // Carriage return and line feed would enter the line early, 0x04 signals the end of input,
    // 0x15 erases the line and 0x7f deletes a character. A terminal would act on these instead of
    // passing them on, so what arrives would not be the password.
    for (const char* password : {"a\rb", "a\nb", "end\x04", "kill\x15", "del\x7f"}) {
        SCOPED_TRACE(password);
        auto streams = std::make_shared<ScriptedStreams>();
        auto shell = linuxShell(streams);
        ShellDefaultMatcher matcher;
        EXPECT_THROW(
            shell->sudo("sudo id", platform::SecureString(password), std::nullopt, matcher),
            IllegalArgumentException);
        // su applies the same rule as sudo, with a prompt given here by the caller.
        EXPECT_THROW(shell->su("su - x", platform::SecureString(password), "Password:", matcher),
                     IllegalArgumentException);
        EXPECT_TRUE(streams->written.empty());
        EXPECT_EQ(shell->state(), 1);
    }
}

TEST(ExpectShellTest, TypedPasswordsAreMaskedInLogsAndOutput) {
    // Recording starts before the shell exists, so lines logged while it is built are covered as
    // well.
    test::RecordedLog log;
    ScriptedSudo sudo;
    sudo.before = "Password: ";
    // A command that prints the password, pieces of it, and too short a piece to matter.
    sudo.after = "\r\nsaid s3cretPa55\r\n-sh: cretPa: not found\r\nx3cretPa55y s3cre\r\n";
    auto shell = linuxShell(sudo.streams);
    ShellDefaultMatcher matcher;
    auto p = shell->sudo("sudo x", platform::SecureString("s3cretPa55"), std::string("Password:"),
                         matcher);
    p->waitFor();
    // The six characters "cretPa" are masked and the five of "s3cre" are kept. In x3cretPa55y the
    // nine characters in the middle match and the letters around them stay. The mask is eight
    // stars whatever the length, so it does not show how much was hidden.
    EXPECT_EQ(p->getCommandOutput(),
              "said ********\r\n-sh: ********: not found\r\nx********y s3cre");
    const auto lines = log.lines();
    // Makes sure the output did reach the log; with nothing logged the loop below would pass
    // without checking anything.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("said ") == 0; }));
    const std::string secret = "s3cretPa55";
    for (const auto& line : lines) {
        // Slides a window of RUN characters over the password, so a line fails on any piece of
        // that length and not just on the whole word.
        for (std::size_t i = 0; i + ShellSecrets::RUN <= secret.size(); ++i) {
            EXPECT_EQ(line.find(secret.substr(i, ShellSecrets::RUN)), std::string::npos) << line;
        }
    }
}

TEST(ExpectShellTest, TheVerboseStartUpLogsTheLineSoFarAfterEveryByte) {
    // The flag is read once per process: the shell runs in a child process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs the test program afresh, so the property is set
    // before a shell reads the flag. Checks made in the child would not reach the parent, so the
    // result travels as the exit code: 0 if "$ e" and "$ ec", two successive states of the same
    // line, were each logged exactly once.
    EXPECT_EXIT(
        {
            Properties::set("tarnwell.shell.verbose", "True");
            test::RecordedLog log;
            auto streams = std::make_shared<ScriptedStreams>();
            streams->respond = test::startingPosixShell([](const std::string&) {
                return std::pair{"", "0"};
            });
            auto shell = ExpectShell::Builder()
                             .withStreams(streams)
                             .withOS(ExpectShell::OS::LINUX)
                             .withStartupTimeout(2s)
                             .withDetectSettings(true)
                             .build();
            shell->execute("true");
            const auto lines = log.lines();
            const bool perByte =
                std::count(lines.begin(), lines.end(), "Shell startup (read): $ e") == 1 &&
                std::count(lines.begin(), lines.end(), "Shell startup (read): $ ec") == 1;
            std::exit(perByte ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ExpectShellTest, ACancelledCallInterruptsItsCommand) {
    auto streams = std::make_shared<ScriptedStreams>();
    std::string tag;
    streams->respond = [&](const std::string& typed) -> std::string {
        if (auto t = parseWrapper(typed)) {
            // Kept for the later Ctrl-C, whose answer has to carry the tag of the command being
            // interrupted.
            tag = t->tag;
            // "sleep" runs until interrupted.
            return "---BEGIN---" + tag + "\r\n" +
                   (t->command == "sleep" ? std::string()
                                          : t->command + "\r\n" + endLine(tag, "0"));
        }
        return typed == "\x03" ? "^C\r\n" + endLine(tag, "130") + endLine(tag, "130") + "$ " : "";
    };
    // The command time-out of 60 s is far beyond the 3 s allowed below, so what ends the call is
    // the cancellation.
    auto shell = linuxShell(streams, 60s);
    const auto start = std::chrono::steady_clock::now();
    {
        // The condition becomes true after 300 ms, while the command is running. The scope ends
        // with this block, so the command "next" below is not cancelled too.
        ShellCancellation::Scope cancelled(
            [&] { return std::chrono::steady_clock::now() - start > 300ms; });
        try {
            shell->execute("sleep");
            FAIL() << "the call should end with its cancellation";
        } catch (const InterruptedException& e) {
            EXPECT_STREQ(e.what(), "The call was cancelled; its command was interrupted");
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // One interrupt is enough; a second could hit the prompt or the following command.
    EXPECT_EQ(std::count(streams->written.begin(), streams->written.end(), '\x03'), 1);
    EXPECT_EQ(shell->state(), 1);
    // Both end lines of the interrupted command must have been passed over, or they would disturb
    // this output.
    EXPECT_EQ(shell->executeWithOutput("next"), "next");

    // Cancelled while the shell has not answered its start-up marker: nothing more is typed.
    auto silent = std::make_shared<ScriptedStreams>();
    auto starting = ExpectShell::Builder()
                        .withStreams(silent)
                        .withStartupTimeout(30s)
                        .withDetectSettings(true)
                        .build();
    // What build() has typed so far; the cancelled call must not add to it, not even a Ctrl-C, as
    // no command of its own is running.
    const std::string marker = silent->written;
    ShellCancellation::Scope cancelled([] { return true; });
    EXPECT_THROW(starting->execute("x"), InterruptedException);
    EXPECT_EQ(silent->written, marker);
    // Unlike a start-up that times out, a cancelled one leaves the shell in its ready state.
    EXPECT_EQ(starting->state(), 1);
}

TEST(ExpectShellTest, AChildNeverOutlivesItsSuShell) {
    auto streams = std::make_shared<ScriptedStreams>();
    // The tag of the su command in the parent. Its end marker is what tells that the su shell is
    // gone, so both ways of ending use it.
    std::string suTag;
    streams->respond = [&](const std::string& typed) -> std::string {
        if (typed.rfind("echo \"---BEG\"\"IN---\";", 0) == 0) {
            return "---BEGIN---\r\n0\r\n$ ";
        }
        auto t = parseWrapper(typed);
        if (!t) {
            return "";
        }
        const std::string begin = "---BEGIN---" + t->tag + "\r\n";
        // su prints its begin marker and then the new shell's prompt, but no end marker: in the
        // parent the command stays active for as long as the child shell lives.
        if (t->command == "su - other") {
            suTag = t->tag;
            return begin + "$ ";
        }
        // "echo $$" prints the new shell's process id. The child keeps it and has its later lines
        // compare it with "$$", as checked below.
        if (t->command == "export SUDO_PROMPT=Password:; echo $$") {
            return begin + "4242\r\n" + endLine(t->tag, "0") + "$ ";
        }
        if (t->command == "exit") {
            // The su shell ends: its parent's command prints its end marker.
            return begin + endLine(suTag, "0") + "$ ";
        }
        return begin + t->command + "\r\n" + endLine(t->tag, "0") + "$ ";
    };
    auto parent = linuxShell(streams);
    // Both rounds use the same parent, so the second also shows that a new su shell can be opened
    // after the first has ended.
    for (bool onItsOwn : {false, true}) {
        SCOPED_TRACE(onItsOwn ? "ends on its own" : "ends by exit");
        auto child = parent->su("su - other");
        EXPECT_EQ(child->executeWithOutput("id"), "id");
        // Typed into the parent by mistake, a child's command does nothing.
        EXPECT_NE(streams->written.rfind("[ \"$$\" = 4242 ] && { trap "), std::string::npos);
        if (onItsOwn) {
            // The end marker arrives while no child command is running, so the child can notice it
            // only at its next call. 137 is 128 plus signal 9, a killed shell.
            streams->feed(endLine(suTag, "137") + "$ ");
        } else {
            try {
                // The end marker of "exit" itself does not come, since the shell that would print
                // it is gone; the child recognises the marker of su instead and fails the call.
                child->execute("exit");
                FAIL() << "exit should end the su shell";
            } catch (const SshException& e) {
                EXPECT_STREQ(e.what(), "The su shell has ended");
                EXPECT_EQ(e.getReason(), SshException::SHELL_COMMAND_FAILED);
            }
            EXPECT_TRUE(child->isClosed());
        }
        // After the end the same streams lead to the parent's prompt, where "touch x" would run as
        // the wrong user; the child must therefore refuse without typing.
        const std::size_t typed = streams->written.size();
        try {
            child->execute("touch x");
            FAIL() << "the child should know its su shell has ended";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "The su shell has ended");
        }
        EXPECT_EQ(streams->written.size(), typed);
        EXPECT_TRUE(child->hasEnded());
        // The parent's su command counts as finished, so the parent takes commands again.
        EXPECT_EQ(parent->state(), 1);
        EXPECT_EQ(parent->executeWithOutput("echo back"), "echo back");
    }
}

// Content that is a beginning of the prompt, or runs on past it, asks for more; exact equality
// matches. Case matters, and an empty text on either side is no match, so an empty prompt does not
// fit every line.
TEST(ShellMatcherTest, ComparesFromTheStartOfTheLine) {
    using C = ShellMatcher::Continue;
    ShellDefaultMatcher m;
    EXPECT_EQ(m.matches("Password:", "Password:"), C::CONTENT_MATCHES);
    EXPECT_EQ(m.matches("Pass", "Password:"), C::MORE_CONTENT_NEEDED);
    EXPECT_EQ(m.matches("Password: x", "Password:"), C::MORE_CONTENT_NEEDED);
    EXPECT_EQ(m.matches("password:", "Password:"), C::CONTENT_DOES_NOT_MATCH);
    EXPECT_EQ(m.matches("", "Password:"), C::CONTENT_DOES_NOT_MATCH);
    EXPECT_EQ(m.matches("x", ""), C::CONTENT_DOES_NOT_MATCH);
}

// Serves a fixed string a few bytes at a time and reports its end with -1. The position only moves
// forward, so going back is entirely up to the ShellInput that reads from it.
class BytesSource final : public ByteSource {
  public:
    explicit BytesSource(std::string b) : bytes(std::move(b)) {}
    long readSome(std::span<std::uint8_t> buffer) override {
        if (pos >= bytes.size()) {
            return -1;
        }
        // Small reads, so that marks outlive several refills.
        std::size_t n = std::min<std::size_t>({buffer.size(), bytes.size() - pos, 3});
        std::copy_n(bytes.begin() + static_cast<long>(pos), n, buffer.begin());
        pos += n;
        return static_cast<long>(n);
    }
    std::string bytes;
    std::size_t pos = 0;
};

TEST(ShellInputTest, ResetReturnsToTheMarkWithinItsLimit) {
    BytesSource source("abcdefghijklmnopqrstuvwxyz");
    ShellInput in(source, 4);
    EXPECT_EQ(in.read(), 'a');
    in.mark(ShellInput::UNLIMITED);
    std::string seen;
    // Reads b to u after the mark. With at most 3 bytes per source read that takes at least six
    // refills, and the marked bytes have to survive them.
    for (int i = 0; i < 20; ++i) {
        seen.push_back(static_cast<char>(in.read()));
    }
    EXPECT_EQ(seen, "bcdefghijklmnopqrstu");
    in.reset();
    EXPECT_EQ(in.read(), 'b');
    // A mark is dropped once a refill finds more than its limit read past it.
    BytesSource digits("0123456789");
    ShellInput small(digits, 4);
    // The limit is 2 bytes and six are read, so the mark is gone by the time of the reset.
    small.mark(2);
    for (int i = 0; i < 6; ++i) {
        small.read();
    }
    EXPECT_THROW(small.reset(), IOException);
    std::string rest;
    // The failed reset loses nothing: reading goes on after the six digits already taken and ends
    // at the negative value for the end of input.
    for (int b; (b = small.read()) >= 0;) {
        rest.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(rest, "6789");
}

// Lookups ignore case and accept common aliases, and the result has the registered spelling, which
// is why "WINDOWS-1252" comes back in lower case. Empty and unknown names are refused with an
// exception and do not fall back to a default.
TEST(ShellTextTest, CanonicalCharsetNames) {
    EXPECT_EQ(shelltext::canonicalCharset("utf-8"), "UTF-8");
    EXPECT_EQ(shelltext::canonicalCharset("UTF8"), "UTF-8");
    EXPECT_EQ(shelltext::canonicalCharset("latin1"), "ISO-8859-1");
    EXPECT_EQ(shelltext::canonicalCharset("us-ascii"), "US-ASCII");
    EXPECT_EQ(shelltext::canonicalCharset("WINDOWS-1252"), "windows-1252");
    EXPECT_THROW(shelltext::canonicalCharset(""), IllegalArgumentException);
    EXPECT_THROW(shelltext::canonicalCharset("no-such-set"), IllegalArgumentException);
    std::string tag = shelltext::randomTag();
    EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{32}")));
    // The tags must differ from call to call, because the tag is what separates a command's
    // markers from those of other commands.
    EXPECT_NE(tag, shelltext::randomTag());
}

}  // namespace
}  // namespace tarnwell::ssh
