#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::test {

// A real proxy server on 127.0.0.1 and a free port, its configuration and log in a temporary
// folder that the destructor removes together with the process (and its children).
class ProxyServer {
  public:
    struct Credentials {
        std::string user, password;
    };

    // Why the program cannot run here (not installed), or nothing when it can.
    static std::optional<std::string> unavailableReason(const std::string& program);

    // dante: SOCKS4 and SOCKS5. With `usernameMethod` it asks for the user name method (SOCKS5
    // only), checked against the system's accounts.
    static std::unique_ptr<ProxyServer> dante(bool usernameMethod = false);
    // microsocks: SOCKS5, with -u/-P when credentials are given.
    static std::unique_ptr<ProxyServer> microsocks(std::optional<Credentials> credentials = {});
    // tinyproxy: HTTP CONNECT to `allowedPort` only, with BasicAuth when credentials are given.
    static std::unique_ptr<ProxyServer> tinyproxy(int allowedPort,
                                                  std::optional<Credentials> credentials = {});
    // A node proxy that answers CONNECT with its 200 head and the target's first bytes (its
    // identification line) in one write.
    static std::unique_ptr<ProxyServer> oneWriteHttp();

    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    int port() const { return port_; }
    std::string readLog() const;

  private:
    ProxyServer() = default;
    void start(const std::vector<std::string>& argv);

    int port_ = 0;
    std::filesystem::path dir_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace tarnwell::test
