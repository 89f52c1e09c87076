#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ssh/client/AbstractSessionChannel.h"
#include "ssh/connection/CachingDataWindow.h"
#include "ssh/connection/ChannelInputStream.h"

namespace tarnwell::ssh {

class Connection;

// The client's session channel: commands, shells and subsystems. Standard output is the base's
// input stream; standard error (extended data type 1) has a cache and stream of its own. Both
// caches hold a full window and are charged as they are read, so a reader that stops reading
// one stream stops the server once the window is used, and never holds up other channels.
// Callers that take standard error drain both streams: on two threads, or on one that reads
// whichever has bytes (`ChannelInputStream::readNow`) and waits for output on either.
//
// The handle registry's tests derive fakes from it: the default constructor makes an unopened
// channel with the default session sizes, and close()/isClosed() are virtual.
class SessionChannelNG : public AbstractSessionChannel {
  public:
    // The context's ShellPolicy sizes, no close future.
    SessionChannelNG(const Connection& connection, bool autoConsume = false);
    SessionChannelNG(std::int32_t maxPacket, UnsignedInteger32 initialWindow,
                     UnsignedInteger32 maxWindow, UnsignedInteger32 minWindow,
                     std::shared_ptr<ChannelRequestFuture> closeFuture = nullptr,
                     bool autoConsume = false);
    // The default session sizes (65536, 1024000, 1024000, 131072).
    SessionChannelNG();
    ~SessionChannelNG() override;

    ChannelInputStream& getStderrStream() noexcept { return stderrStream_; }

    // A count that moves on with every delivery into either stream's cache, the peer's EOF, the
    // exit status or signal and the channel's close: read it, read the streams (or the state
    // waited for), then wait for it to move on. An exit status ahead of the peer's EOF counts
    // but wakes no one: the EOF, counted after it, does.
    std::uint64_t outputEvents() const noexcept {
        return outputEvents_.load(std::memory_order_seq_cst);
    }
    // Waits until the count is no longer `seen`, at most until `until`; true when it moved on.
    bool waitForOutput(std::uint64_t seen, std::chrono::steady_clock::time_point until);
    // A refusal of this request (its future done without success) also moves the count on, so
    // that whoever waits for output instead of the reply still learns of it.
    void signalOutputOnRefusal(const std::shared_ptr<ChannelRequestFuture>& reply);

  protected:
    void onChannelData(std::span<const std::uint8_t> data) override;
    void onExtendedData(std::span<const std::uint8_t> data, int type) override;
    bool chargesExtendedDataOnRead(int type) const override { return type == 1; }
    void wakeReaders() override;
    void onExitStatus() override;
    bool hooksRunInPlace() const override { return true; }

  private:
    // Wakes a waitForOutput; the lock is taken only when someone waits. Inside a batch of the
    // socket's packets the wake waits for the batch's end: a reader woken for the EOF would
    // often find the CLOSE behind it not yet handled, and wait again.
    void signalOutput();
    void wakeOutputWaiters();

    std::atomic<std::uint64_t> outputEvents_{0};
    std::atomic<int> outputWaiters_{0};
    std::mutex outputLock_;
    std::shared_ptr<std::condition_variable_any> outputCv_ =
        std::make_shared<std::condition_variable_any>();
    CachingDataWindow stderrCache_;
    ChannelInputStream stderrStream_;
};

}  // namespace tarnwell::ssh
