#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell::test {

// A server program that prints "port <n>" on its standard output once it listens on loopback
// (the Python and node SSH servers of the key-exchange tests). Killed, with its process group,
// when the object goes.
class ScriptServer {
  public:
    // Starts argv with the extra environment; waits up to 20 s for the port line. Throws
    // std::runtime_error with the program's output when it does not come up.
    static std::unique_ptr<ScriptServer> start(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env);
    ~ScriptServer();

    int port() const { return port_; }
    // What the program wrote so far (its standard error included).
    std::string output();

  private:
    ScriptServer() = default;

    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string text_;
};

}  // namespace tarnwell::test
