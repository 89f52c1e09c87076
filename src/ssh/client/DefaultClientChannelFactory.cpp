/*
 * Turns a channel type name into a channel through a table of registered creators, handing unknown
 * types to an overridable fallback that throws.
 */
#include "ssh/client/DefaultClientChannelFactory.h"

#include <cstdio>

#include "ssh/common/ChannelOpenException.h"

namespace tarnwell::ssh {

ChannelPtr DefaultClientChannelFactory::createChannel(const std::string& type,
                                                      const std::shared_ptr<Connection>& connection) {
    // Copied under the lock but called after its release, so a creator may itself call
    // registerChannelType without deadlocking.
    Creator creator;
    {
        std::lock_guard lock(lock_);
        if (auto it = creators_.find(type); it != creators_.end()) {
            creator = it->second;
        }
    }
    return creator ? creator(type, connection) : onCreateChannel(type, connection);
}

void DefaultClientChannelFactory::registerChannelType(const std::string& type, Creator creator) {
    std::lock_guard lock(lock_);
    // Registering a type again replaces its creator.
    creators_[type] = std::move(creator);
}

ChannelPtr DefaultClientChannelFactory::onCreateChannel(const std::string& type,
                                                        const std::shared_ptr<Connection>&) {
    throw UnsupportedChannelException(type + " is not a supported channel type");
}

}  // namespace tarnwell::ssh
