/*
 * Holds an EC key pair and signs DPoP proofs with it, each a compact JWT bound to one method, one
 * URL and optionally one access token. A key is either generated on P-256 or read from a private
 * JWK, which is checked for consistency before a signer exists. The public coordinates are kept as
 * Base64url text beside the OpenSSL key, so proofs and JWKs reuse them, while the private value is
 * read from the key only for export. Failures inside OpenSSL or the parser reach callers as
 * IllegalStateException with the cause attached.
 */
#include "device/DpopSigner.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <array>

#include "device/DeviceEncoding.h"
#include "device/DeviceExceptions.h"
#include "ssh/common/CryptoProviders.h"
#include "ssh/common/Exceptions.h"

namespace tarnwell::device {
namespace {

using ordered_json = nlohmann::ordered_json;

// Ties the curve name used in a JWK to the group name OpenSSL uses. fieldBytes is the exact length
// of x, y and d on that curve.
struct Curve {
    const char* jwkName;
    const char* groupName;
    std::size_t fieldBytes;
};

// P-521 needs 66 bytes, as 521 bits fill 65 bytes and one bit more.
constexpr std::array<Curve, 4> CURVES{{{"P-256", "prime256v1", 32},
                                       {"P-384", "secp384r1", 48},
                                       {"P-521", "secp521r1", 66},
                                       {"secp256k1", "secp256k1", 32}}};

const Curve* curveByJwkName(std::string_view name) {
    for (const auto& c : CURVES) {
        if (name == c.jwkName) {
            return &c;
        }
    }
    return nullptr;
}

// Asks the key itself for its group, so the answer does not depend on the stored curve name.
// Returns null when OpenSSL reports no group name or one outside the table.
const Curve* curveOf(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1) {
        return nullptr;
    }
    for (const auto& c : CURVES) {
        if (std::string_view(group) == c.groupName) {
            return &c;
        }
    }
    return nullptr;
}

// Writes the number at a fixed width, padded with zero bytes on the left. A P-256 coordinate that
// happens to start with a zero byte thus still gives 32 bytes and 43 characters; cut short, it
// would be refused by coordinate when the JWK is read back.
std::string bnParam(EVP_PKEY* key, const char* name, std::size_t bytes) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        throw GeneralSecurityException(std::string("EC key parameter unavailable"));
    }
    // Takes ownership at once, so the number is released even if the conversion below throws.
    BignumPtr bn(raw);
    platform::SecureBytes buf(bytes);
    if (BN_bn2binpad(bn.get(), buf.data(), static_cast<int>(bytes)) < 0) {
        throw GeneralSecurityException(std::string("EC key parameter too large"));
    }
    return DeviceEncoding::base64Url(buf);
}

// Reads a member of the JWK that must be Base64url of exactly `bytes` bytes.
platform::SecureBytes coordinate(const nlohmann::json& jwk, const char* name, std::size_t bytes) {
    auto it = jwk.find(name);
    if (it == jwk.end() || !it->is_string()) {
        throw ssh::IllegalArgumentException(std::string("JWK member missing: ") + name);
    }
    platform::SecureBytes out = DeviceEncoding::decodeBase64Url(it->get_ref<const std::string&>());
    if (out.size() != bytes) {
        throw ssh::IllegalArgumentException(std::string("JWK member of the wrong size: ") + name);
    }
    return out;
}

// On a document that is not an object find returns end, so this can run on whatever the parser
// produced.
void wipeMember(nlohmann::json& jwk, const char* name) noexcept {
    auto it = jwk.find(name);
    if (it != jwk.end() && it->is_string()) {
        DeviceEncoding::wipe(it->get_ref<std::string&>());
    }
}

}  // namespace

DpopSigner::DpopSigner(std::shared_ptr<EVP_PKEY> key, std::string curve, std::string x,
                       std::string y, std::optional<std::string> keyId, Clock clock)
    : key_(std::move(key)),
      curve_(std::move(curve)),
      x_(std::move(x)),
      y_(std::move(y)),
      keyId_(std::move(keyId)),
      clock_(std::move(clock)) {}

DpopSigner DpopSigner::generate(Clock clock) {
    try {
        ssh::CryptoProviders::initialize();
        EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        if (raw == nullptr) {
            throw GeneralSecurityException("EC key generation failed: " + takeOpenSslError());
        }
        // Owns the key before bnParam and randomUuid, which can throw. Copies of the signer share
        // the one key, freed with the last of them.
        std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
        return DpopSigner(key, "P-256", bnParam(raw, OSSL_PKEY_PARAM_EC_PUB_X, 32),
                          bnParam(raw, OSSL_PKEY_PARAM_EC_PUB_Y, 32), DeviceEncoding::randomUuid(),
                          std::move(clock));
    } catch (const std::exception&) {
        throw ssh::IllegalStateException(std::string("Failed to generate DPoP key pair"),
                                         std::current_exception());
    }
}

DpopSigner DpopSigner::fromPrivateKeyJwk(std::string_view text, Clock clock) {
    // Must be called inside a catch block: current_exception picks up the exception being handled
    // there as the cause, and elsewhere it would be null.
    auto parseFailure = [] {
        return ssh::IllegalStateException(std::string("Failed to parse DPoP key JWK"),
                                          std::current_exception());
    };
    nlohmann::json jwk;
    const Curve* curve = nullptr;
    platform::SecureBytes x, y, d;
    std::optional<std::string> kid;
    try {
        jwk = nlohmann::json::parse(text);
        // Clears the Base64url private value in the parsed document when the try block ends, on
        // success or failure. By then it has been decoded into d.
        struct WipeD {
            nlohmann::json& j;
            ~WipeD() { wipeMember(j, "d"); }
        } wipeD{jwk};
        if (!jwk.is_object()) {
            throw ssh::IllegalArgumentException(std::string("JWK is not a JSON object"));
        }
        auto kty = jwk.find("kty");
        if (kty == jwk.end() || !kty->is_string() || *kty != "EC") {
            throw ssh::IllegalArgumentException(std::string("JWK is not an EC key"));
        }
        auto crv = jwk.find("crv");
        // Also sets curve, which the coordinate reads below need for their exact size.
        if (crv == jwk.end() || !crv->is_string() ||
            (curve = curveByJwkName(crv->get_ref<const std::string&>())) == nullptr) {
            throw ssh::IllegalArgumentException(std::string("JWK names no known curve"));
        }
        x = coordinate(jwk, "x", curve->fieldBytes);
        y = coordinate(jwk, "y", curve->fieldBytes);
        if (jwk.contains("d")) {
            d = coordinate(jwk, "d", curve->fieldBytes);
        }
        // A null kid counts as absent; a number or any other type is refused.
        auto k = jwk.find("kid");
        if (k != jwk.end() && k->is_string()) {
            kid = k->get<std::string>();
        } else if (k != jwk.end() && !k->is_null()) {
            throw ssh::IllegalArgumentException(std::string("JWK kid is not a string"));
        }
    } catch (const std::exception&) {
        throw parseFailure();
    }
    // Tested outside the try blocks, so a public-only JWK fails with this IllegalArgumentException
    // and is not wrapped as a parse failure.
    if (d.empty()) {
        throw ssh::IllegalArgumentException(std::string("JWK does not contain a private key"));
    }
    try {
        ssh::CryptoProviders::initialize();
        platform::SecureBytes point;
        point.reserve(1 + 2 * curve->fieldBytes);
        // Marks an uncompressed point, followed by x and y at full width: 65 bytes on P-256.
        point.push_back(0x04);
        point.insert(point.end(), x.begin(), x.end());
        point.insert(point.end(), y.begin(), y.end());
        BignumPtr priv(BN_secure_new());
        if (!priv || BN_bin2bn(d.data(), static_cast<int>(d.size()), priv.get()) == nullptr) {
            throw GeneralSecurityException(std::string("EC private value unusable"));
        }
        // The builder keeps references to what is pushed until OSSL_PARAM_BLD_to_param runs, so
        // point and priv must outlive that call.
        ParamBldPtr bld(OSSL_PARAM_BLD_new());
        if (!bld ||
            OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                            curve->groupName, 0) != 1 ||
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                             point.size()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
            throw GeneralSecurityException(std::string("EC key parameters unusable"));
        }
        ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* raw = nullptr;
        if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
            throw GeneralSecurityException("EC key rejected: " + takeOpenSslError());
        }
        // Owns the key from here on, so a failed check below still frees it.
        std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
        // The point must lie on the curve and belong to the private value.
        PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
        if (!check || EVP_PKEY_check(check.get()) != 1) {
            throw GeneralSecurityException("EC key pair inconsistent: " + takeOpenSslError());
        }
        return DpopSigner(key, curve->jwkName, DeviceEncoding::base64Url(x),
                          DeviceEncoding::base64Url(y), std::move(kid), std::move(clock));
    } catch (const std::exception&) {
        throw parseFailure();
    }
}

// ordered_json keeps the members in the order written here; kid is left out when the key has none.
std::string DpopSigner::publicJwkJson() const {
    ordered_json jwk = {{"kty", "EC"}, {"crv", curve_}, {"x", x_}, {"y", y_}};
    if (keyId_) {
        jwk["kid"] = *keyId_;
    }
    return jwk.dump();
}

// Exports the key with its private value, in the form fromPrivateKeyJwk reads. The width of d
// comes from the key's own curve, so leading zero bytes survive the round trip. The returned text
// contains the secret and is the caller's to wipe.
std::string DpopSigner::privateJwkJson() const {
    const Curve* curve = curveOf(key_.get());
    if (curve == nullptr) {
        throw ssh::IllegalStateException(std::string("DPoP key curve unavailable"));
    }
    ordered_json jwk = {{"kty", "EC"}, {"crv", curve_}, {"x", x_}, {"y", y_}};
    {
        std::string d = bnParam(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, curve->fieldBytes);
        jwk["d"] = std::move(d);
        DeviceEncoding::wipe(d);  // empty after the move, unless the library copied
    }
    if (keyId_) {
        jwk["kid"] = *keyId_;
    }
    std::string text = jwk.dump();
    // The document's copy of d is cleared once the text has been made.
    DeviceEncoding::wipe(jwk["d"].get_ref<std::string&>());
    return text;
}

// Builds header and claims as JSON, joins their Base64url forms with a dot, signs that text and
// appends the signature as the third part. Each proof gets a fresh jti and the current time, so
// two calls with the same arguments give different proofs.
std::string DpopSigner::createProof(std::string_view method, std::string_view url,
                                    const std::optional<std::string>& accessToken) const {
    try {
        // ES256 is defined for P-256 only. Keys on the other curves can be loaded and exported but
        // fail here.
        if (curve_ != "P-256") {
            throw GeneralSecurityException("ES256 needs a P-256 key, not " + curve_);
        }
        ordered_json jwk = {{"kty", "EC"}, {"crv", curve_}, {"x", x_}, {"y", y_}};
        if (keyId_) {
            jwk["kid"] = *keyId_;
        }
        // Carries the public key, from which the receiver can verify the signature; d is never put
        // in.
        ordered_json header = {{"typ", "dpop+jwt"}, {"alg", "ES256"}, {"jwk", jwk}};
        ordered_json claims = {{"jti", DeviceEncoding::randomUuid()},
                               {"htm", DeviceEncoding::toUpperAscii(method)},
                               {"htu", normalizeHtu(url)},
                               {"iat", toSeconds(nowMillis(clock_))}};
        // Binds the proof to a token by its hash. Without a token, as in a refresh, or with a
        // blank one, the claim is left out.
        if (accessToken && !DeviceEncoding::isBlank(*accessToken)) {
            claims["ath"] = computeAth(*accessToken);
        }
        std::string h = header.dump();
        std::string c = claims.dump();
        std::string input =
            DeviceEncoding::base64Url(std::span(reinterpret_cast<const std::uint8_t*>(h.data()),
                                                h.size())) +
            "." +
            DeviceEncoding::base64Url(
                std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));

        MdCtxPtr md(EVP_MD_CTX_new());
        // The first EVP_DigestSign call has no output buffer and only reports the largest possible
        // size. The second signs and sets derLen to the real length, which can be smaller, so the
        // parser below is given derLen and not der.size().
        std::size_t derLen = 0;
        if (!md ||
            EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(),
                                  nullptr) != 1 ||
            EVP_DigestSign(md.get(), nullptr, &derLen,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
                1) {
            throw GeneralSecurityException("ES256 signing failed: " + takeOpenSslError());
        }
        std::vector<unsigned char> der(derLen);
        if (EVP_DigestSign(md.get(), der.data(), &derLen,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
            1) {
            throw GeneralSecurityException("ES256 signing failed: " + takeOpenSslError());
        }
        // d2i_ECDSA_SIG moves the pointer it is given, hence a copy.
        const unsigned char* p = der.data();
        EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
        if (!sig) {
            throw GeneralSecurityException(std::string("ES256 signature unreadable"));
        }
        // OpenSSL returns a DER structure whose numbers vary in length, whereas a JWT signature is
        // r and s side by side, each padded to 32 bytes. The 64 bytes become 86 characters.
        std::array<std::uint8_t, 64> rs{};
        if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) != 32 ||
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) != 32) {
            throw GeneralSecurityException(std::string("ES256 signature too large"));
        }
        return input + "." + DeviceEncoding::base64Url(rs);
    } catch (const std::exception&) {
        throw ssh::IllegalStateException(std::string("Failed to create DPoP proof"),
                                         std::current_exception());
    }
}

// Hashes the token's characters exactly as given, with no decoding first. The 32-byte digest
// becomes 43 characters without padding.
std::string DpopSigner::computeAth(std::string_view accessToken) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                        EVP_MD_free);
    if (!sha) {
        throw ssh::IllegalStateException(
            std::string("SHA-256 unavailable"),
            std::make_exception_ptr(GeneralSecurityException(takeOpenSslError())));
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(accessToken.data(), accessToken.size(), digest.data(), &len, sha.get(),
                   nullptr) != 1) {
        throw ssh::IllegalStateException(
            std::string("SHA-256 unavailable"),
            std::make_exception_ptr(GeneralSecurityException(takeOpenSslError())));
    }
    return DeviceEncoding::base64Url(digest);
}

// Cuts the URL at the first "?" or "#", so a path "/token?a=1#b" becomes "/token". With neither
// present find_first_of returns npos and substr keeps the whole text. Letter case, port and
// trailing slash are left as they are.
std::string DpopSigner::normalizeHtu(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace tarnwell::device
