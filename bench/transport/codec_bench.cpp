// The packet path of the transport.

// One 32 KiB payload encoded into a packet and decoded back in place, per iteration,
// next to the cipher alone encrypting and decrypting the same packet bytes in place (what the
// codec adds: framing, padding, the copy of the payload into the packet, the checks).

#include <benchmark/benchmark.h>

#include <cstring>

#include "ssh/components/ChaCha20Poly1305.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/transport/PacketCodec.h"

namespace {

using namespace tarnwell::ssh;

constexpr std::size_t kPayload = 32 * 1024;

std::unique_ptr<SshCipher> cipher(const char* name, int mode) {
    auto c = ComponentManager::getInstance().supportedSsh2CiphersCS().getInstance(name);
    std::vector<std::uint8_t> key(64, 0x24);
    c->init(mode, key, key);
    return c;
}

void BM_CodecEncodeDecode(benchmark::State& state, const char* name) {
    PacketEncoder encoder;
    PacketDecoder decoder(kPayload + 1024);
    encoder.install({cipher(name, SshCipher::ENCRYPT_MODE), nullptr});
    decoder.install({cipher(name, SshCipher::DECRYPT_MODE), nullptr});
    std::vector<std::uint8_t> payload(kPayload, 0x61);
    payload[0] = 94;
    std::vector<std::uint8_t> wire(encoder.maximumPacketSize(kPayload) + 64);
    for (auto _ : state) {
        const std::size_t n = encoder.encode(payload, wire);
        auto result = decoder.decode(std::span<std::uint8_t>(wire.data(), n));
        if (!result.complete || result.payload.size() != kPayload || result.payload[1] != 0x61) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(result.payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// The cipher alone over the same packet layout: encrypt with tag, then decrypt and check.
void BM_CipherAlone(benchmark::State& state, const char* name) {
    auto enc = cipher(name, SshCipher::ENCRYPT_MODE);
    auto dec = cipher(name, SshCipher::DECRYPT_MODE);
    const bool chacha = std::strstr(name, "chacha") != nullptr;
    const std::size_t length = 1 + kPayload + 11;  // padding makes L a multiple of 16
    std::vector<std::uint8_t> packet(4 + length + 16, 0x61);
    auto* cc = dynamic_cast<ChaCha20Poly1305*>(enc.get());
    auto* cd = dynamic_cast<ChaCha20Poly1305*>(dec.get());
    std::uint64_t seq = 0;
    for (auto _ : state) {
        if (chacha) {
            auto field = cc->writePacketLength(static_cast<int32_t>(length), UnsignedInteger64(seq));
            std::memcpy(packet.data(), field.data(), 4);
            enc->transform(packet, 4, length + 16);
            cd->readPacketLength(packet, UnsignedInteger64(seq));
            dec->transform(packet, 4, length + 16);
        } else {
            packet[0] = 0;
            packet[1] = static_cast<std::uint8_t>(length >> 16);
            packet[2] = static_cast<std::uint8_t>(length >> 8);
            packet[3] = static_cast<std::uint8_t>(length);
            enc->transform(std::span<const std::uint8_t>(packet), 0, packet, 0, 4 + length);
            dec->transform(std::span<const std::uint8_t>(packet), 0, packet, 0, 4 + length + 16);
        }
        ++seq;
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

BENCHMARK_CAPTURE(BM_CodecEncodeDecode, aes128_gcm, "aes128-gcm@openssh.com");
BENCHMARK_CAPTURE(BM_CipherAlone, aes128_gcm, "aes128-gcm@openssh.com");
BENCHMARK_CAPTURE(BM_CodecEncodeDecode, chacha20_poly1305, "chacha20-poly1305@openssh.com");
BENCHMARK_CAPTURE(BM_CipherAlone, chacha20_poly1305, "chacha20-poly1305@openssh.com");

}  // namespace

BENCHMARK_MAIN();
