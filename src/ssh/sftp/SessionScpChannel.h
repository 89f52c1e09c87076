#pragma once

#include <atomic>
#include <memory>

#include "ssh/client/SessionChannelNG.h"
#include "ssh/sftp/ScpChannel.h"

namespace tarnwell::ssh {

class DefaultSshClient;

// An SCP transfer's channel over one of the stack's session channels.
class SessionScpChannel final : public ScpChannel {
  public:
    explicit SessionScpChannel(std::shared_ptr<SessionChannelNG> channel)
        : channel_(std::move(channel)) {}
    ~SessionScpChannel() override { close(); }

    bool execute(const std::string& command, int timeoutMs) override;
    long read(std::span<std::uint8_t> buffer, int waitMs, bool stderr = false) override;
    std::size_t stderrAvailable() override;
    void write(std::span<const std::uint8_t> data) override;
    void sendEof() override;
    std::int32_t exitStatus() override;
    void waitForExitStatus(int waitMs) override;
    void end(int graceMs) override;
    void close() override;

    SessionChannelNG& channel() noexcept { return *channel_; }

    // Opens SCP channels (ScpChannel's sizes) on the client's connection; IllegalStateException
    // "Not connected." once it is gone.
    static ScpChannelOpener opener(std::shared_ptr<DefaultSshClient> client);

  private:
    std::shared_ptr<SessionChannelNG> channel_;
    std::atomic<bool> closed_{false};
};

}  // namespace tarnwell::ssh
