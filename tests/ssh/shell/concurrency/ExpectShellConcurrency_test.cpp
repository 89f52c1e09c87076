// One expect shell used from several threads: a command that runs keeps every other command out
// at once while the properties still answer, and a call cancelled from another thread ends its
// command.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/shell/ExpectShell.h"
#include "ssh/shell/ScriptedShell.h"

namespace tarnwell::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A POSIX shell whose command "wait" runs until `release` feeds its end, or until Ctrl-C.
struct WaitingShell {
    std::shared_ptr<test::ScriptedStreams> streams = std::make_shared<test::ScriptedStreams>();
    std::mutex mutex;
    std::string waiting;

    WaitingShell() {
        streams->respond = [this](const std::string& typed) -> std::string {
            std::lock_guard lock(mutex);
            if (auto t = test::parseWrapper(typed)) {
                const std::string begin = "---BEGIN---" + t->tag + "\r\n";
                if (t->command == "wait") {
                    waiting = t->tag;
                    return begin;
                }
                return begin + t->command + "\r\n" + end(t->tag, "0");
            }
            return typed == "\x03" ? "^C\r\n" + end(waiting, "130") + end(waiting, "130") : "";
        };
    }
    static std::string end(const std::string& tag, const std::string& status) {
        return "---END---;PROCESS=" + tag + ";EXITCODE=" + status + "\r\n$ ";
    }
    void release() {
        std::lock_guard lock(mutex);
        streams->feed("done\r\n" + end(waiting, "0"));
    }
};

// Until the first command has been typed and waits for its end.
void waitUntilRunning(ExpectShell& shell) {
    for (auto until = Clock::now() + 5s;
         (shell.state() != 2 || shell.getNumCommandsExecuted() != 1) && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(shell.state(), 2);
}

TEST(ExpectShellConcurrencyTest, ACommandKeepsOthersOutAtOnceWhileThePropertiesAnswer) {
    WaitingShell remote;
    auto shell = test::linuxShell(remote.streams, 30s);
    std::string output;
    std::thread running([&] { output = shell->executeWithOutput("wait"); });
    // Ends the command in 2 s whatever happens here, so that a second command that waits for
    // the first instead of being refused is seen as such.
    std::thread releaser([&] {
        std::this_thread::sleep_for(2s);
        remote.release();
    });
    waitUntilRunning(*shell);
    const auto start = Clock::now();
    const std::size_t typed = remote.streams->writtenSoFar().size();
    try {
        shell->execute("second");
        ADD_FAILURE() << "a second command should be refused";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Command still active");
        EXPECT_EQ(e.getReason(), SshException::BAD_API_USAGE);
    }
    ShellDefaultMatcher matcher;
    EXPECT_THROW(shell->sudo("sudo x", platform::SecureString("p"), std::nullopt, matcher),
                 SshException);
    EXPECT_THROW(shell->su("su - x"), SshException);
    shell->setCharacterEncoding("latin1");
    EXPECT_EQ(shell->getCharacterEncoding(), "ISO-8859-1");
    EXPECT_EQ(shell->getOsType(), 2);
    EXPECT_EQ(shell->getNumCommandsExecuted(), 1);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(remote.streams->writtenSoFar().size(), typed);
    releaser.join();
    running.join();
    EXPECT_EQ(output, "done");
    EXPECT_EQ(shell->executeWithOutput("after"), "after");
}

TEST(ExpectShellConcurrencyTest, ACallCancelledFromAnotherThreadInterruptsItsCommand) {
    WaitingShell remote;
    auto shell = test::linuxShell(remote.streams, 30s);
    std::atomic<bool> cancelled{false};
    std::string failure;
    std::thread running([&] {
        ShellCancellation::Scope scope([&] { return cancelled.load(); });
        try {
            shell->execute("wait");
        } catch (const InterruptedException& e) {
            failure = e.what();
        }
    });
    waitUntilRunning(*shell);
    const auto start = Clock::now();
    cancelled = true;
    running.join();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(failure, "The call was cancelled; its command was interrupted");
    EXPECT_EQ(shell->state(), 1);
    EXPECT_EQ(shell->executeWithOutput("after"), "after");
}

}  // namespace
}  // namespace tarnwell::ssh
