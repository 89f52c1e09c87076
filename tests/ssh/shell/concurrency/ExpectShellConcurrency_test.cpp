// One expect shell used from several threads: a command sent while another runs waits for its
// turn, within its own time-out and cancellation, while the properties still answer; exit is
// refused during a command, a close fails it, and a call cancelled from another thread ends its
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

// The command "wait" of a shell of its own, run on a thread of its own.
struct RunningWait {
    WaitingShell remote;
    std::shared_ptr<ExpectShell> shell = test::linuxShell(remote.streams, 30s);
    std::string output;
    std::thread running{[this] { output = shell->executeWithOutput("wait"); }};

    ~RunningWait() {
        if (running.joinable()) {
            running.join();
        }
    }
};

TEST(ExpectShellConcurrencyTest,
     ACommandSentMeanwhileWaitsForTheOneThatRunsWhileThePropertiesAnswer) {
    RunningWait first;
    auto& [remote, shell, output, running] = first;
    waitUntilRunning(*shell);
    const std::size_t typed = remote.streams->writtenSoFar().size();
    std::atomic<bool> secondDone{false};
    std::string second;
    std::thread waiting([&] {
        second = shell->executeWithOutput("second");
        secondDone = true;
    });
    const auto start = Clock::now();
    shell->setCharacterEncoding("latin1");
    EXPECT_EQ(shell->getCharacterEncoding(), "ISO-8859-1");
    EXPECT_EQ(shell->getOsType(), 2);
    EXPECT_EQ(shell->getNumCommandsExecuted(), 1);
    // Loose: a property that took the turn would wait for good, as the command does.
    EXPECT_LT(Clock::now() - start, 10s);
    // The second command is neither typed nor refused while the first runs.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(secondDone.load());
    EXPECT_EQ(remote.streams->writtenSoFar().size(), typed);
    remote.release();
    running.join();
    waiting.join();
    EXPECT_EQ(output, "done");
    EXPECT_EQ(second, "second");
    EXPECT_EQ(shell->getNumCommandsExecuted(), 2);
}

TEST(ExpectShellConcurrencyTest, AWaitForTheTurnEndsWithItsTimeOutOrItsCancellation) {
    WaitingShell remote;
    auto shell = test::linuxShell(remote.streams, 1s);
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    // Another call holds the shell's turn throughout.
    std::thread holder([&] {
        ExpectShell::Turn turn(*shell);
        held = true;
        while (!release) {
            std::this_thread::sleep_for(5ms);
        }
    });
    while (!held) {
        std::this_thread::sleep_for(1ms);
    }
    auto start = Clock::now();
    try {
        shell->execute("late");
        ADD_FAILURE() << "the wait should end with the command time-out";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Another command of this shell did not end within 1000 ms");
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_READ_TIMEOUT);
    }
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_LT(Clock::now() - start, 10s);
    {
        ShellCancellation::Scope cancelled([] { return true; });
        // Not the time-out's SshException: the cancellation ended the wait before it.
        EXPECT_THROW(shell->execute("cancelled"), InterruptedException);
    }
    EXPECT_TRUE(remote.streams->writtenSoFar().empty());
    release = true;
    holder.join();
    EXPECT_EQ(shell->executeWithOutput("after"), "after");
}

TEST(ExpectShellConcurrencyTest, ExitDuringACommandIsRefusedAndACloseFailsTheCommand) {
    RunningWait first;
    auto& [remote, shell, output, running] = first;
    waitUntilRunning(*shell);
    const std::size_t typed = remote.streams->writtenSoFar().size();
    try {
        shell->exit();
        ADD_FAILURE() << "exit should be refused while a command runs";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Command still active");
    }
    EXPECT_EQ(remote.streams->writtenSoFar().size(), typed);
    EXPECT_FALSE(shell->isClosed());
    remote.release();
    running.join();
    EXPECT_EQ(output, "done");

    // Closed under a running command, as its handle's close does (the channel goes with it).
    std::string failure;
    std::thread closing([&] {
        try {
            shell->execute("wait");
        } catch (const SshException& e) {
            failure = e.what();
        }
    });
    for (auto until = Clock::now() + 5s; shell->state() != 2 && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    shell->internalClose();
    remote.streams->end();
    closing.join();
    EXPECT_EQ(failure, "The shell was closed before the command ended");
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
    EXPECT_LT(Clock::now() - start, 10s);  // the command's own time-out is 30 s
    EXPECT_EQ(failure, "The call was cancelled; its command was interrupted");
    EXPECT_EQ(shell->state(), 1);
    EXPECT_EQ(shell->executeWithOutput("after"), "after");
}

}  // namespace
}  // namespace tarnwell::ssh
