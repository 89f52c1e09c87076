// A remote shell as scripted bytes for the expect-shell tests: what is typed is recorded and
// answered by a script, and a POSIX shell that prints each command's output between its markers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/LoggerContext.h"
#include "ssh/shell/ExpectShell.h"

namespace tarnwell::ssh::test {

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
    // What was typed; read `written` directly only where no other thread types.
    std::string writtenSoFar() {
        std::lock_guard lock(mutex_);
        return written;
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
inline std::optional<Typed> parseWrapper(const std::string& line) {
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
inline std::function<std::string(const std::string&)> posixShell(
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

// A POSIX shell as posixShell gives, that also answers the start-up marker test with the marker
// line and the status 0.
inline std::function<std::string(const std::string&)> startingPosixShell(
    std::function<std::pair<std::string, std::string>(const std::string&)> script) {
    return [shell = posixShell(std::move(script))](const std::string& typed) {
        if (typed.rfind("echo \"---BEG\"\"IN---\";", 0) == 0) {
            return "$ " + typed + "\n---BEGIN---\r\n0\r\n$ ";
        }
        return shell(typed);
    };
}

inline std::shared_ptr<ExpectShell> linuxShell(std::shared_ptr<ScriptedStreams> streams,
                                               std::chrono::milliseconds commandTimeout = 5s) {
    return ExpectShell::Builder()
        .withStreams(streams)
        .withOS(ExpectShell::OS::LINUX)
        .withDetectSettings(false)
        .withStartupTimeout(2s)
        .withCommandTimeout(commandTimeout)
        .build();
}

// The lines logged on the thread that installs it, at every level up to DEBUG, as the logger
// writes them.
class RecordedLog final : public AbstractLoggingContext {
  public:
    RecordedLog() : AbstractLoggingContext(LogLevel::DEBUG) { Log::setupCurrentContext(*this); }
    ~RecordedLog() override { Log::clearCurrentContext(); }
    void close() override {}
    void log(LogLevel, std::string_view message, const std::exception*,
             std::span<const std::string> args) override {
        std::string line = DefaultLoggerContext::formatMessage(message, args);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    void raw(LogLevel, std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    void newline() override {}
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tarnwell::ssh::test
