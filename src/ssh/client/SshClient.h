#pragma once

#include <string>

namespace tarnwell::ssh {

// One SSH connection to one server, connected and possibly authenticated: what the handle
// registry and the tools see of it. DefaultSshClient is the stack's own; tests give fakes.
class SshClient {
  public:
    virtual ~SshClient() = default;

    // Disconnects with the description "By Application". May throw.
    virtual void close() = 0;

    // True until the connection's transport has been closed, by either side.
    virtual bool isConnected() const = 0;

    // False once the transport is closed; otherwise whether user authentication has succeeded.
    virtual bool isAuthenticated() const = 0;

    // The host name and port that the client was built for.
    virtual std::string getHostname() const = 0;
    virtual int getPort() const = 0;
};

}  // namespace tarnwell::ssh
