#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tarnwell::ssh {

class RequestFuture;

// Called when a future completes, on the completing thread, with no lock of the future held.
class RequestFutureListener {
  public:
    virtual ~RequestFutureListener() = default;
    virtual void complete(RequestFuture& future) = 0;
};

// The completion object of an asynchronous request. Waiting never reports the outcome by
// failing: a caller waits, then reads isDone() and isSuccess() (and a subclass's results).
class RequestFuture {
  public:
    virtual ~RequestFuture() = default;

    virtual bool isDone() const = 0;
    virtual bool isSuccess() const = 0;
    // Waits until done or about timeout has passed (see AbstractRequestFuture::waitFor).
    virtual RequestFuture& waitFor(int64_t timeoutMillis) = 0;
    // Waits until done, checking at least every 100 ms. A stop request on the token ends the
    // wait early (logged at DEBUG); the future is returned done or not.
    virtual RequestFuture& waitForever(std::stop_token stop = {}) = 0;
    virtual void addFutureListener(std::shared_ptr<RequestFutureListener> listener) = 0;
};

// The base of every request future. done() may be called more than once: each call sets the
// outcome again, wakes the waiters again and calls every stored listener again.
//
// Listeners run after the future's lock is released (a listener may wait on other futures or
// add listeners); waiters are woken before any listener runs, so a failing listener cannot
// strand them. A listener's failure reaches the caller of done() or addFutureListener(), and
// the listeners after it are not called by that done(). A future must outlive every call of
// done() on it: share it with std::shared_ptr between the completing and waiting sides.
class AbstractRequestFuture : public RequestFuture {
  public:
    AbstractRequestFuture() = default;
    AbstractRequestFuture(const AbstractRequestFuture&) = delete;
    AbstractRequestFuture& operator=(const AbstractRequestFuture&) = delete;

    bool isDone() const override;
    bool isSuccess() const override;
    bool isCancelled() const;
    // The failure recorded by the request, if any.
    std::exception_ptr getFailureCause() const;

    // Sets done and the success flag, wakes every waiter, then calls the listeners in the order
    // they were added.
    virtual void done(bool success);
    // Marks the request cancelled; completion is still up to done().
    void setCancelled(bool cancelled);
    void setFailureCause(std::exception_ptr cause);

    // When already done the listener is called at once and not stored; otherwise it is kept
    // and called by every later done().
    void addFutureListener(std::shared_ptr<RequestFutureListener> listener) override;
    void addFutureListener(std::function<void(RequestFuture&)> listener);
    // Whether a listener waits for done().
    bool hasListeners() const;

    // Timed wait: returns at once when done; otherwise waits until about 10 ms before the
    // timeout runs out, or one pass of 10 ms when the timeout is below 1 ms. A stop request on
    // the token ends the wait with InterruptedException.
    AbstractRequestFuture& waitFor(std::chrono::milliseconds timeout, std::stop_token stop = {});
    AbstractRequestFuture& waitFor(int64_t timeoutMillis) override;
    // Waits until done, re-checking every 100 ms so that a missed wake-up is still seen. A stop
    // request ends the wait with InterruptedException.
    AbstractRequestFuture& waitIndefinitely(std::stop_token stop = {});
    AbstractRequestFuture& waitForever(std::stop_token stop = {}) override;

  private:
    void callListeners(const std::vector<std::shared_ptr<RequestFutureListener>>& listeners);

    mutable std::mutex lock_;
    std::condition_variable_any cv_;
    std::vector<std::shared_ptr<RequestFutureListener>> listeners_;
    bool done_ = false;
    bool success_ = false;
    bool cancelled_ = false;
    std::exception_ptr failure_;
};

}  // namespace tarnwell::ssh
