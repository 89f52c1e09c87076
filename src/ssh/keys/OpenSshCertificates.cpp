#include "ssh/keys/OpenSshCertificates.h"

#include <typeinfo>

#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/keys/ECUtils.h"
#include "ssh/keys/Ssh2EcdsaSha2NistPublicKey.h"
#include "ssh/keys/Ssh2RsaPublicKey.h"
#include "ssh/keys/SshEd25519PublicKeyJCE.h"

namespace tarnwell::ssh {

namespace {

[[noreturn]] void failKey(const char* message) {
    Log::debug(message, std::current_exception());
    throw SshException(message, SshException::INTERNAL_ERROR, std::current_exception());
}

bool sameFingerprint(const SshPublicKey& a, const SshPublicKey& b) {
    try {
        return a.getFingerprint() == b.getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

int32_t fingerprintHash(const SshPublicKey& key) {
    try {
        return stringHashCode(key.getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

template <class F>
std::string probe(F&& f) {
    try {
        return f();
    } catch (const NoSuchAlgorithmException& e) {
        throw IllegalStateException(std::string(e.what()), std::current_exception());
    }
}

}  // namespace

OpenSshEcdsaCertificate::OpenSshEcdsaCertificate(const char* curve)
    : curve_(ecdsaCurveFor(curve)) {}

std::string OpenSshEcdsaCertificate::getAlgorithm() const {
    return std::string(curve_.algorithm) + "-cert-v01@openssh.com";
}

std::string OpenSshEcdsaCertificate::getSigningAlgorithm() const {
    return curve_.algorithm;
}

void OpenSshEcdsaCertificate::decodePublicKey(ByteArrayReader& reader) {
    try {
        reader.readString();
        const std::vector<std::uint8_t> q = reader.readBinaryString();
        if (!ECUtils::fromByteArray(q, curve_.fieldBits)) {
            throw IOException(std::string("Not an uncompressed point of ") + curve_.curve);
        }
        setCertifiedKey(std::make_shared<Ssh2EcdsaSha2NistPublicKey>(
            ProviderKey::ecPublic(curve_.opensslCurve, q), curve_.curve));
    } catch (...) {
        failKey("Failed to obtain ECDSA public key instance");
    }
}

std::string OpenSshEcdsaCertificate::test() {
    return probe([&] {
        KeyFactory factory = JCEProvider::getKeyFactory(JCEProvider::getECDSAAlgorithmName());
        getSignatureEngine(curve_.publicSignature);
        return factory.getProvider();
    });
}

bool OpenSshEcdsaCertificate::equals(const SshPublicKey& other) const {
    if (this == &other) {
        return true;
    }
    if (typeid(*this) != typeid(other)) {
        return false;
    }
    const auto& o = static_cast<const OpenSshEcdsaCertificate&>(other);
    if (!getCertifiedKey() || !o.getCertifiedKey()) {
        return !getCertifiedKey() && !o.getCertifiedKey();
    }
    return getCertifiedKey()->equals(*o.getCertifiedKey());
}

int32_t OpenSshEcdsaCertificate::hashCode() const {
    return getCertifiedKey() ? 31 + getCertifiedKey()->hashCode() : 31;
}

void OpenSshEd25519Certificate::decodePublicKey(ByteArrayReader& reader) {
    try {
        setCertifiedKey(std::make_shared<SshEd25519PublicKeyJCE>(
            std::span<const std::uint8_t>(reader.readBinaryString())));
    } catch (...) {
        failKey("Failed to obtain Ed25519 public key instance");
    }
}

std::string OpenSshEd25519Certificate::test() {
    return probe([] { return JCEProvider::getKeyFactory("ED25519").getProvider(); });
}

bool OpenSshEd25519Certificate::equals(const SshPublicKey& other) const {
    if (dynamic_cast<const SshEd25519PublicKey*>(&other) == nullptr &&
        dynamic_cast<const OpenSshEd25519Certificate*>(&other) == nullptr) {
        return false;
    }
    return sameFingerprint(*this, other);
}

int32_t OpenSshEd25519Certificate::hashCode() const {
    return fingerprintHash(*this);
}

void OpenSshRsaCertificateBase::decodePublicKey(ByteArrayReader& reader) {
    try {
        const BigInteger e = reader.readBigInteger();
        const BigInteger n = reader.readBigInteger();
        setCertifiedKey(std::make_shared<Ssh2RsaPublicKey>(n, e));
    } catch (...) {
        failKey("Failed to obtain RSA public key instance");
    }
}

std::string OpenSshRsaCertificateBase::test() {
    return probe([] {
        KeyFactory factory = JCEProvider::getKeyFactory("RSA");
        RsaCipher cipher("RSA/ECB/PKCS1Padding");
        getSignatureEngine("SHA1WithRSA");
        return factory.getProvider();
    });
}

bool OpenSshRsaCertificateBase::verifySignature(std::span<const std::uint8_t> signature,
                                                std::span<const std::uint8_t> data) const {
    const auto& key = dynamic_cast<const Ssh2RsaPublicKey&>(certified());
    return key.verifySignature(signature, data, requiredSignatureName());
}

bool OpenSshRsaCertificateBase::equals(const SshPublicKey& other) const {
    if (dynamic_cast<const SshRsaPublicKey*>(&other) == nullptr) {
        return false;
    }
    return sameFingerprint(*this, other);
}

int32_t OpenSshRsaCertificateBase::hashCode() const {
    return fingerprintHash(*this);
}

}  // namespace tarnwell::ssh
