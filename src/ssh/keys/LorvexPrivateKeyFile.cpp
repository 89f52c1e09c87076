/*
 * Loads a DSA or RSA key pair from a Base64 key file whose blob starts with a cipher name. The
 * constructor only extracts the blob; toKeyPair has decryptKey produce the plain key, reads the
 * algorithm name and its numbers, and checks that the two halves belong together. Nothing
 * decrypted is kept in the object, so each toKeyPair call needs the passphrase again for an
 * encrypted file.
 */
#include "ssh/keys/LorvexPrivateKeyFile.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/Exceptions.h"
#include "ssh/components/CbcCiphers.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/keys/KeyFileErrors.h"
#include "ssh/keys/PassphraseKey.h"
#include "ssh/keys/Ssh2DsaPrivateKey.h"
#include "ssh/keys/Ssh2DsaPublicKey.h"
#include "ssh/keys/Ssh2RsaPrivateKey.h"
#include "ssh/keys/Ssh2RsaPublicKey.h"

namespace tarnwell::ssh {

namespace {}  // namespace

LorvexPrivateKeyFile::LorvexPrivateKeyFile(std::span<const uint8_t> formattedKey)
    : Base64EncodedFileFormat(BEGIN, END) {
    keyBlob_ = getKeyBlob(formattedKey);
}

LorvexPrivateKeyFile::~LorvexPrivateKeyFile() {
    // For an unencrypted file this blob holds the private numbers in the clear.
    OPENSSL_cleanse(keyBlob_.data(), keyBlob_.size());
}

bool LorvexPrivateKeyFile::isPassphraseProtected() const {
    try {
        ByteArrayReader reader(keyBlob_);
        const std::string cipher = reader.readString();
        return cipher != "none" && equalsIgnoreCase(cipher, "3des-cbc");
    } catch (const IOException&) {
        return false;
    }
}

std::vector<uint8_t> LorvexPrivateKeyFile::makePassphraseKey(const std::string& passphrase) {
    return md5PassphraseKey(passphrase);
}

std::vector<uint8_t> LorvexPrivateKeyFile::decryptKey(
    const std::optional<std::string>& passphrase) const {
    ByteArrayReader reader(keyBlob_);
    const std::string cipherName = reader.readString();
    if (!equalsIgnoreCase(cipherName, "3des-cbc")) {
        // Any other cipher name leads here: the next string is returned as the key blob, with no
        // check value, and the passphrase is ignored.
        return reader.readBinaryString();
    }
    if (!passphrase) {
        throw InvalidPassphraseException("The passphrase supplied was invalid!");
    }
    std::vector<uint8_t> iv(8, 0);
    // The spelling selects the layout. Upper-case "3DES-CBC" is followed by an IV and then the
    // data; for "3des-cbc" the data follows the name directly and iv stays as initialised.
    if (cipherName == "3DES-CBC") {
        const size_t n = std::min<size_t>(8, reader.available());
        reader.readFully(std::span<uint8_t>(iv).first(n));
    }
    std::vector<uint8_t> data = reader.readBinaryString();
    // Built directly: the registry keeps 3DES-CBC off for connections.
    TripleDesCbc cipher;
    auto key = makePassphraseKey(*passphrase);
    cipher.init(SshCipher::DECRYPT_MODE, iv, key);
    OPENSSL_cleanse(key.data(), key.size());
    cipher.transform(data, 0, data.size());
    try {
        ByteArrayReader plain(data);
        // A wrong passphrase still decrypts to something, so the leading four bytes tell: unless
        // they equal CHECK_VALUE, the passphrase is reported as invalid.
        if (static_cast<uint32_t>(plain.readInt()) != CHECK_VALUE) {
            throw InvalidPassphraseException("The passphrase supplied was invalid!");
        }
        auto blob = plain.readBinaryString();
        OPENSSL_cleanse(data.data(), data.size());
        return blob;
    } catch (...) {
        OPENSSL_cleanse(data.data(), data.size());
        throw;
    }
}

SshKeyPair LorvexPrivateKeyFile::toKeyPair(const std::optional<std::string>& passphrase) {
    auto blob = decryptKey(passphrase);
    WipeOnExit wipe{blob};
    ByteArrayReader reader(blob);
    std::string algorithm;
    try {
        // Only a name is read here, so any exception means damage and isReaderFailure need not be
        // asked.
        algorithm = reader.readString();
    } catch (const std::exception& e) {
        throwDamagedKeyFile("The private key file", e);
    }
    std::optional<SshKeyPair> pair;
    try {
        if (algorithm == "ssh-dss") {
            // The file stores p, q, g and x in this order and no y.
            const auto p = reader.readBigInteger();
            const auto q = reader.readBigInteger();
            const auto g = reader.readBigInteger();
            auto x = reader.readBigInteger();
            x.setSecret();
            // y is computed here: a huge p or x must not start the exponentiation.
            checkKeyNumbers("DSA", kMaxDsaBits, {&p, &q, &g, &x});
            const auto y = g.modPow(x, p);
            auto privateKey = std::make_shared<Ssh2DsaPrivateKey>(p, q, g, x, y);
            pair.emplace(privateKey, privateKey->getPublicKey());
        }
        if (algorithm == "ssh-rsa") {
            // The stored order is e, n, d, unlike the argument order of the factory calls below.
            const auto e = reader.readBigInteger();
            const auto n = reader.readBigInteger();
            auto d = reader.readBigInteger();
            d.setSecret();
            checkKeyNumbers("RSA", kMaxRsaBits, {&e, &n, &d});
            pair.emplace(JCEComponentManager::createRsaPrivateKey(n, d, e),
                         JCEComponentManager::createRsaPublicKey(n, e));
        }
    } catch (const SshException& e) {
        throw SshIOException(e);
    } catch (const Exception& e) {
        if (!isReaderFailure(e)) {
            // A deliberate refusal keeps its own type and text; only reader failures are reworded
            // as damage.
            throw;
        }
        throwDamagedKeyFile("The private key file", e);
    }
    if (!pair) {
        throw IOException("Unsupported private key algorithm type " + algorithm);
    }
    // An RSA d is read independently of e and n, so a damaged number can still parse. This
    // comparison finds it before the pair is handed out.
    if (!pair->halvesMatch()) {
        throw IOException(
            "The private key file is damaged: its private key does not belong to its public key");
    }
    // Dereferencing the optional gives an lvalue, so without std::move the pair would be copied.
    return std::move(*pair);
}

}  // namespace tarnwell::ssh
