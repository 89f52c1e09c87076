/*
 * Supplies what the SSH tests share: conversions between bytes and text, repeatable filler data, a
 * single load of the crypto providers and a recorder for log output. Apart from the loaded
 * providers and the recorder's registration with the logger, the helpers keep no state between
 * calls. A recorder works through its lifetime: constructing it starts the capture for the current
 * thread and destroying it ends it.
 */
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/common/CryptoProviders.h"
#include "ssh/common/Log.h"
#include "ssh/common/LoggerContext.h"

namespace tarnwell::ssh::test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair until the second arrives; -1 means none is pending. "1f"
    // stores 1, then emits 1 << 4 | 15 = 31.
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            // A pending digit survives a separator, so "1 f" still gives one byte.
            continue;  // separators
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string toHex(const uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string toHex(const Bytes& b) {
    return toHex(b.data(), b.size());
}

inline Bytes ascii(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Deterministic filler for test data.
inline Bytes pattern(std::size_t n, uint32_t seed = 1) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        // The middle bits are used because the low bits of a generator modulo 2^32 repeat after
        // very few steps.
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// Loads the providers once per test binary (as the application does at start-up).
inline const CryptoProviders::Status& providers() {
    static const CryptoProviders::Status status = CryptoProviders::initialize();
    return status;
}

// Collects the lines this thread logs, at every level, while it lives ("LEVEL text" with the
// placeholders filled).
class LogCapture : public LoggerContext {
  public:
    LogCapture() { Log::setupCurrentContext(*this); }
    ~LogCapture() override { Log::clearCurrentContext(); }
    // A copy would clear the thread's context when destroyed, while the original was still
    // capturing.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void close() override {}
    bool isLogging(LogLevel) override { return true; }
    void log(LogLevel level, std::string_view message, const std::exception*,
             std::span<const std::string> args) override {
        std::string text(logLevelName(level));
        text += ' ';
        std::size_t next = 0;
        for (std::size_t i = 0; i < message.size(); ++i) {
            // Once the arguments run out, a remaining "{}" is copied as it stands.
            if (message.compare(i, 2, "{}") == 0 && next < args.size()) {
                text += args[next++];
                // Steps over the closing brace; the loop's own increment passes the opening one.
                ++i;
            } else {
                text += message[i];
            }
        }
        lines.push_back(std::move(text));
    }
    void newline() override {}
    void raw(LogLevel, std::string_view) override {}

    std::vector<std::string> lines;
};

}  // namespace tarnwell::ssh::test
