/*
 * Signs with DSA and repacks the provider's DER signature into a fixed-width body. The constructor
 * builds the private provider key and a separate public key from the same numbers, and sign asks
 * the public half for q to size its fields.
 */
#include "ssh/keys/Ssh2DsaPrivateKey.h"

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/SshException.h"
#include "ssh/keys/SimpleASNReader.h"

namespace tarnwell::ssh {

namespace {

// A function of its own so that the exception is converted inside the constructor's initializer
// list, where the constructor body could not catch it.
std::shared_ptr<Ssh2DsaPublicKey> publicHalf(const BigInteger& p, const BigInteger& q,
                                             const BigInteger& g, const BigInteger& y) {
    try {
        return std::make_shared<Ssh2DsaPublicKey>(p, q, g, y);
    } catch (const Exception& e) {
        throw SshException(e.message(), SshException::INTERNAL_ERROR, std::current_exception());
    }
}

// Takes x before y, while the provider call takes y before x.
ProviderKey privateKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                       const BigInteger& x, const BigInteger& y) {
    try {
        return ProviderKey::dsaPrivate(p, q, g, y, x);
    } catch (const Exception& e) {
        throw SshException(e.message(), SshException::INTERNAL_ERROR, std::current_exception());
    }
}

// Right-aligns `value` into out[offset, offset + width), dropping leading bytes that do not fit.
void place(std::vector<std::uint8_t>& out, std::size_t offset, std::size_t width,
           const std::vector<std::uint8_t>& value) {
    const std::size_t n = std::min(width, value.size());
    std::copy(value.end() - static_cast<std::ptrdiff_t>(n), value.end(),
              out.begin() + static_cast<std::ptrdiff_t>(offset + width - n));
}

}  // namespace

std::vector<std::uint8_t> Ssh2BaseDsaPrivateKey::sign(std::span<const std::uint8_t> data,
                                                      std::string_view /*algorithm*/) const {
    try {
        const std::vector<std::uint8_t> der = getJCESignature("SHA1WithDSA").sign(prv_.get(), data);
        SimpleASNReader asn(der);
        // The DER is a SEQUENCE of two INTEGERs: skip the outer tag and length, then one tag
        // before each number.
        asn.getByte();
        asn.getLength();
        asn.getByte();
        // DER puts a 00 before a number whose top bit is set, so a 20-byte r can arrive as 21
        // bytes.
        const std::vector<std::uint8_t> r = ByteArrayWriter::stripLeadingZeros(asn.getData());
        asn.getByte();
        const std::vector<std::uint8_t> s = ByteArrayWriter::stripLeadingZeros(asn.getData());
        // A 160-bit q gives 20 bytes per number and a 40-byte body.
        const std::size_t numSize = static_cast<std::size_t>(public_->getQ().bitLength() / 8);
        std::vector<std::uint8_t> body(2 * numSize, 0);
        // A 19-byte r lands at offset 1, and body[0] keeps its zero as padding.
        place(body, 0, numSize, r);
        place(body, numSize, numSize, s);
        return body;
    } catch (const std::exception& e) {
        throw IOException("Failed to sign data! " + failureMessage(e));
    }
}

// Apart from the same object, both sides must hold a provider key for the answer to be true.
bool Ssh2BaseDsaPrivateKey::equals(const SshPrivateKey& other) const {
    if (this == &other) {
        return true;
    }
    const auto* o = dynamic_cast<const Ssh2DsaPrivateKey*>(&other);
    return o != nullptr && o->prv_ && o->prv_.equals(prv_);
}

Ssh2DsaPrivateKey::Ssh2DsaPrivateKey(const BigInteger& p, const BigInteger& q, const BigInteger& g,
                                     const BigInteger& x, const BigInteger& y)
    : Ssh2BaseDsaPrivateKey(privateKey(p, q, g, x, y), publicHalf(p, q, g, y)) {}

}  // namespace tarnwell::ssh
