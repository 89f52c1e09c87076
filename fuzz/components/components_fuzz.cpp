// Peer-controlled inputs of the algorithm components: compressed payloads, AEAD packets and
// MAC'd data, plus the name-list operations the settings file drives. Every input must end in a
// result or a declared failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ssh/common/CryptoProviders.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/UnsignedInteger64.h"
#include "ssh/components/AesGcm.h"
#include "ssh/components/ChaCha20Poly1305.h"
#include "ssh/components/ComponentCatalogue.h"
#include "ssh/components/ComponentFactory.h"
#include "ssh/components/Compression.h"
#include "ssh/components/Umac.h"

using namespace tarnwell::ssh;

// Runs one algorithm component per input, picked by the first byte modulo 5. The providers are set
// up once here, before the first input arrives. The remaining bytes become a mutable copy that the
// chosen case unpacks, decrypts, authenticates or reads as names, with a fixed 64-byte key
// wherever one is needed. An Exception ends the case normally, while anything else thrown reaches
// the fuzzer as a crash.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CryptoProviders::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t selector = data[0] % 5;
    std::vector<uint8_t> body(data + 1, data + size);
    const std::vector<uint8_t> key(64, 0x42);
    try {
        switch (selector) {
            case 0: {
                // Packets of a zlib stream split where the input says.
                ZLibCompression z;
                z.init(SshCompression::DECOMPRESS_MODE, 6);
                std::size_t pos = 0;
                while (pos < body.size()) {
                    // The byte at pos is both stream data and the size of the next piece, from 1
                    // to 64, so the loop always advances and the cap keeps it inside body. With a
                    // 10-byte body starting 0x78 (120), 120 % 64 + 1 asks for 57 and gets 10.
                    const std::size_t n = std::min<std::size_t>(body.size() - pos, 1 + body[pos] % 64);
                    z.uncompress(body, pos, n);
                    pos += n;
                }
                break;
            }
            case 1: {
                ChaCha20Poly1305 c;
                c.init(SshCipher::DECRYPT_MODE, {}, key);
                // Four length bytes and a 16-byte tag are the minimum. Below four bytes the
                // unsigned body.size() - 4 would wrap; at exactly 20, transform is handed 16.
                if (body.size() < 4 + 16) {
                    break;
                }
                c.readPacketLength(body, UnsignedInteger64::fromUnsigned(body.size()));
                c.transform(body, 4, body.size() - 4);
                break;
            }
            case 2: {
                AES128Gcm g;
                g.init(SshCipher::DECRYPT_MODE, key, key);
                // No size guard here, so empty and very short bodies reach transform as well.
                g.transform(body, 0, body.size());
                break;
            }
            case 3: {
                // Rebuilt for each input because removeAllBut changes it, and the calls after it
                // work on what is left.
                ComponentFactory<SshCipher> f;
                for (const auto& factory : ComponentCatalogue::ciphers()) {
                    f.add(factory);
                }
                const std::string text(body.begin(), body.end());
                f.removeAllBut(text);
                f.createDelimitedList(text);
                std::vector<std::string> names;
                std::size_t start = 0;
                // Runs one step past the end so that the last name is pushed too; "a,,b" gives
                // "a", "" and "b", and empty text gives one empty name.
                for (std::size_t i = 0; i <= text.size(); ++i) {
                    if (i == text.size() || text[i] == ',') {
                        names.push_back(text.substr(start, i - start));
                        start = i + 1;
                    }
                }
                f.order(names);
                break;
            }
            case 4: {
                Umac64 u;
                u.init(key);
                std::vector<uint8_t> tag(8);
                u.generate(body.size(), body, 0, body.size(), tag, 0);
                u.verify(body.size(), body, 0, body.size(), tag, 0);
                break;
            }
        }
    } catch (const Exception&) {
        // Declared failures: corrupt input, bad tags, nothing usable.
    }
    return 0;
}
