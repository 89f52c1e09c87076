#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"

namespace tarnwell::ssh {

// The process-wide event service. fireEvent delivers synchronously on the calling thread:
// first to the listeners of the connection named by the event's "CONNECTION" attribute
// (SshConnection::fireEvent, which serialises a connection's events), then to the process-wide
// listeners in registration order. Listeners run outside every lock of this service.
class EventServiceImplementation {
  public:
    static EventServiceImplementation& getInstance();

    // Logs "Firing <name> success=<flag> <attributes>" at DEBUG (only when DEBUG is enabled),
    // then delivers. A listener that throws is logged at WARN and the next one still runs;
    // nothing reaches the caller.
    void fireEvent(const Event& event);

    // The name of the EventCodes constant whose value is `id` (the first in declaration order),
    // else the id in lower-case hexadecimal without prefix or leading zeros.
    std::string getEventName(int32_t id);

    void addListener(EventListenerPtr listener) { listeners_.add(std::move(listener)); }
    bool removeListener(const EventListener* listener) { return listeners_.remove(listener); }
    bool removeListener(const EventListenerPtr& listener) { return listeners_.remove(listener); }
    const EventListenerList& listeners() const noexcept { return listeners_; }

    EventServiceImplementation(const EventServiceImplementation&) = delete;
    EventServiceImplementation& operator=(const EventServiceImplementation&) = delete;

  private:
    EventServiceImplementation() = default;

    EventListenerList listeners_;
    std::mutex cacheMutex_;
    std::unordered_map<int32_t, std::string> nameCache_;
};

}  // namespace tarnwell::ssh
