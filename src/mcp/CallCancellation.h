#pragma once

#include <atomic>
#include <memory>

namespace tarnwell::mcp {

// Whether the client has cancelled one running tools/call (notifications/cancelled, or the end of
// its session). A handler that waits for long looks at it between bounded waits and gives up,
// ending what it started.
class CallCancellation {
  public:
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }

    // The cancellation of the tools/call whose handler runs on this thread, or null outside one.
    // Handlers are called synchronously, so the call's own thread is where they look.
    static std::shared_ptr<CallCancellation> current();

    // Makes `cancellation` the current one of this thread while it lives.
    class Scope {
      public:
        explicit Scope(std::shared_ptr<CallCancellation> cancellation);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        std::shared_ptr<CallCancellation> previous_;
    };

  private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace tarnwell::mcp
