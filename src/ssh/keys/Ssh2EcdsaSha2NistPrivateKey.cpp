/*
 * Signs with ECDSA and repacks the provider's DER signature as two SSH strings. The curve name is
 * looked up once, at construction, in the table shared with the public key, and sign uses the
 * names stored from it.
 */
#include "ssh/keys/Ssh2EcdsaSha2NistPrivateKey.h"

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/keys/SimpleASNReader.h"
#include "ssh/keys/Ssh2EcdsaSha2NistPublicKey.h"

namespace tarnwell::ssh {

Ssh2EcdsaSha2NistPrivateKey::Ssh2EcdsaSha2NistPrivateKey(ProviderKey key, std::string_view curve)
    : Ssh2BaseJCEPrivateKey(std::move(key)) {
    const EcdsaCurve& row = ecdsaCurveFor(curve);
    algorithm_ = row.algorithm;
    signatureName_ = row.privateSignature;
    curve_ = row.curve;
}

std::vector<std::uint8_t> Ssh2EcdsaSha2NistPrivateKey::sign(std::span<const std::uint8_t> data,
                                                            std::string_view /*algorithm*/) const {
    try {
        const std::vector<std::uint8_t> der =
            getJCESignature(signatureName_).sign(prv_.get(), data);
        SimpleASNReader asn(der);
        // Steps over the SEQUENCE tag and length and the first INTEGER tag.
        asn.getByte();
        asn.getLength();
        asn.getByte();
        // Any leading 00 stays, unlike in the DSA body: an mpint is signed as well, and without
        // that byte a number with its top bit set would read as negative.
        const std::vector<std::uint8_t> r = asn.getData();
        asn.getByte();
        const std::vector<std::uint8_t> s = asn.getData();
        ByteArrayWriter out;
        out.writeBinaryString(r);
        out.writeBinaryString(s);
        return out.toByteArray();
    } catch (const std::exception& e) {
        throw IOException("Error in " + algorithm_ + " sign: " + failureMessage(e));
    }
}

// Different objects are equal only if both hold a provider key and those keys match.
bool Ssh2EcdsaSha2NistPrivateKey::equals(const SshPrivateKey& other) const {
    if (this == &other) {
        return true;
    }
    const auto* o = dynamic_cast<const Ssh2EcdsaSha2NistPrivateKey*>(&other);
    return o != nullptr && o->prv_ && o->prv_.equals(prv_);
}

}  // namespace tarnwell::ssh
