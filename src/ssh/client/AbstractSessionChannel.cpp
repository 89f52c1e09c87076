/*
 * Builds the client's requests on a session channel and keeps what the server reports about the
 * end of the remote process. Requests that want an answer encode their arguments and go through
 * request, which hands back a future; sendSignal sends without one. Server requests enter at
 * onChannelRequest, which stores the exit code or signal text in atomics, raises exitSignalled_,
 * wakes the waiters and calls onExitStatus. waitForExitStatus sleeps on the channel's condition
 * until that flag or a close is seen.
 */
#include "ssh/client/AbstractSessionChannel.h"

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

AbstractSessionChannel::AbstractSessionChannel(std::int32_t maxPacket,
                                               UnsignedInteger32 initialWindow,
                                               UnsignedInteger32 maxWindow,
                                               UnsignedInteger32 minWindow,
                                               std::shared_ptr<ChannelRequestFuture> closeFuture,
                                               bool autoConsume)
    : ChannelNG("session", maxPacket, initialWindow, maxWindow, minWindow, std::move(closeFuture),
                autoConsume) {}

// The same future is given to sendChannelRequest and to the caller, so the caller can wait for the
// server's answer to this very request.
std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::request(
    const std::string& type, std::span<const std::uint8_t> data) {
    auto future = std::make_shared<ChannelRequestFuture>();
    sendChannelRequest(type, true, data, future);
    return future;
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::allocatePseudoTerminal(
    const std::string& term, int columns, int rows, int pixelWidth, int pixelHeight) {
    ByteArrayWriter w;
    try {
        // The order of the writes is the wire format: an 80 by 24 terminal is sent as its name,
        // 80, 24 and then the pixel sizes. The casts keep the bit pattern, so a negative size
        // would go out as a large unsigned number.
        w.writeString(term);
        w.writeInt(static_cast<std::uint32_t>(columns));
        w.writeInt(static_cast<std::uint32_t>(rows));
        w.writeInt(static_cast<std::uint32_t>(pixelWidth));
        w.writeInt(static_cast<std::uint32_t>(pixelHeight));
        w.writeString("");
    } catch (const std::exception& e) {
        // An encoding failure surfaces here, before anything is sent, with the first exception
        // kept as the cause.
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
    return request("pty-req", w.view());
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::executeCommand(
    const std::string& command) {
    ByteArrayWriter w;
    try {
        w.writeString(command);
    } catch (const std::exception& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
    return request("exec", w.view());
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::executeCommand(
    const std::string& command, const std::string& charset) {
    ByteArrayWriter w;
    try {
        w.writeString(command, charset);
    } catch (const std::exception& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
    return request("exec", w.view());
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::startShell() {
    return request("shell", {});
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::startSubsystem(
    const std::string& name) {
    ByteArrayWriter w;
    w.writeString(name, "UTF-8");
    return request("subsystem", w.view());
}

void AbstractSessionChannel::sendSignal(const std::string& name) {
    ByteArrayWriter w;
    w.writeString(name, "UTF-8");
    sendChannelRequest("signal", false, w.view(), nullptr);
}

std::optional<std::string> AbstractSessionChannel::getExitSignal() const {
    // Works on one loaded pointer to a constant string, so a signal stored meanwhile by another
    // thread cannot change the text being copied.
    auto signal = exitSignal_.load(std::memory_order_acquire);
    if (!signal) {
        return std::nullopt;
    }
    return *signal;
}

void AbstractSessionChannel::onChannelRequest(const std::string& type, bool wantReply,
                                              std::span<const std::uint8_t> data) {
    try {
        if (type == "exit-status") {
            // Fewer than four bytes: the code stays as it was.
            if (data.size() >= 4) {
                // The code is stored before the flag is raised, so a thread that sees
                // hasExitStatus return true also reads this code. The unsigned wire value is taken
                // as signed: 0xFFFFFFFF becomes -1.
                exitCode_.store(static_cast<std::int32_t>(ByteArrayReader::readInt(data, 0)),
                                std::memory_order_release);
                exitSignalled_.store(true, std::memory_order_release);
                notifyWaiters();
                onExitStatus();
            }
            return;
        }
        if (type == "exit-signal") {
            ByteArrayReader reader(data);
            const std::string name = reader.readString();
            // A negative result means the data ended before the core-dump flag.
            const int core = reader.read();
            if (core < 0) {
                throw EOFException();
            }
            const std::string message = reader.readString();
            // For "KILL", a zero flag and no message, the text is "Signal=KILL CoreDump=false
            // Message=". exitCode_ is not touched, so after a signal alone getExitCode still gives
            // EXIT_CODE_NOT_RECEIVED.
            exitSignal_.store(std::make_shared<const std::string>(
                                  "Signal=" + name + " CoreDump=" + (core != 0 ? "true" : "false") +
                                  " Message=" + message),
                              std::memory_order_release);
            exitSignalled_.store(true, std::memory_order_release);
            notifyWaiters();
            onExitStatus();
            return;
        }
    } catch (const IOException&) {
        throw IllegalStateException(std::string("Unexpected I/O error reading channel request"),
                                    std::current_exception());
    }
    if (type == "xon-xoff") {
        return;
    }
    // Types not handled above are refused, but only when the server asked for an answer.
    if (wantReply) {
        sendRequestResponse(false);
    }
}

bool AbstractSessionChannel::waitForExitStatus(std::chrono::milliseconds timeout,
                                               std::stop_token stop) {
    // A fixed deadline on the steady clock keeps early wake-ups and wall-clock changes from
    // stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto busy = channelWait();
    std::unique_lock lock(channelLock());
    channelCondition().wait_until(lock, stop, deadline, [this] {
        return exitSignalled_.load() || isReceivedClose() || isCompletedClose();
    });
    // The flag decides, not the reason for waking: a close, a timeout or a stop without a status
    // gives false.
    return exitSignalled_.load();
}

}  // namespace tarnwell::ssh
