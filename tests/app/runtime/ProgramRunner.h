/*
 * Starts the program with fork and execve and talks to it through three pipes, whose parent ends
 * the Program object owns. A test may write input, read a first line, look at threads or send
 * SIGTERM while the child runs; finish then drains both outputs, reaps the child and returns the
 * Outcome. It comes last, because the process id is no longer the child's afterwards; without it
 * the destructor kills and reaps. For HTTP runs a port is picked first, passed as an argument, and
 * then polled until it accepts connections. Thread names and memory are read from /proc, so they
 * need a live process on Linux.
 */
#pragma once

// Runs the built program as a child process with its own pipes, HOME and working directory,
// for tests that drive it from outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// exitCode is the program's own exit status, or 128 plus the signal number when a signal ended it.
struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

inline fs::path binary() {
    return fs::path(TARNWELL_BINARY_DIR) / "bin" / "tarnwell-mcp";
}

class Program {
  public:
    // Returns right after the fork, without waiting for the program to start; a failed chdir or
    // execve shows up later as exit code 127. The child gets only the variables in env and those
    // set here, nothing from the test's own environment.
    Program(const std::vector<std::string>& args, std::map<std::string, std::string> env,
            const fs::path& home) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the pipe ends out of the started program. Otherwise it would hold
        // the write end of its own input and never see end of file. The copies dup2 makes on 0, 1
        // and 2 do not carry the flag.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        env["HOME"] = home.string();
        // MCP_UPDATE_CHECK_UNSET is a marker for this constructor and is not passed on: with it
        // MCP_UPDATE_CHECK is left as the caller gave it, even absent. Without it the check is off
        // unless the caller set a value, and an empty value counts as set.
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
        // The child's ends are closed in the parent by now, so the outputs reach end of file once
        // the child side is gone, which finish relies on.
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Program() {
        // done_ keeps a process id that finish has already reaped from being signalled.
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
            // Polling in slices of 100 ms lets the loop look at the deadline again while no output
            // comes.
            pollfd fd{stdout_, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) {
                continue;
            }
            // One byte at a time, so that nothing after the newline is taken from what finish
            // collects later.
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
        // With an error code the iterator does not throw when the process is gone; the loop then
        // runs zero times and the list is empty.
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
        // Both pipes are watched together: a child blocked on a full error pipe would never finish
        // its standard output, and the other way round.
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
                // A closed pipe with nothing left may report POLLHUP without POLLIN; the read then
                // returns 0 and counts as the end.
                if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                    char buf[4096];
                    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        // poll skips negative descriptors, so a finished pipe no longer wakes the
                        // loop.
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
        // A program ended by SIGTERM (15) gives 143, one killed at the time limit (9) gives 137.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    bool done_ = false;
};

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells which.
// The socket is closed again because the program has to bind that port itself.
inline int freePort() {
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

// Up to 500 attempts with 10 ms between them, so about five seconds when each connection is
// refused at once. Each attempt needs a new socket, as one whose connect failed cannot portably be
// used again.
inline bool awaitListening(int port) {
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

// Resident memory of a process in KiB, 0 when it cannot be read.
inline long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The search is tied to position 0, so it tests for a line that starts with the label.
        // From "VmRSS:   5120 kB" the six label characters are cut, and stol skips the blanks and
        // stops at the unit, giving 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace tarnwell::app::testing
