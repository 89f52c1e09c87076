// Encrypt-and-MAC throughput per 32 KiB packet, ours next to OpenSSL's own EVP AEADs on the same
// buffers.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "ssh/common/CryptoProviders.h"
#include "ssh/common/UnsignedInteger64.h"
#include "ssh/components/AesGcm.h"
#include "ssh/components/ChaCha20.h"
#include "ssh/components/ChaCha20Poly1305.h"
#include "ssh/components/ComponentCatalogue.h"
#include "ssh/components/ComponentFactory.h"
#include "ssh/components/CtrCiphers.h"
#include "ssh/components/Hmacs.h"
#include "ssh/components/Umac.h"

namespace {

using namespace tarnwell::ssh;

// Measures sealing of a 32 KiB body in place, first as cipher plus MAC, then as combined AEAD
// ciphers, then as the single primitives those are built from. Keys and packets come from one
// deterministic filler, and a packet is reused across iterations, so a round encrypts the output
// of the one before. Rates count the 32768 body bytes and leave out length field and tag, which
// keeps the rows comparable.
constexpr std::size_t kPacket = 32768;

// The pattern is the same on each run: the bytes start 7, 138, 13, the third being 269 reduced
// modulo 256.
std::vector<uint8_t> filled(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return v;
}

// Initialised at namespace scope, so the providers are set up before main starts a benchmark.
const auto kProviders = CryptoProviders::initialize();

// Cipher over the body, encrypt-then-MAC over length field and body, tag after the packet.
template <class Mac>
void cipherEtm(benchmark::State& state, std::unique_ptr<SshCipher> cipher) {
    Mac mac;
    // One 64-byte buffer serves as both the cipher's key and IV and as the MAC key. AES-128 needs
    // just 16 bytes for its key, so init has to accept more than it uses.
    const auto key = filled(64);
    cipher->init(SshCipher::ENCRYPT_MODE, key, key);
    mac.init(key);
    std::vector<uint8_t> packet = filled(4 + kPacket + mac.getMacLength());
    uint64_t seq = 0;
    for (auto _ : state) {
        // Encryption has to come first because the MAC covers the ciphertext. The body starts at
        // offset 4, leaving the length field readable; the tag goes to offset 32772, behind the
        // bytes it covers.
        cipher->transform(packet, 4, kPacket);
        mac.generate(seq++, packet, 0, 4 + kPacket, packet, 4 + kPacket);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

void BM_Aes128CtrHmacSha256Etm(benchmark::State& state) {
    cipherEtm<HmacSha256ETM>(state, std::make_unique<AES128Ctr>());
}
void BM_Aes128CtrUmac64Etm(benchmark::State& state) {
    cipherEtm<Umac64OpenSshEtm>(state, std::make_unique<AES128Ctr>());
}

void BM_Umac64Only(benchmark::State& state) {
    Umac64OpenSshEtm mac;
    mac.init(filled(16));
    // There is no length field here: the MAC covers 32768 bytes and its 8-byte tag follows them.
    std::vector<uint8_t> packet = filled(kPacket + 8);
    uint64_t seq = 0;
    for (auto _ : state) {
        mac.generate(seq++, packet, 0, kPacket, packet, kPacket);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

void BM_Aes256Gcm(benchmark::State& state) {
    AES256Gcm c;
    const auto key = filled(32);
    c.init(SshCipher::ENCRYPT_MODE, key, key);
    std::vector<uint8_t> packet = filled(4 + kPacket + 16);
    for (auto _ : state) {
        // The range begins at the length field, which GCM authenticates without encrypting. The
        // count leaves out the 16 bytes reserved for the tag, unlike the ChaCha20Poly1305 call
        // below, which includes them.
        c.transform(packet, 0, 4 + kPacket);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

void BM_ChaCha20Poly1305(benchmark::State& state) {
    ChaCha20Poly1305 c;
    // No IV is passed, since the nonce comes from the packet's sequence number. The 64 bytes are
    // two 32-byte keys, one for the length field and one for the body.
    c.init(SshCipher::ENCRYPT_MODE, {}, filled(64));
    std::vector<uint8_t> packet = filled(4 + kPacket + 16);
    uint64_t seq = 0;
    for (auto _ : state) {
        // Has to run before transform, which receives no sequence number of its own. The four
        // encrypted length bytes are put in front of the body so that they are in place when the
        // tag is computed.
        auto len = c.writePacketLength(int32_t(kPacket), UnsignedInteger64::fromUnsigned(seq++));
        std::copy(len.begin(), len.end(), packet.begin());
        c.transform(packet, 4, kPacket + 16);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
    state.SetLabel(ChaCha20::implementation());
}

void BM_ChaCha20Only(benchmark::State& state) {
    const auto key = filled(32);
    const std::vector<uint8_t> nonce(8, 1);
    std::vector<uint8_t> packet = filled(kPacket);
    for (auto _ : state) {
        // Built anew for each packet because the nonce changes per packet in real use, so setup is
        // part of the measured cost.
        ChaCha20 c(key, nonce, 1);
        c.encrypt(packet, packet);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

void BM_Poly1305Only(benchmark::State& state) {
    const auto key = filled(32);
    std::vector<uint8_t> packet = filled(kPacket);
    uint8_t tag[16];
    for (auto _ : state) {
        Poly1305::mac(std::span<const uint8_t, 32>(key.data(), 32), packet,
                      std::span<uint8_t, 16>(tag, 16));
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

// OpenSSL's own AEAD on the same packet shape: 4 length bytes as AAD, tag after the body.
void opensslAead(benchmark::State& state, const char* name, std::size_t keyLen, int ivLen) {
    // The fetch and the key setup stay outside the loop, so an iteration pays for a new IV and the
    // data alone.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto key = filled(keyLen);
    std::vector<uint8_t> iv = filled(12);
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
    // The IV length must be set before an IV is loaded, which is why the init above passes a null
    // one.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, ivLen, nullptr);
    std::vector<uint8_t> packet = filled(4 + kPacket + 16);
    int outl = 0;
    for (auto _ : state) {
        ++iv[11];
        // Null cipher and key keep those already loaded; this call just restarts the context with
        // the changed IV.
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr);
        // A null output marks the 4 length bytes as additional data: authenticated, not encrypted.
        EVP_EncryptUpdate(ctx, nullptr, &outl, packet.data(), 4);
        EVP_EncryptUpdate(ctx, packet.data() + 4, &outl, packet.data() + 4, int(kPacket));
        // Yields no further ciphertext for these ciphers but completes the tag, so it must precede
        // the request for it.
        EVP_EncryptFinal_ex(ctx, packet.data() + 4 + kPacket, &outl);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, packet.data() + 4 + kPacket);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void BM_OpenSslChaCha20Poly1305(benchmark::State& state) {
    opensslAead(state, "ChaCha20-Poly1305", 32, 12);
}
void BM_OpenSslAes256Gcm(benchmark::State& state) {
    opensslAead(state, "AES-256-GCM", 32, 12);
}

BENCHMARK(BM_Aes128CtrHmacSha256Etm);
BENCHMARK(BM_Aes128CtrUmac64Etm);
BENCHMARK(BM_Umac64Only);
BENCHMARK(BM_Aes256Gcm);
BENCHMARK(BM_OpenSslAes256Gcm);
BENCHMARK(BM_ChaCha20Poly1305);
BENCHMARK(BM_OpenSslChaCha20Poly1305);
BENCHMARK(BM_ChaCha20Only);
BENCHMARK(BM_Poly1305Only);

}  // namespace

BENCHMARK_MAIN();
