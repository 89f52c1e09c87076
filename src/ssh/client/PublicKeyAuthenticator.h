#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/SecureString.h"
#include "ssh/client/ClientAuthenticator.h"
#include "ssh/client/PasswordAuthenticator.h"
#include "ssh/keys/SshKeyPair.h"
#include "ssh/keys/SshPrivateKeyFile.h"
#include "ssh/keys/SshPublicKey.h"

namespace tarnwell::ssh {

// Asks for the passphrase of an encrypted key file.
class PassphrasePrompt : public NotifiedPrompt {
  public:
    virtual std::optional<platform::SecureString> getPasshrase(const std::string& prompt) = 0;
};

// "publickey" (RFC 4252 section 7): for each key a query without signature, a signed request
// only after PK_OK, the next key after a FAILURE. RSA keys and RSA certificates are offered as
// rsa-sha2-512 or rsa-sha2-256 when "server-sig-algs" lists them (RFC 8332). A key the server
// refused in this login is not offered again. When no key is left, or signing fails, the method
// gives up at once so the next method starts.
class PublicKeyAuthenticator : public SimpleClientAuthenticator {
  public:
    void authenticate(AuthenticationTransport& transport, const std::string& username) override;
    std::string getName() const override { return "publickey"; }
    bool processMessage(ByteArrayReader& message) override;

    // The key (plain or certificate) offered now, possibly its rsa-sha2 form, and its signature
    // name; for tests and logs.
    const SshPublicKeyPtr& currentKey() const { return key_; }
    const std::string& currentSigningAlgorithm() const { return signingAlgorithm_; }

  protected:
    // The pair whose private key belongs to the key last returned by getNextKey().
    virtual const SshKeyPair& getAuthenticatingKey() = 0;
    // Asked only after hasCredentialsRemaining() answered true.
    virtual SshPublicKeyPtr getNextKey() = 0;
    virtual bool hasCredentialsRemaining() = 0;
    virtual void onStartAuthentication(AuthenticationTransport&) {}

  private:
    // False when no acceptable key is left.
    bool setupNextKey();
    void doPublicKeyAuth();
    // Whether `key` can be offered under the server's signature list; upgrades RSA.
    bool acceptKey(SshPublicKeyPtr key);

    std::weak_ptr<AuthenticationTransport> transport_;
    std::string username_;
    bool signing_ = false;
    SshPublicKeyPtr key_;
    // An RSA key refused under rsa-sha2-512 is offered once more under rsa-sha2-256 when the
    // server lists both: servers announce signature names they then refuse for user keys.
    SshPublicKeyPtr rsaFallback_;
    // The current key as getNextKey gave it, before any signature upgrade.
    SshPublicKeyPtr offered_;
    std::string signingAlgorithm_;
};

// Key pairs in memory, tried in order.
class KeyPairAuthenticator : public PublicKeyAuthenticator {
  public:
    explicit KeyPairAuthenticator(std::vector<SshKeyPair> pairs);

  protected:
    const SshKeyPair& getAuthenticatingKey() override { return current_; }
    SshPublicKeyPtr getNextKey() override { return current_.getPublicKey(); }
    bool hasCredentialsRemaining() override;

  private:
    std::deque<SshKeyPair> pairs_;
    SshKeyPair current_;
};

// One private-key file, parsed when built and decrypted when the method starts. A user
// certificate beside it ("<file>-cert.pub", as ssh-keygen -s writes it) is offered first.
class PrivateKeyFileAuthenticator : public PublicKeyAuthenticator {
  public:
    PrivateKeyFileAuthenticator(std::filesystem::path path, std::unique_ptr<SshPrivateKeyFile> file,
                                std::shared_ptr<PassphrasePrompt> prompt = nullptr);
    PrivateKeyFileAuthenticator(std::filesystem::path path, std::unique_ptr<SshPrivateKeyFile> file,
                                platform::SecureString passphrase);

  protected:
    const SshKeyPair& getAuthenticatingKey() override { return pair_; }
    // IOException with the reader's message (a wrong passphrase included) when the key cannot
    // be loaded.
    SshPublicKeyPtr getNextKey() override;
    bool hasCredentialsRemaining() override;

  private:
    void load();

    std::filesystem::path path_;
    std::unique_ptr<SshPrivateKeyFile> file_;
    std::shared_ptr<PassphrasePrompt> prompt_;
    bool loaded_ = false;
    SshKeyPair pair_;
    std::deque<SshPublicKeyPtr> offers_;
};

}  // namespace tarnwell::ssh
