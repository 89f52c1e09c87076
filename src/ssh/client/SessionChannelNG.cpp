#include "ssh/client/SessionChannelNG.h"

#include "ssh/client/ShellPolicy.h"
#include "ssh/common/DeferredWakeups.h"
#include "ssh/common/Log.h"
#include "ssh/transport/Connection.h"
#include "ssh/transport/SshContext.h"

namespace tarnwell::ssh {

namespace {

std::shared_ptr<ShellPolicy> shellPolicyOf(const Connection& connection) {
    auto context = connection.getContext();
    return context ? context->getPolicy<ShellPolicy>() : std::make_shared<ShellPolicy>();
}

std::size_t cacheSize(UnsignedInteger32 initial, UnsignedInteger32 maximum) {
    return static_cast<std::size_t>(std::max(initial.longValue(), maximum.longValue()));
}

}  // namespace

SessionChannelNG::SessionChannelNG(const Connection& connection, bool autoConsume)
    : SessionChannelNG(shellPolicyOf(connection)->getSessionMaxPacketSize(),
                       shellPolicyOf(connection)->getSessionMaxWindowSize(),
                       shellPolicyOf(connection)->getSessionMaxWindowSize(),
                       shellPolicyOf(connection)->getSessionMinWindowSize(), nullptr, autoConsume) {}

SessionChannelNG::SessionChannelNG(std::int32_t maxPacket, UnsignedInteger32 initialWindow,
                                   UnsignedInteger32 maxWindow, UnsignedInteger32 minWindow,
                                   std::shared_ptr<ChannelRequestFuture> closeFuture,
                                   bool autoConsume)
    : AbstractSessionChannel(maxPacket, initialWindow, maxWindow, minWindow,
                             std::move(closeFuture), autoConsume),
      stderrCache_(cacheSize(initialWindow, maxWindow), this),
      stderrStream_(*this, stderrCache_) {}

SessionChannelNG::SessionChannelNG()
    : SessionChannelNG(ShellPolicy::DEFAULT_MAX_PACKET, UnsignedInteger32(ShellPolicy::DEFAULT_WINDOW),
                       UnsignedInteger32(ShellPolicy::DEFAULT_WINDOW),
                       UnsignedInteger32(ShellPolicy::DEFAULT_MIN_WINDOW)) {}

SessionChannelNG::~SessionChannelNG() = default;

void SessionChannelNG::onChannelData(std::span<const std::uint8_t> data) {
    ChannelNG::onChannelData(data);
    signalOutput();
}

void SessionChannelNG::onExtendedData(std::span<const std::uint8_t> data, int type) {
    ChannelNG::onExtendedData(data, type);
    if (type != 1) {
        return;
    }
    try {
        stderrCache_.put(data);
    } catch (const std::exception&) {
        Log::error("Attempt to write extended data to channel cache failed because the cache is closed");
        close(false);
    }
    signalOutput();
}

void SessionChannelNG::wakeReaders() {
    ChannelNG::wakeReaders();
    stderrCache_.wakeAll();
    signalOutput();
}

void SessionChannelNG::signalOutput() {
    outputEvents_.fetch_add(1, std::memory_order_seq_cst);
    wakeOutputWaiters();
}

void SessionChannelNG::wakeOutputWaiters() {
    // Paired with the waiter's order (count up, then check): either this sees the waiter or
    // the waiter sees the new count.
    if (outputWaiters_.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard lock(outputLock_); }
        if (!deferred_wakeups::defer(outputCv_)) {
            outputCv_->notify_all();
        }
    }
}

void SessionChannelNG::onExitStatus() {
    // Servers often send the status just ahead of the EOF: a reader woken for it would find the
    // streams still open and wait again. Counted first, then the EOF looked at: an EOF counted
    // before this sees it set here, and a waiter woken by an EOF counted after this also sees
    // the status.
    outputEvents_.fetch_add(1, std::memory_order_seq_cst);
    if (isRemoteEOF()) {
        wakeOutputWaiters();
    }
}

void SessionChannelNG::signalOutputOnRefusal(const std::shared_ptr<ChannelRequestFuture>& reply) {
    // Weak: the channel keeps its outstanding requests' futures.
    std::weak_ptr<ChannelNG> self = weak_from_this();
    reply->addFutureListener([self](RequestFuture& future) {
        if (future.isSuccess()) {
            return;
        }
        if (auto channel = self.lock()) {
            static_cast<SessionChannelNG&>(*channel).signalOutput();
        }
    });
}

bool SessionChannelNG::waitForOutput(std::uint64_t seen,
                                     std::chrono::steady_clock::time_point until) {
    const auto busy = channelWait();
    outputWaiters_.fetch_add(1, std::memory_order_seq_cst);
    bool moved;
    {
        std::unique_lock lock(outputLock_);
        moved = outputCv_->wait_until(lock, until, [&] { return outputEvents() != seen; });
    }
    outputWaiters_.fetch_sub(1, std::memory_order_seq_cst);
    return moved;
}

}  // namespace tarnwell::ssh
