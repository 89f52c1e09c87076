#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/HalvardService.h"
#include "ssh/client/PublicKeyAuthenticator.h"

namespace tarnwell::device {

// Public-key login with a user certificate the Halvard service issues for a key pair made for
// this one attempt: principal the login's user name, bound to the fingerprint of the server's
// host key. The only credential it offers; nothing touches the disk.
//
// The certificate is fetched in prepare(), on the thread that runs the login, before the method
// starts, so the service's round trips never stall the connection's message task. A failure
// there is printed to standard error and leaves no credential: the client goes on with the next
// method.
class HalvardCertificateAuthenticator : public ssh::PublicKeyAuthenticator {
  public:
    HalvardCertificateAuthenticator(std::shared_ptr<HalvardService> service,
                                    std::optional<std::string> server, bool ignoreSslTrust,
                                    std::optional<std::string> certificateType,
                                    std::optional<std::string> timezone);
    ~HalvardCertificateAuthenticator() override;

    // "ED25519" (also for absent or blank) or "RSA", any letter case and surrounding blanks;
    // IllegalArgumentException "halvardCertificateType must be ED25519 or RSA" otherwise.
    static std::string normalizeCertificateType(const std::optional<std::string>& type);
    // "SHA256:..." of the host key; IllegalStateException "No remote host key available from
    // SSH transport." without one.
    static std::string resolveServerFingerprint(const ssh::SshPublicKeyPtr& hostKey);

    // A new key pair and a certificate for it, checked to be a user certificate of that key;
    // the service is given until `deadline`.
    void prepare(ssh::AuthenticationTransport& transport, const std::string& username,
                 std::chrono::steady_clock::time_point deadline) override;
    // Why the last preparation left no certificate (the failure's message), if it did.
    std::optional<std::string> preparationFailure() const;

    // Whether the client came to this method: the connection was made and its key exchange and
    // host-key check passed.
    bool reachedAuthentication() const { return reached_.load(); }
    // Whether the certificate was offered and the server never answered it: the connection was
    // lost (or the method timed out) on the certificate, so the server may have cut us off for
    // it.
    bool offerUnanswered() const { return offered_.load() && !answered_.load(); }
    // Drops the key pair and the certificate (the private key is cleared as it goes).
    void release();

    bool processMessage(ssh::ByteArrayReader& message) override;

  protected:
    const ssh::SshKeyPair& getAuthenticatingKey() override;
    ssh::SshPublicKeyPtr getNextKey() override;
    bool hasCredentialsRemaining() override;
    // Takes over what prepare() made; without it there is no credential.
    void onStartAuthentication(ssh::AuthenticationTransport& transport) override;

  private:
    struct Credential {
        ssh::SshKeyPair keyPair;
        ssh::SshPublicKeyPtr certificate;
    };

    const std::shared_ptr<HalvardService> service_;
    const std::optional<std::string> server_;
    const bool ignoreSslTrust_;
    const std::optional<std::string> certificateType_;
    const std::optional<std::string> timezone_;

    std::atomic<bool> reached_{false};
    std::atomic<bool> offered_{false};
    std::atomic<bool> answered_{false};
    mutable std::mutex mutex_;
    std::optional<Credential> prepared_;  // made by prepare(), not yet taken
    std::optional<std::string> preparationFailure_;
    ssh::SshKeyPair keyPair_;              // the credential of the running method
    ssh::SshPublicKeyPtr certificate_;
    bool used_ = false;
};

}  // namespace tarnwell::device
