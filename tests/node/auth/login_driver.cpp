// Logs in to 127.0.0.1:<port> as <user> with the password from the environment variable
// TW_LOGIN_PASSWORD (never a command-line argument) and reports, as one JSON line, whether it
// succeeded, the methods that did, and the failure. Any host key is accepted.
//
//   login_driver <port> <user> [timeout-ms]

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/HostKeyVerification.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/Log.h"
#include "ssh/keys/SshPublicKey.h"

using namespace tarnwell::ssh;

namespace {

class AcceptAll : public HostKeyVerification {
  public:
    bool verifyHost(const std::string&, const SshPublicKey&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: login_driver <port> <user> [timeout-ms]\n";
        return 2;
    }
    const char* password = std::getenv("TW_LOGIN_PASSWORD");
    const int timeout = argc > 3 ? std::atoi(argv[3]) : 10000;
    nlohmann::json out;
    const auto started = std::chrono::steady_clock::now();
    if (std::getenv("TW_LOGIN_DEBUG") != nullptr) {
        Log::getDefaultContext().enableConsole(LogLevel::DEBUG);
    }
    try {
        auto context = SshClientContext::create();
        context->setHostKeyVerification(std::make_shared<AcceptAll>());
        auto builder = SshClientBuilder::create();
        builder.withSshContext(context)
            .withTarget("127.0.0.1", std::atoi(argv[1]))
            .withUsername(argv[2])
            .withConnectTimeout(std::chrono::milliseconds(timeout))
            .withPassword(tarnwell::platform::SecureString(password ? password : ""));
        auto client = builder.build();
        out["authenticated"] = client->isAuthenticated();
        out["methods"] = client->getCompletedMethods();
        client->close();
    } catch (const std::exception& e) {
        out["authenticated"] = false;
        out["error"] = e.what();
    }
    out["millis"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    std::cout << out.dump() << std::endl;
    std::_Exit(0);
}
