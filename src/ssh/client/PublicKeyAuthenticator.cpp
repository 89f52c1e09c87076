/*
 * Offers public keys to an SSH server and signs with the one it accepts. The base class is driven
 * by server replies: setupNextKey picks a key, doPublicKeyAuth posts the query, and processMessage
 * turns a PK_OK into a signed request or a failure into the next offer. key_, signingAlgorithm_
 * and signing_ carry the state between replies, while refused keys are kept in the transport. The
 * subclasses supply keys from memory or from a private-key file, which is decrypted on the first
 * request for a key; hasCredentialsRemaining must be called before each getNextKey.
 */
#include "ssh/client/PublicKeyAuthenticator.h"

#include <string_view>

#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/OpenSshCertificate.h"
#include "ssh/keys/SshKeyFingerprint.h"
#include "ssh/keys/SshKeyUtils.h"
#include "ssh/keys/SshPrivateKeyFileFactory.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {

namespace {

constexpr int SSH_MSG_USERAUTH_FAILURE = 51;
constexpr int SSH_MSG_USERAUTH_PK_OK = 60;

std::vector<std::uint8_t> keyId(const SshPublicKey& key) {
    const std::string algorithm = key.getAlgorithm();
    std::vector<std::uint8_t> id(algorithm.begin(), algorithm.end());
    // The zero byte ends the algorithm name, which contains none itself, so name and blob cannot
    // run together into the id of another key.
    id.push_back(0);
    const auto blob = key.getEncoded();
    id.insert(id.end(), blob.begin(), blob.end());
    return id;
}

// The fields every request and the signed data share, after the method name.
void writeKeyFields(ByteArrayWriter& w, bool signing, const SshPublicKey& key) {
    w.writeBoolean(signing);
    w.writeString(key.getAlgorithm());
    w.writeBinaryString(key.getEncoded());
}

}  // namespace

void PublicKeyAuthenticator::authenticate(AuthenticationTransport& transport,
                                          const std::string& username) {
    onStartAuthentication(transport);
    // The transport must be owned by a shared_ptr; otherwise lock() gives null later and
    // doPublicKeyAuth posts nothing.
    transport_ = transport.weak_from_this();
    username_ = username;
    // Cleared so that a new run starts with an unsigned query even if the last one ended on a
    // signed request.
    signing_ = false;
    if (!setupNextKey()) {
        Log::debug("No more credentials");
        giveUp();
        return;
    }
    doPublicKeyAuth();
}

bool PublicKeyAuthenticator::processMessage(ByteArrayReader& message) {
    const int id = message.read();
    if (id == SSH_MSG_USERAUTH_FAILURE) {
        // A partial success accepted the signed key: the authentication client records it and
        // moves on to the next method; no other key is offered.
        try {
            // Reads from a copy, so the caller's reader does not move past the method list. The
            // flag after that list is the partial success; it counts only once a signature was
            // sent, since a mere query cannot complete a step.
            ByteArrayReader peek(message);
            peek.readString();
            if (signing_ && peek.read() > 0) {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
        // Recorded under the key as it was looked up (an RSA key as "ssh-rsa", not as the
        // signature name it was offered with).
        if (auto transport = transport_.lock(); transport && offered_) {
            transport->rejectedKeys.insert(keyId(*offered_));
        }
        // Whatever comes next is a new offer and has to begin with a query again.
        signing_ = false;
        if (rsaFallback_) {
            const bool certificate = dynamic_cast<const OpenSshCertificate*>(rsaFallback_.get()) != nullptr;
            // The same blob is decoded under the other signature name. This path goes straight to
            // doPublicKeyAuth, so the refusal recorded just above does not block the second try.
            // Clearing rsaFallback_ limits it to one: a further failure moves on to the next key.
            key_ = SshPublicKeyFileFactory::decodeSSH2PublicKey(
                certificate ? "rsa-sha2-256-cert-v01@openssh.com" : "rsa-sha2-256",
                rsaFallback_->getEncoded());
            signingAlgorithm_ = "rsa-sha2-256";
            rsaFallback_.reset();
            Log::debug("Offering {} again with rsa-sha2-256 signatures", key_->getAlgorithm());
            doPublicKeyAuth();
            return true;
        }
        if (setupNextKey()) {
            doPublicKeyAuth();
            return true;
        }
        Log::debug("No more credentials");
        // Nothing was posted in answer, so the method is ended and false leaves the failure
        // message to the caller.
        done(false);
        return false;
    }
    if (id == SSH_MSG_USERAUTH_PK_OK) {
        Log::debug("Received SSH_MSG_USERAUTH_PK_OK");
        Log::debug("Server accepts {} {}", key_->getAlgorithm(),
                   SshKeyFingerprint::getFingerprint(*key_));
        // Sends the same key again, this time with a signature; key_ must not change between the
        // query and this request.
        signing_ = true;
        doPublicKeyAuth();
        return true;
    }
    return false;
}

bool PublicKeyAuthenticator::setupNextKey() {
    auto transport = transport_.lock();
    SshPublicKeyPtr lastExamined;
    while (hasCredentialsRemaining()) {
        SshPublicKeyPtr key = getNextKey();
        if (!key) {
            continue;
        }
        // The set belongs to the transport, so a key already refused through another authenticator
        // on it is skipped here too. The lookup uses the key as supplied, matching what
        // processMessage records.
        if (transport && transport->rejectedKeys.count(keyId(*key)) != 0) {
            Log::debug("Not offering {} again: the server refused it already",
                       SshKeyUtils::getFormattedKey(*key));
            continue;
        }
        lastExamined = key;
        if (acceptKey(key)) {
            offered_ = std::move(key);
            Log::debug("Authenticating with {}", SshKeyUtils::getFormattedKey(*key_));
            return true;
        }
    }
    if (lastExamined) {
        // Every remaining key fell outside the server's signature list: the last one is offered
        // all the same, as it is (the list may not say everything the server accepts).
        key_ = lastExamined;
        offered_ = std::move(lastExamined);
        rsaFallback_.reset();
        signingAlgorithm_ = key_->getSigningAlgorithm();
        Log::debug("Authenticating with {}", SshKeyUtils::getFormattedKey(*key_));
        return true;
    }
    return false;
}

bool PublicKeyAuthenticator::acceptKey(SshPublicKeyPtr key) {
    key_ = key;
    rsaFallback_.reset();
    signingAlgorithm_ = key->getSigningAlgorithm();
    auto transport = transport_.lock();
    const std::set<std::string> signatures =
        transport ? transport->getServerSignatures() : std::set<std::string>{};
    // With no list from the server, or with the transport gone, there is no basis for an upgrade,
    // so the key goes out under its own algorithm.
    if (signatures.empty()) {
        return true;
    }
    const auto* cert = dynamic_cast<const OpenSshCertificate*>(key.get());
    const bool rsaCertificate = cert != nullptr && cert->getEncodingAlgorithm() == "ssh-rsa-cert-v01@openssh.com" &&
                                cert->getCertifiedKey()->getBitLength() >= 1024;
    const bool rsaKey = cert == nullptr && dynamic_cast<const SshRsaPublicKey*>(key.get()) != nullptr &&
                        key->getBitLength() >= 1024;
    // Only RSA keys and certificates of at least 1024 bits have a choice of signature hash here;
    // everything else is offered unchanged, whatever the list says.
    if (!rsaCertificate && !rsaKey) {
        return true;
    }
    // The stronger hash comes first. If the server lists both, the key goes out as rsa-sha2-512
    // and the original is kept for a retry; if it lists only rsa-sha2-256, the first pass is
    // skipped and no fallback is set.
    for (const std::string hash : {"rsa-sha2-512", "rsa-sha2-256"}) {
        if (signatures.count(hash) == 0) {
            continue;
        }
        const std::string name = rsaCertificate ? hash + "-cert-v01@openssh.com" : hash;
        key_ = SshPublicKeyFileFactory::decodeSSH2PublicKey(name, key->getEncoded());
        signingAlgorithm_ = hash;
        if (hash == "rsa-sha2-512" && signatures.count("rsa-sha2-256") != 0) {
            rsaFallback_ = key;
        }
        Log::debug(rsaCertificate ? "Upgrading certificate {} to use {} signature"
                                  : "Upgrading key {} to use {} signature",
                   key_->getAlgorithm(), signingAlgorithm_);
        return true;
    }
    Log::debug("Server does not support {} signature for key {}", signingAlgorithm_,
               SshKeyUtils::getFormattedKey(*key));
    return false;
}

void PublicKeyAuthenticator::doPublicKeyAuth() {
    auto transport = transport_.lock();
    if (!transport) {
        return;
    }
    try {
        ByteArrayWriter request;
        // The signed request repeats the fields of the query with the flag set to true, then
        // appends the signature.
        writeKeyFields(request, signing_, *key_);
        if (signing_) {
            Log::debug("Signing authentication request with {}", signingAlgorithm_);
            ByteArrayWriter data;
            // The signature covers the session identifier followed by the request as sent: message
            // number 50, user, service, method and key fields. The server rebuilds these bytes, so
            // order and values must match the posted request exactly. The session identifier ties
            // the signature to this connection.
            data.writeBinaryString(transport->getSessionIdentifier());
            data.write(50);
            data.writeString(username_);
            data.writeString("ssh-connection");
            data.writeString("publickey");
            writeKeyFields(data, true, *key_);
            const auto signature = getAuthenticatingKey().sign(key_.get(), signingAlgorithm_,
                                                               data.toByteArray());
            request.writeBinaryString(signature);
        } else {
            Log::debug("Verifying key {}", key_->getAlgorithm());
        }
        transport->postMessage(std::make_shared<PreparedAuthenticationMessage>(
            username_, "publickey", request.toByteArray()));
    } catch (const std::exception& e) {
        Log::error("Public key operation failed", e);
        giveUp();
    }
}

KeyPairAuthenticator::KeyPairAuthenticator(std::vector<SshKeyPair> pairs)
    : pairs_(pairs.begin(), pairs.end()) {}

// Not a plain query: each true answer moves the next pair into current_, which getNextKey and
// getAuthenticatingKey then both read. An extra call would skip a pair.
bool KeyPairAuthenticator::hasCredentialsRemaining() {
    if (pairs_.empty()) {
        return false;
    }
    current_ = std::move(pairs_.front());
    pairs_.pop_front();
    return true;
}

PrivateKeyFileAuthenticator::PrivateKeyFileAuthenticator(std::filesystem::path path,
                                                         std::unique_ptr<SshPrivateKeyFile> file,
                                                         std::shared_ptr<PassphrasePrompt> prompt)
    : path_(std::move(path)), file_(std::move(file)), prompt_(std::move(prompt)) {}

namespace {

class FixedPassphrase : public PassphrasePrompt {
  public:
    explicit FixedPassphrase(platform::SecureString p) : p_(std::move(p)) {}
    // The prompt text is ignored, and the stored passphrase is kept so that it can be given again.
    std::optional<platform::SecureString> getPasshrase(const std::string&) override { return p_; }

  private:
    platform::SecureString p_;
};

}  // namespace

PrivateKeyFileAuthenticator::PrivateKeyFileAuthenticator(std::filesystem::path path,
                                                         std::unique_ptr<SshPrivateKeyFile> file,
                                                         platform::SecureString passphrase)
    : PrivateKeyFileAuthenticator(std::move(path), std::move(file),
                                  std::make_shared<FixedPassphrase>(std::move(passphrase))) {}

void PrivateKeyFileAuthenticator::load() {
    // Set before anything can throw, so a failed load is not repeated: offers_ stays empty and
    // hasCredentialsRemaining then answers false.
    loaded_ = true;
    std::optional<std::string> passphrase;
    try {
        if (file_->isPassphraseProtected()) {
            if (!prompt_) {
                throw IOException("The key file " + path_.filename().string() +
                                  " is encrypted and no passphrase was given");
            }
            auto answer = prompt_->getPasshrase("Passphrase for " + path_.filename().string() + ": ");
            if (!answer) {
                throw IOException("No passphrase was given for the key file " +
                                  path_.filename().string());
            }
            // This plain string is a second copy of the passphrase outside SecureString, so every
            // handler below and the normal path wipe it. A new way out of this function has to do
            // the same.
            passphrase.emplace(answer->view());
        }
        pair_ = file_->toKeyPair(passphrase);
    } catch (const InvalidPassphraseException& e) {
        if (passphrase) {
            OPENSSL_cleanse(passphrase->data(), passphrase->size());
        }
        throw IOException("The passphrase of the key file " + path_.filename().string() +
                              " is wrong",
                          std::current_exception());
    } catch (const IOException&) {
        if (passphrase) {
            OPENSSL_cleanse(passphrase->data(), passphrase->size());
        }
        // Passed on unchanged to keep the reader's message; the handler after it wraps other
        // standard exceptions, so callers can rely on IOException.
        throw;
    } catch (const std::exception& e) {
        if (passphrase) {
            OPENSSL_cleanse(passphrase->data(), passphrase->size());
        }
        throw IOException(std::string(e.what()), std::current_exception());
    }
    if (passphrase) {
        OPENSSL_cleanse(passphrase->data(), passphrase->size());
    }
    if (prompt_) {
        prompt_->completed(true);
    }
    // A user certificate beside the key is offered before the plain key. It is read as the key
    // is (bounded, and never waiting on a FIFO put in its place); one that cannot be read is
    // passed over.
    const std::filesystem::path certPath = path_.string() + "-cert.pub";
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present and ends in
    // a warning instead of being ignored silently. For a key file id_ed25519 the path is
    // id_ed25519-cert.pub.
    if (std::filesystem::exists(std::filesystem::symlink_status(certPath, ec))) {
        try {
            const auto bytes = SshPrivateKeyFileFactory::readKeyFile(certPath, "certificate file");
            auto cert = SshKeyUtils::getPublicKey(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            const auto* c = dynamic_cast<const OpenSshCertificate*>(cert.get());
            // Requests are signed with the private key of pair_, so a certificate for a different
            // key could never be verified by the server.
            if (c != nullptr && c->getCertifiedKey()->getEncoded() == pair_.getPublicKey()->getEncoded()) {
                offers_.push_back(cert);
            } else {
                Log::warn("{} is not a certificate of the key {}; it is not used",
                          certPath.string(), path_.string());
            }
        } catch (const std::exception& e) {
            Log::warn("The certificate {} cannot be read: {}", certPath.string(),
                      std::string(e.what()));
        }
    }
    offers_.push_back(pair_.getPublicKey());
}

// True before loading, because the offers are not known until getNextKey has opened the file.
bool PrivateKeyFileAuthenticator::hasCredentialsRemaining() { return !loaded_ || !offers_.empty(); }

SshPublicKeyPtr PrivateKeyFileAuthenticator::getNextKey() {
    if (!loaded_) {
        load();
    }
    // A load that returns has queued at least the plain key, so the first call finds an entry.
    auto key = offers_.front();
    offers_.pop_front();
    return key;
}

}  // namespace tarnwell::ssh
