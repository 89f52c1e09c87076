/*
 * Runs a server program as a child process, learns its port from what it prints, and stops it when
 * the object is destroyed. Standard output and standard error share one pipe, which output()
 * drains into a growing text; start() polls that text for the port line while checking that the
 * child is still alive. The child leads its own process group, so stopping it also reaches the
 * processes it started within that group.
 */
#include "ScriptServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

namespace tarnwell::test {

std::unique_ptr<ScriptServer> ScriptServer::start(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env) {
    int fds[2];
    // Close-on-exec drops the pipe's original descriptors in the started program. The copies made
    // by dup2 do not inherit the flag, so its output stays connected.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::unique_ptr<ScriptServer> server(new ScriptServer());
    server->pid_ = ::fork();
    if (server->pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (server->pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        for (const auto& [name, value] : env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        // execv needs an array of pointers that ends in null. If it returns, the program could not
        // be started, and the child leaves with 127.
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // With the parent's write end closed, reading can reach end of file once no process holds the
    // other end.
    server->out_ = fds[0];
    const std::regex portLine(R"(port (\d+))");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        const std::string text = server->output();
        if (std::regex_search(text, m, portLine)) {
            server->port_ = std::stoi(m[1]);
            return server;
        }
        int status = 0;
        if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
            // waitpid has already reaped the child, so clearing the pid keeps the destructor from
            // signalling or waiting for it.
            server->pid_ = -1;
            throw std::runtime_error(argv[0] + " exited at start: " + server->output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(argv[0] + " did not come up: " + server->output());
}

std::string ScriptServer::output() {
    char buf[4096];
    for (;;) {
        // A zero timeout means only bytes that are already there get read, so the call does not
        // wait on a quiet program.
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            break;
        }
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
}

ScriptServer::~ScriptServer() {
    // A negative pid addresses the whole process group. The group gets 5 seconds after SIGTERM
    // before SIGKILL, and the child is reaped either way.
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

}  // namespace tarnwell::test
