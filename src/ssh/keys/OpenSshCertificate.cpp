#include "ssh/keys/OpenSshCertificate.h"


#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/SshKeyFingerprint.h"
#include "ssh/keys/SshKeyUtils.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {

namespace {

bool isFlagExtension(std::string_view name) {
    return name == "permit-X11-forwarding" || name == "permit-agent-forwarding" ||
           name == "permit-port-forwarding" || name == "permit-pty" || name == "permit-user-rc" ||
           name == "no-presence-required";
}

void printTrace(const std::exception_ptr& failure) {
    Log::debug("Certificate check failed", failure);
}

// The blob less its leading name string.
std::span<const std::uint8_t> afterName(std::span<const std::uint8_t> blob) {
    ByteArrayReader reader(blob);
    reader.readBinaryStringView();
    return reader.remaining();
}

}  // namespace

std::shared_ptr<CertificateExtension> CertificateExtension::createKnownExtension(
    std::string name, std::vector<std::uint8_t> data) {
    if (isFlagExtension(name)) {
        return std::make_shared<NamedCertificateExtension>(std::move(name));
    }
    if (name == "force-command" || name == "source-address") {
        return std::make_shared<StringCertificateExtension>(std::move(name), std::move(data));
    }
    return std::make_shared<DefaultCertificateExtension>(std::move(name), std::move(data));
}

const SshPublicKey& OpenSshCertificate::certified() const {
    if (!certified_) {
        throw IllegalStateException(std::string("The certificate has not been initialised"));
    }
    return *certified_;
}

// A CA key may itself be a certificate; each level decodes the next, so a blob of nested
// certificates would recurse as deep as its bytes allow. Real chains have no nesting at all.
namespace {
constexpr int kMaxNesting = 4;
thread_local int tNesting = 0;

struct NestingGuard {
    NestingGuard() { ++tNesting; }
    ~NestingGuard() { --tNesting; }
};
}  // namespace

void OpenSshCertificate::init(std::span<const std::uint8_t> blob, int /*start*/, int length) {
    const NestingGuard guard;
    try {
        if (tNesting > kMaxNesting) {
            throw SshException("Certificates nested too deeply", SshException::INTERNAL_ERROR);
        }
        const std::size_t limit =
            length < 0 ? 0 : std::min(blob.size(), static_cast<std::size_t>(length));
        ByteArrayReader reader(blob.first(limit));
        const std::string name = reader.readString();
        if (name != getEncodingAlgorithm()) {
            throw SshException("The encoded key is not " + getEncodingAlgorithm(),
                               SshException::INTERNAL_ERROR);
        }
        nonce_ = reader.readBinaryString();
        decodePublicKey(reader);
        decodeCertificate(reader);
    } catch (...) {
        printTrace(std::current_exception());
        throw SshException("Failed to obtain certificate key instance from JCE",
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
}

void OpenSshCertificate::decodeCertificate(ByteArrayReader& reader) {
    serial_ = reader.readUINT64();
    type_ = static_cast<uint32_t>(reader.readInt());
    keyId_ = reader.readString();

    const std::vector<std::uint8_t> principals = reader.readBinaryString();
    principals_.clear();
    if (!principals.empty()) {
        ByteArrayReader list(principals);
        do {
            principals_.push_back(list.readString());
        } while (list.available() > 0);
    }
    validAfter_ = reader.readUINT64();
    validBefore_ = reader.readUINT64();

    const std::vector<std::uint8_t> options = reader.readBinaryString();
    options_.clear();
    if (!options.empty()) {
        ByteArrayReader list(options);
        do {
            std::string name = list.readString();
            options_.push_back(
                CriticalOption::createKnownOption(std::move(name), list.readBinaryString()));
        } while (list.available() > 0);
    }
    const std::vector<std::uint8_t> extensions = reader.readBinaryString();
    extensions_.clear();
    if (!extensions.empty()) {
        ByteArrayReader list(extensions);
        do {
            std::string name = SshKeyUtils::trim(list.readString());
            extensions_.push_back(CertificateExtension::createKnownExtension(
                std::move(name), list.readBinaryString()));
        } while (list.available() > 0);
    }
    reserved_ = reader.readString();
    signedBy_ = SshPublicKeyFileFactory::decodeSSH2PublicKey(reader.readBinaryString());
    signature_ = reader.readBinaryString();
    verify();
}

void OpenSshCertificate::encodeCertificate(ByteArrayWriter& writer) const {
    writer.writeUINT64(serial_);
    writer.writeInt(type_);
    writer.writeString(keyId_);
    ByteArrayWriter principals;
    for (const std::string& p : principals_) {
        principals.writeString(p);
    }
    writer.writeBinaryString(principals.view());
    writer.writeUINT64(validAfter_);
    writer.writeUINT64(validBefore_);
    ByteArrayWriter options;
    for (const CriticalOption& o : options_) {
        options.writeString(o.getName());
        options.writeBinaryString(o.getData());
    }
    writer.writeBinaryString(options.view());
    ByteArrayWriter extensions;
    for (const auto& e : extensions_) {
        extensions.writeString(e->getName());
        extensions.writeBinaryString(e->getStoredData());
    }
    writer.writeBinaryString(extensions.view());
    writer.writeString(reserved_);
    if (!signedBy_) {
        throw IllegalStateException(std::string("The certificate has no CA key"));
    }
    writer.writeBinaryString(signedBy_->getEncoded());
}

void OpenSshCertificate::writeSignedPart(ByteArrayWriter& writer) const {
    writer.writeString(getEncodingAlgorithm());
    writer.writeBinaryString(nonce_);
    const std::vector<std::uint8_t> key = certified().getEncoded();
    writer.write(afterName(key));
    encodeCertificate(writer);
}

void OpenSshCertificate::verify() const {
    bool valid = false;
    try {
        ByteArrayWriter signedBytes;
        writeSignedPart(signedBytes);
        valid = signedBy_->verifySignature(signature_, signedBytes.view());
    } catch (const SshException&) {
        throw;
    } catch (const IOException& e) {
        Log::error("Ssh certificate sign failed", e);
        printTrace(std::current_exception());
        throw SshException("Failed to process signature verification",
                           SshException::INTERNAL_ERROR);
    }
    if (!valid) {
        throw SshException("Failed to verify signature of certificate",
                           SshException::INTERNAL_ERROR);
    }
}

std::vector<std::uint8_t> OpenSshCertificate::getEncoded() const {
    try {
        ByteArrayWriter out;
        writeSignedPart(out);
        out.writeBinaryString(signature_);
        return out.toByteArray();
    } catch (...) {
        printTrace(std::current_exception());
        throw SshException("Failed to encode public key", SshException::INTERNAL_ERROR);
    }
}

std::string OpenSshCertificate::getFingerprint() const {
    const SshPublicKey* key = certified_.get();
    if (key == nullptr) {
        throw SshException("The certificate has not been initialised",
                           SshException::INTERNAL_ERROR);
    }
    return SshKeyFingerprint::getFingerprint(key->getEncoded(), "SHA256");
}

}  // namespace tarnwell::ssh
