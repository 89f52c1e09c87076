/*
 * Decodes a framed SSH2 private key into a matched key pair. toKeyPair turns the text into a blob
 * with getKeyBlob, readBody splits that into key type, cipher name and key data, and
 * readKeyMaterial builds the RSA or DSA halves from the data once it is decrypted. The two halves
 * are compared before the pair leaves. The blob and the key data are each put under a wipe guard
 * as soon as they are available, so an exception on the way out wipes them too.
 */
#include "ssh/keys/SSHCOMPrivateKeyFile.h"

#include <openssl/crypto.h>


#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/components/CbcCiphers.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/KeyFileErrors.h"
#include "ssh/keys/PassphraseKey.h"
#include "ssh/keys/Ssh2DsaPrivateKey.h"
#include "ssh/keys/Ssh2DsaPublicKey.h"
#include "ssh/keys/Ssh2RsaPrivateKey.h"
#include "ssh/keys/Ssh2RsaPublicKey.h"

namespace tarnwell::ssh {

namespace {

// Compared with starts_with, so a key type may carry more text after the prefix and still match.
constexpr std::string_view kRsaPrefix = "if-modn{sign{rsa";
constexpr std::string_view kDsaPrefix = "dl-modp{sign{dsa";

// The blob's fields in file order. keyData is still encrypted here unless cipher is "none".
struct Body {
    std::string keyType;
    std::string cipher;
    std::vector<uint8_t> keyData;
};

Body readBody(std::span<const uint8_t> blob) {
    ByteArrayReader reader(blob);
    if (static_cast<uint32_t>(reader.readInt()) != SSHCOMPrivateKeyFile::MAGIC) {
        throw IOException("Invalid SSH2 private key: its magic number was not found");
    }
    // Has to be consumed to reach the key type string that follows.
    reader.readInt();  // total length
    Body body;
    body.keyType = reader.readString();
    body.cipher = reader.readString();
    body.keyData = reader.readBinaryString();
    return body;
}

// Expects plain data. The file's order differs from the order the key builders take: RSA is stored
// e, d, n but built from n, d, e, and DSA is stored p, g, q, y, x but built from p, q, g, x, y.
// Swapping two reads would still compile.
SshKeyPair readKeyMaterial(const std::string& keyType, std::span<const uint8_t> data) {
    ByteArrayReader reader(data);
    reader.readView(4);
    if (keyType.starts_with(kRsaPrefix)) {
        const auto e = reader.readMPINT32();
        auto d = reader.readMPINT32();
        d.setSecret();
        const auto n = reader.readMPINT32();
        // The size limit is applied before the provider is given the numbers.
        checkKeyNumbers("RSA", kMaxRsaBits, {&e, &d, &n});
        return SshKeyPair(JCEComponentManager::createRsaPrivateKey(n, d, e),
                          JCEComponentManager::createRsaPublicKey(n, e));
    }
    if (keyType.starts_with(kDsaPrefix)) {
        if (reader.readInt() != 0) {
            throw IOException(
                "The DSA key holds an unexpected value: an unsupported feature of the SSH2 "
                "private key format");
        }
        const auto p = reader.readMPINT32();
        const auto g = reader.readMPINT32();
        const auto q = reader.readMPINT32();
        const auto y = reader.readMPINT32();
        auto x = reader.readMPINT32();
        x.setSecret();
        checkKeyNumbers("DSA", kMaxDsaBits, {&p, &g, &q, &y, &x});
        auto publicKey = JCEComponentManager::createDsaPublicKey(p, q, g, y);
        return SshKeyPair(std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y), publicKey);
    }
    throw IOException("Unsupported SSH2 private key type " + keyType);
}

}  // namespace

SSHCOMPrivateKeyFile::SSHCOMPrivateKeyFile(std::vector<uint8_t> formattedKey)
    : Base64EncodedFileFormat(BEGIN, END), formattedKey_(std::move(formattedKey)) {
    // Checks the member, because the parameter has already been moved from.
    if (!isFormatted(formattedKey_, BEGIN, END)) {
        throw IOException("The key is not formatted in the SSH2 encrypted private key format");
    }
}

SSHCOMPrivateKeyFile::~SSHCOMPrivateKeyFile() {
    OPENSSL_cleanse(formattedKey_.data(), formattedKey_.size());
}

// Decides by the cipher name alone and decrypts nothing. An IOException gives false, so false can
// also mean that the file could not be parsed.
bool SSHCOMPrivateKeyFile::isPassphraseProtected() const {
    try {
        // getKeyBlob fills the header map; a scratch reader keeps this object unchanged.
        SSHCOMPrivateKeyFile copy(formattedKey_);
        auto blob = copy.getKeyBlob(formattedKey_);
        WipeOnExit wipeBlob{blob};
        auto body = readBody(blob);
        WipeOnExit wipeData{body.keyData};
        return body.cipher == "3des-cbc";
    } catch (const IOException&) {
        return false;
    }
}

std::vector<uint8_t> SSHCOMPrivateKeyFile::makePassphraseKey(const std::string& passphrase) {
    return md5PassphraseKey(passphrase);
}

// Once data has been decrypted, a failure to read it or to match the halves is reported as a wrong
// passphrase; for a plain file the same failure means damage.
SshKeyPair SSHCOMPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase) {
    auto blob = getKeyBlob(formattedKey_);
    WipeOnExit wipeBlob{blob};
    Body body;
    try {
        body = readBody(blob);
    } catch (const Exception& e) {
        if (!isReaderFailure(e)) {
            throw;
        }
        throwDamagedKeyFile("The SSH2 private key file", e);
    }
    // The guard is set before decryption, and the cipher works in place, so the same buffer is
    // wiped when it holds plaintext.
    WipeOnExit wipeData{body.keyData};
    bool encrypted = false;
    if (body.cipher == "3des-cbc") {
        if (!passphrase) {
            throw InvalidPassphraseException("The passphrase supplied was invalid!");
        }
        // Built directly: the registry keeps 3DES-CBC off for connections.
        TripleDesCbc cipher;
        auto key = makePassphraseKey(*passphrase);
        // The blob has no IV field, so decryption starts from zeros.
        const std::vector<uint8_t> iv(32, 0);
        cipher.init(SshCipher::DECRYPT_MODE, iv, key);
        OPENSSL_cleanse(key.data(), key.size());
        // CBC takes whole blocks only. With the 8-byte blocks of 3DES, 20 bytes leave a remainder
        // of 4 and are refused before the cipher runs.
        if (body.keyData.empty() || body.keyData.size() % cipher.getBlockSize() != 0) {
            throw InvalidPassphraseException("The passphrase supplied was invalid!");
        }
        cipher.transform(body.keyData, 0, body.keyData.size());
        encrypted = true;
    } else if (body.cipher != "none") {
        throw IOException("Unsupported cipher type " + body.cipher + " in SSH2 private key");
    }
    SshKeyPair pair;
    try {
        pair = readKeyMaterial(body.keyType, body.keyData);
    } catch (const std::exception& e) {
        // The key type lies outside the encrypted data, so a wrong passphrase shows up only here,
        // as noise that does not parse.
        if (encrypted) {
            throw InvalidPassphraseException("The passphrase supplied was invalid!");
        }
        // Our own refusals say what is wrong already; a reader's bare failure gets a sentence.
        if (!isReaderFailure(e)) {
            throw;
        }
        throwDamagedKeyFile("The SSH2 private key file", e);
    }
    // Noise can happen to parse as numbers; comparing the halves catches that case.
    if (!pair.halvesMatch()) {
        if (encrypted) {
            throw InvalidPassphraseException("The passphrase supplied was invalid!");
        }
        throw IOException(
            "The SSH2 private key file is damaged: its private key does not belong to its public key");
    }
    return pair;
}

}  // namespace tarnwell::ssh
