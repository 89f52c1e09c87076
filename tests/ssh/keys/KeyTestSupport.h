/*
 * Supplies the helpers that key tests share: reading fixtures, converting between bytes, text and
 * hex, running shell tools, keeping scratch files and capturing log lines. File reads go through
 * one binary-mode reader, so bytes arrive unchanged. The scratch folder lives as long as its
 * object, and the log capture guards its lines with a mutex.
 */
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ssh/common/LoggerContext.h"

namespace tarnwell::ssh::test {

using Bytes = std::vector<std::uint8_t>;

// The source folder is a build-time macro, so fixtures are found whatever the working directory
// is.
inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(TARNWELL_SOURCE_DIR) / "tests/ssh/keys/fixtures" / name;
}

// A file that cannot be opened gives an empty string, not an error, so a missing fixture shows up
// later in the caller's own checks.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline Bytes readBytes(const std::filesystem::path& path) {
    const std::string s = readText(path);
    return Bytes(s.begin(), s.end());
}

inline void writeBytes(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

inline Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    // Digits are taken in pairs, so "0aff" gives 10 and 255; an odd last digit is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

struct CommandResult {
    // Stays -1 when the command could not be started. Otherwise it is the wait status from pclose,
    // not the plain exit code, so compare it with 0 only.
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs a shell command (the real tools: ssh-keygen, openssl, puttygen), capturing its output.
inline CommandResult run(const std::string& command) {
    CommandResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    std::array<char, 4096> buf;
    std::size_t n;
    // Reading by count keeps zero bytes in the output, and draining the pipe before pclose keeps
    // the command from blocking on a full pipe.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        r.output.append(buf.data(), n);
    }
    r.status = pclose(p);
    return r;
}

// A fresh temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tw-keys-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Collects the formatted lines of every level while installed as the thread's context.
class CapturingContext : public LoggerContext {
  public:
    void close() override {}
    bool isLogging(LogLevel) override { return true; }
    // Fills each {} with the next argument; placeholders beyond the last argument stay as written,
    // so "a {} b {}" with "x" gives "a x b {}". The exception and the level are not recorded.
    void log(LogLevel, std::string_view message, const std::exception*,
             std::span<const std::string> args) override {
        std::string line;
        std::size_t arg = 0;
        for (std::size_t i = 0; i < message.size(); ++i) {
            if (message[i] == '{' && i + 1 < message.size() && message[i + 1] == '}' &&
                arg < args.size()) {
                line += args[arg++];
                ++i;
            } else {
                line += message[i];
            }
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    void newline() override {}
    void raw(LogLevel, std::string_view) override {}
    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // logging.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts matching lines, not occurrences. It must not hold the mutex itself, because lines()
    // locks it and the mutex is not recursive.
    int count(std::string_view needle) {
        int n = 0;
        for (const auto& l : lines()) {
            n += l.find(needle) != std::string::npos;
        }
        return n;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tarnwell::ssh::test
