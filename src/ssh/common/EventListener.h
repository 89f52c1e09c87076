#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwell::ssh {

class Event;

// Receives events. Called on the firing thread; must not block for long.
class EventListener {
  public:
    virtual ~EventListener() = default;
    virtual void processEvent(const Event& event) = 0;
};

using EventListenerPtr = std::shared_ptr<EventListener>;

// A listener that calls `function`.
EventListenerPtr makeEventListener(std::function<void(const Event&)> function);

// An ordered list of listeners that may change while it is being delivered to. Delivery copies
// the list under its lock and calls the listeners after releasing it, so a listener may add or
// remove listeners (the change applies from the next event). A listener that throws is logged
// at WARN "Caught exception from event listener" with the failure, and the next one is called.
class EventListenerList {
  public:
    void add(EventListenerPtr listener);
    // Removes the first registration of `listener`; false when it was not registered.
    bool remove(const EventListener* listener);
    bool remove(const EventListenerPtr& listener) { return remove(listener.get()); }
    size_t size() const;
    bool empty() const { return size() == 0; }
    std::vector<EventListenerPtr> snapshot() const;

    // Calls every listener of a snapshot, in registration order.
    void deliver(const Event& event) const;
    // As deliver, and the whole round holds this list's delivery mutex (never the list's own
    // lock), so that the owner's events reach its listeners one at a time, in firing order per
    // thread. The mutex is recursive: a listener may fire another event of the same owner.
    void deliverSerially(const Event& event) const;

  private:
    static void call(const std::vector<EventListenerPtr>& listeners, const Event& event);

    mutable std::mutex listMutex_;
    std::vector<EventListenerPtr> listeners_;
    mutable std::recursive_mutex deliveryMutex_;
};

}  // namespace tarnwell::ssh
