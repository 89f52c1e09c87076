// ML-DSA public keys and signatures, and the two composite key classes, fed what a peer could
// send. A composite blob that decodes must encode back to the very same bytes: only the forms
// getEncoded writes are accepted.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "FuzzKeys.h"

using namespace tarnwell;
using namespace tarnwell::fuzz_mldsa;

namespace {

// Sends the bytes after the mode byte to plain ML-DSA verification, a composite blob decoder,
// composite verification or the secret-key decoder. Plain verification cuts the public key off the
// front by the set's fixed size, takes the rest as the signature, and returns early if the key is
// incomplete. A std::exception counts as a refusal in every mode, whereas a broken round trip
// traps.
void mlDsaVerify(platform::MlDsaParameterSet set, std::span<const uint8_t> in) {
    const auto sizes = platform::mlDsaSizes(set);
    if (in.size() < sizes.publicKey) {
        return;
    }
    const auto key = platform::MlDsaPublicKey::fromEncoded(set, in.first(sizes.publicKey));
    key.verify(kMessage, {}, in.subspan(sizes.publicKey));
}

// Only the first init may refuse the blob. Once accepted, its encoding must equal the input,
// decode again without throwing, and give an equal key with the same hash code.
template <typename PublicKey>
void compositeInit(std::span<const uint8_t> blob) {
    PublicKey key;
    try {
        key.init(blob, 0, static_cast<int>(blob.size()));
    } catch (const std::exception&) {
        return;
    }
    const auto encoded = key.getEncoded();
    if (!std::equal(encoded.begin(), encoded.end(), blob.begin(), blob.end())) {
        // A trap rather than a throw, since the caller's catch would swallow a std::exception.
        __builtin_trap();
    }
    key.getFingerprint();
    PublicKey again;
    try {
        again.init(encoded, 0, static_cast<int>(encoded.size()));
    } catch (...) {
        __builtin_trap();
    }
    if (!again.equals(key) || again.hashCode() != key.hashCode()) {
        __builtin_trap();
    }
}

void compositeVerify(const ssh::SshPublicKey& key, std::span<const uint8_t> in) {
    if (in.empty()) {
        return;
    }
    // Clamped so both subspans stay in range: a length byte of 200 with 9 bytes after it gives n =
    // 9 and an empty signature. The empty check above protects in[0] and the subtraction.
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    key.verifySignature(in.subspan(1 + n), in.subspan(1, n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Static, so the fixed keys are derived once and not for every input.
    static const auto pub44 = composite44().getPublicKey();
    static const auto pub87 = composite87().getPublicKey();
    const std::span<const uint8_t> in(data + 1, size - 1);
    try {
        switch (data[0] % kModes) {
            case kMlDsa44Verify:
                mlDsaVerify(platform::MlDsaParameterSet::MlDsa44, in);
                break;
            case kMlDsa87Verify:
                mlDsaVerify(platform::MlDsaParameterSet::MlDsa87, in);
                break;
            case kComposite44Init:
                compositeInit<ssh::SshMldsa44Ed25519PublicKey>(in);
                break;
            case kComposite87Init:
                compositeInit<ssh::SshMldsa87P384PublicKey>(in);
                break;
            case kComposite44Verify:
                compositeVerify(*pub44, in);
                break;
            case kComposite87Verify:
                compositeVerify(*pub87, in);
                break;
            case kMlDsaSecretKey:
                if (!in.empty()) {
                    // The low bit picks the set, matching the 1 or 0 the corpus generator writes
                    // there.
                    platform::MlDsaPrivateKey::fromEncoded(
                        in[0] & 1 ? platform::MlDsaParameterSet::MlDsa87
                                  : platform::MlDsaParameterSet::MlDsa44,
                        in.subspan(1));
                }
                break;
        }
    } catch (const std::exception&) {
    }
    return 0;
}
