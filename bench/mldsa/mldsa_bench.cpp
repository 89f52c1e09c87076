// Key generation, signing and verification per second for both parameter sets, and the
// composite host-key check.
// noble-bench.mjs measures @noble/post-quantum the same way for comparison.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "platform/MlDsa.h"
#include "platform/Shake.h"
#include "ssh/keys/SshMldsa44Ed25519PrivateKey.h"
#include "ssh/keys/SshMldsa87P384PrivateKey.h"

namespace {

using tarnwell::platform::MlDsaParameterSet;
using tarnwell::platform::MlDsaPrivateKey;

// Times ML-DSA key operations, the composite SSH keys built on it, and SHAKE256 on its own. Each
// function does its set-up before the `for (auto _ : state)` loop, which is the timed part, so
// what sits inside that loop defines what the row means. The registrations at the end run the same
// function once per parameter set or key type. The signing and verifying rows share the message
// below, so their figures compare like with like.
const std::vector<uint8_t> kMessage(128, 0x5A);
const std::vector<uint8_t> kContext = {'b', 'e', 'n', 'c', 'h'};

void keygen(benchmark::State& state, MlDsaParameterSet set) {
    std::array<uint8_t, 32> seed{};
    for (auto _ : state) {
        // Gives consecutive iterations different seeds, from 1 upwards; the byte wraps from 255 to
        // 0, so seeds repeat after 256 iterations.
        ++seed[0];
        benchmark::DoNotOptimize(MlDsaPrivateKey::fromSeed(set, seed));
    }
}

void sign(benchmark::State& state, MlDsaParameterSet set) {
    // A fixed seed gives every run the same key, and the fromSeed call stays out of the timed
    // loop.
    const auto key = MlDsaPrivateKey::fromSeed(set, std::vector<uint8_t>(32, 1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.sign(kMessage, kContext));
    }
}

void verify(benchmark::State& state, MlDsaParameterSet set) {
    const auto key = MlDsaPrivateKey::fromSeed(set, std::vector<uint8_t>(32, 1));
    const auto sig = key.sign(kMessage, kContext);
    for (auto _ : state) {
        // publicKey() is called in each iteration, so its cost is part of this row.
        if (!key.publicKey().verify(kMessage, kContext, sig)) {
            state.SkipWithError("verification failed");
        }
    }
}

// Verification with a fresh public key each time (decode, expand A), as a host-key check does.
void decodeAndVerify(benchmark::State& state, MlDsaParameterSet set) {
    const auto key = MlDsaPrivateKey::fromSeed(set, std::vector<uint8_t>(32, 1));
    const auto sig = key.sign(kMessage, kContext);
    // Encoded once before the loop, so that the loop pays for decoding only.
    const auto pk = key.publicKey().encoded();
    for (auto _ : state) {
        const auto pub = tarnwell::platform::MlDsaPublicKey::fromEncoded(set, pk);
        benchmark::DoNotOptimize(pub.verify(kMessage, kContext, sig));
    }
}

// A host-key check with a composite key: decode the blob, then verify the wrapped signature.
template <typename PrivateKey, typename PublicKey>
void compositeDecodeAndVerify(benchmark::State& state) {
    const auto pair = PrivateKey::generateKeyPair();
    const auto blob = pair.getPublicKey()->getEncoded();
    const auto sig = pair.sign(pair.getPublicKey().get(), PublicKey::NAME, kMessage);
    for (auto _ : state) {
        // Constructed inside the loop so that no decoded state carries over from the previous
        // iteration.
        PublicKey key;
        key.init(blob, 0, static_cast<int>(blob.size()));
        if (!key.verifySignature(sig, kMessage)) {
            state.SkipWithError("verification failed");
        }
    }
}

void shake256(benchmark::State& state) {
    std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarnwell::platform::shake256(in, 32));
    }
    // Counts input bytes: 1000 iterations at range 4096 report 4,096,000 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The second argument only names the row (keygen/MlDsa44); the third is passed as `set`.
BENCHMARK_CAPTURE(keygen, MlDsa44, MlDsaParameterSet::MlDsa44);
BENCHMARK_CAPTURE(keygen, MlDsa87, MlDsaParameterSet::MlDsa87);
BENCHMARK_CAPTURE(sign, MlDsa44, MlDsaParameterSet::MlDsa44);
BENCHMARK_CAPTURE(sign, MlDsa87, MlDsaParameterSet::MlDsa87);
BENCHMARK_CAPTURE(verify, MlDsa44, MlDsaParameterSet::MlDsa44);
BENCHMARK_CAPTURE(verify, MlDsa87, MlDsaParameterSet::MlDsa87);
BENCHMARK_CAPTURE(decodeAndVerify, MlDsa44, MlDsaParameterSet::MlDsa44);
BENCHMARK_CAPTURE(decodeAndVerify, MlDsa87, MlDsaParameterSet::MlDsa87);
// The two types must belong together: the public type decodes the blob that the private type's
// pair encoded.
BENCHMARK_TEMPLATE(compositeDecodeAndVerify, tarnwell::ssh::SshMldsa44Ed25519PrivateKey,
                   tarnwell::ssh::SshMldsa44Ed25519PublicKey);
BENCHMARK_TEMPLATE(compositeDecodeAndVerify, tarnwell::ssh::SshMldsa87P384PrivateKey,
                   tarnwell::ssh::SshMldsa87P384PublicKey);
BENCHMARK(shake256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
