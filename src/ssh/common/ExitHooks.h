#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarnwell::ssh {

// A registry of exit hooks. At exit every hook starts at once, each on its own thread, in no
// order between them; the runner waits for them up to a bound and then returns, leaving a
// hook that is still running to finish (or die with the process). A hook can be removed until
// exit has begun, not after; hooks added after that are refused.
class ExitHookRegistry {
  public:
    using HookId = uint64_t;

    // Registers a hook; its name becomes the name of the thread that runs it. Returns 0 (and
    // keeps nothing) when exit has already begun.
    HookId add(std::string name, std::function<void()> hook);
    // True when the hook was registered and exit has not begun; it will then not run.
    bool remove(HookId id);
    bool hasStarted() const;
    size_t size() const;
    // Runs every hook side by side and waits for them at most bound. Only the first call runs
    // them; a later or concurrent call waits (within its own bound) for that run to end.
    // Returns true when every hook finished within the bound. A hook's failure is written to
    // standard error and does not affect the others.
    bool runAll(std::chrono::milliseconds bound);

  private:
    struct RunState;
    mutable std::mutex lock_;
    std::map<HookId, std::pair<std::string, std::function<void()>>> hooks_;
    HookId next_ = 1;
    bool started_ = false;
    std::shared_ptr<RunState> run_;
};

// The process's registry.
namespace ExitHooks {

constexpr std::chrono::milliseconds DEFAULT_BOUND{10000};

ExitHookRegistry& registry();
inline ExitHookRegistry::HookId add(std::string name, std::function<void()> hook) {
    return registry().add(std::move(name), std::move(hook));
}
inline bool remove(ExitHookRegistry::HookId id) {
    return registry().remove(id);
}
inline bool runAll(std::chrono::milliseconds bound = DEFAULT_BOUND) {
    return registry().runAll(bound);
}
// Installs handlers so that SIGTERM and SIGINT run the hooks and then end the process with
// 128 + the signal number, and registers runAll for normal exit (std::exit or return from
// main). Call once from main before other threads start; main should still call runAll
// itself before returning so that the hooks run while every static object is alive.
void install();

}  // namespace ExitHooks

}  // namespace tarnwell::ssh
