/*
 * Implements a future whose state, listeners and waiters share one mutex and one condition
 * variable. The completing side records any failure or cancellation, then calls done(), which
 * publishes the outcome, wakes the waiters and finally runs the listeners on its own thread.
 * Waiting tells only that the wait ended, so callers read the state afterwards. The timed and
 * indefinite waits throw when stopped, while waitForever turns that into a plain return.
 */
#include "ssh/common/RequestFuture.h"

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"

namespace tarnwell::ssh {

namespace {

// Wraps a callable as a listener object, so both kinds of listener share one list and one calling
// path.
class FunctionListener : public RequestFutureListener {
  public:
    explicit FunctionListener(std::function<void(RequestFuture&)> fn) : fn_(std::move(fn)) {}
    void complete(RequestFuture& future) override { fn_(future); }

  private:
    std::function<void(RequestFuture&)> fn_;
};

}  // namespace

bool AbstractRequestFuture::isDone() const {
    std::lock_guard g(lock_);
    return done_;
}

bool AbstractRequestFuture::hasListeners() const {
    std::lock_guard g(lock_);
    return !listeners_.empty();
}

bool AbstractRequestFuture::isSuccess() const {
    std::lock_guard g(lock_);
    return success_;
}

bool AbstractRequestFuture::isCancelled() const {
    std::lock_guard g(lock_);
    return cancelled_;
}

std::exception_ptr AbstractRequestFuture::getFailureCause() const {
    std::lock_guard g(lock_);
    return failure_;
}

void AbstractRequestFuture::setCancelled(bool cancelled) {
    std::lock_guard g(lock_);
    cancelled_ = cancelled;
}

// Neither completes the future nor wakes anyone. Set the cause before done(), since a waiter or
// listener may read it as soon as done() publishes the outcome.
void AbstractRequestFuture::setFailureCause(std::exception_ptr cause) {
    std::lock_guard g(lock_);
    failure_ = std::move(cause);
}

void AbstractRequestFuture::done(bool success) {
    std::vector<std::shared_ptr<RequestFutureListener>> copy;
    {
        std::lock_guard g(lock_);
        done_ = true;
        success_ = success;
        // The listeners run from this copy because one of them may add another listener, which
        // needs the lock. Since done_ is already set, such an addition runs at once and does not
        // alter the list being walked.
        copy = listeners_;
        cv_.notify_all();
    }
    callListeners(copy);
}

void AbstractRequestFuture::callListeners(
    const std::vector<std::shared_ptr<RequestFutureListener>>& listeners) {
    // A failing listener reaches the caller and the listeners after it are not called; the
    // waiters were woken before the first listener ran.
    for (const auto& l : listeners) {
        l->complete(*this);
    }
}

void AbstractRequestFuture::addFutureListener(std::shared_ptr<RequestFutureListener> listener) {
    if (!listener) {
        return;
    }
    {
        std::lock_guard g(lock_);
        // Testing done_ and storing happen under the same lock in which done() sets the flag and
        // copies the list. A listener is therefore either in that copy or called below, never lost
        // between the two.
        if (!done_) {
            listeners_.push_back(std::move(listener));
            return;
        }
    }
    // Called unlocked because the listener may call isDone() or isSuccess(), which take this
    // non-recursive mutex.
    listener->complete(*this);
}

void AbstractRequestFuture::addFutureListener(std::function<void(RequestFuture&)> listener) {
    if (listener) {
        addFutureListener(std::make_shared<FunctionListener>(std::move(listener)));
    }
}

AbstractRequestFuture& AbstractRequestFuture::waitFor(std::chrono::milliseconds timeout,
                                                      std::stop_token stop) {
    using namespace std::chrono;
    std::unique_lock g(lock_);
    if (done_) {
        return *this;
    }
    auto start = steady_clock::now();
    // Callers pass "very long" as the largest value; keep the deadline representable.
    constexpr milliseconds kLongest = hours(24 * 365 * 100);
    if (timeout > kLongest) {
        timeout = kLongest;
    }
    milliseconds wait;
    // Timeouts of 0 or less wait 10 ms, 5 waits 5, 10 waits 10, 11 waits 1 and 500 waits 490.
    if (timeout < milliseconds(1)) {
        wait = milliseconds(10);
    } else if (timeout <= milliseconds(10)) {
        wait = timeout;
    } else {
        wait = timeout - milliseconds(10);
    }
    bool finished = cv_.wait_until(g, stop, start + wait, [this] { return done_; });
    // Completion wins over a stop request that arrives with it. A plain timeout returns normally,
    // with isDone() still false.
    if (!finished && stop.stop_requested()) {
        throw InterruptedException("Interrupted while waiting for request to complete.");
    }
    return *this;
}

AbstractRequestFuture& AbstractRequestFuture::waitFor(int64_t timeoutMillis) {
    return waitFor(std::chrono::milliseconds(timeoutMillis));
}

AbstractRequestFuture& AbstractRequestFuture::waitIndefinitely(std::stop_token stop) {
    std::unique_lock g(lock_);
    while (!done_) {
        cv_.wait_for(g, stop, std::chrono::milliseconds(100), [this] { return done_; });
        // Once stop is requested, wait_for returns immediately, so without this exit the loop
        // would spin until done.
        if (!done_ && stop.stop_requested()) {
            throw InterruptedException("Interrupted while waiting for request to complete.");
        }
    }
    return *this;
}

AbstractRequestFuture& AbstractRequestFuture::waitForever(std::stop_token stop) {
    try {
        waitIndefinitely(stop);
    } catch (const InterruptedException&) {
        // The caller reads isDone() to tell an interrupted wait from a completed one.
        Log::debug("Interrupted while waiting for request to complete.");
    }
    return *this;
}

}  // namespace tarnwell::ssh
