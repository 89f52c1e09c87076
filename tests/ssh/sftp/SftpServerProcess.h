#pragma once

// A local SFTP server process spoken to over a socket pair: the server's stdin and stdout are
// one end, the test's SftpTransport the other. Hermetic and fast; the codec and channel tests
// run against the real servers this way.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/sftp/SftpTransport.h"

namespace tarnwell::test {

inline constexpr const char* OPENSSH_SFTP_SERVER = "/usr/lib/openssh/sftp-server";
inline constexpr const char* GREEN_END_SFTP_SERVER = "/usr/libexec/gesftpserver";

// Reads and writes one end of a socket pair; close() wakes a blocked read.
class FdSftpTransport : public ssh::SftpTransport {
  public:
    explicit FdSftpTransport(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC)) {}
    ~FdSftpTransport() override {
        close();
        ::close(fd_);
        ::close(wake_);
    }

    int read(std::span<uint8_t> dest) override { return readFor(dest, -1); }
    int read(std::span<uint8_t> dest, std::chrono::milliseconds timeout) override {
        return readFor(dest, static_cast<int>(timeout.count()));
    }
    void write(std::span<const uint8_t> data) override {
        std::lock_guard lock(writeLock_);
        if (onWrite) onWrite(data);
        size_t done = 0;
        while (done < data.size()) {
            if (closed_) throw ssh::IOException(std::string("Channel has been closed"));
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ssh::IOException("send: " + std::string(strerror(errno)));
            }
            done += size_t(n);
        }
    }
    void close() override {
        if (closed_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    bool isClosed() const override { return closed_ || peerClosed_; }

    // Sees (and may rewrite a copy of) every message the client writes; used to offer lower
    // versions to a server that speaks several.
    std::function<void(std::span<const uint8_t>)> onWrite;

  private:
    int readFor(std::span<uint8_t> dest, int timeoutMs) {
        for (;;) {
            if (closed_) return -1;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int r = ::poll(fds, 2, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw ssh::IOException("poll: " + std::string(strerror(errno)));
            if (r == 0) return 0;
            if (closed_ || (fds[1].revents & POLLIN)) return -1;
            ssize_t n = ::recv(fd_, dest.data(), dest.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                peerClosed_ = true;
                return -1;
            }
            return int(n);
        }
    }

    int fd_;
    int wake_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> peerClosed_{false};
    std::mutex writeLock_;
};

// A server process with its working directory in a fresh temporary folder.
class SftpServerProcess {
  public:
    // argv[0] is the program; the folder becomes its working directory.
    explicit SftpServerProcess(std::vector<std::string> argv) {
        char tmpl[] = "/tmp/tw-sftp-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        top_ = tmpl;
        // The server's log sits beside the folder it serves, never in its listings.
        dir_ = top_ / "root";
        std::filesystem::create_directory(dir_);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        const std::string log = (top_ / "server.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(sv[1], 0);
            dup2(sv[1], 1);
            int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (logFd >= 0) dup2(logFd, 2);
            if (chdir(dir_.c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        ::close(sv[1]);
        fd_ = sv[0];
    }
    ~SftpServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(top_, ec);
    }

    static std::vector<std::string> openssh() {
        return {OPENSSH_SFTP_SERVER, "-e", "-l", "DEBUG3"};
    }
    static std::vector<std::string> greenEnd() { return {GREEN_END_SFTP_SERVER}; }

    // The transport over the test's end; taken once.
    std::unique_ptr<FdSftpTransport> transport() {
        auto t = std::make_unique<FdSftpTransport>(fd_);
        fd_ = -1;
        return t;
    }
    const std::filesystem::path& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    // Ends the server and waits for it.
    void killAndReap() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::filesystem::path top_;
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Rewrites the version of the client's INIT, so a server that speaks 3 to 6 negotiates less.
inline void offerVersion(FdSftpTransport& transport, uint32_t version) {
    transport.onWrite = [version, done = false](std::span<const uint8_t> data) mutable {
        if (done || data.size() != 9 || data[4] != 1) return;
        done = true;
        auto* bytes = const_cast<uint8_t*>(data.data());
        bytes[5] = uint8_t(version >> 24);
        bytes[6] = uint8_t(version >> 16);
        bytes[7] = uint8_t(version >> 8);
        bytes[8] = uint8_t(version);
    };
}

}  // namespace tarnwell::test
