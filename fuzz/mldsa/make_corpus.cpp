// Writes the seed corpus of mldsa_fuzzer: valid keys, blobs and signatures for every mode.
// Usage: mldsa_fuzz_corpus <directory>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "FuzzKeys.h"
#include "ssh/common/ByteArrayWriter.h"

using namespace tarnwell;
using namespace tarnwell::fuzz_mldsa;

namespace {

// Builds each seed as one file holding a mode byte and then the fields that mode parses, joined
// without separators. main sets this directory before any seed is made, because write reads it for
// every path. The valid signatures are verified before they are written, and a failure ends the
// program; the deliberately refused forms are written without that check.
std::string dir;

// The seeds are only worth having if the target accepts them.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << what << ": the signature does not verify\n";
        std::exit(1);
    }
}

void write(const std::string& name, uint8_t mode,
           std::initializer_list<std::span<const uint8_t>> parts) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.put(static_cast<char>(mode));
    for (auto p : parts) {
        f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
}

void mlDsa(const std::string& name, Mode mode, platform::MlDsaParameterSet set, uint8_t seed) {
    const auto key = platform::MlDsaPrivateKey::fromSeed(set, seedOf(seed));
    const std::array<uint8_t, 32> zero{};
    // Fixed bytes in place of fresh randomness keep the signature, and so the seed file, the same
    // on every run.
    const auto sig = key.sign(kMessage, {}, zero);
    check(key.publicKey().verify(kMessage, {}, sig), name);
    write(name, mode, {key.publicKey().encoded(), sig});
    // The target reads the low bit of this byte, so it must stay 1 for MlDsa87 and 0 for MlDsa44.
    const uint8_t which = set == platform::MlDsaParameterSet::MlDsa87 ? 1 : 0;
    write(name + "-secret", kMlDsaSecretKey, {std::span(&which, 1), key.encoded()});
}

void composite(const std::string& name, Mode initMode, Mode verifyMode,
               const ssh::SshPrivateKey& key, const ssh::SshPublicKey& pub) {
    const auto blob = pub.getEncoded();
    write(name + "-blob", initMode, {blob});
    const auto body = key.sign(kMessage, pub.getAlgorithm());
    check(pub.verifySignature(body, kMessage), name);
    // Length byte of the verify modes: the seed reads 4, "fuzz", then the signature.
    const uint8_t n = kMessage.size();
    write(name + "-sig", verifyMode, {std::span(&n, 1), kMessage, body});
    // The same signature once more, now preceded by the algorithm name, with each of the two
    // strings carrying its own length.
    ssh::ByteArrayWriter w;
    w.writeString(pub.getAlgorithm());
    w.writeBinaryString(body);
    write(name + "-wrapped-sig", verifyMode, {std::span(&n, 1), kMessage, w.view()});
}

// The forms the decoder refuses: a 2689-byte composite key (point without its length) and a
// body with the mpints moved to offset 4896.
void refusedForms() {
    const auto& key = composite87();
    const auto pub = key.getPublicKey();
    const auto composite = *pub->getCompositePublicKey();
    // The first 2592 bytes are the ML-DSA-87 public key. Resuming at 2596 drops the four length
    // bytes, and the 97-byte uncompressed P-384 point brings the total to 2689.
    std::vector<uint8_t> shortForm(composite.begin(), composite.begin() + 2592);
    shortForm.insert(shortForm.end(), composite.begin() + 2596, composite.end());
    ssh::ByteArrayWriter blob;
    blob.writeString(pub->getAlgorithm());
    blob.writeBinaryString(shortForm);
    write("mldsa87-p384-2689-blob", kComposite87Init, {blob.view()});

    const auto body = key.sign(kMessage, pub->getAlgorithm());
    std::vector<uint8_t> moved(body.begin(), body.begin() + 4627);
    // The ML-DSA-87 signature ends at 4627, so 269 zero bytes push what follows to 4896.
    moved.resize(4896, 0);
    moved.insert(moved.end(), body.begin() + 4627, body.end());
    const uint8_t n = kMessage.size();
    write("mldsa87-p384-4896-sig", kComposite87Verify, {std::span(&n, 1), kMessage, moved});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <directory>\n";
        return 2;
    }
    // The directory must already exist, since opening a file for writing does not create it.
    dir = argv[1];
    mlDsa("mldsa44", kMlDsa44Verify, platform::MlDsaParameterSet::MlDsa44, 5);
    mlDsa("mldsa87", kMlDsa87Verify, platform::MlDsaParameterSet::MlDsa87, 6);
    composite("mldsa44-ed25519", kComposite44Init, kComposite44Verify, composite44(),
              *composite44().getPublicKey());
    composite("mldsa87-p384", kComposite87Init, kComposite87Verify, composite87(),
              *composite87().getPublicKey());
    refusedForms();
    return 0;
}
