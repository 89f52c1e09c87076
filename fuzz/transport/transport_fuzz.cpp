// Peer-controlled input of the transport: the packet decoder in each format (fed in chunks, as
// the socket delivers) and the KEXINIT parser with the choice of algorithms. Every input must end
// in packets or a declared failure, never a crash, an overrun or an endless loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ssh/common/CryptoProviders.h"
#include "ssh/common/Exceptions.h"
#include "ssh/components/AesGcm.h"
#include "ssh/components/ChaCha20Poly1305.h"
#include "ssh/components/Compression.h"
#include "ssh/components/CtrCiphers.h"
#include "ssh/components/Hmacs.h"
#include "ssh/transport/KexInit.h"
#include "ssh/transport/PacketCodec.h"

using namespace tarnwell::ssh;

// libFuzzer calls this once before the first input, so the provider setup is in place for all of
// them and is not repeated.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CryptoProviders::initialize();
    return 0;
}

namespace {

// Used as cipher key, as IV and as MAC key alike. Being constant, it makes a saved input replay to
// the same decoding.
const std::vector<std::uint8_t> kKey(64, 0x42);

// Formats 1 and 2 share a cipher and differ in the MAC. Formats 3 and 4 leave the MAC null because
// those ciphers authenticate the packet themselves.
PacketProtection protection(int format) {
    PacketProtection p;
    switch (format) {
        case 1:
            p.cipher = std::make_unique<AES128Ctr>();
            p.mac = std::make_unique<HmacSha256>();
            break;
        case 2:
            p.cipher = std::make_unique<AES128Ctr>();
            p.mac = std::make_unique<HmacSha256ETM>();
            break;
        case 3:
            p.cipher = std::make_unique<AES128Gcm>();
            break;
        case 4:
            p.cipher = std::make_unique<ChaCha20Poly1305>();
            break;
        default:
            // Leaves before the init below, which would dereference a null cipher. The decoder
            // then gets a protection with neither cipher nor MAC.
            return p;
    }
    p.cipher->init(SshCipher::DECRYPT_MODE, kKey, kKey);
    if (p.mac) {
        p.mac->init(kKey);
    }
    return p;
}

// Plays the client: fixed local lists are matched against the server's. The chosen names are
// dropped, since what counts is that each call returns or throws Exception. Another exception type
// escapes and is reported as a crash.
void fuzzKexInit(std::span<const std::uint8_t> data) {
    try {
        const auto kex = KexInit::parse(data);
        static const std::string local[] = {"curve25519-sha256,ecdh-sha2-nistp256", "ssh-ed25519,rsa-sha2-512",
                                            "aes128-ctr,aes256-gcm@openssh.com", "hmac-sha2-256", "none,zlib"};
        selectNegotiatedComponent(local[0], kex.lists[KexInit::KEX]);
        selectNegotiatedComponent(local[1], kex.lists[KexInit::HOST_KEY]);
        selectNegotiatedComponent(local[2], kex.lists[KexInit::CIPHER_SC]);
        selectNegotiatedComponent(local[3], kex.lists[KexInit::MAC_SC]);
        selectNegotiatedComponent(local[4], kex.lists[KexInit::COMPRESSION_SC]);
        hasNameListMember(kex.lists[KexInit::KEX], "kex-strict-s-v00@openssh.com");
        firstName(kex.lists[KexInit::HOST_KEY]);
    } catch (const Exception&) {
    }
}

// The chunk must be at least 1, or the outer loop would never advance.
void fuzzDecoder(int format, bool compressed, std::size_t chunk, std::span<const std::uint8_t> data) {
    PacketDecoder decoder(32768 + 256);
    decoder.install(protection(format));
    if (compressed) {
        auto inflate = std::make_unique<ZLibCompression>();
        inflate->init(SshCompression::DECOMPRESS_MODE, 6);
        decoder.setCompression(std::move(inflate));
    }
    // The engine keeps what is not consumed and offers it again with the next read.
    std::vector<std::uint8_t> pending;
    std::size_t offset = 0;
    try {
        while (offset < data.size()) {
            const std::size_t n = std::min(chunk, data.size() - offset);
            pending.insert(pending.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                           data.begin() + static_cast<std::ptrdiff_t>(offset + n));
            offset += n;
            for (;;) {
                auto result = decoder.decode(pending);
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(result.consumed));
                if (result.complete) {
                    // The volatile store keeps the compiler from dropping the read, so a payload
                    // with a wrong range is really touched here.
                    volatile std::uint8_t sink = result.payload.empty() ? 0 : result.payload.back();
                    (void)sink;
                }
                // Nothing consumed means the decoder needs more bytes; without this exit the loop
                // would offer it the same partial packet forever.
                if (result.consumed == 0 || pending.empty()) {
                    break;
                }
            }
        }
    } catch (const Exception&) {
    }
}

}  // namespace

// Two control bytes come first: data[0] % 6 picks a packet format (0 to 4) or the KEXINIT parser
// (5), and data[1] shapes the feeding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    const int selector = data[0] % 6;
    if (selector == 5) {
        fuzzKexInit(rest);
        return 0;
    }
    // The low six bits give the size and the top bit scales it, for a range of 1 to 6112. For 0xC5
    // that is 1 + 5 * 97 = 486 bytes, with compression on because 0x40 is set.
    const std::size_t chunk = 1 + data[1] % 64 * (data[1] & 0x80 ? 97 : 1);
    fuzzDecoder(selector, (data[1] & 0x40) != 0, chunk, rest);
    return 0;
}
