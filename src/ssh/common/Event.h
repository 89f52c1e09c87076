#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ssh/common/Log.h"
#include "ssh/common/SshConnection.h"

namespace tarnwell::ssh {

// One attribute value (or an event's source): any copyable value together with its text form
// for log lines. A std::shared_ptr to an SshConnection (or a class derived from it) is also
// kept as the connection, which is how the event service finds a connection's listeners.
class EventValue {
  public:
    // The absent value; its text is "null".
    EventValue() = default;

    // Text views and C strings are stored as std::string, so no value refers to the caller's
    // storage.
    template <class T, class V = std::decay_t<T>,
              class = std::enable_if_t<!std::is_same_v<V, EventValue>>>
    EventValue(T&& value) {  // NOLINT: implicit by design: addAttribute(name, anything)
        if constexpr (std::is_same_v<V, std::string_view> ||
                      std::is_array_v<std::remove_reference_t<T>>) {
            set(std::string(value));
        } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
            set(std::string(value != nullptr ? value : "null"));
        } else {
            set(V(std::forward<T>(value)));
        }
    }

    bool hasValue() const noexcept { return value_.has_value(); }
    // The value when it is held as exactly type T, else null.
    template <class T>
    const T* get() const noexcept {
        return std::any_cast<T>(&value_);
    }
    const std::any& value() const noexcept { return value_; }
    // The connection held by this value, or null.
    const std::shared_ptr<SshConnection>& connection() const noexcept { return connection_; }
    std::string toString() const { return text_ != nullptr ? text_(value_) : "null"; }

  private:
    template <class V>
    void set(V value) {
        value_ = std::move(value);
        text_ = &textOf<V>;
        if constexpr (IsConnectionPointer<V>::value) {
            connection_ = std::any_cast<const V&>(value_);
        }
    }

    template <class V>
    struct IsConnectionPointer : std::false_type {};
    template <class U>
    struct IsConnectionPointer<std::shared_ptr<U>>
        : std::bool_constant<std::is_base_of_v<SshConnection, U> && !std::is_const_v<U>> {};

    template <class V>
    static std::string textOf(const std::any& value) {
        return toLogText(std::any_cast<const V&>(value));
    }

    std::any value_;
    std::string (*text_)(const std::any&) = nullptr;
    std::shared_ptr<SshConnection> connection_;
};

// The base of events: the object that fired it.
class EventObject {
  public:
    explicit EventObject(EventValue source) : source_(std::move(source)) {}
    virtual ~EventObject() = default;

    const EventValue& getSource() const noexcept { return source_; }
    // "<qualified type name>[source=<source text>]".
    virtual std::string toString() const;

  private:
    EventValue source_;
};

// An event of the SSH stack: an id (see EventCodes), a success flag and named attributes.
// Built complete by the firing site, then handed to EventServiceImplementation::fireEvent;
// listeners only read it.
class Event : public EventObject {
  public:
    Event(EventValue source, int32_t id, bool state)
        : EventObject(std::move(source)), id_(id), state_(state) {}
    Event(EventValue source, uint32_t id, bool state)
        : Event(std::move(source), static_cast<int32_t>(id), state) {}

    // Stores `value` under `name`, replacing an earlier one.
    Event& addAttribute(std::string name, EventValue value) {
        attributes_.insert_or_assign(std::move(name), std::move(value));
        return *this;
    }
    // The value stored under `name`, or null.
    const EventValue* getAttribute(std::string_view name) const;
    // The value under `name` when it is held as exactly type T, else null.
    template <class T>
    const T* getAttributeAs(std::string_view name) const {
        const EventValue* value = getAttribute(name);
        return value != nullptr ? value->get<T>() : nullptr;
    }
    // The text of an attribute (a text value as it is), or nothing when it is absent.
    std::optional<std::string> getAttributeText(std::string_view name) const;
    // The connection in the "CONNECTION" attribute, or null when there is none or it holds
    // something else.
    std::shared_ptr<SshConnection> getConnection() const;

    const std::map<std::string, EventValue, std::less<>>& getAttributes() const noexcept {
        return attributes_;
    }
    // "NAME=value" for each attribute in name order, separated by single spaces; "" for none.
    std::string logAttributes() const;

    int32_t getId() const noexcept { return id_; }
    bool getState() const noexcept { return state_; }
    bool isSuccess() const noexcept { return state_; }

  private:
    std::map<std::string, EventValue, std::less<>> attributes_;
    int32_t id_;
    bool state_;
};

// Attribute names used by the firing sites (the sixth USING_ name ends in "CIPHERC").
namespace EventAttributes {
inline constexpr std::string_view CONNECTION = "CONNECTION";
inline constexpr std::string_view OP_STARTED = "OP_STARTED";
inline constexpr std::string_view OP_FINISHED = "OP_FINISHED";
inline constexpr std::string_view HOST_KEY = "HOST_KEY";
inline constexpr std::string_view HOST_PUBLIC_KEY = "HOST_PUBLIC_KEY";
inline constexpr std::string_view AUTHENTICATION_METHODS = "AUTHENTICATION_METHODS";
inline constexpr std::string_view REASON = "REASON";
inline constexpr std::string_view USING_PUBLICKEY = "USING_PUBLICKEY";
inline constexpr std::string_view USING_KEY_EXCHANGE = "USING_KEY_EXCHANGE";
inline constexpr std::string_view USING_CS_CIPHER = "USING_CS_CIPHER";
inline constexpr std::string_view USING_SC_CIPHERC = "USING_SC_CIPHERC";
inline constexpr std::string_view USING_CS_MAC = "USING_CS_MAC";
inline constexpr std::string_view USING_SC_MAC = "USING_SC_MAC";
inline constexpr std::string_view USING_CS_COMPRESSION = "USING_CS_COMPRESSION";
inline constexpr std::string_view USING_SC_COMPRESSION = "USING_SC_COMPRESSION";
inline constexpr std::string_view REMOTE_KEY_EXCHANGES = "REMOTE_KEY_EXCHANGES";
inline constexpr std::string_view LOCAL_KEY_EXCHANGES = "LOCAL_KEY_EXCHANGES";
inline constexpr std::string_view REMOTE_PUBLICKEYS = "REMOTE_PUBLICKEYS";
inline constexpr std::string_view LOCAL_PUBLICKEYS = "LOCAL_PUBLICKEYS";
inline constexpr std::string_view REMOTE_CIPHERS_CS = "REMOTE_CIPHERS_CS";
inline constexpr std::string_view LOCAL_CIPHERS_CS = "LOCAL_CIPHERS_CS";
inline constexpr std::string_view REMOTE_CIPHERS_SC = "REMOTE_CIPHERS_SC";
inline constexpr std::string_view LOCAL_CIPHERS_SC = "LOCAL_CIPHERS_SC";
inline constexpr std::string_view REMOTE_CS_MACS = "REMOTE_CS_MACS";
inline constexpr std::string_view LOCAL_CS_MACS = "LOCAL_CS_MACS";
inline constexpr std::string_view REMOTE_SC_MACS = "REMOTE_SC_MACS";
inline constexpr std::string_view LOCAL_SC_MACS = "LOCAL_SC_MACS";
inline constexpr std::string_view REMOTE_CS_COMPRESSIONS = "REMOTE_CS_COMPRESSIONS";
inline constexpr std::string_view LOCAL_CS_COMPRESSIONS = "LOCAL_CS_COMPRESSIONS";
inline constexpr std::string_view REMOTE_SC_COMPRESSIONS = "REMOTE_SC_COMPRESSIONS";
inline constexpr std::string_view LOCAL_SC_COMPRESSIONS = "LOCAL_SC_COMPRESSIONS";
inline constexpr std::string_view LOCAL_COMPONENT_LIST = "LOCAL_COMPONENT_LIST";
inline constexpr std::string_view REMOTE_COMPONENT_LIST = "REMOTE_COMPONENT_LIST";
inline constexpr std::string_view FILE_NAME = "FILE_NAME";
inline constexpr std::string_view FILE_NEW_NAME = "FILE_NEW_NAME";
inline constexpr std::string_view DIRECTORY_PATH = "DIRECTORY_PATH";
inline constexpr std::string_view FORWARDING_TUNNEL_HANDLE = "FORWARDING_TUNNEL_HANDLE";
inline constexpr std::string_view FORWARDING_TUNNEL_ENTRANCE = "FORWARDING_TUNNEL_ENTRANCE";
}  // namespace EventAttributes

}  // namespace tarnwell::ssh
