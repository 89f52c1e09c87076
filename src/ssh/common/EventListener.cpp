/*
 * Keeps a changeable list of event listeners and wraps plain functions as listeners. Both delivery
 * methods pass a snapshot to call(), which runs the listeners with the list lock free and contains
 * what each one throws. The serial form only adds the delivery mutex around both steps.
 */
#include "ssh/common/EventListener.h"

#include <algorithm>

#include "ssh/common/Event.h"
#include "ssh/common/Log.h"

namespace tarnwell::ssh {
namespace {

class FunctionListener final : public EventListener {
  public:
    explicit FunctionListener(std::function<void(const Event&)> function)
        : function_(std::move(function)) {}
    void processEvent(const Event& event) override {
        // Calling an empty std::function would throw std::bad_function_call, so an empty one is
        // simply ignored.
        if (function_) {
            function_(event);
        }
    }

  private:
    std::function<void(const Event&)> function_;
};

}  // namespace

EventListenerPtr makeEventListener(std::function<void(const Event&)> function) {
    return std::make_shared<FunctionListener>(std::move(function));
}

void EventListenerList::add(EventListenerPtr listener) {
    // call() dereferences the entries unchecked, so a null one must never get in.
    if (!listener) {
        return;
    }
    std::lock_guard lock(listMutex_);
    listeners_.push_back(std::move(listener));
}

bool EventListenerList::remove(const EventListener* listener) {
    std::lock_guard lock(listMutex_);
    const auto found = std::find_if(listeners_.begin(), listeners_.end(),
                                    [&](const EventListenerPtr& l) { return l.get() == listener; });
    if (found == listeners_.end()) {
        return false;
    }
    listeners_.erase(found);
    return true;
}

size_t EventListenerList::size() const {
    std::lock_guard lock(listMutex_);
    return listeners_.size();
}

std::vector<EventListenerPtr> EventListenerList::snapshot() const {
    // The copied pointers keep a listener alive until the round ends; one removed meanwhile may
    // still receive that round's event.
    std::lock_guard lock(listMutex_);
    return listeners_;
}

void EventListenerList::deliver(const Event& event) const {
    call(snapshot(), event);
}

void EventListenerList::deliverSerially(const Event& event) const {
    // Taken before the snapshot, so a round that waited here sees list changes made meanwhile.
    std::lock_guard delivery(deliveryMutex_);
    call(snapshot(), event);
}

void EventListenerList::call(const std::vector<EventListenerPtr>& listeners, const Event& event) {
    for (const auto& listener : listeners) {
        try {
            listener->processEvent(event);
        } catch (const std::exception& e) {
            Log::warn("Caught exception from event listener", e);
        } catch (...) {
            Log::warn("Caught exception from event listener");
        }
    }
}

}  // namespace tarnwell::ssh
