#pragma once

// An SCP channel whose "remote" program is a local process: the command runs under /bin/sh -c
// in a given directory with its standard streams on pipes, as sshd would run it. Lets the real
// scp (or a scripted peer) face the client without a server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ssh/common/Exceptions.h"
#include "ssh/sftp/ScpChannel.h"

namespace tarnwell::ssh::test {

class ProcessScpChannel final : public ScpChannel {
  public:
    // What a test reads after the copy, when the channel is gone.
    struct Record {
        std::string command;  // as the client sent it
        int closes = 0;
        bool ended = false;  // asked to end the program (signals)
    };

    // rewrite: turns the client's command line into the one run (a scripted peer), when set.
    ProcessScpChannel(std::filesystem::path dir,
                      std::function<std::string(const std::string&)> rewrite = {})
        : dir_(std::move(dir)), rewrite_(std::move(rewrite)) {
        ::signal(SIGPIPE, SIG_IGN);  // a peer that exited must fail the write, not the test
    }
    ~ProcessScpChannel() override {
        close();
        closeFd(stdin_);
        closeFd(stdout_);
        closeFd(stderr_);
    }

    std::shared_ptr<Record> record = std::make_shared<Record>();

    bool execute(const std::string& line, int) override {
        record->command = line;
        const std::string run = rewrite_ ? rewrite_(line) : line;
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            execl("/bin/sh", "sh", "-c", run.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
        return pid_ > 0;
    }
    long read(std::span<std::uint8_t> buffer, int waitMs, bool fromStderr) override {
        int fd = fromStderr ? stderr_ : stdout_;
        if (fd < 0 || closed_) return -1;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, std::max(waitMs, 0));
        if (rc == 0) return 0;
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        return n > 0 ? static_cast<long>(n) : -1;
    }
    std::size_t stderrAvailable() override {
        if (stderr_ < 0) return 0;
        pollfd p{stderr_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
    }
    void write(std::span<const std::uint8_t> data) override {
        while (!data.empty()) {
            if (stdin_ < 0 || closed_) throw IOException(std::string("Channel has been closed"));
            ssize_t n = ::write(stdin_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // A server takes data for a program that has exited, and drops it.
                if (errno == EPIPE && !closed_) return;
                throw IOException(std::string("Channel has been closed"));
            }
            data = data.subspan(static_cast<std::size_t>(n));
        }
    }
    void sendEof() override { closeFd(stdin_); }
    std::int32_t exitStatus() override {
        std::lock_guard lock(mutex_);
        reap(false);
        return status_;
    }
    void waitForExitStatus(int waitMs) override {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (exitStatus() == NO_EXIT_STATUS && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void end(int) override {
        std::lock_guard lock(mutex_);
        record->ended = true;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        ++record->closes;
        closed_ = true;
        // A stopped peer is ended, as a closed channel ends the remote program.
        if (pid_ > 0 && status_ == NO_EXIT_STATUS) {
            reap(false);
            if (status_ == NO_EXIT_STATUS) {
                ::kill(-pid_, SIGKILL);
                reap(true);
            }
        }
    }
  private:
    void reap(bool block) {
        if (pid_ <= 0 || status_ != NO_EXIT_STATUS) return;
        int st = 0;
        if (::waitpid(pid_, &st, block ? 0 : WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
    }
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    std::filesystem::path dir_;
    std::function<std::string(const std::string&)> rewrite_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::int32_t status_ = NO_EXIT_STATUS;
};

}  // namespace tarnwell::ssh::test
