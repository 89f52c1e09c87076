// The expect shell over scripted shell output: markers, exit codes, ends of input, time-outs,
// and the mark and reset of its buffered stream. Real shells are in tests/tools.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/shell/ExpectShell.h"
#include "ssh/shell/ShellText.h"

namespace tarnwell::ssh {
namespace {

using namespace std::chrono_literals;

// A shell as bytes: what is typed is recorded and handed to `respond`, whose answer is then
// readable; `end()` ends the output.
class ScriptedStreams final : public ShellStreams {
  public:
    std::function<std::string(const std::string&)> respond;

    long read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, wait, [&] { return !pending_.empty() || ended_ || failing_; });
        if (failing_) {
            throw IOException(std::string("Connection reset"));
        }
        if (pending_.empty()) {
            return ended_ ? -1 : 0;
        }
        std::size_t n = std::min(buffer.size(), pending_.size());
        std::copy_n(pending_.begin(), n, buffer.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
        return static_cast<long>(n);
    }
    void write(std::span<const std::uint8_t> data) override {
        std::string typed(data.begin(), data.end());
        std::string answer = respond ? respond(typed) : std::string();
        std::lock_guard lock(mutex_);
        written += typed;
        pending_.insert(pending_.end(), answer.begin(), answer.end());
        cv_.notify_all();
    }
    void feed(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        cv_.notify_all();
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    void fail() {
        std::lock_guard lock(mutex_);
        failing_ = true;
        cv_.notify_all();
    }
    std::string written;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<char> pending_;
    bool ended_ = false;
    bool failing_ = false;
};

struct Typed {
    std::string tag, command;
};

// The tag and the command of a typed POSIX wrapper line.
std::optional<Typed> parseWrapper(const std::string& line) {
    static const std::regex RE(
        "echo \"---BEG\"\"IN---([0-9a-f]{32})\"; command eval '((?:[^']|'\\\\'')*)'; __tw_s");
    std::smatch m;
    if (!std::regex_search(line, m, RE)) {
        return std::nullopt;
    }
    std::string cmd = std::regex_replace(m[2].str(), std::regex("'\\\\''"), "'");
    return Typed{m[1], cmd};
}

// A POSIX shell at 80 columns: echoes each typed line wrapped with bare CRs, then prints what
// the script gives for the command ({output, status text}) between the markers.
std::function<std::string(const std::string&)> posixShell(
    std::function<std::pair<std::string, std::string>(const std::string&)> script) {
    return [script](const std::string& typed) {
        std::string echo;
        for (std::size_t i = 0; i < typed.size(); i += 78) {
            echo += typed.substr(i, 78) + (i + 78 < typed.size() ? " \r" : "");
        }
        std::string out = "$ " + echo + "\n";
        auto t = parseWrapper(typed);
        if (!t) {
            return out;
        }
        auto [output, status] = script(t->command);
        return out + "---BEGIN---" + t->tag + "\r\n" + output + "---END---;PROCESS=" + t->tag +
               ";EXITCODE=" + status + "\r\n$ ";
    };
}

std::shared_ptr<ExpectShell> linuxShell(std::shared_ptr<ScriptedStreams> streams,
                                        std::chrono::milliseconds commandTimeout = 5s) {
    return ExpectShell::Builder()
        .withStreams(streams)
        .withOS(ExpectShell::OS::LINUX)
        .withDetectSettings(false)
        .withStartupTimeout(2s)
        .withCommandTimeout(commandTimeout)
        .build();
}

TEST(ExpectShellTest, FamiliesCarryTheirCodesDescriptionsAndLineEnds) {
    ASSERT_EQ(ExpectShell::values().size(), 13u);
    EXPECT_EQ(ExpectShell::code(ExpectShell::OS::UNIX), 20);
    EXPECT_EQ(ExpectShell::description(ExpectShell::OS::POWERSHELL), "Windows PowerShell");
    EXPECT_EQ(ExpectShell::eol(ExpectShell::OS::WINDOWS), "\r\n");
    EXPECT_EQ(ExpectShell::eol(ExpectShell::OS::POWERSHELL), "\r");
    EXPECT_EQ(ExpectShell::fromName("HPUX"), ExpectShell::OS::HPUX);
    EXPECT_EQ(ExpectShell::fromName("HP-UX"), std::nullopt);
    EXPECT_EQ(ExpectShell::determineServerType("SSH-2.0-OpenSSH_for_Windows_8.1"),
              ExpectShell::OS::WINDOWS);
    EXPECT_EQ(ExpectShell::determineServerType("SSH-2.0-OpenVMS Windows"),
              ExpectShell::OS::OPENVMS);
    EXPECT_EQ(ExpectShell::determineServerType("SSH-2.0-OpenSSH_9.2"), ExpectShell::OS::UNKNOWN);
    EXPECT_THROW(ExpectShell::Builder().withOS(ExpectShell::OS::LINUX).build(),
                 IllegalStateException);
}

TEST(ExpectShellTest, TypedLinesNeverHoldAWholeMarker) {
    auto streams = std::make_shared<ScriptedStreams>();
    streams->respond = posixShell([](const std::string&) { return std::pair{"", "0"}; });
    auto shell = linuxShell(streams);
    std::string a = shell->nextEndMarker(), b = shell->nextEndMarker();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("---END---;PROCESS=[0-9a-f]{32};EXITCODE=")));
    shell->execute("uname");
    EXPECT_EQ(streams->written.find("---BEGIN---"), std::string::npos);
    EXPECT_EQ(streams->written.find("---END---;PROCESS="), std::string::npos);
    EXPECT_EQ(streams->written.back(), '\r');
    EXPECT_EQ(streams->written.find('\n'), std::string::npos);
}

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
    streams->feed("---BEGIN---\r\nstale banner\r\n");
    auto p = shell->executeCommand("abc");
    EXPECT_EQ(p->getExitCode(), 0);
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->getCommandOutput(),
              "---BEGIN---\r\n---END---;PROCESS=00112233;EXITCODE=5\r\nabc caf\u00e9");
    EXPECT_EQ(shell->state(), 1);
    EXPECT_EQ(shell->getNumCommandsExecuted(), 1);
}

TEST(ExpectShellTest, EndsOfInput) {
    // Before the begin marker: the shell is closed.
    {
        auto streams = std::make_shared<ScriptedStreams>();
        auto shell = linuxShell(streams);
        streams->end();
        auto p = shell->executeCommand("x");
        EXPECT_TRUE(shell->isClosed());
        EXPECT_EQ(p->getExitCode(), ShellInputStream::EXIT_CODE_PROCESS_ACTIVE);
        try {
            shell->execute("y");
            FAIL();
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Shell is closed!");
            EXPECT_EQ(e.getReason(), SshException::BAD_API_USAGE);
        }
    }
    // Inside a partial end marker: its bytes are output, the code unreadable, the shell ready.
    {
        auto streams = std::make_shared<ScriptedStreams>();
        streams->respond = [&](const std::string& typed) {
            auto t = parseWrapper(typed);
            return "---BEGIN---" + t->tag + "\r\nout\r\n---END---;PROCESS=" + t->tag.substr(0, 5);
        };
        auto shell = linuxShell(streams);
        auto p = shell->executeCommand("x", false, false, std::nullopt);
        streams->end();
        p->waitFor();
        EXPECT_EQ(p->getExitCode(), ShellInputStream::EXIT_CODE_UNKNOWN);
        EXPECT_EQ(p->getCommandOutput(),
                  "out\r\n---END---;PROCESS=" + p->endMarker().substr(18, 5));
        EXPECT_EQ(shell->state(), 1);
    }
}

TEST(ExpectShellTest, RefusalsWriteNothing) {
    auto streams = std::make_shared<ScriptedStreams>();
    auto shell = linuxShell(streams);
    EXPECT_THROW(shell->execute("echo a\necho b"), IllegalArgumentException);
    EXPECT_THROW(shell->execute("echo a\r"), IllegalArgumentException);
    EXPECT_THROW(shell->executeCommand("x", false, true, std::string("no-such-set")),
                 IllegalArgumentException);
    EXPECT_TRUE(streams->written.empty());
    auto running = shell->executeCommand("x", false, false, std::nullopt);
    std::size_t typed = streams->written.size();
    try {
        shell->execute("y");
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Command still active");
    }
    EXPECT_EQ(streams->written.size(), typed);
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
        EXPECT_TRUE(shell->inStartup());
        EXPECT_EQ(streams->written, "echo \"---BEG\"\"IN---\"; echo \"$?\"\r");
        auto start = std::chrono::steady_clock::now();
        try {
            shell->execute("x");
            FAIL();
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::SHELL_ERROR);
        }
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
            EXPECT_EQ(e.getReason(), SshException::CHANNEL_READ_TIMEOUT);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_NE(streams->written.find('\x03'), std::string::npos);
        EXPECT_TRUE(shell->isClosed());
    }
}

TEST(ExpectShellTest, AnIoErrorEndsTheCommandWithAnError) {
    auto streams = std::make_shared<ScriptedStreams>();
    auto shell = linuxShell(streams);
    auto p = shell->executeCommand("x", false, false, std::nullopt);
    streams->fail();
    EXPECT_THROW(p->waitFor(), IOException);
    EXPECT_TRUE(shell->isClosed());
}

TEST(ExpectShellTest, StartupDetectsTheFamilyAndSetsTheSudoPrompt) {
    auto streams = std::make_shared<ScriptedStreams>();
    auto script = posixShell([](const std::string& cmd) {
        return cmd == "uname" ? std::pair{"Linux\r\n", "0"} : std::pair{"", "0"};
    });
    streams->respond = [&](const std::string& typed) {
        if (typed.rfind("echo \"---BEG\"\"IN---\";", 0) == 0) {
            return "$ " + typed + "\n---BEGIN---\r\n0\r\n$ ";
        }
        return script(typed);
    };
    auto shell = ExpectShell::Builder()
                     .withStreams(streams)
                     .withStartupTimeout(2s)
                     .withDetectSettings(true)
                     .build();
    EXPECT_EQ(shell->getOsType(), 99);
    EXPECT_EQ(shell->executeWithOutput("echo hi"), "");
    EXPECT_FALSE(shell->inStartup());
    EXPECT_EQ(shell->getOS(), ExpectShell::OS::LINUX);
    EXPECT_EQ(shell->getNumCommandsExecuted(), 3);
    EXPECT_NE(streams->written.find("export SUDO_PROMPT=Password:"), std::string::npos);
}

TEST(ExpectShellTest, SudoTypesThePasswordOnlyAfterItsOwnPromptPastLongOutput) {
    auto streams = std::make_shared<ScriptedStreams>();
    std::string tag, typedPassword;
    const std::string longLine(20000, 'x');
    streams->respond = [&](const std::string& typed) -> std::string {
        if (auto t = parseWrapper(typed)) {
            tag = t->tag;
            std::smatch m;
            std::regex_search(t->command, m, std::regex("SUDO_PROMPT='([^']*)'"));
            // Output that looks like a prompt, a long line, then sudo's own prompt.
            return "---BEGIN---" + tag + "\r\nPassword:\r\n" + longLine + "\r\n" + m[1].str();
        }
        typedPassword += typed;
        return "\r\nroot\r\n---END---;PROCESS=" + tag + ";EXITCODE=0\r\n$ ";
    };
    auto shell = linuxShell(streams);
    ShellDefaultMatcher matcher;
    auto p = shell->sudo("sudo whoami", platform::SecureString("s3cret"), std::nullopt, matcher);
    p->waitFor();
    EXPECT_EQ(typedPassword, "s3cret\r");
    EXPECT_EQ(p->getExitCode(), 0);
    EXPECT_EQ(p->getCommandOutput(), "root");
    EXPECT_EQ(shell->state(), 1);
}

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
    for (int i = 0; i < 20; ++i) {
        seen.push_back(static_cast<char>(in.read()));
    }
    EXPECT_EQ(seen, "bcdefghijklmnopqrstu");
    in.reset();
    EXPECT_EQ(in.read(), 'b');
    // A mark is dropped once a refill finds more than its limit read past it.
    BytesSource digits("0123456789");
    ShellInput small(digits, 4);
    small.mark(2);
    for (int i = 0; i < 6; ++i) {
        small.read();
    }
    EXPECT_THROW(small.reset(), IOException);
    std::string rest;
    for (int b; (b = small.read()) >= 0;) {
        rest.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(rest, "6789");
}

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
    EXPECT_NE(tag, shelltext::randomTag());
}

}  // namespace
}  // namespace tarnwell::ssh
