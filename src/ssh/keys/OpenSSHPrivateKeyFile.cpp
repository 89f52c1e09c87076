/*
 * Turns the bytes of one PEM block into a key pair, either from a DER body or from the
 * openssh-key-v1 container. toKeyPair picks the route by block type. Inside, a failure that has
 * been judged travels as KeyFileError, whose flag says whether the passphrase or the file is to
 * blame, and toKeyPair turns that flag into the exception the caller sees. A private key is tested
 * against its public half before it is returned. The object keeps only the file's bytes and the
 * last comment, so each call parses and decrypts afresh.
 */
#include "ssh/keys/OpenSSHPrivateKeyFile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/SshException.h"
#include "ssh/components/CbcCiphers.h"
#include "ssh/keys/BCryptKDF.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/KeyFileErrors.h"
#include "ssh/keys/ECUtils.h"
#include "ssh/keys/PEMReader.h"
#include "ssh/keys/PassphraseKey.h"
#include "ssh/keys/SimpleASNReader.h"
#include "ssh/keys/Ssh2DsaPrivateKey.h"
#include "ssh/keys/Ssh2DsaPublicKey.h"
#include "ssh/keys/Ssh2EcdsaSha2NistPrivateKey.h"
#include "ssh/keys/Ssh2EcdsaSha2NistPublicKey.h"
#include "ssh/keys/Ssh2RsaPrivateKey.h"
#include "ssh/keys/Ssh2RsaPublicKey.h"
#include "ssh/keys/SshEd25519PrivateKeyJCE.h"
#include "ssh/keys/SshPublicKeyFileFactory.h"

namespace tarnwell::ssh {

namespace {

// One text for an absent passphrase, a section that is not whole blocks, a failed tag and check
// words that differ, so these cases look alike to the user.
constexpr char kInvalidPassphrase[] = "The passphrase supplied was invalid!";
// These are 14 characters; the zero byte that ends the magic in the file is not among them, so
// readers step over it with readView(1).
constexpr std::string_view kMagic = "openssh-key-v1";
// GCM and Poly1305 tags are both 16 bytes. The tag lies behind the length-prefixed private
// section, not inside it.
constexpr size_t kAeadTagLength = 16;

// Makes no copy: the view holds only as long as the bytes behind it.
std::string_view asText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A failure while the key is being read; `passphraseProblem` sends the caller back for another
// passphrase, otherwise the file itself is at fault.
struct KeyFileError {
    std::string message;
    bool passphraseProblem;
};

// KeyFileError has no std::exception base, so a handler for std::exception cannot catch it and
// replace its flag.
[[noreturn]] void fileError(std::string message) {
    throw KeyFileError{std::move(message), false};
}

// One line for the debug log: never key material, only what went wrong.
void logFailure(const std::string& message) {
    Log::debug("OpenSSHPrivateKeyFile: {}", message);
}

// The tests run from the most specific kind to the most general; what() is the last resort.
std::string messageOf(const std::exception& e) {
    // A damaged length field can ask for more memory than there is, so running out is reported as
    // a corrupt file.
    if (dynamic_cast<const std::bad_alloc*>(&e)) {
        return "An error occurred parsing a private key file! Is the file corrupt?";
    }
    if (isReaderFailure(e)) {
        // A bare reader failure ("IndexOutOfBoundsException") tells the user nothing.
        return "The private key file is truncated or damaged: " + keyFileDamage(e);
    }
    // Our own exceptions may carry no message; the name of their kind then stands in for it.
    if (auto* ours = dynamic_cast<const Exception*>(&e)) {
        return ours->hasMessage() ? *ours->message() : std::string(ours->kindName());
    }
    return e.what();
}

// Parsing is the test: an IOException from the reader means there is no block, while other
// exceptions pass out to the caller.
bool holdsBlock(std::string_view text) {
    try {
        PEMReader reader(text);
        return true;
    } catch (const IOException&) {
        return false;
    }
}

// The text from the key's block on: "openssl ecparam -genkey" writes a block of the curve's
// parameters before the key, which the key's own OID repeats.
std::string_view keyBlockText(std::string_view text) {
    constexpr std::string_view kParametersEnd = "-----END EC PARAMETERS-----";
    // Only the type of the first block counts, so a file that starts with its key comes back
    // unchanged.
    if (PEMReader(text).getType() != "EC PARAMETERS") {
        return text;
    }
    const size_t end = text.find(kParametersEnd);
    if (end == std::string_view::npos) {
        return text;
    }
    const auto rest = text.substr(end + kParametersEnd.size());
    // The parameters are skipped only if a block can be read after them. Otherwise the whole text
    // stays, and toKeyPair rejects "EC PARAMETERS" as an unsupported type.
    return holdsBlock(rest) ? rest : text;
}

// DER integers are signed: the bytes 00 C3 mean 195, while C3 alone would mean -61. Reading them
// as two's complement keeps a number with its top bit set positive, thanks to the leading zero.
BigInteger readInteger(SimpleASNReader& asn) {
    asn.assertByte(0x02);
    const auto bytes = asn.getData();
    return BigInteger::fromTwosComplement(bytes);
}

// The public-key blob that a private section's public fields spell out.
std::vector<uint8_t> rsaBlob(const BigInteger& e, const BigInteger& n) {
    ByteArrayWriter w;
    w.writeString("ssh-rsa");
    // The blob puts e before n, the container's private section n before e. The result is compared
    // byte by byte, so the order here must be the blob's.
    w.writeBigInteger(e);
    w.writeBigInteger(n);
    return w.toByteArray();
}

// Decrypts an AEAD-protected private section in place after checking its tag.
void decryptAead(const std::string& cipherName, std::span<const uint8_t> derived,
                 std::span<uint8_t> section, std::span<const uint8_t> tag) {
    // A tag that fails is blamed on the passphrase, because a key derived from the wrong one gives
    // the same result as damaged ciphertext.
    auto fail = [] { throw KeyFileError{kInvalidPassphrase, true}; };
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int out = 0;
    if (cipherName == "chacha20-poly1305@openssh.com") {
        // Main key first; Poly1305 key from block 0 over the ciphertext alone, payload from
        // block 1, sequence number 0.
        std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> chacha(
            EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr), EVP_CIPHER_free);
        // OpenSSL's ChaCha20 takes the block counter, little-endian, at the front of these 16
        // bytes and the nonce behind it. All zeros therefore select block 0.
        uint8_t iv[16] = {0};
        uint8_t polyKey[32] = {0};
        uint8_t computed[16];
        size_t macLength = 0;
        std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
            EVP_MAC_fetch(nullptr, "POLY1305", nullptr), EVP_MAC_free);
        std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> macCtx(
            mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, EVP_MAC_CTX_free);
        // Encrypting 32 zero bytes leaves the bare keystream in polyKey, and that is the Poly1305
        // key. The chain stops at the first failure, so an algorithm the provider could not supply
        // is not used.
        bool ok = chacha && macCtx &&
                  EVP_EncryptInit_ex(ctx.get(), chacha.get(), nullptr, derived.data(), iv) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), polyKey, &out, polyKey, sizeof(polyKey)) == 1 &&
                  EVP_MAC_init(macCtx.get(), polyKey, sizeof(polyKey), nullptr) == 1 &&
                  EVP_MAC_update(macCtx.get(), section.data(), section.size()) == 1 &&
                  EVP_MAC_final(macCtx.get(), computed, &macLength, sizeof(computed)) == 1;
        OPENSSL_cleanse(polyKey, sizeof(polyKey));
        if (!ok) {
            fileError("ChaCha20-Poly1305 is not available from the cryptography provider");
        }
        // The tag covers the ciphertext, so it is compared while the section is still encrypted,
        // and in constant time. The tag span must hold 16 bytes; the caller reads exactly that
        // many.
        if (CRYPTO_memcmp(computed, tag.data(), kAeadTagLength) != 0) {
            fail();
        }
        // Sets the counter to 1. The second init is needed as well: the Poly1305 key used only 32
        // of block 0's 64 bytes, and without a restart the payload would be decrypted with the
        // other half.
        iv[0] = 1;
        if (EVP_DecryptInit_ex(ctx.get(), chacha.get(), nullptr, derived.data(), iv) != 1 ||
            EVP_DecryptUpdate(ctx.get(), section.data(), &out, section.data(),
                              static_cast<int>(section.size())) != 1) {
            fileError("ChaCha20 decryption failed");
        }
        return;
    }
    // Every other name means AES-256 here, so this function relies on the caller passing only
    // names found in kAeadCiphers.
    const EVP_CIPHER* gcm =
        cipherName == "aes128-gcm@openssh.com" ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    const size_t keyLength = static_cast<size_t>(EVP_CIPHER_get_key_length(gcm));
    // The order matters: the cipher is chosen first, the IV length is set before the IV is given,
    // and the tag is set before the final call. The IV follows the key in the derived bytes: for
    // AES-256, bytes 0 to 31 are the key and 32 to 43 the IV.
    if (EVP_DecryptInit_ex(ctx.get(), gcm, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, derived.data(),
                           derived.data() + keyLength) != 1 ||
        EVP_DecryptUpdate(ctx.get(), section.data(), &out, section.data(),
                          static_cast<int>(section.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTagLength,
                            const_cast<uint8_t*>(tag.data())) != 1) {
        fileError("AES-GCM decryption failed");
    }
    // GCM judges the tag only now, when the plaintext already lies in the section. On failure that
    // unverified plaintext is wiped before the throw.
    if (EVP_DecryptFinal_ex(ctx.get(), section.data() + out, &out) != 1) {
        OPENSSL_cleanse(section.data(), section.size());
        fail();
    }
}

// Lengths are in bytes, and their sum is how much the KDF must produce for the cipher.
struct AeadCipher {
    const char* name;
    int keyLength;
    int ivLength;
};
// The ChaCha20 entry asks for 64 bytes, of which decryptAead hands the cipher the first 32. Its IV
// is fixed, so none is derived.
constexpr AeadCipher kAeadCiphers[] = {
    {"aes128-gcm@openssh.com", 16, 12},
    {"aes256-gcm@openssh.com", 32, 12},
    {"chacha20-poly1305@openssh.com", 64, 0},
};

// Null means the name is not an AEAD cipher, and the caller then tries the block ciphers. The
// pointer refers to the constant table, so nobody has to free it.
const AeadCipher* findAead(const std::string& name) {
    for (const auto& c : kAeadCiphers) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

// Null means the name is not known here; getOpenSSHKeyPair then asks the ComponentManager.
std::unique_ptr<SshCipher> cbcCipher(const std::string& name) {
    if (name == "aes128-cbc")
        return std::make_unique<AES128Cbc>();
    if (name == "aes192-cbc")
        return std::make_unique<AES192Cbc>();
    if (name == "aes256-cbc")
        return std::make_unique<AES256Cbc>();
    if (name == "3des-cbc")
        return std::make_unique<TripleDesCbc>();
    return nullptr;
}

// The private key must belong to the public key: its signature has to verify.
void checkPair(const SshKeyPair& pair) {
    if (!pair.halvesMatch()) {
        fileError("The private key does not match its public key");
    }
}

}  // namespace

// After a move the vector is empty, so the moved-from object wipes nothing and the new owner wipes
// the bytes.
OpenSSHPrivateKeyFile::~OpenSSHPrivateKeyFile() {
    OPENSSL_cleanse(formattedKey_.data(), formattedKey_.size());
}

OpenSSHPrivateKeyFile::OpenSSHPrivateKeyFile(std::vector<uint8_t> formattedKey)
    : formattedKey_(std::move(formattedKey)) {
    // Tests the member, since the parameter has already been moved from.
    if (!isFormatted(formattedKey_)) {
        throw IOException("Formatted key data is not a valid OpenSSH key format");
    }
}

bool OpenSSHPrivateKeyFile::isFormatted(std::span<const uint8_t> formattedKey) {
    return holdsBlock(asText(formattedKey));
}

// There are two marks of encryption: a cipher name other than "none" inside the container, or a
// "DEK-Info" header on a traditional block.
bool OpenSSHPrivateKeyFile::isPassphraseProtected() const {
    try {
        const PEMReader pem(keyBlockText(asText(formattedKey_)));
        if (isPassphraseProtectedOpenSSHKeyFile(pem)) {
            return true;
        }
        return pem.getHeader().count("DEK-Info") != 0;
    } catch (const IOException&) {
        // A block that cannot be read counts as protected, so true does not promise that a
        // passphrase will open the file.
        return true;
    }
}

bool OpenSSHPrivateKeyFile::isPassphraseProtectedOpenSSHKeyFile(const PEMReader& pem) const {
    if (pem.getType() != "OPENSSH PRIVATE KEY") {
        return false;
    }
    // No passphrase is needed here: the container names its cipher in the clear and encrypts only
    // the private section further in.
    const auto body = pem.decryptPayload(std::nullopt);
    ByteArrayReader reader(body);
    if (reader.available() < kMagic.size() || asText(reader.readView(kMagic.size())) != kMagic) {
        return false;
    }
    reader.readView(1);
    // The first string after the magic is the cipher name; the KDF name behind it is not looked
    // at.
    return reader.readString() != "none";
}

SshKeyPair OpenSSHPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase) {
    try {
        const PEMReader pem(keyBlockText(asText(formattedKey_)));
        const std::string& type = pem.getType();
        if (type != "DSA PRIVATE KEY" && type != "RSA PRIVATE KEY" && type != "EC PRIVATE KEY" &&
            type != "OPENSSH PRIVATE KEY") {
            fileError("Unsupported type: " + type);
        }
        // Kept for the handler below, which needs it to decide whether a body that does not parse
        // is the passphrase's fault.
        const bool encrypted = pem.getHeader().count("DEK-Info") != 0;
        std::vector<uint8_t> body;
        try {
            body = pem.decryptPayload(passphrase);
        } catch (const std::exception& e) {
            fileError(messageOf(e));
        }
        WipeOnExit wipeBody{body};
        if (type == "OPENSSH PRIVATE KEY") {
            return getOpenSSHKeyPair(body, passphrase);
        }
        try {
            SimpleASNReader asn(body);
            if (type == "DSA PRIVATE KEY") {
                return getDSAKeyPair(asn);
            }
            if (type == "RSA PRIVATE KEY") {
                return getRSAKeyPair(asn);
            }
            return getECKeyPair(asn);
        } catch (const KeyFileError&) {
            throw;
        } catch (const std::exception& e) {
            // After DEK-Info decryption a wrong passphrase shows up as a body that does not parse.
            throw KeyFileError{messageOf(e), encrypted};
        }
    } catch (const KeyFileError& e) {
        logFailure(e.message);
        if (e.passphraseProblem) {
            throw InvalidPassphraseException(e.message);
        }
        throw IOException(e.message);
    } catch (const InvalidPassphraseException&) {
        // Already the type callers expect, so it passes with its own message.
        throw;
    } catch (const std::bad_alloc&) {
        // getOpenSSHKeyPair lets bad_alloc through on purpose. It ends here as a file error, even
        // if the section had been decrypted.
        throw IOException("An error occurred parsing a private key file! Is the file corrupt?");
    }
}

SshKeyPair OpenSSHPrivateKeyFile::getRSAKeyPair(SimpleASNReader& asn) {
    // The body is one SEQUENCE. Its length is read only to move past it; the fields are then taken
    // in their fixed order: n, e, d, p, q, dP, dQ, qInv.
    asn.assertByte(0x30);
    asn.getLength();
    readInteger(asn);  // version
    const auto n = readInteger(asn);
    const auto e = readInteger(asn);
    auto d = readInteger(asn);
    auto p = readInteger(asn);
    auto q = readInteger(asn);
    auto dP = readInteger(asn);
    auto dQ = readInteger(asn);
    auto qInv = readInteger(asn);
    // The list holds pointers so that the numbers themselves are marked and not copies of them.
    for (auto* secret : {&d, &p, &q, &dP, &dQ, &qInv}) {
        secret->setSecret();
    }
    // The numbers are checked before a key is built from them.
    checkKeyNumbers("RSA", kMaxRsaBits, {&n, &e, &d, &p, &q, &dP, &dQ, &qInv});
    SshKeyPair pair(JCEComponentManager::createRsaPrivateCrtKey(n, e, d, p, q, dP, dQ, qInv),
                    JCEComponentManager::createRsaPublicKey(n, e));
    checkPair(pair);
    return pair;
}

SshKeyPair OpenSSHPrivateKeyFile::getDSAKeyPair(SimpleASNReader& asn) {
    asn.assertByte(0x30);
    asn.getLength();
    readInteger(asn);  // version
    // The public value y comes before the private x in the body, whereas the private key's
    // constructor takes x first.
    const auto p = readInteger(asn);
    const auto q = readInteger(asn);
    const auto g = readInteger(asn);
    const auto y = readInteger(asn);
    auto x = readInteger(asn);
    x.setSecret();
    checkKeyNumbers("DSA", kMaxDsaBits, {&p, &q, &g, &y, &x});
    auto publicKey = JCEComponentManager::createDsaPublicKey(p, q, g, y);
    SshKeyPair pair(std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y), publicKey);
    checkPair(pair);
    return pair;
}

// Expects the version, the scalar as an OCTET STRING, the curve's OID under tag A0 and the public
// point under tag A1. The last two are required here: the OID selects the curve, and the point is
// what the scalar is checked against.
SshKeyPair OpenSSHPrivateKeyFile::getECKeyPair(SimpleASNReader& asn) {
    asn.assertByte(0x30);
    asn.getLength();
    asn.assertByte(0x02);
    asn.getData();  // version
    asn.assertByte(0x04);
    auto scalar = asn.getData();
    WipeOnExit wipeScalar{scalar};
    asn.assertByte(0xA0);
    asn.getLength();
    asn.assertByte(0x06);
    const auto oid = asn.getData();
    asn.assertByte(0xA1);
    asn.getLength();
    asn.assertByte(0x03);
    const auto bitString = asn.getData();
    const std::string curve = curveFromOOID(oid);
    if (bitString.empty()) {
        // Not a KeyFileError: after DEK-Info decryption this is a wrong passphrase.
        throw IOException("The EC private key has no public point");
    }
    // The BIT STRING content begins with its unused-bits octet.
    const auto point = std::span<const uint8_t>(bitString).subspan(1);
    // The public key comes first because decoding the scalar takes it as an argument.
    auto publicKey = ECUtils::decodeKey(point, curve);
    auto privateKey = ECUtils::decodePrivateKey(scalar, publicKey);
    SshKeyPair pair(std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(std::move(privateKey), curve),
                    std::make_shared<Ssh2EcdsaSha2NistPublicKey>(std::move(publicKey), curve));
    checkPair(pair);
    return pair;
}

SshKeyPair OpenSSHPrivateKeyFile::getOpenSSHKeyPair(std::span<const uint8_t> container,
                                                    const std::optional<std::string>& passphrase) {
    // Two flags, because an encrypted file can still fail before decryption. Only `decrypted`
    // shifts the blame for a general failure to the passphrase.
    bool encrypted = false;
    bool decrypted = false;
    try {
        ByteArrayReader reader(container);
        if (reader.available() < kMagic.size()) {
            fileError("Unexpected key format " + std::string(asText(reader.remaining())));
        }
        const auto magic = reader.readView(kMagic.size());
        if (asText(magic) != kMagic) {
            fileError("Unexpected key format " + std::string(asText(magic)));
        }
        reader.readView(1);
        const std::string cipherName = reader.readString();
        const std::string kdfName = reader.readString();
        const auto kdfOptions = reader.readBinaryStringView();

        std::unique_ptr<SshCipher> cipher;
        const AeadCipher* aead = nullptr;
        std::vector<uint8_t> derived;
        WipeOnExit wipeDerived{derived};
        if (kdfName != "none") {
            if (kdfName != "bcrypt") {
                fileError("Unsupported KDF type " + kdfName);
            }
            aead = findAead(cipherName);
            if (!aead) {
                cipher = cbcCipher(cipherName);
                if (!cipher) {
                    // Ciphers outside the two local lists come from the component manager; if it
                    // has none, the file is at fault, not the passphrase.
                    try {
                        cipher =
                            ComponentManager::getInstance().supportedSsh2CiphersCS().getInstance(
                                cipherName);
                    } catch (const std::exception& e) {
                        fileError(messageOf(e));
                    }
                }
            }
            ByteArrayReader options(kdfOptions);
            const auto salt = options.readBinaryString();
            // The rounds come from the file and set the cost of the derivation, so they are
            // limited before any work is done.
            const int rounds = validateBcryptKdfRounds(static_cast<uint32_t>(options.readInt()));
            if (cipherName != "none") {
                encrypted = true;
                // An empty passphrase is treated like an absent one, and both are refused before
                // the slow derivation.
                if (!passphrase || passphrase->empty()) {
                    throw KeyFileError{kInvalidPassphrase, true};
                }
                // One derivation yields key and IV together: aes256-cbc needs 32 + 16 = 48 bytes,
                // aes128-gcm 16 + 12 = 28.
                const int keyLength =
                    aead ? aead->keyLength + aead->ivLength
                         : static_cast<int>(cipher->getKeyLength() + cipher->getBlockSize());
                derived = BCryptKDF::bcrypt_pbkdf(
                    std::span(reinterpret_cast<const uint8_t*>(passphrase->data()),
                              passphrase->size()),
                    salt, keyLength, rounds);
                if (cipher) {
                    // The key is the front of the derived bytes and the IV follows it directly. An
                    // AEAD cipher skips this step, as decryptAead splits the bytes itself.
                    const auto key =
                        std::span<const uint8_t>(derived).first(cipher->getKeyLength());
                    const auto iv = std::span<const uint8_t>(derived).subspan(
                        cipher->getKeyLength(), cipher->getBlockSize());
                    cipher->init(SshCipher::DECRYPT_MODE, iv, key);
                }
            }
        } else if (cipherName != "none") {
            // Without a KDF there is nothing to derive a key from, so a named cipher cannot be
            // used.
            fileError("Unsupported cipher " + cipherName + " without a KDF");
        }

        const int64_t keyCount = reader.readInt();
        // With at least one key the loop below runs, so the returned pair is always filled.
        if (keyCount < 1) {
            fileError("The OpenSSH private key holds no keys");
        }
        std::vector<SshPublicKeyPtr> publicKeys;
        std::vector<std::vector<uint8_t>> publicBlobs;
        // All public blobs come before the single private section. The raw bytes are kept next to
        // the decoded keys because the later comparison is made on bytes.
        for (int64_t i = 0; i < keyCount; ++i) {
            auto blob = reader.readBinaryString();
            publicKeys.push_back(SshPublicKeyFileFactory::decodeSSH2PublicKey(blob));
            publicBlobs.push_back(std::move(blob));
        }

        std::vector<uint8_t> section = reader.readBinaryString();
        WipeOnExit wipeSection{section};
        if (encrypted) {
            if (aead) {
                // The tag is what follows the section in the container, so it is read from the
                // outer reader.
                if (reader.available() < kAeadTagLength) {
                    fileError("The OpenSSH private key lacks its authentication tag");
                }
                decryptAead(cipherName, derived, section, reader.readView(kAeadTagLength));
            } else if (cipher) {
                // The cipher works on whole blocks: 100 bytes with a block of 16 would leave 4
                // over.
                if (section.size() % cipher->getBlockSize() != 0) {
                    throw KeyFileError{kInvalidPassphrase, true};
                }
                cipher->transform(section, 0, section.size());
            }
        }

        // Set before the first read of the section, since from here on a wrong key can show up as
        // any kind of parse error.
        decrypted = encrypted;
        ByteArrayReader priv(section);
        // The writer stores the same number twice. Under a wrong key the two words agree only by
        // chance, about once in 2^32, which is why later failures still consider the passphrase.
        if (priv.readInt() != priv.readInt()) {
            throw KeyFileError{kInvalidPassphrase, true};
        }

        // Each pass replaces the pair, so with several keys the last one is returned, though all
        // of them are checked.
        SshKeyPair pair;
        for (int64_t i = 0; i < keyCount; ++i) {
            const auto& publicKey = publicKeys[static_cast<size_t>(i)];
            const auto& publicBlob = publicBlobs[static_cast<size_t>(i)];
            const std::string type = priv.readString();
            std::vector<uint8_t> expectedBlob;
            SshPrivateKeyPtr privateKey;
            if (type == "ssh-rsa") {
                const auto n = priv.readBigInteger();
                const auto e = priv.readBigInteger();
                auto d = priv.readBigInteger();
                auto qInv = priv.readBigInteger();
                auto p = priv.readBigInteger();
                auto q = priv.readBigInteger();
                for (auto* secret : {&d, &qInv, &p, &q}) {
                    secret->setSecret();
                }
                checkKeyNumbers("RSA", kMaxRsaBits, {&n, &e, &d, &qInv, &p, &q});
                // The container stores qInv but not the two CRT exponents, so they are computed as
                // d mod (p - 1) and d mod (q - 1). With p = 11, q = 5 and d = 27 they are 27 mod
                // 10 = 7 and 27 mod 4 = 3.
                auto dP = d.mod(p.subtract(BigInteger::one()));
                auto dQ = d.mod(q.subtract(BigInteger::one()));
                // Derived from d, so they are marked secret as well.
                dP.setSecret();
                dQ.setSecret();
                expectedBlob = rsaBlob(e, n);
                privateKey =
                    JCEComponentManager::createRsaPrivateCrtKey(n, e, d, p, q, dP, dQ, qInv);
            } else if (type == "ssh-dss") {
                const auto p = priv.readBigInteger();
                const auto q = priv.readBigInteger();
                const auto g = priv.readBigInteger();
                const auto y = priv.readBigInteger();
                auto x = priv.readBigInteger();
                x.setSecret();
                checkKeyNumbers("DSA", kMaxDsaBits, {&p, &q, &g, &y, &x});
                ByteArrayWriter w;
                w.writeString("ssh-dss");
                for (const auto* v : {&p, &q, &g, &y}) {
                    w.writeBigInteger(*v);
                }
                expectedBlob = w.toByteArray();
                privateKey = std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y);
            } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" ||
                       type == "ecdsa-sha2-nistp521") {
                const std::string curveId = priv.readString();
                const auto point = priv.readBinaryString();
                auto scalar = priv.readBinaryString();
                WipeOnExit wipeScalar{scalar};
                // The scalar is decoded against the key from the public list, so that entry must
                // be an ECDSA key too.
                auto* ecdsa = dynamic_cast<const Ssh2EcdsaSha2NistPublicKey*>(publicKey.get());
                if (!ecdsa) {
                    throw KeyFileError{"The public key of an ECDSA private key is not an ECDSA key",
                                       decrypted};
                }
                ByteArrayWriter w;
                w.writeString(type);
                w.writeString(curveId);
                w.writeBinaryString(point);
                expectedBlob = w.toByteArray();
                // The curve name is taken from the public key. The section's own curveId counts
                // through expectedBlob, where a different one makes the comparison fail.
                privateKey = std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(
                    ECUtils::decodePrivateKey(scalar, ecdsa->providerKey()), ecdsa->getCurveName());
            } else if (type == "ssh-ed25519" || type == "ssh-ed448") {
                const auto pub = priv.readBinaryString();
                auto secret = priv.readBinaryString();
                WipeOnExit wipeSecret{secret};
                ByteArrayWriter w;
                w.writeString(type);
                w.writeBinaryString(pub);
                expectedBlob = w.toByteArray();
                if (type == "ssh-ed25519") {
                    privateKey = std::make_shared<SshEd25519PrivateKeyJCE>(secret, pub);
                } else {
                    privateKey = std::make_shared<SshEd448PrivateKeyJCE>(secret);
                }
            } else {
                // Read from the decrypted section: a wrong key may have produced it.
                throw KeyFileError{"Unsupported public key type '" + publicKey->getAlgorithm() +
                                       "' in OpenSSH formatted private key",
                                   decrypted};
            }
            // Compares the public fields of the private section with the blob from the public
            // list; checkPair below then tests the private part. The check words have matched by
            // now, so a difference is blamed on the file.
            if (expectedBlob != publicBlob) {
                fileError("The private key does not match its public key");
            }
            pair = SshKeyPair(privateKey, publicKey);
            checkPair(pair);
            // A string starts with a 4-byte length, so fewer bytes than that can only be padding.
            if (priv.available() >= 4) {
                comment_ = priv.readString();
            }
        }
        // The padding is 1, 2, 3, ... up to the cipher's block.
        const auto padding = priv.remaining();
        // Three bytes left over must be 1, 2, 3; none left over is fine too. The cast wraps the
        // expected value at 256.
        for (size_t i = 0; i < padding.size(); ++i) {
            if (padding[i] != static_cast<uint8_t>(i + 1)) {
                fileError("Invalid padding in the OpenSSH private key");
            }
        }
        return pair;
    } catch (const KeyFileError&) {
        throw;
    } catch (const InvalidPassphraseException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Whatever fails once the section was decrypted may be a passphrase that slipped past
        // the check words; before that, and for plain files, it is the file itself.
        throw KeyFileError{messageOf(e), decrypted};
    }
}

std::string OpenSSHPrivateKeyFile::oidByteArrayToString(std::span<const uint8_t> oid) {
    if (oid.empty()) {
        return "";
    }
    // The first byte packs two arcs: 42 gives 42 / 40 = 1 and 42 % 40 = 2, hence "1.2".
    std::string text = std::to_string(oid[0] / 40) + "." + std::to_string(oid[0] % 40);
    for (size_t i = 1; i < oid.size(); ++i) {
        unsigned value = oid[i];
        if (value >= 128) {
            if (i + 1 >= oid.size()) {
                throw IndexOutOfBoundsException("OID ends inside an arc");
            }
            // A byte of 128 or more carries the upper seven bits of an arc and the next byte the
            // lower: 0x86 0x48 gives (134 - 128) * 128 + 72 = 840. The increment consumes that
            // second byte.
            value = (value - 128) * 128 + oid[++i];
        }
        text += "." + std::to_string(value);
    }
    return text;
}

std::string OpenSSHPrivateKeyFile::curveFromOOID(std::span<const uint8_t> oid) {
    const std::string text = oidByteArrayToString(oid);
    if (text == "1.2.840.10045.3.1.7")
        return "secp256r1";
    if (text == "1.3.132.0.34")
        return "secp384r1";
    if (text == "1.3.132.0.35")
        return "secp521r1";
    // In getECKeyPair this exception counts as a wrong passphrase if the body came out of DEK-Info
    // decryption, otherwise as a file error.
    throw IllegalArgumentException("Unsupported OID " + text);
}

int OpenSSHPrivateKeyFile::validateBcryptKdfRounds(uint32_t rounds) {
    // The value is unsigned, so a negative count such as -1 arrives as 4294967295 and fails the
    // upper limit.
    if (rounds < 1 || rounds > 1024) {
        throw IOException("Invalid bcrypt KDF rounds " + std::to_string(rounds) +
                          "; maximum is 1024");
    }
    return static_cast<int>(rounds);
}

}  // namespace tarnwell::ssh
