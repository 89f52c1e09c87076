// Connects the client transport to 127.0.0.1:<port> and reports, as one JSON line, how far it
// got: SERVICE_ACCEPT reached, or the failure that closed it. Any host key is accepted.
//
//   transport_driver <port> [timeout-ms]

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ssh/client/HostKeyVerification.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/SshPublicKey.h"
#include "ssh/transport/SshEngine.h"

using namespace tarnwell::ssh;

namespace {

class AcceptAll : public HostKeyVerification {
  public:
    bool verifyHost(const std::string&, const SshPublicKey&) override { return true; }
};

// Turns the start of the service into a signal: start() completes the future that main() polls.
// The service does no work of its own and answers false to messages and idle calls.
class Probe : public Service {
  public:
    explicit Probe(std::shared_ptr<AbstractRequestFuture> accepted)
        : accepted_(std::move(accepted)) {}
    bool getIdleLog() override { return false; }
    int getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    bool processMessage(std::vector<std::uint8_t>&&) override { return false; }
    void stop() override {}
    void start() override { accepted_->done(true); }

  private:
    std::shared_ptr<AbstractRequestFuture> accepted_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: transport_driver <port> [timeout-ms]\n";
        return 2;
    }
    const int port = std::stoi(argv[1]);
    const int timeout = argc > 2 ? std::stoi(argv[2]) : 10000;
    nlohmann::json out;
    try {
        auto context = SshClientContext::create();
        context->setHostKeyVerification(std::make_shared<AcceptAll>());
        // The option is in milliseconds but this setting takes whole seconds: 2500 gives 2, and
        // 500 would give 0, which the lower bound raises to 1.
        context->setIdleAuthenticationTimeout(std::max(1, timeout / 1000));
        auto accepted = std::make_shared<AbstractRequestFuture>();
        // The lambda holds its own reference to the future, so the probe it makes later and the
        // loop below look at the same object.
        context->setAuthenticationServiceFactory(
            [accepted](TransportProtocolClient&) { return std::make_shared<Probe>(accepted); });
        auto future = SshEngine::getDefaultInstance()->connect("127.0.0.1", port, context, timeout);
        // The context holds its transport weakly: one the peer's first bytes killed may be gone
        // already, and that is a closed connection.
        auto transport = context->getTransport();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        // Ends at the first of three events: the deadline, the start of the probe or a disconnect.
        // The wait is on the disconnect future, so acceptance is noticed at the next turn, after
        // about 50 ms at most.
        while (transport && std::chrono::steady_clock::now() < deadline && !accepted->isDone() &&
               !transport->getDisconnectFuture()->isDone()) {
            transport->getDisconnectFuture()->waitFor(std::chrono::milliseconds(50));
        }
        // With no transport to watch, the connect future is given time to settle, so that its
        // failure cause can be read below.
        if (!transport) {
            future->waitFor(timeout);
        }
        out["serviceAccept"] = accepted->isDone();
        // A missing transport counts as closed, which also keeps the disconnect branch below from
        // using a null pointer.
        out["closed"] = !transport || transport->getDisconnectFuture()->isDone();
        out["failure"] =
            future->getFailureCause() ? describeException(future->getFailureCause()) : "";
        out["remoteIdentification"] = transport ? transport->getRemoteIdentification() : "";
        // Runs after the fields are filled in, so the driver's own disconnect does not show up in
        // the report as a closed connection or a failure.
        if (!out["closed"].get<bool>()) {
            transport->disconnect(TransportProtocol::BY_APPLICATION, "By Application");
            transport->getDisconnectFuture()->waitFor(std::chrono::milliseconds(3000));
        }
    } catch (const std::exception& e) {
        out["error"] = describeException(std::current_exception());
    }
    std::cout << out.dump() << std::endl;
    std::fflush(stdout);
    // Ends the process without running static destructors or exit handlers, hence the flushes
    // before it. The status is 0 even after a caught exception, so a caller has to read the JSON
    // to learn the outcome.
    std::_Exit(0);
}
