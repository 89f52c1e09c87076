/*
 * Keeps an RSA key pair in a password-protected PKCS#12 file and uses it to wrap and unwrap data
 * keys. The Builder gathers the settings, and the constructor does all the file work: it reads the
 * store or creates it, lets readEntry find the key and its certificate, and checks that they
 * belong together. After that only the two key members are used: encryptKey takes the public key
 * from the certificate, decryptKey the private key. Each call makes its own OpenSSL context, so
 * calls share no changing state.
 */
#include "device/SoftwareEncryptionProvider.h"

#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <chrono>
#include <strings.h>

#include "device/DeviceEncoding.h"
#include "device/DeviceExceptions.h"
#include "ssh/common/SecureFiles.h"
#include "device/SelfSignedCertificateGenerator.h"

namespace tarnwell::device {
namespace {

// Written only into newly made certificates; readEntry does not compare it, so existing stores
// load whatever their name.
constexpr const char* COMMON_NAME = "Corvane Software Encryption";
// 1,048,576 bytes, the limit passed to both reads of the store.
constexpr std::size_t MAX_KEY_STORE_BYTES = 1u << 20;

// What one key store gave for the alias.
struct KeyEntry {
    PkeyPtr privateKey;
    X509Ptr certificate;
};

// Frees the elements along with the stack, so it suits only stacks that own what they hold.
struct Pkcs7StackFree {
    void operator()(STACK_OF(PKCS7) * s) const noexcept { sk_PKCS7_pop_free(s, PKCS7_free); }
};
// Bags handed out by the stack are borrowed and die with it; anything kept longer needs its own
// reference or copy.
struct SafeBagStackFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const noexcept {
        sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
    }
};

// Raised while the store is loaded or created, this ends up as the cause of the constructor's
// IllegalStateException.
[[noreturn]] void storeFailure(const std::string& what) {
    std::string detail = takeOpenSslError();
    throw ssh::IOException(detail.empty() ? what : what + ": " + detail);
}

// OpenSSL allocates the name, so it is copied and released with OPENSSL_free. A bag without a name
// gives an empty string.
std::string friendlyName(const PKCS12_SAFEBAG* bag) {
    char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
    if (name == nullptr) {
        return {};
    }
    std::string out(name);
    OPENSSL_free(name);
    return out;
}

std::string localKeyId(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (id == nullptr || id->type != V_ASN1_OCTET_STRING) {
        return {};
    }
    const ASN1_OCTET_STRING* s = id->value.octet_string;
    // The id is binary and may contain zero bytes, so the length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Finds the private-key entry named alias (case-insensitive, as key-store aliases are) and the
// certificate that belongs to it (same local key id, else same name).
KeyEntry readEntry(std::span<const std::uint8_t> der, const std::string& alias,
                   const std::string& password) {
    const unsigned char* p = der.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    // d2i_PKCS12 moves p past what it parsed; comparing it with the end refuses extra bytes after
    // the store.
    if (!p12 || p != der.data() + der.size()) {
        storeFailure("Key store is not a PKCS#12 file");
    }
    // The MAC is checked before the contents are unpacked, so a wrong password or a changed file
    // is reported here and not as a later decoding failure. A store without a MAC is refused too.
    if (!PKCS12_mac_present(p12.get()) ||
        PKCS12_verify_mac(p12.get(), password.c_str(), -1) != 1) {
        storeFailure("Key store integrity check failed (wrong password or damaged file)");
    }
    std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree> safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes) {
        storeFailure("Key store contents unreadable");
    }
    KeyEntry entry;
    std::string keyId;
    struct Cert {
        X509Ptr cert;
        std::string name;
        std::string id;
    };
    // Certificates are collected first and matched after the loops, because a certificate bag may
    // come before the key bag whose id it has to match.
    std::vector<Cert> certs;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagStackFree> bags;
        int type = OBJ_obj2nid(p7->type);
        // A store may mix plain and password-encrypted sections; sections of other types are
        // skipped.
        if (type == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(p7));
        } else if (type == NID_pkcs7_encrypted) {
            bags.reset(PKCS12_unpack_p7encdata(p7, password.c_str(), -1));
        } else {
            continue;
        }
        if (!bags) {
            storeFailure("Key store contents unreadable");
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            int nid = PKCS12_SAFEBAG_get_nid(bag);
            if (nid == NID_pkcs8ShroudedKeyBag || nid == NID_keyBag) {
                // The first key with a matching name wins, and later ones are ignored.
                if (entry.privateKey || strcasecmp(friendlyName(bag).c_str(), alias.c_str()) != 0) {
                    continue;
                }
                // Owns the key info only when it was decrypted here. For an unencrypted key bag p8
                // points into the bag, and freeing it would free it twice.
                Pkcs8Ptr decrypted;
                const PKCS8_PRIV_KEY_INFO* p8 = nullptr;
                if (nid == NID_keyBag) {
                    p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
                } else {
                    decrypted.reset(
                        PKCS12_decrypt_skey_ex(bag, password.c_str(), -1, nullptr, nullptr));
                    p8 = decrypted.get();
                }
                if (p8 == nullptr) {
                    storeFailure("Key entry cannot be decrypted");
                }
                entry.privateKey.reset(EVP_PKCS82PKEY_ex(p8, nullptr, nullptr));
                if (!entry.privateKey) {
                    storeFailure("Key entry is not a private key");
                }
                // Remembered only for the chosen key, so ids of other entries cannot influence the
                // certificate match.
                keyId = localKeyId(bag);
            } else if (nid == NID_certBag &&
                       PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                // get1 returns a separate reference, which lets the certificate outlive the bags.
                X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
                if (!cert) {
                    storeFailure("Certificate entry unreadable");
                }
                certs.push_back({std::move(cert), friendlyName(bag), localKeyId(bag)});
            }
        }
    }
    // A missing key or certificate is returned as a null member, not thrown, so the constructor
    // can name which one is absent.
    if (!entry.privateKey) {
        return entry;
    }
    for (auto& c : certs) {
        // Without the empty check, a key with no id would match a certificate with no id. The name
        // is tried only after no id has matched.
        if (!keyId.empty() && c.id == keyId) {
            entry.certificate = std::move(c.cert);
            return entry;
        }
    }
    for (auto& c : certs) {
        if (c.cert && strcasecmp(c.name.c_str(), alias.c_str()) == 0) {
            entry.certificate = std::move(c.cert);
            return entry;
        }
    }
    return entry;
}

}  // namespace

// The builder holds the password in clear text, so it is wiped when the builder goes away.
SoftwareEncryptionProvider::Builder::~Builder() { DeviceEncoding::wipe(password_); }

SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::keyStorePath(
    std::filesystem::path path) {
    path_ = std::move(path);
    return *this;
}

SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::keyAlias(
    std::string alias) {
    alias_ = std::move(alias);
    return *this;
}

SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::keyStorePassword(
    std::string password) {
    // The earlier password is wiped before its storage is replaced.
    DeviceEncoding::wipe(password_);
    password_ = std::move(password);
    return *this;
}

SoftwareEncryptionProvider::Builder& SoftwareEncryptionProvider::Builder::rsaKeySize(int bits) {
    // Used only when the store is created; a key pair already in the file keeps its size.
    rsaKeySize_ = bits;
    return *this;
}

std::unique_ptr<SoftwareEncryptionProvider> SoftwareEncryptionProvider::Builder::build() const {
    // The constructor opens or creates the store, so its failures surface here as exceptions and
    // the result is never null.
    return std::unique_ptr<SoftwareEncryptionProvider>(new SoftwareEncryptionProvider(*this));
}

namespace {

// A new key pair in a new key store, DER-encoded.
std::vector<std::uint8_t> createKeyStore(const std::filesystem::path& path,
                                         const std::string& alias, const std::string& password,
                                         int bits) {
    // Only the folder is prepared here. The constructor writes the returned bytes, so it can
    // discard them if another store appears first.
    ssh::SecureFiles::ensurePrivateDirectory(path.parent_path());
    PkeyPtr pair = SelfSignedCertificateGenerator::generateRsaKeyPair(bits);
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    X509Ptr cert = SelfSignedCertificateGenerator::generateSelfSignedCertificate(
        pair.get(), COMMON_NAME, "SHA256", now);
    Pkcs12Ptr store = SelfSignedCertificateGenerator::createPkcs12Keystore(
        pair.get(), {cert.get()}, alias, password);
    // A null pointer makes i2d_PKCS12 allocate the buffer, which is why OPENSSL_free releases it.
    unsigned char* der = nullptr;
    int len = i2d_PKCS12(store.get(), &der);
    if (len <= 0) {
        storeFailure("Key store encoding failed");
    }
    std::vector<std::uint8_t> bytes(der, der + len);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

SoftwareEncryptionProvider::SoftwareEncryptionProvider(const Builder& b)
    : path_(b.path_), alias_(b.alias_), rsaKeySize_(b.rsaKeySize_) {
    SelfSignedCertificateGenerator::ensureProvider();
    KeyEntry entry;
    try {
        platform::SecureBytes der;
        std::error_code ec;
        // With an error code this does not throw; a failed lookup counts as absent and leads into
        // creation.
        if (std::filesystem::exists(path_, ec)) {
            der = ssh::SecureFiles::read(path_, MAX_KEY_STORE_BYTES);
        } else {
            std::vector<std::uint8_t> created =
                createKeyStore(path_, alias_, b.password_, rsaKeySize_);
            // A store made just now still goes through readEntry below, so new and existing files
            // meet the same checks.
            if (ssh::SecureFiles::createExclusively(path_, created)) {
                der.assign(created.begin(), created.end());
            } else {
                // Another thread or process created it first: use its key pair, not ours.
                der = ssh::SecureFiles::read(path_, MAX_KEY_STORE_BYTES);
            }
            OPENSSL_cleanse(created.data(), created.size());
        }
        entry = readEntry(der, alias_, b.password_);
    } catch (const std::exception&) {
        throw ssh::IllegalStateException(
            std::string("Failed to initialize software encryption provider."),
            std::current_exception());
    }
    if (!entry.privateKey) {
        throw ssh::IllegalStateException(std::string("Software encryption key missing from keystore."));
    }
    if (!entry.certificate) {
        throw ssh::IllegalStateException(
            std::string("Software encryption certificate missing from keystore."));
    }
    // Returns its own reference, so the key remains valid after the certificate is freed with
    // entry.
    publicKey_.reset(X509_get_pubkey(entry.certificate.get()));
    // Compares the halves now, since a mismatched pair would wrap data keys that decryptKey could
    // not recover. Only a result of 1 means equal; 0 and negative values are both failures.
    if (!publicKey_ || !EVP_PKEY_is_a(entry.privateKey.get(), "RSA") ||
        EVP_PKEY_eq(publicKey_.get(), entry.privateKey.get()) != 1) {
        // Called only to empty the error queue, so that a later failure does not pick up this
        // one's text.
        takeOpenSslError();
        throw ssh::IllegalStateException(
            std::string("Failed to initialize software encryption provider."),
            std::make_exception_ptr(ssh::IOException(
                std::string("Key store certificate does not belong to its RSA private key"))));
    }
    privateKey_ = std::move(entry.privateKey);
}

namespace {

PkeyCtxPtr oaepContext(EVP_PKEY* key, bool encrypt) {
    // Both directions share these settings: OAEP with SHA-256 and MGF1 with SHA-1. Changing either
    // would make data keys wrapped earlier impossible to unwrap.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // MGF1 is set explicitly: OpenSSL would otherwise follow the OAEP digest (SHA-256).
    if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0) {
        takeOpenSslError();
        throw GeneralSecurityException(std::string("RSA-OAEP is unavailable"));
    }
    return ctx;
}

}  // namespace

std::vector<std::uint8_t> SoftwareEncryptionProvider::encryptKey(
    std::span<const std::uint8_t> dataKey) const {
    PkeyCtxPtr ctx = oaepContext(publicKey_.get(), true);
    std::size_t len = 0;
    // The first call, without an output buffer, only asks for the size. A 2048-bit key gives 256
    // bytes and leaves 256 - 2*32 - 2 = 190 for the input, enough for a 32-byte data key.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, dataKey.data(), dataKey.size()) <= 0) {
        takeOpenSslError();
        throw GeneralSecurityException(std::string("RSA-OAEP key wrapping failed"));
    }
    std::vector<std::uint8_t> out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, dataKey.data(), dataKey.size()) <= 0) {
        takeOpenSslError();
        throw GeneralSecurityException(std::string("RSA-OAEP key wrapping failed"));
    }
    out.resize(len);
    return out;
}

platform::SecureBytes SoftwareEncryptionProvider::decryptKey(
    std::span<const std::uint8_t> wrapped) const {
    PkeyCtxPtr ctx = oaepContext(privateKey_.get(), false);
    std::size_t len = 0;
    // The size reported here is an upper bound, as the real length is known only after the padding
    // is removed.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, wrapped.data(), wrapped.size()) <= 0) {
        takeOpenSslError();
        throw GeneralSecurityException(std::string("RSA-OAEP key unwrapping failed"));
    }
    platform::SecureBytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, wrapped.data(), wrapped.size()) <= 0) {
        takeOpenSslError();
        throw GeneralSecurityException(std::string("RSA-OAEP key unwrapping failed"));
    }
    // Cuts the buffer to the bytes actually recovered: with a 2048-bit key, from 256 down to 32
    // for an AES-256 data key.
    out.resize(len);
    return out;
}

}  // namespace tarnwell::device
