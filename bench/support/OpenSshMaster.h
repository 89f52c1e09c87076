#pragma once

// OpenSSH's client as the benchmarks run it beside ours: a ControlMaster (`ssh -M -N`) logged in
// before the timed loop, as ours keeps its connection, and every timed step multiplexed over it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/BulkTransferFixture.h"

extern char** environ;

namespace tarnwell::bench {

// Options every OpenSSH client of the benchmarks gets: the fixture's key only, no prompts, no
// host-key store, no compression, the given cipher. `portFlag` is "-p" for ssh, "-P" for sftp
// and scp.
inline std::string openSshOptions(const BulkTransferFixture& f, const std::string& cipher,
                                  const char* portFlag = "-p") {
    return "-F /dev/null -i " + f.key +
           " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
           " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o Compression=no -c " +
           cipher + " " + portFlag + " " + std::to_string(f.server->port());
}

inline std::string openSshTarget() { return tarnwell::test::testAccount().user + "@127.0.0.1"; }

// A ControlMaster as our child; `extra` goes on its command line (a forwarding, say). Stopped at
// destruction.
class OpenSshMaster {
  public:
    OpenSshMaster(const BulkTransferFixture& f, const std::string& cipher, const std::string& extra = "")
        : socket_((f.dir / ("ctl-" + std::to_string(counter_++))).string()), options_(openSshOptions(f, cipher)) {
        const std::string command =
            "exec ssh " + options_ + " -M -N -S " + socket_ + " " + extra + " " + openSshTarget();
        std::vector<std::string> args = {"/bin/sh", "-c", command};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        const std::string check = "ssh -S " + socket_ + " -O check x 2>/dev/null";
        for (int i = 0; i < 200; ++i) {
            if (std::system(check.c_str()) == 0) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~OpenSshMaster() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // A master that still serves a forwarded connection may linger: bounded, then killed.
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    OpenSshMaster(const OpenSshMaster&) = delete;
    OpenSshMaster& operator=(const OpenSshMaster&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }
    // Runs `ssh -S <socket> host <remote>` through the shell with the given redirections.
    int run(const std::string& remote, const std::string& redirections) const {
        const std::string command = "ssh " + options_ + " -S " + socket_ + " " + openSshTarget() +
                                    " '" + remote + "' " + redirections;
        return std::system(command.c_str());
    }

  private:
    static inline int counter_ = 0;
    std::string socket_, options_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tarnwell::bench
