#include "ssh/keys/Curve25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "ssh/common/Exceptions.h"

namespace tarnwell::ssh {

namespace {

constexpr int kWidth[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};

void requireSize(std::size_t size, const char* what) {
    if (size < Curve25519::KEY_SIZE) {
        throw IndexOutOfBoundsException(std::string(what) + " has " + std::to_string(size) +
                                        " bytes, 32 needed");
    }
}

// RFC 7748's X25519 through the provider, which is several times faster than the ladder below.
// The provider clamps every scalar, so this serves only scalars clamping leaves unchanged; it
// also refuses an all-zero result. For both, and for any other provider failure, false is
// returned and the ladder computes the exact result.
bool providerX25519(std::uint8_t out[32], const std::uint8_t* k, const std::uint8_t* Gx) {
    if ((k[0] & 0x07) != 0 || (k[31] & 0xC0) != 0x40) {
        return false;
    }
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k, 32);
    if (own == nullptr) {
        return false;
    }
    bool ok = false;
    std::size_t length = 32;
    if (Gx == nullptr) {
        ok = EVP_PKEY_get_raw_public_key(own, out, &length) == 1 && length == 32;
    } else {
        std::uint8_t u[32];
        std::memcpy(u, Gx, sizeof u);
        u[31] &= 0x7F;
        EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u, sizeof u);
        EVP_PKEY_CTX* ctx = peer != nullptr ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
        ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
             EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
             EVP_PKEY_derive(ctx, out, &length) == 1 && length == 32;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
    }
    EVP_PKEY_free(own);
    if (!ok) {
        ERR_clear_error();
    }
    return ok;
}

}  // namespace

void Curve25519::clamp(std::span<std::uint8_t> k) {
    requireSize(k.size(), "Scalar");
    k[0] &= 0xF8;
    k[31] &= 0x7F;
    k[31] |= 0x40;
}

void Curve25519::keygen(std::span<std::uint8_t> P, std::span<std::uint8_t> /*s*/,
                        std::span<std::uint8_t> k) {
    clamp(k);
    coreImpl(P, k, nullptr);
}

void Curve25519::core(std::span<std::uint8_t> Px, std::span<std::uint8_t> /*s*/,
                      std::span<const std::uint8_t> k) {
    coreImpl(Px, k, nullptr);
}

void Curve25519::core(std::span<std::uint8_t> Px, std::span<std::uint8_t> /*s*/,
                      std::span<const std::uint8_t> k, std::span<const std::uint8_t> Gx) {
    requireSize(Gx.size(), "Point");
    coreImpl(Px, k, Gx.data());
}

void Curve25519::coreImpl(std::span<std::uint8_t> Px, std::span<const std::uint8_t> k,
                          const std::uint8_t* Gx) {
    requireSize(k.size(), "Scalar");
    std::uint8_t out[32];
    if (!providerX25519(out, k.data(), Gx)) {
        long10 u{};
        if (Gx != nullptr) {
            unpack(u, Gx);
        } else {
            u.v[0] = 9;
        }
        long10 x, z, zi, r;
        ladder(x, z, u, k.data());
        recip(zi, z);
        mul(r, x, zi);
        pack(r, out);
        OPENSSL_cleanse(&x, sizeof x);
        OPENSSL_cleanse(&z, sizeof z);
        OPENSSL_cleanse(&r, sizeof r);
    }
    std::memcpy(Px.data(), out, Px.size() < 32 ? Px.size() : 32);
    OPENSSL_cleanse(out, sizeof out);
    requireSize(Px.size(), "Output");
}

void Curve25519::unpack(long10& x, const std::uint8_t* m) {
    std::uint64_t acc = 0;
    int bits = 0;
    int byte = 0;
    for (int i = 0; i < 10; ++i) {
        while (bits < kWidth[i]) {
            std::uint64_t b = m[byte];
            if (byte == 31) {
                b &= 0x7F;  // RFC 7748: the top bit of a u-coordinate is ignored
            }
            acc |= b << bits;
            bits += 8;
            ++byte;
        }
        x.v[i] = static_cast<std::int64_t>(acc & ((std::uint64_t{1} << kWidth[i]) - 1));
        acc >>= kWidth[i];
        bits -= kWidth[i];
    }
}

void Curve25519::carry(long10& x) {
    std::int64_t* h = x.v;
    for (int i = 0; i < 10; ++i) {
        const int w = kWidth[i];
        const std::int64_t c = (h[i] + (std::int64_t{1} << (w - 1))) >> w;
        h[i] -= c * (std::int64_t{1} << w);
        if (i == 9) {
            h[0] += 19 * c;
        } else {
            h[i + 1] += c;
        }
    }
    const std::int64_t c = (h[0] + (std::int64_t{1} << 25)) >> 26;
    h[0] -= c * (std::int64_t{1} << 26);
    h[1] += c;
}

void Curve25519::pack(const long10& in, std::uint8_t* m) {
    long10 x = in;
    carry(x);
    std::int64_t* h = x.v;
    // q is 1 exactly when the value is p or more, so adding 19q and dropping bit 255 reduces it.
    std::int64_t q = (19 * h[9] + (std::int64_t{1} << 24)) >> 25;
    for (int i = 0; i < 10; ++i) {
        q = (h[i] + q) >> kWidth[i];
    }
    h[0] += 19 * q;
    for (int i = 0; i < 10; ++i) {
        const int w = kWidth[i];
        const std::int64_t c = h[i] >> w;
        h[i] -= c * (std::int64_t{1} << w);
        if (i < 9) {
            h[i + 1] += c;
        }
    }
    std::uint64_t acc = 0;
    int bits = 0;
    int byte = 0;
    for (int i = 0; i < 10; ++i) {
        acc |= static_cast<std::uint64_t>(h[i]) << bits;
        bits += kWidth[i];
        while (bits >= 8) {
            m[byte++] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    m[byte] = static_cast<std::uint8_t>(acc);
    OPENSSL_cleanse(&x, sizeof x);
}

void Curve25519::add(long10& xy, const long10& x, const long10& y) {
    for (int i = 0; i < 10; ++i) {
        xy.v[i] = x.v[i] + y.v[i];
    }
}

void Curve25519::sub(long10& xy, const long10& x, const long10& y) {
    for (int i = 0; i < 10; ++i) {
        xy.v[i] = x.v[i] - y.v[i];
    }
}

void Curve25519::mul(long10& xy, const long10& x, const long10& y) {
    // Limb i sits at bit ceil(25.5 i): the product of two odd limbs lands one bit above the
    // target limb (factor 2), and anything at 2^255 or beyond re-enters at 19 times its value.
    std::int64_t h[10] = {};
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 10; ++j) {
            std::int64_t t = x.v[i] * ((i & j & 1) ? 2 * y.v[j] : y.v[j]);
            if (i + j >= 10) {
                h[i + j - 10] += 19 * t;
            } else {
                h[i + j] += t;
            }
        }
    }
    for (int i = 0; i < 10; ++i) {
        xy.v[i] = h[i];
    }
    carry(xy);
}

void Curve25519::sqr(long10& x2, const long10& x) {
    mul(x2, x, x);
}

void Curve25519::mul_small(long10& xy, const long10& x, std::int64_t y) {
    for (int i = 0; i < 10; ++i) {
        xy.v[i] = x.v[i] * y;
    }
    carry(xy);
}

void Curve25519::recip(long10& y, const long10& z) {
    // z^(p - 2) by the usual addition chain; 0 maps to 0.
    long10 t0, t1, t2, t3;
    sqr(t0, z);
    sqr(t1, t0);
    sqr(t1, t1);
    mul(t1, z, t1);
    mul(t0, t0, t1);
    sqr(t2, t0);
    mul(t1, t1, t2);  // 2^5 - 1
    auto sqrN = [](long10& out, const long10& in, int n) {
        sqr(out, in);
        for (int i = 1; i < n; ++i) {
            sqr(out, out);
        }
    };
    sqrN(t2, t1, 5);
    mul(t1, t2, t1);  // 2^10 - 1
    sqrN(t2, t1, 10);
    mul(t2, t2, t1);  // 2^20 - 1
    sqrN(t3, t2, 20);
    mul(t2, t3, t2);  // 2^40 - 1
    sqrN(t2, t2, 10);
    mul(t1, t2, t1);  // 2^50 - 1
    sqrN(t2, t1, 50);
    mul(t2, t2, t1);  // 2^100 - 1
    sqrN(t3, t2, 100);
    mul(t2, t3, t2);  // 2^200 - 1
    sqrN(t2, t2, 50);
    mul(t1, t2, t1);  // 2^250 - 1
    sqrN(t1, t1, 5);
    mul(y, t1, t0);  // 2^255 - 21
}

void Curve25519::cswap(long10& a, long10& b, std::int64_t swap) {
    const std::int64_t mask = -swap;
    for (int i = 0; i < 10; ++i) {
        const std::int64_t t = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

void Curve25519::ladder(long10& x2, long10& z2, const long10& u, const std::uint8_t* k) {
    long10 x3 = u, z3{}, a, aa, b, bb, e, c, d, da, cb, t;
    x2 = long10{};
    z2 = long10{};
    x2.v[0] = 1;
    z3.v[0] = 1;
    std::int64_t swap = 0;
    for (int pos = 255; pos >= 0; --pos) {
        const std::int64_t bit = (k[pos >> 3] >> (pos & 7)) & 1;
        swap ^= bit;
        cswap(x2, x3, swap);
        cswap(z2, z3, swap);
        swap = bit;
        // mont_prep
        add(a, x2, z2);
        sub(b, x2, z2);
        add(c, x3, z3);
        sub(d, x3, z3);
        // mont_add: differential addition into (x3, z3)
        mul(da, d, a);
        mul(cb, c, b);
        add(t, da, cb);
        sqr(x3, t);
        sub(t, da, cb);
        sqr(t, t);
        mul(z3, t, u);
        // mont_dbl into (x2, z2), with (486662 - 2) / 4 = 121665
        sqr(aa, a);
        sqr(bb, b);
        mul(x2, aa, bb);
        sub(e, aa, bb);
        mul_small(t, e, 121665);
        add(t, t, aa);
        mul(z2, e, t);
    }
    cswap(x2, x3, swap);
    cswap(z2, z3, swap);
    OPENSSL_cleanse(&x3, sizeof x3);
    OPENSSL_cleanse(&z3, sizeof z3);
}

}  // namespace tarnwell::ssh
