#include "app/core/SshOperations.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "ssh/common/SshException.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"

namespace tarnwell::app {

namespace {

void wipe(std::optional<std::string>& secret) {
    if (secret && !secret->empty()) {
        OPENSSL_cleanse(secret->data(), secret->size());
    }
    secret.reset();
}

bool agreed(const std::shared_ptr<ssh::ChannelRequestFuture>& future, int timeoutMs) {
    if (!future) {
        return false;
    }
    future->waitFor(static_cast<std::int64_t>(timeoutMs));
    return future->isDone() && future->isSuccess();
}

ssh::ChannelInputStream& streamOf(ssh::SessionChannelNG& channel, SessionStream stream) {
    return stream == SessionStream::STDOUT ? channel.getInputStream() : channel.getStderrStream();
}

// The stack's client API. Connecting and opening sessions need the client object, which the
// client API has not completed yet: those report that it is missing.
class StackSshOperations final : public SshOperations {
  public:
    std::shared_ptr<ssh::SshClient> connect(const SshConnectSettings&) override { missing(); }
    std::vector<std::string> remotePublicKeys(ssh::SshClient&) override { missing(); }
    std::string remoteIdentification(ssh::SshClient&) override { missing(); }
    std::shared_ptr<ssh::SessionChannelNG> openSession(ssh::SshClient&, int) override {
        missing();
    }

    bool requestPty(ssh::SessionChannelNG& channel, const std::string& term, int cols, int rows,
                    int timeoutMs) override {
        return agreed(channel.allocatePseudoTerminal(term, cols, rows, 0, 0), timeoutMs);
    }
    bool startShell(ssh::SessionChannelNG& channel, int timeoutMs) override {
        return agreed(channel.startShell(), timeoutMs);
    }
    bool executeCommand(ssh::SessionChannelNG& channel, const std::string& command,
                        const std::string& charset, int timeoutMs) override {
        return agreed(channel.executeCommand(command, charset), timeoutMs);
    }
    std::size_t available(ssh::SessionChannelNG& channel, SessionStream stream) override {
        return streamOf(channel, stream).available();
    }
    long read(ssh::SessionChannelNG& channel, SessionStream stream, std::span<std::uint8_t> buffer,
              int waitMs) override {
        // Even "no wait" is a timed read: another reader may have taken the bytes counted.
        try {
            return streamOf(channel, stream)
                .read(buffer, std::chrono::milliseconds(std::max(waitMs, 1)));
        } catch (const ssh::SshException& e) {
            if (e.getReason() == ssh::SshException::CHANNEL_READ_TIMEOUT) {
                return 0;
            }
            throw;
        }
    }
    void write(ssh::SessionChannelNG& channel, std::span<const std::uint8_t> data) override {
        channel.getOutputStream().write(data);
    }
    std::int32_t exitStatus(ssh::SessionChannelNG& channel) override {
        return channel.getExitCode();
    }
    void waitForExitStatus(ssh::SessionChannelNG& channel, int waitMs) override {
        channel.waitForExitStatus(std::chrono::milliseconds(std::max(waitMs, 1)));
    }

  private:
    [[noreturn]] static void missing() {
        throw ssh::SshException(std::string("The SSH client is not available in this build"),
                                ssh::SshException::BAD_API_USAGE);
    }
};

}  // namespace

SshConnectSettings::~SshConnectSettings() {
    wipe(password);
    wipe(privateKeyPassphrase);
}

std::shared_ptr<SshOperations> defaultSshOperations() {
    static const std::shared_ptr<SshOperations> instance =
        std::make_shared<StackSshOperations>();
    return instance;
}

}  // namespace tarnwell::app
