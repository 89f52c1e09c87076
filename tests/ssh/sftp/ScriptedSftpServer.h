#pragma once

// An in-memory SFTP peer for what no real server does: odd VERSION blocks, replies out of order
// or for ids never issued, bad lengths, STATUS without text, REALPATH with 0 or 2 names.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/sftp/SftpTransport.h"

namespace tarnwell::test {

class ScriptedTransport : public ssh::SftpTransport {
  public:
    // Called with each message the client writes (length prefix removed), outside the lock.
    std::function<void(ScriptedTransport&, const std::vector<uint8_t>&)> onMessage;
    bool failWrites = false;
    // Set by close(); outlives the transport, for tests whose channel is gone.
    std::shared_ptr<std::atomic<bool>> closedSignal = std::make_shared<std::atomic<bool>>(false);

    int read(std::span<uint8_t> dest) override { return readUntil(dest, nullptr); }
    int read(std::span<uint8_t> dest, std::chrono::milliseconds timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        return readUntil(dest, &deadline);
    }
    void write(std::span<const uint8_t> data) override {
        std::vector<uint8_t> message(data.begin() + 4, data.end());
        {
            std::lock_guard lock(lock_);
            if (closed_ || failWrites) throw ssh::IOException(std::string("Channel has been closed"));
            written.push_back(message);
        }
        if (onMessage) onMessage(*this, message);
    }
    // Run by every close(), outside the lock, as a session channel runs its close listeners.
    std::function<void()> onClose;

    void close() override {
        {
            std::lock_guard lock(lock_);
            closed_ = true;
            *closedSignal = true;
            cv_.notify_all();
        }
        if (onClose) onClose();
    }
    bool isClosed() const override {
        std::lock_guard lock(lock_);
        return closed_;
    }

    // Raw bytes for the client to read.
    void push(const std::vector<uint8_t>& bytes) {
        std::lock_guard lock(lock_);
        input_.insert(input_.end(), bytes.begin(), bytes.end());
        cv_.notify_all();
    }
    // One framed message: type, then (unless INIT/VERSION) id, then body.
    void reply(int type, std::optional<uint32_t> id, const std::vector<uint8_t>& body) {
        ssh::ByteArrayWriter w;
        w.writeInt(int64_t(1 + (id ? 4 : 0) + body.size()));
        w.write(type);
        if (id) w.writeInt(*id);
        w.write(body);
        push(w.toByteArray());
    }
    // The stream ends once what was pushed has been read.
    void endOfStream() {
        std::lock_guard lock(lock_);
        eof_ = true;
        cv_.notify_all();
    }
    std::vector<std::vector<uint8_t>> sent() {
        std::lock_guard lock(lock_);
        return written;
    }

    std::vector<std::vector<uint8_t>> written;

  private:
    int readUntil(std::span<uint8_t> dest, const std::chrono::steady_clock::time_point* deadline) {
        std::unique_lock lock(lock_);
        for (;;) {
            if (closed_) return -1;
            if (!input_.empty()) {
                size_t n = std::min(dest.size(), input_.size());
                std::copy(input_.begin(), input_.begin() + ptrdiff_t(n), dest.begin());
                input_.erase(input_.begin(), input_.begin() + ptrdiff_t(n));
                return int(n);
            }
            if (eof_) return -1;
            if (deadline) {
                if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && input_.empty() &&
                    !closed_ && !eof_) {
                    return 0;
                }
            } else {
                cv_.wait(lock);
            }
        }
    }

    mutable std::mutex lock_;
    std::condition_variable cv_;
    std::deque<uint8_t> input_;
    bool closed_ = false;
    bool eof_ = false;
};

// The body of a VERSION message.
inline std::vector<uint8_t> versionBody(uint32_t version,
                                        std::vector<std::pair<std::string, std::vector<uint8_t>>> ext = {}) {
    ssh::ByteArrayWriter w;
    w.writeInt(version);
    for (auto& [name, data] : ext) {
        w.writeString(name);
        w.writeBinaryString(data);
    }
    return w.toByteArray();
}

inline uint32_t requestIdOf(const std::vector<uint8_t>& message) {
    return (uint32_t(message[1]) << 24) | (uint32_t(message[2]) << 16) |
           (uint32_t(message[3]) << 8) | message[4];
}

}  // namespace tarnwell::test
