/*
 * Gives SSH client tests a host key check that records its calls, a service that reports what
 * reaches it, and a loopback listener. The service notes each event as an integer in a shared
 * Signals object, and the test thread waits on or queries that object. The test and the service
 * each hold a shared_ptr to it, so results outlive the service.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ssh/client/HostKeyVerification.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/client/TransportProtocolClient.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/keys/SshPublicKey.h"
#include "ssh/transport/Service.h"
#include "ssh/transport/SshMessage.h"

namespace tarnwell::ssh::test {

// Accepts (or refuses) every key and records what it was asked.
class RecordingVerification : public HostKeyVerification {
  public:
    explicit RecordingVerification(bool accept = true) : accept_(accept) {}
    bool verifyHost(const std::string& host, const SshPublicKey& key) override {
        std::lock_guard lock(mutex_);
        hosts.push_back(host);
        algorithms.push_back(key.getAlgorithm());
        fingerprints.push_back(key.getFingerprint());
        return accept_;
    }
    // Entry i of each list comes from the same verifyHost call. The mutex is private and guards
    // only the appends, so read these once no further call can arrive.
    std::vector<std::string> hosts, algorithms, fingerprints;

  private:
    std::mutex mutex_;
    bool accept_;
};

// Message ids seen by a service, and waits for them with a bound.
class Signals {
  public:
    void note(int id) {
        {
            std::lock_guard lock(mutex_);
            seen_.insert(id);
            ++count_;
        }
        // Notified after the lock is released, so a woken waiter does not block on the mutex at
        // once.
        cv_.notify_all();
    }
    // Ids are never removed, so an id noted before the call returns true immediately. False means
    // the timeout passed without it.
    bool waitFor(int id, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return seen_.count(id) != 0; });
    }
    bool seen(int id) {
        std::lock_guard lock(mutex_);
        return seen_.count(id) != 0;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<int> seen_;
    int count_ = 0;
};

// SERVICE_ACCEPT: id 6 noted. With a user, it sends a password USERAUTH_REQUEST once started;
// USERAUTH_SUCCESS switches the delayed compression on, as the authentication protocol does.
class ProbeService : public Service {
  public:
    // The transport must already be owned by a shared_ptr, or shared_from_this throws.
    ProbeService(TransportProtocolClient& transport, std::shared_ptr<Signals> signals,
                 std::string user = {}, std::string password = {})
        : transport_(std::static_pointer_cast<TransportProtocolClient>(transport.shared_from_this())),
          signals_(std::move(signals)),
          user_(std::move(user)),
          password_(std::move(password)) {}

    bool getIdleLog() override { return false; }
    int getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    // -1 cannot clash with a message id, which is a single unsigned byte.
    void stop() override { signals_->note(-1); }
    void start() override {
        signals_->note(6);
        if (user_.empty()) {
            return;
        }
        ByteArrayWriter w;
        w.write(50);
        w.writeString(user_);
        w.writeString("ssh-connection");
        w.writeString("password");
        // FALSE marks a plain login rather than a password change.
        w.writeBoolean(false);
        w.writeString(password_);
        if (auto t = transport_.lock()) {
            t->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
        }
    }
    bool processMessage(std::vector<std::uint8_t>&& message) override {
        const int id = message[0];
        if (id == 52) {
            // Compression is switched on before 52 is noted, so a test woken by waitFor(52) finds
            // that call already made.
            if (auto t = transport_.lock()) {
                t->enablePostAuthCompression();
            }
        }
        signals_->note(id);
        return id == 52 || id == 51 || id == 53 || id == 80 || id == 81 || id == 82;
    }

  private:
    // Weak, so the service does not keep the transport alive; once it is gone, sends are skipped.
    std::weak_ptr<TransportProtocolClient> transport_;
    std::shared_ptr<Signals> signals_;
    std::string user_;
    std::string password_;
};

// A listening socket on 127.0.0.1 and a free port; `port` receives the port. -1 when it cannot
// be made.
inline int listenOnLoopback(int& port, int backlog = 1) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 from the zeroed address lets the system choose, and getsockname reads the choice
    // back. A failed socket call also ends here, since bind rejects -1; `port` is then left
    // unchanged.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace tarnwell::ssh::test
