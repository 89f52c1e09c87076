#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/connection/ChannelNG.h"

namespace tarnwell::ssh {

class Connection;

// Creates the channels a server opens towards the client. The types are matched exactly; a
// type nobody registered fails with UnsupportedChannelException "<type> is not a supported
// channel type". The forwarding channels register themselves for "forwarded-tcpip" and
// "forwarded-streamlocal@openssh.com".
class DefaultClientChannelFactory {
  public:
    using Creator = std::function<ChannelPtr(const std::string& type,
                                             const std::shared_ptr<Connection>& connection)>;

    virtual ~DefaultClientChannelFactory() = default;

    ChannelPtr createChannel(const std::string& type, const std::shared_ptr<Connection>& connection);
    void registerChannelType(const std::string& type, Creator creator);

  protected:
    // Types nobody registered.
    virtual ChannelPtr onCreateChannel(const std::string& type,
                                       const std::shared_ptr<Connection>& connection);

  private:
    std::mutex lock_;
    std::map<std::string, Creator> creators_;
};

}  // namespace tarnwell::ssh
