/*
 * Keeps named callbacks and, when the process ends, starts each on a detached thread and waits on
 * a shared counter up to a bound. Exit is reached through SIGTERM or SIGINT, relayed over a pipe
 * to a waiting thread, through std::atexit, or through a direct runAll call. Whichever comes first
 * takes the hooks; the others wait for that same run.
 */
#include "ssh/common/ExitHooks.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "ssh/common/Exceptions.h"
#include "ssh/common/ThreadNames.h"

namespace tarnwell::ssh {

// Shared with the hook threads, so a hook that outlives the bound never touches freed state.
struct ExitHookRegistry::RunState {
    std::mutex lock;
    std::condition_variable cv;
    size_t pending = 0;
};

ExitHookRegistry::HookId ExitHookRegistry::add(std::string name, std::function<void()> hook) {
    std::lock_guard guard(lock_);
    // An empty function is refused here so that runAll has something to call. 0 can mean refusal
    // because ids start at 1.
    if (started_ || !hook) {
        return 0;
    }
    HookId id = next_++;
    hooks_.emplace(id, std::make_pair(std::move(name), std::move(hook)));
    return id;
}

bool ExitHookRegistry::remove(HookId id) {
    std::lock_guard guard(lock_);
    if (started_) {
        return false;
    }
    return hooks_.erase(id) > 0;
}

bool ExitHookRegistry::hasStarted() const {
    std::lock_guard guard(lock_);
    return started_;
}

size_t ExitHookRegistry::size() const {
    std::lock_guard guard(lock_);
    return hooks_.size();
}

bool ExitHookRegistry::runAll(std::chrono::milliseconds bound) {
    std::shared_ptr<RunState> state;
    std::vector<std::pair<std::string, std::function<void()>>> toRun;
    {
        std::lock_guard guard(lock_);
        // The first caller takes the hooks; a later one gets an empty toRun and the same state, so
        // it goes straight to the wait.
        if (!started_) {
            started_ = true;
            run_ = std::make_shared<RunState>();
            for (auto& [id, hook] : hooks_) {
                toRun.push_back(std::move(hook));
            }
            hooks_.clear();
            // Set to the full count before a thread starts, so that a quick hook cannot bring it
            // to zero early: three hooks count 3, 2, 1, 0.
            run_->pending = toRun.size();
        }
        state = run_;
    }
    for (auto& [name, fn] : toRun) {
        try {
            std::thread([state, name = std::move(name), fn = std::move(fn)]() mutable {
                ThreadNames::setCurrent(name);
                try {
                    fn();
                } catch (...) {
                    std::string text = describeException(std::current_exception());
                    std::fprintf(stderr, "Exit hook %s failed: %s\n", name.c_str(), text.c_str());
                }
                // The count changes under the lock, so the last notify cannot fall between the
                // waiter's test and its sleep.
                std::lock_guard g(state->lock);
                if (--state->pending == 0) {
                    state->cv.notify_all();
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread could be made: run the hook here rather than not at all.
            try {
                fn();
            } catch (...) {
            }
            std::lock_guard g(state->lock);
            --state->pending;
        }
    }
    std::unique_lock g(state->lock);
    // The condition is tested before sleeping, so an empty registry returns true at once.
    return state->cv.wait_for(g, bound, [&] { return state->pending == 0; });
}

namespace ExitHooks {

ExitHookRegistry& registry() {
    // Never destroyed: hooks may still be running while static objects are torn down.
    static ExitHookRegistry* r = new ExitHookRegistry();
    return *r;
}

namespace {

int g_signalPipe[2] = {-1, -1};

// Locks and allocation are off limits in a signal handler, so it passes the signal number on as
// one byte. errno is restored for the code it interrupted.
void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(g_signalPipe[1], &b, 1);
    (void)n;
    errno = saved;
}

void atExitRunner() {
    registry().runAll(DEFAULT_BOUND);
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
            std::perror("exit hooks: pipe");
            return;
        }
        std::thread([] {
            ThreadNames::setCurrent("SignalHandler");
            unsigned char sig = 0;
            while (true) {
                ssize_t n = ::read(g_signalPipe[0], &sig, 1);
                if (n == 1) {
                    break;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            registry().runAll(DEFAULT_BOUND);
            // _Exit skips atexit handlers and static destructors, so atExitRunner is not entered
            // from here. SIGTERM is 15, which gives status 143.
            std::_Exit(128 + sig);
        }).detach();
        // The handlers go in after the pipe exists, so onSignal has a descriptor to write to.
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        std::atexit(atExitRunner);
    });
}

}  // namespace ExitHooks

}  // namespace tarnwell::ssh
