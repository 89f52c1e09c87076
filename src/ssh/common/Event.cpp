/*
 * Looks up event attributes and renders events as text for logs. Lookups by name go through
 * getAttribute, whose null for a missing name becomes an empty optional or a null connection.
 * logAttributes walks the sorted map itself.
 */
#include "ssh/common/Event.h"

#include <algorithm>

namespace tarnwell::ssh {

std::string EventObject::toString() const {
    // A class derived from Event prints as Event too, since the cast succeeds for it.
    const bool isEvent = dynamic_cast<const Event*>(this) != nullptr;
    return std::string(isEvent ? "tarnwell::ssh::Event" : "tarnwell::ssh::EventObject") +
           "[source=" + source_.toString() + "]";
}

const EventValue* Event::getAttribute(std::string_view name) const {
    const auto found = attributes_.find(name);
    return found != attributes_.end() ? &found->second : nullptr;
}

std::optional<std::string> Event::getAttributeText(std::string_view name) const {
    const EventValue* value = getAttribute(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (const auto* text = value->get<std::string>()) {
        return *text;
    }
    return value->toString();
}

std::shared_ptr<SshConnection> Event::getConnection() const {
    const EventValue* value = getAttribute(EventAttributes::CONNECTION);
    return value != nullptr ? value->connection() : nullptr;
}

std::string Event::logAttributes() const {
    std::string out;
    for (const auto& [name, value] : attributes_) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out += name;
        out.push_back('=');
        // Blobs (a host key's bytes) are not text: their size says enough.
        const auto* text = value.get<std::string>();
        const bool binary = text != nullptr && std::any_of(text->begin(), text->end(), [](char c) {
            // Where char is signed, UTF-8 bytes are negative and would pass for control characters
            // without this cast. Tab stays text, while "a", newline, "b" is logged as <3 bytes>.
            const auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && b != '\t') || b == 0x7f;
        });
        out += binary ? "<" + std::to_string(text->size()) + " bytes>" : value.toString();
    }
    return out;
}

}  // namespace tarnwell::ssh
