#pragma once

#include <string>

#include "ssh/common/RequestFuture.h"

namespace tarnwell::ssh {

// The future of an outbound connect; it records where the socket was connected. The transport
// created for the connection keeps it and completes it.
class ConnectRequestFuture : public AbstractRequestFuture {
  public:
    ConnectRequestFuture(std::string host, int port) : host_(std::move(host)), port_(port) {}

    const std::string& getHost() const noexcept { return host_; }
    int getPort() const noexcept { return port_; }

  private:
    const std::string host_;
    const int port_;
};

}  // namespace tarnwell::ssh
