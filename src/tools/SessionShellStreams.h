#pragma once

#include <algorithm>
#include <chrono>
#include <memory>

#include "app/core/SshOperations.h"
#include "ssh/common/Exceptions.h"
#include "ssh/shell/ShellInput.h"

namespace tarnwell::tools {

// A shell handle's channel as the expect shell reads and types it, through the SSH client API
// the registry hands out. Standard error is read too: a session without a terminal prints
// prompts such as `sudo -S`'s there.
class SessionShellStreams final : public ssh::ShellStreams {
  public:
    SessionShellStreams(app::SshOperations& ops, std::shared_ptr<ssh::SessionChannelNG> channel)
        : ops_(ops), channel_(std::move(channel)) {}

    long read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
        using Clock = std::chrono::steady_clock;
        auto deadline = Clock::now() + wait;
        for (;;) {
            if (stderrPending()) {
                long n = ops_.read(*channel_, app::SessionStream::STDERR, buffer, 0);
                if (n > 0) {
                    return n;
                }
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            int slice = static_cast<int>(std::clamp<long long>(left.count(), 0, 50));
            long n = ops_.read(*channel_, app::SessionStream::STDOUT, buffer, slice);
            if (n > 0) {
                return n;
            }
            if (n < 0) {
                return stderrPending() ? ops_.read(*channel_, app::SessionStream::STDERR, buffer, 0)
                                       : -1;
            }
            if (Clock::now() >= deadline) {
                return 0;
            }
        }
    }
    void write(std::span<const std::uint8_t> data) override { ops_.write(*channel_, data); }

  private:
    bool stderrPending() {
        try {
            return ops_.available(*channel_, app::SessionStream::STDERR) > 0;
        } catch (const ssh::Exception&) {
            return false;
        }
    }

    app::SshOperations& ops_;
    std::shared_ptr<ssh::SessionChannelNG> channel_;
};

}  // namespace tarnwell::tools
