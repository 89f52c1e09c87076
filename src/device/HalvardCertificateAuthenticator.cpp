/*
 * Makes a fresh key pair, has the service certify it and offers the certificate once as a
 * public-key login. prepare() does the slow work and parks the result in prepared_;
 * onStartAuthentication() moves it into keyPair_ and certificate_, which the remaining overrides
 * hand to the base class. A start without a successful prepare() before it therefore has nothing
 * to offer. mutex_ guards the credential, the failure text and used_, while the three atomic flags
 * are read without it.
 */
#include "device/HalvardCertificateAuthenticator.h"

#include <iostream>

#include "device/DeviceEncoding.h"
#include "ssh/common/Exceptions.h"
#include "ssh/keys/OpenSshCertificate.h"
#include "ssh/keys/SshKeyFingerprint.h"
#include "ssh/keys/SshKeyPairGenerator.h"
#include "ssh/keys/SshKeyUtils.h"

namespace tarnwell::device {
namespace {

// SSH_MSG_USERAUTH_FAILURE of RFC 4252.
constexpr int USERAUTH_FAILURE = 51;

}  // namespace

HalvardCertificateAuthenticator::HalvardCertificateAuthenticator(
    std::shared_ptr<HalvardService> service, std::optional<std::string> server,
    bool ignoreSslTrust, std::optional<std::string> certificateType,
    std::optional<std::string> timezone)
    : service_(std::move(service)),
      server_(std::move(server)),
      ignoreSslTrust_(ignoreSslTrust),
      certificateType_(std::move(certificateType)),
      timezone_(std::move(timezone)) {
    // Refused here because prepare() calls through service_ without a check of its own.
    if (!service_) {
        throw ssh::IllegalArgumentException(std::string("service"));
    }
}

HalvardCertificateAuthenticator::~HalvardCertificateAuthenticator() = default;

std::string HalvardCertificateAuthenticator::normalizeCertificateType(
    const std::optional<std::string>& type) {
    if (!type || DeviceEncoding::isBlank(*type)) {
        return "ED25519";
    }
    // " rsa " becomes "RSA", so prepare() can compare the result exactly.
    std::string normalized = DeviceEncoding::toUpperAscii(ssh::SshKeyUtils::trim(*type));
    if (normalized == "ED25519" || normalized == "RSA") {
        return normalized;
    }
    throw ssh::IllegalArgumentException(
        std::string("halvardCertificateType must be ED25519 or RSA"));
}

std::string HalvardCertificateAuthenticator::resolveServerFingerprint(
    const ssh::SshPublicKeyPtr& hostKey) {
    if (!hostKey) {
        throw ssh::IllegalStateException(
            std::string("No remote host key available from SSH transport."));
    }
    return ssh::SshKeyFingerprint::getFingerprint(*hostKey);
}

void HalvardCertificateAuthenticator::prepare(ssh::AuthenticationTransport& transport,
                                              const std::string& username,
                                              std::chrono::steady_clock::time_point deadline) {
    // Set before anything can fail, so reachedAuthentication() is true even when no certificate is
    // obtained.
    reached_ = true;
    {
        // A failed run must not leave the result of an earlier one behind. The lock ends with this
        // block, so it is not held during the service's round trips.
        std::lock_guard lock(mutex_);
        prepared_.reset();
        preparationFailure_.reset();
    }
    try {
        // Inside the try, so a bad type ends as a preparation failure and not as an exception to
        // the caller.
        const std::string type = normalizeCertificateType(certificateType_);
        Credential credential;
        credential.keyPair = type == "RSA" ? ssh::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 3072)
                                           : ssh::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
        const ssh::SshPublicKeyPtr& publicKey = credential.keyPair.getPublicKey();
        const std::string publicKeyText =
            ssh::SshKeyUtils::trim(ssh::SshKeyUtils::getFormattedKey(*publicKey));
        const std::string fingerprint = resolveServerFingerprint(transport.getHostKey());
        const std::string principal = username.empty() ? transport.getUsername() : username;
        const std::string line =
            service_->requestCertificate(server_, ignoreSslTrust_, principal, fingerprint,
                                         publicKeyText, type, timezone_, deadline);
        credential.certificate = ssh::SshKeyUtils::getPublicKey(line);
        // Offer only what signs for our own key: anything else would be refused at best.
        const auto* cert = dynamic_cast<const ssh::OpenSshCertificate*>(credential.certificate.get());
        if (cert == nullptr || !cert->isUserCertificate()) {
            throw ssh::IllegalStateException(
                std::string("The service did not return a user certificate"));
        }
        // The encoded bytes are compared, since the two keys are separate objects even when they
        // are equal.
        if (!cert->getCertifiedKey() ||
            cert->getCertifiedKey()->getEncoded() != publicKey->getEncoded()) {
            throw ssh::IllegalStateException(
                std::string("The service's certificate is not for the generated key"));
        }
        // The credential is published only after both checks; on a throw above, the local one is
        // destroyed and prepared_ stays empty.
        std::lock_guard lock(mutex_);
        prepared_ = std::move(credential);
    } catch (const std::bad_alloc&) {
        // Running out of memory goes to the caller; other exceptions become the stored text.
        throw;
    } catch (...) {
        const auto failure = std::current_exception();
        std::cerr << "Halvard certificate login unavailable: " << ssh::describeException(failure)
                  << std::endl;
        auto message = ssh::exceptionMessage(failure);
        std::lock_guard lock(mutex_);
        // An empty message is replaced, so a recorded failure always has text.
        preparationFailure_ =
            message && !message->empty() ? *message : std::string("unknown error");
    }
}

std::optional<std::string> HalvardCertificateAuthenticator::preparationFailure() const {
    std::lock_guard lock(mutex_);
    return preparationFailure_;
}

void HalvardCertificateAuthenticator::onStartAuthentication(ssh::AuthenticationTransport&) {
    std::lock_guard lock(mutex_);
    used_ = false;
    // The old credential goes first, so a start with nothing prepared does not offer it again.
    keyPair_ = ssh::SshKeyPair();
    certificate_.reset();
    if (prepared_) {
        // Moved out and then reset: one prepare() serves one start.
        keyPair_ = std::move(prepared_->keyPair);
        certificate_ = std::move(prepared_->certificate);
        prepared_.reset();
    }
}

bool HalvardCertificateAuthenticator::hasCredentialsRemaining() {
    std::lock_guard lock(mutex_);
    // used_ turns true in getNextKey(), which limits each start to one offer.
    return !used_ && keyPair_.getPrivateKey() && certificate_;
}

bool HalvardCertificateAuthenticator::processMessage(ssh::ByteArrayReader& message) {
    {
        // Reading from a copy leaves the message's position alone for the base class. Only a
        // failure message sets answered_; other messages leave it unchanged.
        ssh::ByteArrayReader peek(message);
        if (peek.read() == USERAUTH_FAILURE) {
            answered_ = true;
        }
    }
    return PublicKeyAuthenticator::processMessage(message);
}

ssh::SshPublicKeyPtr HalvardCertificateAuthenticator::getNextKey() {
    std::lock_guard lock(mutex_);
    used_ = true;
    // Neither offered_ nor answered_ is ever set back, so offerUnanswered() speaks for the whole
    // life of the object.
    offered_ = true;
    return certificate_;
}

const ssh::SshKeyPair& HalvardCertificateAuthenticator::getAuthenticatingKey() {
    std::lock_guard lock(mutex_);
    return keyPair_;
}

// The failure text and the flags stay, so they can still be asked for afterwards.
void HalvardCertificateAuthenticator::release() {
    std::lock_guard lock(mutex_);
    prepared_.reset();
    keyPair_ = ssh::SshKeyPair();
    certificate_.reset();
}

}  // namespace tarnwell::device
