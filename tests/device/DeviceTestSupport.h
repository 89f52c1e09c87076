/*
 * Shared helpers for the device tests: temporary folders, small file functions, child processes
 * over pipes and a controllable HTTPS service run under node. spawnPiped is the base of both
 * runCommand, which feeds a program and waits for its end, and StandIn, which keeps its child
 * running and trades one JSON line per command with it. StandIn learns its ports and CA file from
 * the first line the child prints, so nothing can be asked of it earlier. MemoryAuthTransport
 * takes the place of an SSH connection and records encoded messages.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/HalvardHttpClient.h"
#include "ssh/client/AuthenticationTransport.h"
#include "ssh/client/ClientAuthenticator.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"

// POSIX leaves this declaration to the program; spawnPiped passes it on so that children inherit
// the environment.
extern char** environ;

namespace tarnwell::device::test {

// The message of the failure of kind E that f raises; another kind or none is named instead.
template <typename E>
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        // This handler stands first, so a subclass of E counts as a match too; other standard
        // exceptions fall through to the next one.
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong kind: ") + ssh::exceptionKindName(e) + ": " + e.what();
    }
    return "no failure";
}

// A folder below the temp directory, removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer;
        // afterwards pattern holds the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "tw-device-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload does not throw on a file system error, which would end the
        // process if it left this destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned modeOf(const std::filesystem::path& p) {
    // Zeroed first, so a path that cannot be examined yields mode 0 and matches neither 0600 nor
    // 0700.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission and special bits: 0100600 for a regular file
    // gives 0600.
    return st.st_mode & 07777;
}

// A child process whose standard input and output are pipes (standard error too when asked).
struct Child {
    // Plain numbers without ownership: whoever receives a Child closes both descriptors and waits
    // for pid.
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

inline Child spawnPiped(const std::vector<std::string>& argv, bool withStderr) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold a writer
    // of its own input and never see it end. The copies that dup2 makes as 0, 1 and 2 do not carry
    // the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Both descriptors then name the same pipe, so output and error text arrive in fromChild in
    // the order written.
    if (withStderr) {
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    Child child;
    int rc = ::posix_spawnp(&child.pid, args[0], &fa, nullptr, args.data(), environ);
    // The parent now gives up the child's ends as well. While it still held out[1], reading out[0]
    // could not reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    child.toChild = in[1];
    child.fromChild = out[0];
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return child;
}

struct CommandResult {
    // The exit code, or -1 when the program did not exit normally, for instance after a signal.
    int status = -1;
    std::string out;
};

// Runs a program with arguments (no shell), feeding it input; standard error is kept apart from
// the output and appended to it only when the program fails.
inline CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {}) {
    Child child = spawnPiped(argv, true);
    CommandResult result;
    int out0 = child.fromChild;
    pid_t pid = child.pid;
    // Input is written on a thread of its own because a pipe holds a limited amount: a child that
    // fills its output before reading all its input would block, and a parent still writing would
    // block with it. Closing fd tells the child that the input is complete.
    std::thread writer([fd = child.toChild, input] {
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(fd, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    char buf[4096];
    ssize_t n;
    // read gives 0 once no process holds the write end. Draining comes before waitpid, since a
    // child stuck on a full pipe would not exit.
    while ((n = ::read(out0, buf, sizeof buf)) > 0) {
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out0);
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The stand-in certificate service (tests/node/device/standin.mjs) as a child process: HTTPS on
// 127.0.0.1 with its own CA, controlled by JSON lines on its standard input.
class StandIn {
  public:
    StandIn() {
        std::string script = std::string(TARNWELL_SOURCE_DIR) + "/tests/node/device/standin.mjs";
        // Standard error is not redirected here, so messages of the script cannot mix with the
        // JSON lines on its output.
        Child child = spawnPiped({"node", script, "--dir", dir_.path().string()}, false);
        pid_ = child.pid;
        toChild_ = child.toChild;
        fromChild_ = child.fromChild;
        nlohmann::json ready = nlohmann::json::parse(readLine(std::chrono::seconds(30)));
        port_ = ready.at("port").get<int>();
        wrongHostPort_ = ready.at("wrongHostPort").get<int>();
        silentPort_ = ready.at("silentPort").get<int>();
        caFile_ = ready.at("caFile").get<std::string>();
        sshCaPublicKey_ = ready.at("sshCaPublicKey").get<std::string>();
    }
    // Closing the input is the signal to end. The child then gets 100 checks 50 ms apart, about
    // five seconds, before it is killed, and it is reaped either way. dir_ is removed after this
    // body, so not while the child still runs.
    ~StandIn() {
        ::close(toChild_);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ::close(fromChild_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(fromChild_);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string wrongHostUrl() const { return "https://127.0.0.1:" + std::to_string(wrongHostPort_); }
    std::string silentUrl() const { return "https://127.0.0.1:" + std::to_string(silentPort_); }
    const std::string& caFile() const { return caFile_; }
    const std::string& sshCaPublicKey() const { return sshCaPublicKey_; }
    const TempDir& dir() const { return dir_; }

    // Strictly one line out and one line back. An answer without "ok" counts as a refusal, so
    // callers need not check it.
    nlohmann::json command(const nlohmann::json& cmd) {
        // dump() escapes line breaks inside strings, so the added newline is the only one and ends
        // the command.
        std::string line = cmd.dump() + "\n";
        if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("stand-in input closed");
        }
        nlohmann::json answer = nlohmann::json::parse(readLine(std::chrono::seconds(10)));
        if (!answer.value("ok", false)) {
            throw std::runtime_error("stand-in refused " + cmd.dump() + ": " + answer.dump());
        }
        return answer;
    }
    // Queue a fault reply for the next request to the path ("*" for any path).
    void fault(const std::string& path, const nlohmann::json& reply) {
        command({{"cmd", "fault"}, {"path", path}, {"reply", reply}});
    }
    nlohmann::json log() { return command({{"cmd", "log"}}); }
    // The log must not be empty, as back() is undefined on an empty array.
    nlohmann::json lastRequest() { return log().at("log").back(); }

    // Options that trust the stand-in's CA, with time-outs for tests.
    HalvardHttpClient::Options options(std::chrono::milliseconds connect = std::chrono::seconds(10),
                                       std::chrono::milliseconds request = std::chrono::seconds(20)) const {
        HalvardHttpClient::Options o;
        o.caFile = caFile_;
        o.connectTimeout = connect;
        o.requestTimeout = request;
        return o;
    }
    HttpClientFactory factory() const {
        auto o = options();
        return [o](const std::string& server, bool ignore) {
            return std::make_unique<HalvardHttpClient>(server, ignore, o);
        };
    }

  private:
    // Returns the next line without its newline and keeps what follows for the next call: from
    // "{a}\n{b" it returns "{a}" and leaves "{b".
    std::string readLine(std::chrono::milliseconds timeout) {
        // One deadline covers the whole line, so fragments that trickle in do not extend the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw std::runtime_error("stand-in did not answer");
            }
            pollfd p{fromChild_, POLLIN, 0};
            // A time-out or an interrupted poll goes round again, and the check of the remaining
            // time decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[65536];
            ssize_t n = ::read(fromChild_, buf, sizeof buf);
            if (n <= 0) {
                throw std::runtime_error("stand-in exited");
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
    int port_ = 0;
    int wrongHostPort_ = 0;
    int silentPort_ = 0;
    std::string caFile_;
    std::string sshCaPublicKey_;
};

// A login's connection as an authenticator sees it: the host key, the user, and what it sends.
class MemoryAuthTransport : public ssh::AuthenticationTransport {
  public:
    // Keeps only the encoded bytes, in posting order, and reports the message as sent at once
    // because nothing is transmitted.
    void postMessage(ssh::SshMessagePtr message) override {
        ssh::ByteArrayWriter w;
        message->writeMessageIntoBuffer(w);
        message->messageSent();
        sent.push_back(w.toByteArray());
    }
    std::shared_ptr<ssh::SshPublicKey> getHostKey() const override { return hostKey; }
    std::string getUsername() const override { return "alice"; }
    std::vector<std::uint8_t> getSessionIdentifier() const override {
        return std::vector<std::uint8_t>(32, 7);
    }
    std::set<std::string> getServerSignatures() const override {
        return {"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519"};
    }
    void disconnect(int, const std::string&) override {}
    bool isDisconnected() const override { return false; }
    // Tasks run on the calling thread before this returns, so tests see their effects without
    // waiting.
    void runCallback(std::function<void()> task) override { task(); }
    void runEvent(std::function<void()> task) override { task(); }
    void connectAnswered() override {}
    void authenticated(const std::vector<std::string>&,
                       std::chrono::system_clock::time_point) override {}
    void authenticationFailed() override {}
    void setUsername(const std::string&) override {}

    std::shared_ptr<ssh::SshPublicKey> hostKey;
    std::vector<std::vector<std::uint8_t>> sent;
};

}  // namespace tarnwell::device::test
