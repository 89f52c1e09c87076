// Sign and verify through the key classes against raw OpenSSL EVP calls on the same keys. The
// difference is our overhead: blob wrapping and parsing, engine lookup, DER conversion.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/SshEd25519PrivateKeyJCE.h"
#include "ssh/keys/SshPrivateKey.h"

using namespace tarnwell::ssh;

namespace {

// Compares signing and verifying through SshKeyPair with direct EVP calls, for one key of each of
// three types. The benchmark argument picks a Subject, and the raw rows unwrap the EVP_PKEY from
// that same pair, so both sides work with identical keys and the same message(). Signatures to be
// verified are made before the loop.
struct Subject {
    const char* name;
    const char* digest;  // for raw EVP; null for EdDSA
    SshKeyPair pair;
};

// All three pairs are generated on the first call, which the benchmarks make before their loops,
// so slow RSA generation isn't timed. The index isn't checked: it must be 0 to 2, as registered
// below.
Subject& subject(int which) {
    static Subject subjects[] = {
        {"ssh-ed25519", nullptr, JCEComponentManager::generateEd25519KeyPair()},
        {"ecdsa-sha2-nistp256", "SHA256", JCEComponentManager::generateEcdsaKeyPair(256)},
        {"rsa-sha2-256", "SHA256", JCEComponentManager::generateRsaKeyPair(3072)},
    };
    return subjects[which];
}

const std::vector<std::uint8_t>& message() {
    // About the size of a user-authentication request's signed data.
    static const std::vector<std::uint8_t> data(400, 0x5A);
    return data;
}

// Ed25519 keys don't derive from the common JCE class and take the second cast, which throws
// std::bad_cast for any other type. Callers borrow the pointer and don't free it.
EVP_PKEY* rawPrivateKey(const Subject& s) {
    if (auto* jce = dynamic_cast<const Ssh2BaseJCEPrivateKey*>(s.pair.getPrivateKey().get())) {
        return jce->getJCEPrivateKey();
    }
    return dynamic_cast<const SshEdDsaPrivateKey&>(*s.pair.getPrivateKey()).getJCEPrivateKey();
}

EVP_PKEY* rawPublicKey(const Subject& s) {
    return s.pair.getPublicKey()->getJCEPublicKey();
}

void BM_OurSign(benchmark::State& state) {
    Subject& s = subject(static_cast<int>(state.range(0)));
    state.SetLabel(s.name);
    for (auto _ : state) {
        // The name doubles as the signature algorithm, so the RSA key signs with rsa-sha2-256.
        benchmark::DoNotOptimize(s.pair.sign(s.pair.getPublicKey().get(), s.name, message()));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OurVerify(benchmark::State& state) {
    Subject& s = subject(static_cast<int>(state.range(0)));
    state.SetLabel(s.name);
    const auto sig = s.pair.sign(s.pair.getPublicKey().get(), s.name, message());
    for (auto _ : state) {
        if (!s.pair.getPublicKey()->verifySignature(sig, message())) {
            state.SkipWithError("verification failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawSign(benchmark::State& state) {
    Subject& s = subject(static_cast<int>(state.range(0)));
    state.SetLabel(s.name);
    EVP_PKEY* key = rawPrivateKey(s);
    std::vector<unsigned char> sig(1024);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Reset each time because EVP_DigestSign replaces it with the actual length. ECDSA
        // signatures vary in size, so a short one would leave too little room for the next.
        std::size_t len = sig.size();
        EVP_DigestSignInit_ex(ctx, nullptr, s.digest, nullptr, nullptr, key, nullptr);
        EVP_DigestSign(ctx, sig.data(), &len, message().data(), message().size());
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(sig.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawVerify(benchmark::State& state) {
    Subject& s = subject(static_cast<int>(state.range(0)));
    state.SetLabel(s.name);
    EVP_PKEY* key = rawPublicKey(s);
    std::vector<unsigned char> sig(1024);
    std::size_t len = sig.size();
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit_ex(ctx, nullptr, s.digest, nullptr, nullptr, rawPrivateKey(s), nullptr);
        // len now holds the real signature length, which the verify loop passes on in place of the
        // buffer's 1024.
        EVP_DigestSign(ctx, sig.data(), &len, message().data(), message().size());
        EVP_MD_CTX_free(ctx);
    }
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit_ex(ctx, nullptr, s.digest, nullptr, nullptr, key, nullptr);
        if (EVP_DigestVerify(ctx, sig.data(), len, message().data(), message().size()) != 1) {
            state.SkipWithError("verification failed");
        }
        EVP_MD_CTX_free(ctx);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The same range for all four keeps each argument on the same key in every row.
BENCHMARK(BM_OurSign)->DenseRange(0, 2);
BENCHMARK(BM_RawSign)->DenseRange(0, 2);
BENCHMARK(BM_OurVerify)->DenseRange(0, 2);
BENCHMARK(BM_RawVerify)->DenseRange(0, 2);

BENCHMARK_MAIN();
