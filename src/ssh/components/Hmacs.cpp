/*
 * Computes and checks SSH packet MACs with OpenSSL's HMAC. init picks the digest from the provider
 * algorithm name and keys a context; generate and verify then check their ranges and share
 * compute, which hashes the sequence number followed by the data. The concrete classes supply
 * sizes, flags and ranking, and some override the key length. A context serves one computation at
 * a time, since each one restarts it.
 */
#include "ssh/components/Hmacs.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <array>
#include <cstring>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/components/JCEProvider.h"
#include "ssh/components/PropertyFlags.h"

namespace tarnwell::ssh {

namespace {

// Any name not listed falls through to SHA512, so a new algorithm needs its own branch here.
const char* digestOf(const std::string& providerAlgorithm) {
    if (providerAlgorithm == "HmacMD5") {
        return "MD5";
    }
    if (providerAlgorithm == "HmacRipeMd160") {
        return "RIPEMD160";
    }
    if (providerAlgorithm == "HmacSha1") {
        return "SHA1";
    }
    if (providerAlgorithm == "HmacSha256") {
        return "SHA256";
    }
    return "SHA512";
}

}  // namespace

AbstractHmac::AbstractHmac(std::string providerAlgorithm, std::size_t macSize,
                           std::size_t macLength, bool etm, SecurityLevel level, int32_t priority)
    : providerAlgorithm_(std::move(providerAlgorithm)),
      macSize_(macSize),
      macLength_(macLength),
      etm_(etm),
      level_(level),
      priority_(priority) {}

AbstractHmac::~AbstractHmac() = default;

// The property is looked up on each call, so a change affects the next init but not a context
// already keyed.
bool AbstractHmac::miscomputesKeys() {
    return component_detail::propertyIsTrue("miscomputes.ssh2.hmac.keys");
}

std::optional<std::string> AbstractHmac::getProvider() const {
    if (mac_ == nullptr) {
        return std::nullopt;
    }
    return providerName(EVP_MAC_get0_provider(mac_));
}

// A longer key is accepted and only its first keyLen bytes are used. A key that is too short
// throws before any state changes.
void AbstractHmac::init(std::span<const uint8_t> key) {
    const std::size_t keyLen = keyLength();
    if (key.size() < keyLen) {
        throw IllegalArgumentException("Key of " + std::to_string(key.size()) +
                                       " bytes is shorter than the " + std::to_string(keyLen) +
                                       " bytes " + getAlgorithm() + " needs");
    }
    try {
        const EVP_MAC* mac = JCEProvider::fetchMac("HMAC", providerAlgorithm_);
        const char* digest = digestOf(providerAlgorithm_);
        // The MAC's own digest must exist too (RIPEMD-160 may be missing from a provider).
        JCEProvider::fetchDigest(digest, providerAlgorithm_);
        EvpMacCtxPtr ctx(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(mac)));
        // Length 0 makes OpenSSL measure the string itself; the end marker closes the array.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
            OSSL_PARAM_construct_end()};
        if (!ctx || EVP_MAC_init(ctx.get(), key.data(), keyLen, params) != 1) {
            throw ProviderException(takeOpenSslError("HMAC key set-up failed"));
        }
        // Members change only after the set-up has succeeded, so a failed init leaves an earlier
        // key in use.
        mac_ = mac;
        ctx_ = std::move(ctx);
    } catch (const SshException&) {
        // SshException and its subclasses pass unchanged; anything else is wrapped, with the
        // original kept as the cause.
        throw;
    } catch (...) {
        throw SshException(std::current_exception());
    }
}

// out must have room for 64 bytes, the longest digest here, even when the MAC sent is shorter.
// Only the low 32 bits of the sequence number count: 0x100000002 is hashed as 00 00 00 02.
void AbstractHmac::compute(uint64_t sequenceNo, const uint8_t* data, std::size_t length,
                           uint8_t* out) {
    if (!ctx_) {
        throw IllegalStateException(std::string("MAC used before init"));
    }
    const uint8_t seq[4] = {uint8_t(sequenceNo >> 24), uint8_t(sequenceNo >> 16),
                            uint8_t(sequenceNo >> 8), uint8_t(sequenceNo)};
    std::size_t outLen = 0;
    // A null key restarts the context with the key from init, so each packet begins afresh without
    // the key being passed again. The || chain stops at the first failing step.
    if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx_.get(), seq, sizeof seq) != 1 ||
        (length > 0 && EVP_MAC_update(ctx_.get(), data, length) != 1) ||
        EVP_MAC_final(ctx_.get(), out, &outLen, 64) != 1) {
        throw IllegalStateException(takeOpenSslError("HMAC computation failed"));
    }
}

void AbstractHmac::generate(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                            std::size_t length, std::span<uint8_t> output,
                            std::size_t outputOffset) {
    if (offset > data.size() || length > data.size() - offset) {
        throw IllegalStateException("Input buffer of " + std::to_string(data.size()) +
                                    " bytes is too small for MAC length " + std::to_string(length));
    }
    if (outputOffset > output.size() || macLength_ > output.size() - outputOffset) {
        throw IllegalStateException("Output buffer of " + std::to_string(output.size()) +
                                    " bytes is too small for a " + std::to_string(macLength_) +
                                    "-byte MAC");
    }
    // The whole HMAC lands in a scratch array first, because compute may write more than
    // macLength_ bytes. The 12-byte variants then copy just the leading bytes, leaving the output
    // beyond them untouched.
    std::array<uint8_t, 64> full;
    compute(sequenceNo, data.data() + offset, length, full.data());
    std::memcpy(output.data() + outputOffset, full.data(), macLength_);
}

// Bad data bounds are a caller error and throw, while a MAC that is cut short simply does not
// match and gives false.
bool AbstractHmac::verify(uint64_t sequenceNo, std::span<const uint8_t> data, std::size_t offset,
                          std::size_t length, std::span<const uint8_t> mac, std::size_t macOffset) {
    if (offset > data.size() || length > data.size() - offset) {
        throw IllegalStateException("Input buffer of " + std::to_string(data.size()) +
                                    " bytes is too small for MAC length " + std::to_string(length));
    }
    if (macOffset > mac.size() || macLength_ > mac.size() - macOffset) {
        return false;
    }
    std::array<uint8_t, 64> expected;
    compute(sequenceNo, data.data() + offset, length, expected.data());
    // CRYPTO_memcmp takes the same time wherever the bytes differ; memcmp could reveal through
    // timing how many leading bytes were right.
    return CRYPTO_memcmp(expected.data(), mac.data() + macOffset, macLength_) == 0;
}

// The numbers are the full HMAC size and the length put on the wire, so HmacMD596 computes 16
// bytes and sends 12. The flag marks the ETM classes, whose last argument is one above that of
// their plain counterpart. compute ignores the flag, so the caller chooses which bytes are
// covered.
HmacMD5::HmacMD5() : AbstractHmac("HmacMD5", 16, 16, false, SecurityLevel::WEAK, 0) {}
HmacMD596::HmacMD596() : AbstractHmac("HmacMD5", 16, 12, false, SecurityLevel::WEAK, 0) {}
HmacMD5ETM::HmacMD5ETM() : AbstractHmac("HmacMD5", 16, 16, true, SecurityLevel::WEAK, 1) {}
HmacRipeMd160::HmacRipeMd160()
    : AbstractHmac("HmacRipeMd160", 20, 20, false, SecurityLevel::WEAK, 1) {}
HmacRipeMd160ETM::HmacRipeMd160ETM()
    : AbstractHmac("HmacRipeMd160", 20, 20, true, SecurityLevel::WEAK, 2) {}

HmacSha1::HmacSha1() : AbstractHmac("HmacSha1", 20, 20, false, SecurityLevel::WEAK, 5) {}
// Normally the key is as long as the SHA-1 output, 20 bytes. With the property set it is 16, and
// both ends must agree on this or no MAC will match.
std::size_t HmacSha1::keyLength() const {
    return miscomputesKeys() ? 16 : 20;
}
HmacSha196::HmacSha196() : AbstractHmac("HmacSha1", 20, 12, false, SecurityLevel::WEAK, 5) {}
std::size_t HmacSha196::keyLength() const {
    return miscomputesKeys() ? 16 : 20;
}
HmacSha1ETM::HmacSha1ETM() : AbstractHmac("HmacSha1", 20, 20, true, SecurityLevel::WEAK, 6) {}
std::size_t HmacSha1ETM::keyLength() const {
    return miscomputesKeys() ? 16 : 20;
}

HmacSha256::HmacSha256() : AbstractHmac("HmacSha256", 32, 32, false, SecurityLevel::STRONG, 2000) {}
// Lets the 96-bit variant shorten the MAC while keeping the digest and key length of the full one.
HmacSha256::HmacSha256(std::size_t macLength)
    : AbstractHmac("HmacSha256", 32, macLength, false, SecurityLevel::STRONG, 2000) {}
std::size_t HmacSha256::keyLength() const {
    return miscomputesKeys() ? 16 : 32;
}
HmacSha256_96::HmacSha256_96() : HmacSha256(12) {}

HmacSha256_at_ssh_dot_com::HmacSha256_at_ssh_dot_com()
    : AbstractHmac("HmacSha256", 32, 32, false, SecurityLevel::STRONG, 2000) {}
HmacSha256ETM::HmacSha256ETM()
    : AbstractHmac("HmacSha256", 32, 32, true, SecurityLevel::STRONG, 2001) {}
// Must follow the same rule as HmacSha256: a 32-byte key, or 16 with the property set.
std::size_t HmacSha256ETM::keyLength() const {
    return miscomputesKeys() ? 16 : 32;
}

HmacSha512::HmacSha512()
    : AbstractHmac("HmacSha512", 64, 64, false, SecurityLevel::PARANOID, 3000) {}
HmacSha512::HmacSha512(std::size_t macLength)
    : AbstractHmac("HmacSha512", 64, macLength, false, SecurityLevel::PARANOID, 3000) {}
// Of the 64 bytes computed, 12 are sent and compared.
HmacSha512_96::HmacSha512_96() : HmacSha512(12) {}
HmacSha512ETM::HmacSha512ETM()
    : AbstractHmac("HmacSha512", 64, 64, true, SecurityLevel::PARANOID, 3001) {}

}  // namespace tarnwell::ssh
