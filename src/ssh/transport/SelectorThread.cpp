/*
 * Runs the loop of one selector thread, from opening its first selector to closing its last. Other
 * threads put work in the registration or operation queue under a lock and then wake the selector,
 * so that a waiting select returns and the same pass takes the work. A pass runs queued
 * operations, selects, services idle states, empties both queues and then hands the ready keys to
 * the kind. Once running_ is false the loop goes to finish, which leaves the pool, closes what is
 * left and signals a waiting shutdown.
 */
#include "ssh/transport/SelectorThread.h"

#include <pthread.h>

#include <chrono>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/transport/EngineSupport.h"
#include "ssh/transport/SelectorThreadPool.h"
#include "ssh/transport/SocketChannel.h"
#include "ssh/transport/SocketConnection.h"

namespace tarnwell::ssh {

namespace {

std::int64_t nowMillis() {
    return IdleStateManager::steadyMillis();
}

}  // namespace

// The selector is opened here, before start, so work may be queued while the loop has not begun:
// the wakeup is kept for the first select. The name joins kind and number, in the form "accept-3".
SelectorThread::SelectorThread(std::weak_ptr<SelectorThreadPool> pool,
                               std::shared_ptr<SelectorThreadImpl> kind, bool permanent,
                               int maximumChannels, int number, int idlePeriod, int idleEvents,
                               SelectorFactory factory)
    : pool_(std::move(pool)),
      kind_(std::move(kind)),
      permanent_(permanent),
      maximumChannels_(maximumChannels),
      number_(number),
      factory_(std::move(factory)),
      name_(kind_->getName() + "-" + std::to_string(number)),
      idleStates_(idlePeriod, idleEvents) {
    openSelector();
}

SelectorThread::~SelectorThread() {
    if (thread_.joinable()) {
        // A thread cannot join itself. This case arises when the reference held by the loop was
        // the last one, so the object is destroyed on its own thread.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.request_stop();
            // The loop ignores the stop token, so running_ has to be cleared and the select woken
            // for the join to return.
            flagShutdown();
            thread_.join();
        }
    }
}

void SelectorThread::start() {
    // The loop keeps its thread object alive until its final steps are done.
    thread_ = std::jthread([self = shared_from_this()](std::stop_token) { self->run(); });
}

// The lock covers openSelector swapping the pointer. The caller gets its own reference, so a
// selector replaced meanwhile stays alive while it is used.
std::shared_ptr<Selector> SelectorThread::getSelector() const {
    std::lock_guard lock(selectorMutex_);
    return selector_;
}

bool SelectorThread::isSelectorThread() const noexcept {
    return threadId_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// accepting_ is tested and the entry queued under one hold of threadMutex_, which pass also holds
// while it decides to end a temporary thread, so that decision sees an accepted entry. The wakeup
// comes after queueing: the other way round, select could return, find nothing and wait again for
// up to 1000 ms.
bool SelectorThread::registerChannel(std::shared_ptr<SelectableChannel> channel, int ops,
                                     std::shared_ptr<SelectorAttachment> listener) {
    {
        std::lock_guard lock(threadMutex_);
        if (!accepting_) {
            return false;
        }
        Log::trace("Adding registration request to queue");
        std::lock_guard queue(registrationMutex_);
        registrations_.push_back(Registration{std::move(channel), ops, std::move(listener)});
        pendingRegistrations_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (auto selector = getSelector()) {
        selector->wakeup();
    }
    return true;
}

bool SelectorThread::addSelectorOperation(Operation operation) {
    {
        std::lock_guard lock(operationsMutex_);
        // finish sets this flag under the same lock just before it empties the queue for the last
        // time, so an accepted operation is taken by a pass or by that last run.
        if (operationsClosed_) {
            return false;
        }
        operations_.push_back(std::move(operation));
        operationsPending_.store(true, std::memory_order_release);
    }
    if (auto selector = getSelector()) {
        selector->wakeup();
    }
    return true;
}

bool SelectorThread::isAccepting() const {
    std::lock_guard lock(threadMutex_);
    return accepting_;
}

int SelectorThread::getThreadLoad() const {
    std::lock_guard lock(threadMutex_);
    // With 3 keys on the selector and 2 entries queued the load is 5. Holding threadMutex_ keeps
    // new entries out while the two parts are added.
    std::size_t load = pendingRegistrations_.load(std::memory_order_acquire);
    if (auto selector = getSelector()) {
        load += selector->keyCount();
    }
    return static_cast<int>(load);
}

void SelectorThread::closeAllChannels() {
    Log::trace("{} closing all channels", name_);
    auto selector = getSelector();
    if (!selector) {
        return;
    }
    // keys() returns a snapshot, so closing and cancelling do not disturb the iteration. A
    // cancelled key leaves the selector only at its next select or at close, which is why finish
    // selects once more after this.
    for (const auto& key : selector->keys()) {
        auto attachment = key->attachment();
        if (auto connection = std::dynamic_pointer_cast<SocketConnection>(attachment)) {
            connection->closeConnection(true);
        }
        key->channel()->close();
        key->cancel();
    }
}

void SelectorThread::flagShutdown() {
    {
        // Under the lock the loop takes as it starts, so a loop that is just starting sees it.
        std::lock_guard lock(threadMutex_);
        accepting_ = false;
        running_.store(false, std::memory_order_release);
    }
    // On its own thread no select is waiting: the loop tests running_ as soon as the current pass
    // returns.
    if (!isSelectorThread()) {
        if (auto selector = getSelector()) {
            selector->wakeup();
        }
    }
}

void SelectorThread::shutdown() {
    std::unique_lock lock(shutdownMutex_);
    Log::trace("Waiting for {} to shutdown", name_);
    flagShutdown();
    // The selector thread must not wait here, since only its own finish sets finished_. The wait
    // releases shutdownMutex_, which finish needs for that. If 30000 ms run out, the thread stays
    // unjoined, and a later call or the destructor joins it.
    if (!isSelectorThread() &&
        shutdownCv_.wait_for(lock, std::chrono::milliseconds(30000),
                             [this] { return finished_; }) &&
        thread_.joinable()) {
        // Joined, not only finished: once its pool has stopped, nothing of the thread runs
        // (its exit releases the provider's thread state), also while the process ends.
        thread_.join();
    }
    Log::trace("{} has shutdown", name_);
}

void SelectorThread::openSelector() {
    std::shared_ptr<Selector> current = getSelector();
    if (!current) {
        auto first = factory_();
        std::lock_guard lock(selectorMutex_);
        selector_ = std::move(first);
        return;
    }
    auto keys = current->keys();
    Log::trace("Opening new selector and transferring {} keys", keys.size());
    // Created before anything changes: if the factory throws, the current selector stays in use
    // with its keys.
    auto replacement = factory_();
    for (const auto& key : keys) {
        if (!key->isValid()) {
            key->cancel();
            continue;
        }
        auto attachment = key->attachment();
        try {
            auto moved =
                replacement->registerChannel(key->channel(), key->interestOps(), attachment);
            // An attachment that remembers its key must get the new one, or it would go on
            // changing interest on the old selector.
            if (auto aware = std::dynamic_pointer_cast<SelectionKeyAware>(attachment)) {
                aware->setSelectionKey(moved);
            }
        } catch (const IOException&) {
            // The channel closed meanwhile; its old key goes with the old selector.
        }
    }
    {
        std::lock_guard lock(selectorMutex_);
        selector_ = replacement;
    }
    try {
        // The old selector goes after the new one is published, so wakeups from other threads
        // already reach the one the loop uses next. A failure of this select does not matter,
        // because close takes out whatever keys remain.
        current->select(50);
    } catch (...) {
    }
    current->close();
}

bool SelectorThread::runPendingOperations() {
    if (!operationsPending_.load(std::memory_order_acquire)) {
        return false;
    }
    std::vector<Operation> batch;
    {
        std::lock_guard lock(operationsMutex_);
        if (operations_.empty()) {
            return false;
        }
        // Swapped out so that operations run without the lock: one that calls addSelectorOperation
        // does not deadlock, and what it adds waits for the next run. The flag is cleared in the
        // same hold, so it cannot hide an operation added right afterwards.
        batch.swap(operations_);
        operationsPending_.store(false, std::memory_order_release);
    }
    for (auto& operation : batch) {
        try {
            operation();
        } catch (const std::exception& e) {
            Log::error("Consumed exception in pending operation", e);
        }
    }
    return true;
}

bool SelectorThread::runPendingRegistrations() {
    if (pendingRegistrations_.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard lock(registrationMutex_);
    auto selector = getSelector();
    while (!registrations_.empty()) {
        Registration registration = std::move(registrations_.front());
        registrations_.erase(registrations_.begin());
        Log::trace("Registering channel with interested ops {}", registration.ops);
        std::shared_ptr<SelectionKey> key;
        try {
            if (registration.channel->isOpen()) {
                key = selector->registerChannel(registration.channel, registration.ops,
                                                registration.listener);
            } else {
                Log::trace("Cannot register channel because it is closed!");
            }
        } catch (const IOException&) {
            Log::trace("Failed to register channel as it is closed");
        } catch (...) {
            // The entry is already off the queue, so its count must go on this path too. A
            // leftover 1 would keep a temporary thread from ending by itself and raise its
            // reported load.
            pendingRegistrations_.fetch_sub(1, std::memory_order_acq_rel);
            throw;
        }
        // Counted as pending until its key is on the selector: the load may count it twice for
        // a moment, but never misses it.
        pendingRegistrations_.fetch_sub(1, std::memory_order_acq_rel);
        if (!key) {
            continue;
        }
        try {
            if (auto listener = std::dynamic_pointer_cast<SelectorRegistrationListener>(
                    registration.listener)) {
                listener->registrationCompleted(registration.channel, key, *this);
            }
            Log::trace("Registration complete");
        } catch (const IOException&) {
            Log::trace("Failed to register channel as it is closed");
        }
    }
    return true;
}

void SelectorThread::run() {
    threadId_.store(std::this_thread::get_id(), std::memory_order_release);
    engine_support::nameCurrentThread(name_);
    {
        // A shutdown flagged before the loop began, or while it begins, still ends it.
        std::lock_guard lock(threadMutex_);
        running_.store(accepting_, std::memory_order_release);
    }
    Log::trace("Starting {}{} thread id={}", permanent_ ? "permanent " : "temporary ",
               kind_->getName(), number_);
    const bool workaround = engine_support::booleanProperty("tarnwell.workaroundEpollBug");
    const bool simulate = engine_support::booleanProperty("tarnwell.simulateEpollBug");
    // Starting from now puts the first simulated replacement more than 60000 ms away.
    std::int64_t lastSimulated = nowMillis();
    EmptySelectCounter emptySelects;
    while (running_.load(std::memory_order_acquire)) {
        try {
            // An exception ends this pass but not the thread; running_ is tested again and the
            // next pass starts over.
            pass(workaround, simulate, lastSimulated, emptySelects);
        } catch (const std::exception& e) {
            Log::error("Selector thread encountered an error", e);
        }
    }
    finish();
}

void SelectorThread::pass(bool workaround, bool simulate, std::int64_t& lastSimulated,
                          EmptySelectCounter& emptySelects) {
    runPendingOperations();
    auto selector = getSelector();
    int selected = 0;
    try {
        if (workaround) {
            const std::int64_t started = nowMillis();
            selected = selector->select(1000);
            const std::int64_t took = nowMillis() - started;
            // Ten empty selects of 5 ms each only raise the count; the eleventh makes record
            // return true. The pass ends after the replacement because the local selector is then
            // the closed old one.
            if (emptySelects.record(selected, took)) {
                openSelector();
                return;
            }
            // Takes the same replacement path without a run of empty selects. It has an effect
            // only while the work-around is on as well.
            if (simulate && nowMillis() - lastSimulated > 60000) {
                openSelector();
                lastSimulated = nowMillis();
                return;
            }
        } else {
            selected = selector->select(1000);
        }
    } catch (const std::exception& e) {
        // A failed select on an open selector is tried again in the next pass. A closed selector
        // can never succeed, so the loop ends.
        if (selector->isOpen()) {
            return;
        }
        Log::error("Failed to select", e);
        running_.store(false, std::memory_order_release);
        return;
    }

    if (idleStates_.isReady()) {
        idleStates_.service();
    }
    // Runs the operations whose wakeup ended the select. Registrations follow before the end check
    // below, so that the key count includes them.
    runPendingOperations();
    runPendingRegistrations();

    if (selected > 0) {
        std::vector<std::shared_ptr<SelectionKey>> keys;
        keys.swap(selector->selectedKeys());
        for (auto& key : keys) {
            // Tested for each key just before use, because an operation or the handling of an
            // earlier key may have cancelled it since the select.
            if (key->isValid()) {
                Log::trace("Selected key");
                kind_->processSelectionKey(key, *this);
            } else {
                Log::trace("Selector is not valid");
            }
        }
        return;
    }
    // Keys are added only on this thread, so a count of 0 cannot rise before the lock is taken.
    // The pending count can, and is therefore read under it.
    if (!permanent_ && getSelector()->keyCount() == 0) {
        std::lock_guard lock(threadMutex_);
        if (pendingRegistrations_.load(std::memory_order_acquire) == 0) {
            // Decided under the lock that registerChannel takes: from here on a registration
            // goes to another thread instead of being queued here and lost.
            accepting_ = false;
            running_.store(false, std::memory_order_release);
        }
    }
}

void SelectorThread::finish() noexcept {
    const char* which = permanent_ ? "permanent " : "temporary ";
    {
        // Released before removeThread takes the pool's lock. selectNextThread takes the pool's
        // lock first and this one second, so nesting them the other way here could deadlock.
        std::lock_guard lock(threadMutex_);
        accepting_ = false;
    }
    try {
        Log::trace("Shutting down {}{} thread id={}", which, kind_->getName(), number_);
        // Done before the channels close, so that the pool stops offering this thread and can
        // replace a permanent one early.
        if (auto pool = pool_.lock()) {
            pool->removeThread(shared_from_this());
        }
        closeAllChannels();
        // Registrations that never reached the selector close with the thread.
        std::vector<Registration> leftover;
        {
            std::lock_guard lock(registrationMutex_);
            leftover.swap(registrations_);
            pendingRegistrations_.store(0, std::memory_order_release);
        }
        for (auto& registration : leftover) {
            if (auto connection =
                    std::dynamic_pointer_cast<SocketConnection>(registration.listener)) {
                connection->closeConnection(true);
            }
            registration.channel->close();
        }
        Log::trace("{} performing final select to cancel all keys", kind_->getName());
        try {
            getSelector()->select(50);
        } catch (const std::exception& e) {
            Log::trace("{} exception occured in final select", e, kind_->getName());
        }
        Log::trace("{} completed final select", kind_->getName());
    } catch (...) {
    }
    {
        std::lock_guard lock(operationsMutex_);
        // Closed before the last run, so nothing can enter the queue after it has been emptied for
        // good.
        operationsClosed_ = true;
    }
    // Operations queued before the end still run here, once, against the closing selector.
    runPendingOperations();
    if (auto selector = getSelector()) {
        selector->close();
    }
    ended_.store(true, std::memory_order_release);
    // Setting the flag under the lock keeps a shutdown that has just tested it from missing the
    // notification. It comes last because shutdown joins the thread next.
    std::lock_guard lock(shutdownMutex_);
    finished_ = true;
    shutdownCv_.notify_all();
}

}  // namespace tarnwell::ssh
