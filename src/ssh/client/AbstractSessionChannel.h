#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "ssh/connection/ChannelNG.h"

namespace tarnwell::ssh {

// A channel of type "session" (RFC 4254 section 6): the four requests the client sends
// ("pty-req", "exec", "shell", "subsystem"), each returning its future at once, and the three
// it takes from the server ("exit-status", "exit-signal", "xon-xoff"). The exit code and
// signal stay readable after the close.
class AbstractSessionChannel : public ChannelNG {
  public:
    static constexpr std::int32_t EXIT_CODE_NOT_RECEIVED = std::numeric_limits<std::int32_t>::min();

    // Terminal modes are sent empty.
    std::shared_ptr<ChannelRequestFuture> allocatePseudoTerminal(const std::string& term,
                                                                 int columns, int rows,
                                                                 int pixelWidth, int pixelHeight);
    std::shared_ptr<ChannelRequestFuture> executeCommand(const std::string& command);
    // The command encoded in the named character set; IllegalStateException when it cannot be.
    std::shared_ptr<ChannelRequestFuture> executeCommand(const std::string& command,
                                                         const std::string& charset);
    std::shared_ptr<ChannelRequestFuture> startShell();
    std::shared_ptr<ChannelRequestFuture> startSubsystem(const std::string& name);
    // The "signal" request (RFC 4254 section 6.9), without a reply: the signal's name without
    // "SIG", such as "TERM" or "KILL".
    void sendSignal(const std::string& name);

    std::int32_t getExitCode() const noexcept { return exitCode_.load(std::memory_order_acquire); }
    // "Signal=<name> CoreDump=<true|false> Message=<text>", or none.
    std::optional<std::string> getExitSignal() const;
    // Waits until an exit status or signal arrived, or the peer's CLOSE came, the time passed
    // or a stop was requested; true when a status or signal is there. The server may send the
    // status after its EOF, so callers wait here once the output has ended.
    bool waitForExitStatus(std::chrono::milliseconds timeout, std::stop_token stop = {});
    // True once an exit status or signal arrived.
    bool hasExitStatus() const noexcept { return exitSignalled_.load(std::memory_order_acquire); }

    void onChannelRequest(const std::string& type, bool wantReply,
                          std::span<const std::uint8_t> data) override;

  protected:
    AbstractSessionChannel(std::int32_t maxPacket, UnsignedInteger32 initialWindow,
                           UnsignedInteger32 maxWindow, UnsignedInteger32 minWindow,
                           std::shared_ptr<ChannelRequestFuture> closeFuture, bool autoConsume);

    std::shared_ptr<ChannelRequestFuture> request(const std::string& type,
                                                  std::span<const std::uint8_t> data);
    // Called after an exit status or signal was stored and the channel's waiters were woken.
    virtual void onExitStatus() {}

  private:
    std::atomic<std::int32_t> exitCode_{EXIT_CODE_NOT_RECEIVED};
    std::atomic<bool> exitSignalled_{false};
    std::atomic<std::shared_ptr<const std::string>> exitSignal_;
};

}  // namespace tarnwell::ssh
