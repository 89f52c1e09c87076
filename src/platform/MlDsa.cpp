/*
 * Implements ML-DSA key generation, key import, signing and verification for two parameter sets.
 * Building a key does the costly work once: the public state keeps the hash of its encoding, the
 * matrix and the transformed t1, and the private state keeps its secrets in NTT form next to its
 * public key. Signing draws masks, derives a challenge from their commitment and starts over until
 * a candidate passes the bounds; verification rebuilds that commitment from the signature and
 * compares hashes. Products use Montgomery arithmetic, so the coefficient ranges between the steps
 * must be kept.
 */
#include "platform/MlDsa.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/Shake.h"

namespace tarnwell::platform {

namespace {

constexpr int32_t Q = 8380417;
constexpr int N = 256;
constexpr int D = 13;
constexpr int32_t QINV = 58728449;  // q^-1 mod 2^32
constexpr size_t kSeedBytes = 32;
constexpr size_t kTrBytes = 64;
constexpr size_t kCrhBytes = 64;
constexpr size_t kPolyT1Bytes = 320;
constexpr size_t kPolyT0Bytes = 416;
constexpr size_t kPolyEtaBytes = 96;  // eta = 2 in both parameter sets

// The byte sizes follow from the fields. For ML-DSA-44 the public key has 32 + 4 * 320 = 1312
// bytes, the secret key 2 * 32 + 64 + 8 * 96 + 4 * 416 = 2560 and the signature 32 + 4 * 576 + 80
// + 4 = 2420.
struct Params {
    MlDsaParameterSet set;
    const char* name;
    int k;
    int l;
    int eta;
    int tau;
    // tau * eta, the largest magnitude a coefficient of c s1 or c s2 can reach: 39 * 2 = 78 and 60
    // * 2 = 120.
    int32_t beta;
    int omega;
    int32_t gamma1;
    int32_t gamma2;
    int gamma1Bits;  // bits of one packed z coefficient
    int w1Bits;
    size_t ctildeBytes;

    size_t polyZBytes() const { return static_cast<size_t>(N * gamma1Bits / 8); }
    size_t polyW1Bytes() const { return static_cast<size_t>(N * w1Bits / 8); }
    size_t publicKeyBytes() const { return kSeedBytes + k * kPolyT1Bytes; }
    size_t secretKeyBytes() const {
        return 2 * kSeedBytes + kTrBytes + (l + k) * kPolyEtaBytes + k * kPolyT0Bytes;
    }
    size_t signatureBytes() const { return ctildeBytes + l * polyZBytes() + omega + k; }
};

constexpr Params kMlDsa44{
    MlDsaParameterSet::MlDsa44, "ML-DSA-44", 4, 4, 2, 39, 78, 80, 1 << 17, (Q - 1) / 88, 18, 6, 32};
constexpr Params kMlDsa87{MlDsaParameterSet::MlDsa87,
                          "ML-DSA-87",
                          8,
                          7,
                          2,
                          60,
                          120,
                          75,
                          1 << 19,
                          (Q - 1) / 32,
                          20,
                          4,
                          64};
// Maxima over both sets, which size the fixed arrays. A set with a larger k or l needs these
// raised first.
constexpr int kMaxK = 8;
constexpr int kMaxL = 7;

// A value other than MlDsa44 selects the 87 set. The result refers to one of two static objects,
// so comparing addresses compares parameter sets.
const Params& paramsFor(MlDsaParameterSet set) {
    return set == MlDsaParameterSet::MlDsa44 ? kMlDsa44 : kMlDsa87;
}

using Poly = std::array<int32_t, N>;

// --- Modular arithmetic -------------------------------------------------------------------

// a * 2^-32 mod q for |a| < 2^31 q; result in (-q, q).
inline int32_t montgomeryReduce(int64_t a) {
    // This t makes a - t * Q divisible by 2^32, so the shift below is exact. The product is taken
    // unsigned because it is meant to wrap.
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(QINV));
    return static_cast<int32_t>((a - static_cast<int64_t>(t) * Q) >> 32);
}

// Representative in [-6283008, 6283008] for a <= 2^31 - 2^22 - 1.
inline int32_t reduce32(int32_t a) {
    // Rounds a / 2^23, which is close to a / q because q = 2^23 - 2^13 + 1. For a = q this gives t
    // = 1 and the result 0.
    const int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

// Adds q when a is negative.
inline int32_t caddq(int32_t a) {
    // The arithmetic shift gives an all-ones mask for negative a and zero otherwise, so no branch
    // depends on the value.
    return a + ((a >> 31) & Q);
}

// Canonical representative in [0, q). One conditional addition is enough because reduce32 leaves a
// magnitude below q.
inline int32_t freeze(int32_t a) {
    return caddq(reduce32(a));
}

// Square-and-multiply for the compile-time tables. Operands stay below q < 2^23, so a product
// stays below 2^46 and fits int64_t.
constexpr int64_t powMod(int64_t base, int64_t exp) {
    int64_t r = 1;
    base %= Q;
    while (exp > 0) {
        if (exp & 1) {
            r = r * base % Q;
        }
        base = base * base % Q;
        exp >>= 1;
    }
    return r;
}

// Powers of the 512th root of unity 1753 in bit-reversed order, in Montgomery form, centred.
constexpr std::array<int32_t, N> makeZetas() {
    std::array<int32_t, N> z{};
    const int64_t mont = (int64_t{1} << 32) % Q;
    for (int i = 0; i < N; ++i) {
        int brv = 0;
        for (int b = 0; b < 8; ++b) {
            // Mirrors the eight index bits: i = 1 gives 128 and i = 3 gives 192.
            brv |= ((i >> b) & 1) << (7 - b);
        }
        int64_t v = powMod(1753, brv) * mont % Q;
        // Moves the value into [-(q-1)/2, (q-1)/2]. Entry 0 becomes 4193792 - q = -4186625, but
        // the transforms use only entries 1 to 255.
        if (v > Q / 2) {
            v -= Q;
        }
        z[i] = static_cast<int32_t>(v);
    }
    return z;
}

constexpr std::array<int32_t, N> kZetas = makeZetas();
static_assert(kZetas[1] == 25847, "zeta table");

// mont^2 / 256 mod q: undoes the 1/256 of the inverse transform and leaves the Montgomery
// factor that the preceding pointwise product removed.
constexpr int32_t kInvNttFactor =
    static_cast<int32_t>(powMod((int64_t{1} << 32) % Q, 2) * powMod(256, Q - 2) % Q);
static_assert(kInvNttFactor == 41978, "inverse NTT factor");

// Forward NTT, output in bit-reversed order; no reductions (coefficients grow by at most 8q).
void ntt(Poly& a) {
    int k = 0;
    for (int len = 128; len > 0; len >>= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            // Each block takes the next table entry. The layers have 1 + 2 + ... + 128 = 255
            // blocks, so entries 1 to 255 are used in order, and the inverse walks them backwards.
            const int64_t zeta = kZetas[++k];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = montgomeryReduce(zeta * a[j + len]);
                a[j + len] = a[j] - t;
                a[j] = a[j] + t;
            }
        }
    }
}

// Inverse NTT times the Montgomery factor; inputs below q in magnitude, outputs too.
void invNttToMont(Poly& a) {
    int k = N;
    for (int len = 1; len < N; len <<= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const int64_t zeta = -kZetas[--k];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = a[j];
                // Sums are not reduced, so a coefficient can double in each of the eight layers,
                // from below q to below 256q = 2145386752, which just fits int32_t. Larger inputs
                // would use up that margin.
                a[j] = t + a[j + len];
                a[j + len] = montgomeryReduce(zeta * (t - a[j + len]));
            }
        }
    }
    for (int j = 0; j < N; ++j) {
        a[j] = montgomeryReduce(static_cast<int64_t>(kInvNttFactor) * a[j]);
    }
}

// The results lie in (-q, q) and carry a factor 2^-32, which invNttToMont takes out again. A
// product is therefore correct only after both steps.
void pointwise(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; ++i) {
        r[i] = montgomeryReduce(static_cast<int64_t>(a[i]) * b[i]);
    }
}

// r must be zeroed first or hold a partial sum. A term adds less than q in magnitude, so the seven
// terms of a row in the 87 set stay below 7q.
void pointwiseAcc(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; ++i) {
        r[i] += montgomeryReduce(static_cast<int64_t>(a[i]) * b[i]);
    }
}

void polyReduce(Poly& a) {
    for (auto& c : a) {
        c = reduce32(c);
    }
}

// True when some coefficient has |a| >= bound. Scans every coefficient without an early exit.
// Needs reduce32'd input and bound <= (q-1)/8, so an unreduced representative cannot pass.
bool polyExceeds(const Poly& a, int32_t bound) {
    int32_t bad = 0;
    for (int32_t c : a) {
        // Takes the absolute value without a branch. The next difference is negative exactly when
        // abs >= bound (bound 100 and c = -100 give -1), and the OR keeps that sign bit to the
        // end.
        const int32_t abs = c - ((c >> 31) & (2 * c));
        bad |= (bound - 1 - abs);
    }
    return bad < 0;
}

// --- Rounding -----------------------------------------------------------------------------

// a in [0, q): a = a1 * 2^d + a0 with a0 in (-2^(d-1), 2^(d-1)].
inline void power2Round(int32_t a, int32_t& a1, int32_t& a0) {
    // Adding 4095 before the shift sends the tie downwards: a = 4096 gives a1 = 0 and a0 = 4096,
    // while a = 4097 gives a1 = 1 and a0 = -4095.
    a1 = (a + (1 << (D - 1)) - 1) >> D;
    a0 = a - (a1 << D);
}

// a in [0, q): high part a1 and centred low part a0, with the q-1 corner folded to a1 = 0.
// Multiply-and-shift division, so no branch depends on a.
inline int32_t decompose(int32_t a, int32_t gamma2, int32_t& a0) {
    int32_t a1 = (a + 127) >> 7;
    // The high part has 16 values for gamma2 = (q-1)/32 and 44 for (q-1)/88. The corner a = q-1
    // first yields 16 or 44, which the mask or the xor turns into 0.
    if (gamma2 == (Q - 1) / 32) {
        a1 = (a1 * 1025 + (1 << 21)) >> 22;
        a1 &= 15;
    } else {
        a1 = (a1 * 11275 + (1 << 23)) >> 24;
        a1 ^= ((43 - a1) >> 31) & a1;
    }
    a0 = a - a1 * 2 * gamma2;
    // Centres the low part. After the fold, a = q-1 still has a0 = q-1, which is above (q-1)/2, so
    // subtracting q leaves -1.
    a0 -= (((Q - 1) / 2 - a0) >> 31) & Q;
    return a1;
}

// Hint bit for the low part a0 = w0 - cs2 + ct0 and high part a1 = w1 (equivalent to
// MakeHint(-ct0, w - cs2 + ct0) once the norm checks have passed), branch-free.
inline int32_t makeHint(int32_t a0, int32_t a1, int32_t gamma2) {
    // The sign bits report a0 > gamma2 and a0 < -gamma2. With gamma2 = 95232, a0 = 95233 makes the
    // difference -1 and the bit 1.
    const uint32_t above = static_cast<uint32_t>(gamma2 - a0) >> 31;
    const uint32_t below = static_cast<uint32_t>(a0 + gamma2) >> 31;
    const int32_t atEdge = a0 + gamma2;
    // x | -x has its top bit set for a non-zero x, which tests a0 = -gamma2 without a branch. At
    // that edge the hint is 1 only if a1 is non-zero.
    const uint32_t edgeNonZero = static_cast<uint32_t>(atEdge | -atEdge) >> 31;
    const uint32_t a1NonZero = static_cast<uint32_t>(a1 | -a1) >> 31;
    return static_cast<int32_t>(above | below | ((1 - edgeNonZero) & a1NonZero));
}

// Verification only: public data.
inline int32_t useHint(int32_t a, int32_t hint, int32_t gamma2) {
    int32_t a0;
    const int32_t a1 = decompose(a, gamma2, a0);
    if (hint == 0) {
        return a1;
    }
    // A set hint moves the high part one step towards the side of a0, modulo the number of high
    // parts: 15 wraps to 0 here, and 43 wraps to 0 below.
    if (gamma2 == (Q - 1) / 32) {
        return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
    }
    if (a0 > 0) {
        return a1 == 43 ? 0 : a1 + 1;
    }
    return a1 == 0 ? 43 : a1 - 1;
}

// --- Bit packing (little-endian bit order of FIPS 204 BitsToBytes) ------------------------

// Packs 256 values of `bits` bits each (values already non-negative and in range).
template <typename F>
void packPoly(uint8_t* out, int bits, F value) {
    // Complete bytes leave at once, so at most 7 + bits bits are held, 27 for the widest field. As
    // 256 * bits is a multiple of 8, nothing is left over at the end.
    uint64_t acc = 0;
    int have = 0;
    for (int i = 0; i < N; ++i) {
        acc |= static_cast<uint64_t>(static_cast<uint32_t>(value(i))) << have;
        have += bits;
        while (have >= 8) {
            *out++ = static_cast<uint8_t>(acc);
            acc >>= 8;
            have -= 8;
        }
    }
}

// Inverse of packPoly: reads 32 * bits bytes and hands each raw unsigned field to store in index
// order. Range checks are the caller's task, since a 3-bit field can hold 5 to 7 where only 0 to 4
// are valid.
template <typename F>
void unpackPoly(const uint8_t* in, int bits, F store) {
    uint64_t acc = 0;
    int have = 0;
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    for (int i = 0; i < N; ++i) {
        while (have < bits) {
            acc |= static_cast<uint64_t>(*in++) << have;
            have += 8;
        }
        store(i, static_cast<int32_t>(acc & mask));
        acc >>= bits;
        have -= bits;
    }
}

// --- Sampling -----------------------------------------------------------------------------

// RejNTTPoly over SHAKE128(rho || col || row). A is public, so the rejections are too.
void sampleUniform(Poly& a, std::span<const uint8_t> rho, uint8_t col, uint8_t row) {
    Shake128 xof;
    xof.absorb(rho);
    xof.absorb(col);
    xof.absorb(row);
    std::array<uint8_t, Shake128::kRate> buf;
    int ctr = 0;
    while (ctr < N) {
        xof.squeeze(buf);
        // The SHAKE128 rate of 168 bytes is divisible by 3, so a block gives 56 candidates and no
        // bytes carry over to the next.
        for (size_t pos = 0; pos + 3 <= buf.size() && ctr < N; pos += 3) {
            const uint32_t t = (buf[pos] | (static_cast<uint32_t>(buf[pos + 1]) << 8) |
                                (static_cast<uint32_t>(buf[pos + 2]) << 16)) &
                               0x7FFFFF;
            // Values from q up to 2^23 - 1 are dropped, not reduced, because reduction would make
            // small residues more likely.
            if (t < static_cast<uint32_t>(Q)) {
                a[ctr++] = static_cast<int32_t>(t);
            }
        }
    }
}

// RejBoundedPoly for eta = 2 over SHAKE256(rhoPrime || nonce). Which nibbles are rejected
// (>= 15) says nothing about the accepted ones; the value map itself is arithmetic.
void sampleEta(Poly& a, std::span<const uint8_t> rhoPrime, uint16_t nonce) {
    Shake256 xof;
    xof.absorb(rhoPrime);
    const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
    xof.absorb(n);
    std::array<uint8_t, Shake256::kRate> buf;
    int ctr = 0;
    while (ctr < N) {
        xof.squeeze(buf);
        for (size_t pos = 0; pos < buf.size() && ctr < N; ++pos) {
            uint32_t t0 = buf[pos] & 0x0F;
            uint32_t t1 = buf[pos] >> 4;
            if (t0 < 15) {
                // Computes t0 mod 5 without a division: 14 gives (205 * 14) >> 10 = 2, then 14 -
                // 10 = 4 and the coefficient 2 - 4 = -2. With 15 left out, each residue has three
                // source values.
                t0 = t0 - ((205 * t0) >> 10) * 5;
                a[ctr++] = 2 - static_cast<int32_t>(t0);
            }
            // The low nibble may just have filled the last slot, so ctr is tested again before the
            // second write.
            if (t1 < 15 && ctr < N) {
                t1 = t1 - ((205 * t1) >> 10) * 5;
                a[ctr++] = 2 - static_cast<int32_t>(t1);
            }
        }
    }
    OPENSSL_cleanse(buf.data(), buf.size());
}

// ExpandMask for one polynomial: gamma1 - (packed value), no rejection.
void sampleGamma1(Poly& a, const Params& p, std::span<const uint8_t> rhoPrime, uint16_t nonce) {
    Shake256 xof;
    xof.absorb(rhoPrime);
    const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
    xof.absorb(n);
    // Room for the wider packing, 256 * 20 / 8 = 640 bytes; the 18-bit set uses 576 of them.
    std::array<uint8_t, 640> buf;
    const size_t len = p.polyZBytes();
    xof.squeeze(std::span(buf.data(), len));
    // v runs from 0 to 2 * gamma1 - 1, so the coefficients lie in (-gamma1, gamma1].
    unpackPoly(buf.data(), p.gamma1Bits, [&](int i, int32_t v) { a[i] = p.gamma1 - v; });
    OPENSSL_cleanse(buf.data(), buf.size());
}

// SampleInBall over SHAKE256(c~).
void sampleInBall(Poly& c, const Params& p, std::span<const uint8_t> ctilde) {
    Shake256 xof;
    xof.absorb(ctilde);
    std::array<uint8_t, 8> signBytes;
    xof.squeeze(signBytes);
    uint64_t signs = 0;
    for (int i = 0; i < 8; ++i) {
        signs |= static_cast<uint64_t>(signBytes[i]) << (8 * i);
    }
    c.fill(0);
    // A shuffle that grows from the top positions: slot i takes over what sat at b, then b
    // receives the new +1 or -1. Exactly tau entries end up non-zero, and tau <= 60 fits the 64
    // sign bits. Redrawing b > i keeps the choice uniform over 0 to i.
    for (int i = N - p.tau; i < N; ++i) {
        uint8_t b;
        do {
            xof.squeeze(std::span(&b, 1));
        } while (b > i);
        c[i] = c[b];
        c[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
        signs >>= 1;
    }
}

// --- Vectors of polynomials ---------------------------------------------------------------

// k x l matrix of polynomials in NTT form, row-major.
struct Matrix {
    std::vector<Poly> a;
    int k = 0;
    int l = 0;
    const Poly& at(int i, int j) const { return a[static_cast<size_t>(i * l + j)]; }
};

// The samples are taken directly as NTT coefficients, so no transform follows. The column index is
// passed before the row index; swapping them would give the transposed matrix and incompatible
// keys.
Matrix expandA(const Params& p, std::span<const uint8_t> rho) {
    Matrix m;
    m.k = p.k;
    m.l = p.l;
    m.a.resize(static_cast<size_t>(p.k * p.l));
    for (int i = 0; i < p.k; ++i) {
        for (int j = 0; j < p.l; ++j) {
            sampleUniform(m.a[static_cast<size_t>(i * p.l + j)], rho, static_cast<uint8_t>(j),
                          static_cast<uint8_t>(i));
        }
    }
    return m;
}

// r = A * v for v in NTT form; r out of invNttToMont, in (-q, q).
void matrixTimes(Poly* r, const Matrix& m, const Poly* v) {
    for (int i = 0; i < m.k; ++i) {
        r[i].fill(0);
        for (int j = 0; j < m.l; ++j) {
            pointwiseAcc(r[i], m.at(i, j), v[j]);
        }
        // The row sum can reach several q, while invNttToMont needs inputs below q to stay clear
        // of overflow.
        polyReduce(r[i]);
        invNttToMont(r[i]);
    }
}

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
template <size_t M>
void wipePolys(std::array<Poly, M>& v) {
    OPENSSL_cleanse(v.data(), sizeof(Poly) * M);
}

void wipePolys(std::vector<Poly>& v) {
    OPENSSL_cleanse(v.data(), sizeof(Poly) * v.size());
}

// The formatted message M' = 0 || len(ctx) || ctx || M fed straight into a hash.
void absorbFormatted(Shake& h, std::span<const uint8_t> context, std::span<const uint8_t> message) {
    // The length has a single byte, so sign and verify refuse contexts above 255 bytes before they
    // get here. Hashing the length keeps context "ab" with message "c" apart from "a" with "bc".
    const uint8_t prefix[2] = {0, static_cast<uint8_t>(context.size())};
    h.absorb(prefix);
    h.absorb(context);
    h.absorb(message);
}

}  // namespace

MlDsaSizes mlDsaSizes(MlDsaParameterSet set) {
    const Params& p = paramsFor(set);
    return {p.publicKeyBytes(), p.secretKeyBytes(), p.signatureBytes()};
}

const char* mlDsaName(MlDsaParameterSet set) {
    return paramsFor(set).name;
}

// --- Public key ---------------------------------------------------------------------------

struct MlDsaPublicKey::State {
    const Params* p = nullptr;
    std::vector<uint8_t> encoded;
    // Hash of the whole encoding. It opens the message digest in sign and verify, which ties a
    // signature to this key.
    std::array<uint8_t, kTrBytes> tr{};
    Matrix a;
    std::vector<Poly> t1Ntt;  // NTT(t1 * 2^d)
};

namespace {

// Takes over an encoding whose length already matches p and derives the rest from it. An empty
// matrix means it must be expanded from rho; the private key paths pass the one they have already
// computed.
std::shared_ptr<MlDsaPublicKey::State> makePublicState(const Params& p,
                                                       std::vector<uint8_t> encoded, Matrix a) {
    auto s = std::make_shared<MlDsaPublicKey::State>();
    s->p = &p;
    s->encoded = std::move(encoded);
    Shake256 h;
    h.absorb(s->encoded);
    h.squeeze(s->tr);
    const std::span<const uint8_t> rho(s->encoded.data(), kSeedBytes);
    s->a = a.a.empty() ? expandA(p, rho) : std::move(a);
    s->t1Ntt.resize(static_cast<size_t>(p.k));
    for (int i = 0; i < p.k; ++i) {
        Poly& t = s->t1Ntt[static_cast<size_t>(i)];
        // Ten-bit fields need no range check: the largest, 1023 << 13 = 8380416, is exactly q - 1.
        unpackPoly(s->encoded.data() + kSeedBytes + i * kPolyT1Bytes, 10,
                   [&](int j, int32_t v) { t[j] = v << D; });
        ntt(t);
    }
    return s;
}

}  // namespace

MlDsaPublicKey MlDsaPublicKey::fromEncoded(MlDsaParameterSet set,
                                           std::span<const uint8_t> encoded) {
    const Params& p = paramsFor(set);
    if (encoded.size() != p.publicKeyBytes()) {
        throw MlDsaError(std::string("Invalid ") + p.name +
                         " public key length: " + std::to_string(encoded.size()));
    }
    return MlDsaPublicKey(makePublicState(p, {encoded.begin(), encoded.end()}, {}));
}

MlDsaParameterSet MlDsaPublicKey::parameterSet() const {
    return state_->p->set;
}

std::span<const uint8_t> MlDsaPublicKey::encoded() const {
    return state_->encoded;
}

bool MlDsaPublicKey::operator==(const MlDsaPublicKey& other) const {
    return state_->p == other.state_->p && state_->encoded == other.state_->encoded;
}

bool MlDsaPublicKey::verify(std::span<const uint8_t> message, std::span<const uint8_t> context,
                            std::span<const uint8_t> signature) const {
    const State& s = *state_;
    const Params& p = *s.p;
    // Malformed input gives false, not an exception. The exact length makes the fixed offsets into
    // the signature below valid.
    if (context.size() > 255 || signature.size() != p.signatureBytes()) {
        return false;
    }
    const uint8_t* sig = signature.data();
    const std::span<const uint8_t> ctilde(sig, p.ctildeBytes);

    std::array<Poly, kMaxL> z;
    for (int i = 0; i < p.l; ++i) {
        unpackPoly(sig + p.ctildeBytes + i * p.polyZBytes(), p.gamma1Bits,
                   [&](int j, int32_t v) { z[i][j] = p.gamma1 - v; });
        if (polyExceeds(z[i], p.gamma1 - p.beta)) {
            return false;
        }
    }

    // HintBitUnpack, with its checks that make the encoding unique.
    std::array<Poly, kMaxK> h{};
    const uint8_t* hint = sig + p.ctildeBytes + p.l * p.polyZBytes();
    int index = 0;
    for (int i = 0; i < p.k; ++i) {
        // The last k bytes hold running totals of the hints per row. A total may neither fall nor
        // pass omega, which also keeps hint[j] inside the position area.
        const int end = hint[p.omega + i];
        if (end < index || end > p.omega) {
            return false;
        }
        for (int j = index; j < end; ++j) {
            if (j > index && hint[j] <= hint[j - 1]) {
                return false;
            }
            h[i][hint[j]] = 1;
        }
        index = end;
    }
    // Unused position slots must be zero. The signer complies because its buffer starts out
    // zeroed.
    for (int j = index; j < p.omega; ++j) {
        if (hint[j] != 0) {
            return false;
        }
    }

    std::array<uint8_t, kCrhBytes> mu;
    Shake256 hmu;
    hmu.absorb(s.tr);
    absorbFormatted(hmu, context, message);
    hmu.squeeze(mu);

    Poly c;
    sampleInBall(c, p, ctilde);
    ntt(c);
    for (int i = 0; i < p.l; ++i) {
        ntt(z[i]);
    }

    std::array<Poly, kMaxK> w;
    std::vector<uint8_t> w1Packed(p.k * p.polyW1Bytes());
    for (int i = 0; i < p.k; ++i) {
        // Computes A z - c t1 2^d in NTT form, so each row needs a single inverse transform. Up to
        // seven products minus one more stay below 8q until polyReduce.
        w[i].fill(0);
        for (int j = 0; j < p.l; ++j) {
            pointwiseAcc(w[i], s.a.at(i, j), z[j]);
        }
        Poly ct1;
        pointwise(ct1, c, s.t1Ntt[static_cast<size_t>(i)]);
        for (int j = 0; j < N; ++j) {
            w[i][j] -= ct1[j];
        }
        polyReduce(w[i]);
        invNttToMont(w[i]);
        for (int j = 0; j < N; ++j) {
            // caddq maps (-q, q) to the range [0, q) that decompose needs. The hint then corrects
            // the high part to the w1 that the signer hashed.
            w[i][j] = useHint(caddq(w[i][j]), h[i][j], p.gamma2);
        }
        packPoly(w1Packed.data() + i * p.polyW1Bytes(), p.w1Bits, [&](int j) { return w[i][j]; });
    }

    std::array<uint8_t, 64> ctilde2;
    Shake256 hc;
    hc.absorb(mu);
    hc.absorb(w1Packed);
    hc.squeeze(std::span(ctilde2.data(), p.ctildeBytes));
    return CRYPTO_memcmp(ctilde2.data(), ctilde.data(), p.ctildeBytes) == 0;
}

// --- Private key --------------------------------------------------------------------------

struct MlDsaPrivateKey::State {
    const Params* p = nullptr;
    // Set by fromSeed only. For a key imported from its expanded form, seed() returns an empty
    // span.
    bool hasSeed = false;
    std::array<uint8_t, kSeedBytes> seed{};
    std::array<uint8_t, kSeedBytes> key{};  // K
    SecureBytes encoded;
    std::vector<Poly> s1Ntt, s2Ntt, t0Ntt;
    std::optional<MlDsaPublicKey> pub;

    ~State() {
        OPENSSL_cleanse(seed.data(), seed.size());
        OPENSSL_cleanse(key.data(), key.size());
        wipePolys(s1Ntt);
        wipePolys(s2Ntt);
        wipePolys(t0Ntt);
    }
};

namespace {

// Coefficients s1, s2 (in [-eta, eta]) and t0 of a key, in normal form.
struct SecretPolys {
    std::array<Poly, kMaxL> s1;
    std::array<Poly, kMaxK> s2;
    std::array<Poly, kMaxK> t0;
    ~SecretPolys() {
        wipePolys(s1);
        wipePolys(s2);
        wipePolys(t0);
    }
};

// t = A s1 + s2 split into t1 (packed into the public key after rho) and t0.
void computeT(const Params& p, const Matrix& a, SecretPolys& sp, std::vector<uint8_t>& pk) {
    // Works on a copy, since ntt transforms in place and fromSeed still packs s1 in normal form
    // afterwards.
    std::array<Poly, kMaxL> s1Hat = sp.s1;
    for (int i = 0; i < p.l; ++i) {
        ntt(s1Hat[i]);
    }
    std::array<Poly, kMaxK> t;
    matrixTimes(t.data(), a, s1Hat.data());
    for (int i = 0; i < p.k; ++i) {
        Poly t1;
        for (int j = 0; j < N; ++j) {
            // The sum can be negative, so freeze brings it into the range that power2Round needs.
            // The low part is written into sp and replaces the t0 held there.
            power2Round(freeze(t[i][j] + sp.s2[i][j]), t1[j], sp.t0[i][j]);
        }
        packPoly(pk.data() + kSeedBytes + i * kPolyT1Bytes, 10, [&](int j) { return t1[j]; });
    }
    wipePolys(s1Hat);
    wipePolys(t);
}

// Writes rho, key, tr, s1, s2 and t0 in the order fromEncoded reads them. Subtracting from the
// upper limit makes the fields non-negative: -2 to 2 become 4 to 0 in 3 bits, and t0 in (-4096,
// 4096] becomes 0 to 8191 in 13 bits.
void packSecret(const Params& p, const SecretPolys& sp, std::span<const uint8_t> rho,
                std::span<const uint8_t> key, std::span<const uint8_t> tr, SecureBytes& out) {
    out.assign(p.secretKeyBytes(), 0);
    uint8_t* o = out.data();
    std::memcpy(o, rho.data(), kSeedBytes);
    std::memcpy(o + kSeedBytes, key.data(), kSeedBytes);
    std::memcpy(o + 2 * kSeedBytes, tr.data(), kTrBytes);
    o += 2 * kSeedBytes + kTrBytes;
    for (int i = 0; i < p.l; ++i, o += kPolyEtaBytes) {
        packPoly(o, 3, [&](int j) { return p.eta - sp.s1[i][j]; });
    }
    for (int i = 0; i < p.k; ++i, o += kPolyEtaBytes) {
        packPoly(o, 3, [&](int j) { return p.eta - sp.s2[i][j]; });
    }
    for (int i = 0; i < p.k; ++i, o += kPolyT0Bytes) {
        packPoly(o, 13, [&](int j) { return (1 << (D - 1)) - sp.t0[i][j]; });
    }
}

void fillNtt(std::vector<Poly>& out, const Poly* in, int count) {
    out.assign(in, in + count);
    for (auto& poly : out) {
        ntt(poly);
    }
}

}  // namespace

// The steps build on each other: pk needs rho and then t1, tr is the hash of the finished pk, and
// packSecret needs tr. rho and rhoPrime are views into expanded, so that buffer is wiped last.
MlDsaPrivateKey MlDsaPrivateKey::fromSeed(MlDsaParameterSet set, std::span<const uint8_t> seed) {
    const Params& p = paramsFor(set);
    if (seed.size() != kSeedSize) {
        throw MlDsaError(std::string("Invalid ") + p.name +
                         " seed length: " + std::to_string(seed.size()));
    }
    auto s = std::make_shared<State>();
    s->p = &p;
    s->hasSeed = true;
    std::copy(seed.begin(), seed.end(), s->seed.begin());

    // (rho, rho', K) = H(xi || k || l)
    std::array<uint8_t, 2 * kSeedBytes + kCrhBytes> expanded;
    Shake256 h;
    h.absorb(seed);
    h.absorb(static_cast<uint8_t>(p.k));
    h.absorb(static_cast<uint8_t>(p.l));
    h.squeeze(expanded);
    const std::span<const uint8_t> rho(expanded.data(), kSeedBytes);
    const std::span<const uint8_t> rhoPrime(expanded.data() + kSeedBytes, kCrhBytes);
    std::copy_n(expanded.data() + kSeedBytes + kCrhBytes, kSeedBytes, s->key.begin());

    SecretPolys sp;
    for (int i = 0; i < p.l; ++i) {
        sampleEta(sp.s1[i], rhoPrime, static_cast<uint16_t>(i));
    }
    for (int i = 0; i < p.k; ++i) {
        // The nonces continue after those of s1, so no two polynomials share a stream: in the 87
        // set s1 uses 0 to 6 and s2 uses 7 to 14.
        sampleEta(sp.s2[i], rhoPrime, static_cast<uint16_t>(p.l + i));
    }

    Matrix a = expandA(p, rho);
    std::vector<uint8_t> pk(p.publicKeyBytes());
    std::copy(rho.begin(), rho.end(), pk.begin());
    computeT(p, a, sp, pk);
    auto pubState = makePublicState(p, std::move(pk), std::move(a));

    packSecret(p, sp, rho, s->key, pubState->tr, s->encoded);
    fillNtt(s->s1Ntt, sp.s1.data(), p.l);
    fillNtt(s->s2Ntt, sp.s2.data(), p.k);
    fillNtt(s->t0Ntt, sp.t0.data(), p.k);
    s->pub = MlDsaPublicKey(std::move(pubState));
    OPENSSL_cleanse(expanded.data(), expanded.size());
    return MlDsaPrivateKey(std::move(s));
}

MlDsaPrivateKey MlDsaPrivateKey::fromEncoded(MlDsaParameterSet set,
                                             std::span<const uint8_t> encoded) {
    const Params& p = paramsFor(set);
    const std::string bad = std::string("Invalid ") + p.name + " private key";
    if (encoded.size() != p.secretKeyBytes()) {
        throw MlDsaError(bad + " length: " + std::to_string(encoded.size()));
    }
    auto s = std::make_shared<State>();
    s->p = &p;
    const uint8_t* in = encoded.data();
    const std::span<const uint8_t> rho(in, kSeedBytes);
    std::copy_n(in + kSeedBytes, kSeedBytes, s->key.begin());
    const std::span<const uint8_t> tr(in + 2 * kSeedBytes, kTrBytes);
    in += 2 * kSeedBytes + kTrBytes;

    SecretPolys sp;
    int32_t outOfRange = 0;
    const auto unpackEta = [&](Poly& poly, const uint8_t* src) {
        unpackPoly(src, 3, [&](int j, int32_t v) {
            // Valid fields are 0 to 4. A field of 5 to 7 makes 4 - v negative, and the OR keeps
            // the sign bit for the one test after everything is unpacked.
            outOfRange |= 2 * p.eta - v;
            poly[j] = p.eta - v;
        });
    };
    for (int i = 0; i < p.l; ++i, in += kPolyEtaBytes) {
        unpackEta(sp.s1[i], in);
    }
    for (int i = 0; i < p.k; ++i, in += kPolyEtaBytes) {
        unpackEta(sp.s2[i], in);
    }
    SecretPolys recomputed;
    for (int i = 0; i < p.k; ++i, in += kPolyT0Bytes) {
        unpackPoly(in, 13, [&](int j, int32_t v) { sp.t0[i][j] = (1 << (D - 1)) - v; });
    }
    if (outOfRange < 0) {
        throw MlDsaError(bad + ": coefficient out of range");
    }

    // The public key is not part of the encoding: rebuild it, and require that t0 and tr agree.
    Matrix a = expandA(p, rho);
    std::vector<uint8_t> pk(p.publicKeyBytes());
    std::copy(rho.begin(), rho.end(), pk.begin());
    // computeT overwrites t0, so it runs on a second set and the imported t0 stays available for
    // the comparison.
    recomputed.s1 = sp.s1;
    recomputed.s2 = sp.s2;
    computeT(p, a, recomputed, pk);
    auto pubState = makePublicState(p, std::move(pk), std::move(a));
    int32_t mismatch = 0;
    for (int i = 0; i < p.k; ++i) {
        for (int j = 0; j < N; ++j) {
            // XOR is zero only for equal coefficients. Collecting it over the whole vector avoids
            // an early exit that depends on secret values.
            mismatch |= recomputed.t0[i][j] ^ sp.t0[i][j];
        }
    }
    if (mismatch != 0 || CRYPTO_memcmp(tr.data(), pubState->tr.data(), kTrBytes) != 0) {
        throw MlDsaError(bad + ": inconsistent key");
    }

    s->encoded.assign(encoded.begin(), encoded.end());
    fillNtt(s->s1Ntt, sp.s1.data(), p.l);
    fillNtt(s->s2Ntt, sp.s2.data(), p.k);
    fillNtt(s->t0Ntt, sp.t0.data(), p.k);
    s->pub = MlDsaPublicKey(std::move(pubState));
    return MlDsaPrivateKey(std::move(s));
}

MlDsaParameterSet MlDsaPrivateKey::parameterSet() const {
    return state_->p->set;
}

std::span<const uint8_t> MlDsaPrivateKey::seed() const {
    if (!state_->hasSeed) {
        return {};
    }
    return state_->seed;
}

// Returns a copy, whereas seed() and publicKey() refer into the key's state and must not outlive
// it.
SecureBytes MlDsaPrivateKey::encoded() const {
    return state_->encoded;
}

const MlDsaPublicKey& MlDsaPrivateKey::publicKey() const {
    return *state_->pub;
}

// Compares the expanded form, so a key made from a seed equals the same key imported without one.
// Sizes are tested first because CRYPTO_memcmp reads the same length from both sides.
bool MlDsaPrivateKey::operator==(const MlDsaPrivateKey& other) const {
    const auto& a = state_->encoded;
    const auto& b = other.state_->encoded;
    return state_->p == other.state_->p && a.size() == b.size() &&
           CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<uint8_t> MlDsaPrivateKey::sign(std::span<const uint8_t> message,
                                           std::span<const uint8_t> context) const {
    // Fresh randomness makes repeated signatures of one message differ. The overload that takes
    // rnd gives the same signature for the same inputs.
    std::array<uint8_t, kRandomSize> rnd;
    if (RAND_priv_bytes(rnd.data(), static_cast<int>(rnd.size())) != 1) {
        throw std::runtime_error("The random generator failed");
    }
    auto sig = sign(message, context, rnd);
    OPENSSL_cleanse(rnd.data(), rnd.size());
    return sig;
}

namespace {

// Working set of one signing call; everything in it is secret until the signature is out.
struct SignScratch {
    std::array<Poly, kMaxL> y, z;
    std::array<Poly, kMaxK> w0, w1, tmp;
    Poly c;
    std::array<uint8_t, kCrhBytes> mu, rhoPrime;
    ~SignScratch() {
        wipePolys(y);
        wipePolys(z);
        wipePolys(w0);
        wipePolys(w1);
        wipePolys(tmp);
        OPENSSL_cleanse(c.data(), sizeof(c));
        OPENSSL_cleanse(mu.data(), mu.size());
        OPENSSL_cleanse(rhoPrime.data(), rhoPrime.size());
    }
};

}  // namespace

std::vector<uint8_t> MlDsaPrivateKey::sign(std::span<const uint8_t> message,
                                           std::span<const uint8_t> context,
                                           std::span<const uint8_t, kRandomSize> rnd) const {
    const State& s = *state_;
    const Params& p = *s.p;
    if (context.size() > 255) {
        throw MlDsaError("ML-DSA context longer than 255 bytes: " + std::to_string(context.size()));
    }
    const MlDsaPublicKey::State& pub = *s.pub->state_;
    // Holds 39 polynomials of 1024 bytes each on the heap. Its destructor wipes them on a normal
    // return and when an exception passes through.
    auto scratch = std::make_unique<SignScratch>();
    SignScratch& w = *scratch;

    Shake256 hmu;
    hmu.absorb(pub.tr);
    absorbFormatted(hmu, context, message);
    hmu.squeeze(w.mu);

    Shake256 hrho;
    hrho.absorb(s.key);
    hrho.absorb(rnd);
    hrho.absorb(w.mu);
    hrho.squeeze(w.rhoPrime);

    std::vector<uint8_t> sig(p.signatureBytes());
    SecureBytes w1Packed(p.k * p.polyW1Bytes());  // of rejected candidates too: kept secret
    // A retry moves on by l nonces and so does not repeat the masks of the attempt before. With
    // one y under two challenges, the difference of the two z values would expose s1.
    for (uint32_t kappa = 0;; kappa += static_cast<uint32_t>(p.l)) {
        for (int i = 0; i < p.l; ++i) {
            sampleGamma1(w.y[i], p, w.rhoPrime, static_cast<uint16_t>(kappa + i));
            // z serves as scratch space for NTT(y) here, while y stays in normal form for the sum
            // with c s1.
            w.z[i] = w.y[i];
            ntt(w.z[i]);
        }
        matrixTimes(w.w1.data(), pub.a, w.z.data());
        for (int i = 0; i < p.k; ++i) {
            for (int j = 0; j < N; ++j) {
                // Splits w in place: the high part replaces w1 and the low part goes to w0 for the
                // checks below. The hash needs the high parts of every row, so it comes after this
                // loop.
                w.w1[i][j] = decompose(caddq(w.w1[i][j]), p.gamma2, w.w0[i][j]);
            }
            packPoly(w1Packed.data() + i * p.polyW1Bytes(), p.w1Bits,
                     [&](int j) { return w.w1[i][j]; });
        }

        Shake256 hc;
        hc.absorb(w.mu);
        hc.absorb(w1Packed);
        // The challenge hash goes straight to the front of the signature, where a further attempt
        // overwrites it.
        hc.squeeze(std::span(sig.data(), p.ctildeBytes));
        sampleInBall(w.c, p, std::span(sig.data(), p.ctildeBytes));
        ntt(w.c);

        // z = y + c s1
        bool reject = false;
        for (int i = 0; i < p.l; ++i) {
            pointwise(w.z[i], w.c, s.s1Ntt[static_cast<size_t>(i)]);
            invNttToMont(w.z[i]);
            for (int j = 0; j < N; ++j) {
                // c s1 arrives in (-q, q) and may be off by q from its small value. Without
                // reduce32 the bound test would reject good candidates.
                w.z[i][j] = reduce32(w.z[i][j] + w.y[i][j]);
            }
            reject |= polyExceeds(w.z[i], p.gamma1 - p.beta);
        }
        // Which of the checks rejected a candidate is as public as the rejection itself (the
        // candidate is discarded), so the loop may stop at the first one that fails.
        if (reject) {
            continue;
        }
        // r0 = w0 - c s2
        for (int i = 0; i < p.k; ++i) {
            pointwise(w.tmp[i], w.c, s.s2Ntt[static_cast<size_t>(i)]);
            invNttToMont(w.tmp[i]);
            for (int j = 0; j < N; ++j) {
                w.w0[i][j] = reduce32(w.w0[i][j] - w.tmp[i][j]);
            }
            // Below gamma2 - beta, the subtraction of c s2, itself at most beta, cannot have
            // changed the high part. w - c s2 therefore still rounds to w1, which the verifier has
            // to reproduce.
            reject |= polyExceeds(w.w0[i], p.gamma2 - p.beta);
        }
        if (reject) {
            continue;
        }
        // Hints from c t0
        int hints = 0;
        for (int i = 0; i < p.k; ++i) {
            pointwise(w.tmp[i], w.c, s.t0Ntt[static_cast<size_t>(i)]);
            invNttToMont(w.tmp[i]);
            polyReduce(w.tmp[i]);
            // The hint can undo c t0 only while it stays below gamma2, as it shifts the high part
            // by one step at most.
            reject |= polyExceeds(w.tmp[i], p.gamma2);
            for (int j = 0; j < N; ++j) {
                const int32_t hint = makeHint(w.w0[i][j] + w.tmp[i][j], w.w1[i][j], p.gamma2);
                // From here on tmp holds the hint bits instead of c t0; the packing at the end
                // reads them from there.
                w.tmp[i][j] = hint;
                hints += hint;
            }
        }
        // The signature has omega position slots, 80 or 75, so a candidate with more hints cannot
        // be encoded.
        if (reject || hints > p.omega) {
            continue;
        }

        uint8_t* o = sig.data() + p.ctildeBytes;
        for (int i = 0; i < p.l; ++i, o += p.polyZBytes()) {
            packPoly(o, p.gamma1Bits, [&](int j) { return p.gamma1 - w.z[i][j]; });
        }
        // HintBitPack; the hint positions are part of the signature.
        int index = 0;
        // o now points behind the packed z, at bytes that are still zero. Hints at 3 and 7 in row
        // 0 and at 5 in row 1 give the positions 3, 7, 5, and the totals at offset omega begin
        // with 2, 3.
        for (int i = 0; i < p.k; ++i) {
            for (int j = 0; j < N; ++j) {
                if (w.tmp[i][j] != 0) {
                    o[index++] = static_cast<uint8_t>(j);
                }
            }
            o[p.omega + i] = static_cast<uint8_t>(index);
        }
        return sig;
    }
}

}  // namespace tarnwell::platform
