#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "ssh/transport/Service.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

class SshClientContext;

// The client's transport: it registers the connection, checks the server's host key in every
// key exchange before NEWKEYS goes out, starts the service the context makes after the first
// exchange ("ssh-userauth") and tells the context's state listeners of connect and close.
//
// Host-key check: K_S is decoded under the negotiated host-key algorithm; the signature blob
// must carry exactly that algorithm's signature name (a certificate's without its suffix), and
// verify over H; a re-key must present the same key; then the context's HostKeyVerification
// decides under the server's known-hosts name. Any refusal fails the connect future, and the
// connection ends with DISCONNECT reason 9.
class TransportProtocolClient final : public TransportProtocol {
  public:
    TransportProtocolClient(std::shared_ptr<SshClientContext> context,
                            std::shared_ptr<ConnectRequestFuture> connectFuture);

    // Remembers the service and sends SSH_MSG_SERVICE_REQUEST with its name; on
    // SSH_MSG_SERVICE_ACCEPT it becomes the active service and is started. Any thread.
    void startService(std::shared_ptr<Service> service, std::string name = "ssh-userauth");

    std::shared_ptr<SshClientContext> getClientContext() const;

    // The signature name a host-key algorithm signs H with: the name itself, a certificate's
    // without "-cert-v01@openssh.com".
    static std::string signatureNameFor(const std::string& hostKeyAlgorithm);

  protected:
    void onConnected() override;
    bool processTransportMessage(int id, std::span<const std::uint8_t> payload) override;
    bool verifyHostKey(SshKeyExchange& exchange) override;
    void keyExchangeCompleted(bool firstExchange) override;
    void disconnected() override;

  private:
    void notifyListeners(bool connected);

    std::weak_ptr<SshClientContext> clientContext_;
    std::mutex pendingMutex_;
    std::shared_ptr<Service> pendingService_;
};

}  // namespace tarnwell::ssh
