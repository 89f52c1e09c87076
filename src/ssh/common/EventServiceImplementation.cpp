/*
 * Sends a fired event on the caller's thread, first to its connection and then to the process-wide
 * listeners, and names event ids through a cache whose lock is free during delivery.
 */
#include "ssh/common/EventServiceImplementation.h"

#include <cstdio>

#include "ssh/common/Log.h"

namespace tarnwell::ssh {

EventServiceImplementation& EventServiceImplementation::getInstance() {
    // Never destroyed: events may be fired by threads that outlive static destruction.
    static auto* instance = new EventServiceImplementation();
    return *instance;
}

void EventServiceImplementation::fireEvent(const Event& event) {
    if (Log::isDebugEnabled()) {
        Log::debug("Firing {} success={} {}", getEventName(event.getId()), event.getState(),
                   event.logAttributes());
    }
    // An event without a connection goes straight to the process-wide listeners. The catch keeps a
    // failure in the connection's delivery from skipping them.
    if (const auto connection = event.getConnection()) {
        try {
            connection->fireEvent(event);
        } catch (const std::exception& e) {
            Log::warn("Caught exception from event listener", e);
        } catch (...) {
            Log::warn("Caught exception from event listener");
        }
    }
    listeners_.deliver(event);
}

std::string EventServiceImplementation::getEventName(int32_t id) {
    {
        std::lock_guard lock(cacheMutex_);
        if (const auto found = nameCache_.find(id); found != nameCache_.end()) {
            return found->second;
        }
    }
    for (const auto& [name, value] : EventCodes::ALL) {
        if (value == id) {
            std::lock_guard lock(cacheMutex_);
            // Two threads may both miss the cache for one id; emplace keeps the first entry, and
            // both names are equal.
            nameCache_.emplace(id, std::string(name));
            return std::string(name);
        }
    }
    char hex[16];
    // Eight digits and the terminator fit: 255 gives "ff", -1 gives "ffffffff". These names are
    // not cached.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<uint32_t>(id)));
    return hex;
}

}  // namespace tarnwell::ssh
