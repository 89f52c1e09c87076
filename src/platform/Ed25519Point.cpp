/*
 * Decides with OpenSSL big numbers whether 32 bytes encode a curve point. The input is split into
 * a sign bit and y, the fraction for x^2 is formed, a candidate root comes from one
 * exponentiation, and squaring it shows whether it really is a root. The numbers live in one
 * BN_CTX frame, and a failing OpenSSL call ends in false, the same answer as for a bad point.
 */
#include "platform/Ed25519Point.h"

#include <openssl/bn.h>

#include <array>
#include <memory>

namespace tarnwell::platform {

namespace {

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

}  // namespace

bool isEd25519Point(std::span<const uint8_t> encoded) {
    if (encoded.size() != 32) {
        return false;
    }
    std::array<uint8_t, 32> yBytes;
    for (size_t i = 0; i < 32; ++i) {
        yBytes[i] = encoded[i];
    }
    // Byte 31 is the most significant, so bit 255 carries the sign of x. It must be cleared before
    // the bytes are read as y.
    const bool xSign = (yBytes[31] & 0x80) != 0;
    yBytes[31] &= 0x7F;

    std::unique_ptr<BN_CTX, BnCtxFree> holder(BN_CTX_new());
    if (!holder) {
        return false;
    }
    BN_CTX* ctx = holder.get();
    BN_CTX_start(ctx);
    BIGNUM* p = BN_CTX_get(ctx);
    BIGNUM* d = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    BIGNUM* u = BN_CTX_get(ctx);
    BIGNUM* v = BN_CTX_get(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* e = BN_CTX_get(ctx);
    BIGNUM* one = BN_CTX_get(ctx);
    bool ok = false;
    bool done = false;
    // Once BN_CTX_get fails, later calls fail too, so testing the last pointer covers the eight
    // before it.
    if (one != nullptr && BN_set_word(one, 1) && BN_lshift(p, one, 255) && BN_sub_word(p, 19) &&
        BN_lebin2bn(yBytes.data(), 32, y) != nullptr) {
        // d = -121665 / 121666
        if (BN_cmp(y, p) >= 0) {
            done = true;  // non-canonical y
        } else if (BN_set_word(t, 121666) && BN_mod_inverse(t, t, p, ctx) != nullptr &&
                   BN_set_word(d, 121665) && BN_mod_mul(d, d, t, p, ctx) && BN_sub(d, p, d) &&
                   BN_mod_sqr(t, y, p, ctx) &&       // t = y^2
                   BN_mod_sub(u, t, one, p, ctx) &&  // u = y^2 - 1
                   BN_mod_mul(v, d, t, p, ctx) && BN_mod_add(v, v, one, p, ctx)) {
            // x = u v^3 (u v^7)^((p-5)/8)
            BIGNUM* v3 = BN_CTX_get(ctx);
            BIGNUM* w = BN_CTX_get(ctx);
            if (w != nullptr && BN_mod_sqr(v3, v, p, ctx) && BN_mod_mul(v3, v3, v, p, ctx) &&
                BN_mod_sqr(w, v3, p, ctx) && BN_mod_mul(w, w, v, p, ctx) &&  // v^7
                BN_mod_mul(w, w, u, p, ctx) && BN_copy(e, p) && BN_sub_word(e, 5) &&
                BN_rshift(e, e, 3) && BN_mod_exp(w, w, e, p, ctx) && BN_mod_mul(x, u, v3, p, ctx) &&
                BN_mod_mul(x, x, w, p, ctx) && BN_mod_sqr(t, x, p, ctx) &&
                BN_mod_mul(t, t, v, p, ctx)) {  // t = v x^2
                BIGNUM* minusU = BN_CTX_get(ctx);
                if (minusU != nullptr && BN_mod_sub(minusU, p, u, p, ctx)) {
                    // Since p = 5 mod 8, a square u/v gives v x^2 = u or v x^2 = -u. In the second
                    // case x times sqrt(-1) is the root, so either match proves that one exists.
                    const bool root = BN_cmp(t, u) == 0 || BN_cmp(t, minusU) == 0;
                    // With a root x found, x = 0 cannot take the sign bit 1.
                    ok = root && !(BN_is_zero(x) && xSign);
                    done = true;
                }
            }
        }
    }
    BN_CTX_end(ctx);
    return done && ok;
}

}  // namespace tarnwell::platform
