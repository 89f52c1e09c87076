/*
 * Runs the client side of a Diffie-Hellman exchange in which the server picks the group. init()
 * works out the sizes to ask for and sends them; exchangeGroup() checks the group that comes back,
 * has calculateE() draw a private value and sends the public one; readReply() derives and checks
 * the secret, hashes and finishes. request_, p_, g_ and e_ carry state from one step to the next,
 * and all of them enter the hash. The range of workable prime sizes is shared by the whole process
 * under a mutex.
 */
#include "ssh/client/DiffieHellmanGroupExchange.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"
#include "ssh/common/SshException.h"
#include "ssh/components/DiffieHellmanGroups.h"
#include "ssh/keys/ComponentManager.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {

namespace {

// One deleter with an overload for each OpenSSL type, so both smart pointers below can share it.
struct BnCtxDeleter {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
    void operator()(BN_MONT_CTX* m) const noexcept { BN_MONT_CTX_free(m); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;
using BnMontPtr = std::unique_ptr<BN_MONT_CTX, BnCtxDeleter>;

// Guards the two sizes below, where -1 means that no prime has been found to work yet.
std::mutex probeMutex;
std::int32_t smallestUsable = -1;
std::int32_t largestUsable = -1;

// Miller-Rabin with random bases. The group is signed into H by the server's host key, so
// this catches a broken server rather than an attacker; 16 rounds leave 2^-32 at worst.
bool probablyPrime(const BIGNUM* n, BN_CTX* ctx) {
    static constexpr int ROUNDS = 16;
    // 2 is even and would fail the next test, so the two smallest primes are answered first.
    if (BN_is_word(n, 2) || BN_is_word(n, 3)) {
        return true;
    }
    if (!BN_is_odd(n) || BN_num_bits(n) < 3) {
        return false;
    }
    // Trial division rejects most composites cheaply. A small prime meets itself and passes: 1009
    // returns true at small = 1009, while 1011 = 3 * 337 returns false at 3. What gets past the
    // loop is odd and above 2000, so n - 3 below is positive.
    for (BN_ULONG small = 3; small < 2000; small += 2) {
        if (BN_mod_word(n, small) == 0) {
            return BN_is_word(n, small);
        }
    }
    BN_CTX_start(ctx);
    BIGNUM* nMinus1 = BN_CTX_get(ctx);
    BIGNUM* d = BN_CTX_get(ctx);
    BIGNUM* a = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* range = BN_CTX_get(ctx);
    // Once BN_CTX_get fails, later calls fail as well, so testing the last result covers all five.
    // A random value below n - 3, plus 2, gives a base from 2 to n - 2, leaving out the trivial
    // bases 1 and n - 1.
    bool prime = x != nullptr && BN_sub(nMinus1, n, BN_value_one()) && BN_copy(d, nMinus1) &&
                 BN_copy(range, n) && BN_sub_word(range, 3);
    int s = 0;
    // Splits n - 1 into 2^s * d with d odd; for instance, 12 would give s = 2 and d = 3.
    while (prime && !BN_is_odd(d)) {
        prime = BN_rshift1(d, d) != 0;
        ++s;
    }
    BnMontPtr mont(BN_MONT_CTX_new());
    prime = prime && mont && BN_MONT_CTX_set(mont.get(), n, ctx);
    for (int round = 0; prime && round < ROUNDS; ++round) {
        if (!BN_rand_range(a, range) || !BN_add_word(a, 2) ||
            !BN_mod_exp_mont(x, a, d, n, ctx, mont.get())) {
            prime = false;
            break;
        }
        // A base that gives 1 or n - 1 straight away says nothing against n, so the next round
        // starts.
        if (BN_is_one(x) || BN_cmp(x, nMinus1) == 0) {
            continue;
        }
        bool witness = true;
        // Squares up to s - 1 times in search of n - 1. If a squaring fails, witness is still
        // true, so an arithmetic error counts as composite and the group is refused.
        for (int r = 1; r < s && witness; ++r) {
            if (!BN_mod_sqr(x, x, n, ctx)) {
                break;
            }
            witness = BN_cmp(x, nMinus1) != 0;
        }
        prime = !witness;
    }
    BN_CTX_end(ctx);
    return prime;
}

// x^y mod p without a timing that depends on the secret exponent.
BigInteger modPowSecret(const BigInteger& base, const BigInteger& exponent, const BigInteger& p) {
    // The secure context and number keep intermediate values and the result in OpenSSL's secure
    // heap where one is set up.
    BnCtxPtr ctx(BN_CTX_secure_new());
    BIGNUM* result = BN_secure_new();
    // The flag below is set on a copy, which leaves the caller's exponent untouched. The
    // Montgomery routine needs an odd p, which isSafePrime() has already ensured for a group from
    // the server.
    BIGNUM* e = BN_dup(exponent.get());
    bool ok = ctx && result && e;
    if (ok) {
        BN_set_flags(e, BN_FLG_CONSTTIME);
        ok = BN_mod_exp_mont_consttime(result, base.get(), e, p.get(), ctx.get(), nullptr) == 1;
    }
    // Clears the copied exponent on success and failure alike; a null pointer is allowed here.
    BN_clear_free(e);
    if (!ok) {
        BN_clear_free(result);
        throw IllegalStateException(std::string("Modular exponentiation failed"));
    }
    BigInteger out(result);
    out.setSecret();
    return out;
}

// Both ends are excluded: for p = 23 the values 2 to 21 pass. It is applied to e after drawing and
// to K after agreement.
bool strictlyInside(const BigInteger& y, const BigInteger& p) {
    return y > BigInteger::one() && y < p.subtract(BigInteger::one());
}

// True when the exponentiation is to be done here and not by the provider. A 2048-bit prime goes
// to the provider, as 2048 % 64 is 0; a 2050-bit one leaves 2 and is handled here, as is any size
// when the property is set.
bool ownComputation(const BigInteger& p) {
    return Properties::isTrue("tarnwell.dhBypassJCE") || p.bitLength() % 64 != 0;
}

}  // namespace

DiffieHellmanGroupExchange::DiffieHellmanGroupExchange(std::string name, std::string hash,
                                                       SecurityLevel level, std::int32_t priority)
    : TransportKeyExchange(std::move(hash), level, priority), name_(std::move(name)) {}

std::string DiffieHellmanGroupExchange::getProvider() const {
    // Read from a stored string, so the name outlives the key pair, which readReply() drops.
    return provider_;
}

std::pair<std::int32_t, std::int32_t> DiffieHellmanGroupExchange::usablePrimeRange() {
    // Held for the whole probe: another exchange waits and then reads the finished range.
    std::lock_guard lock(probeMutex);
    // If no prime worked, the sizes stay at -1 and the next call probes again; otherwise the first
    // result stands for the life of the process.
    if (smallestUsable == -1) {
        for (const auto& p : DiffieHellmanGroups::primes()) {
            try {
                DhKeyPair probe(p, DiffieHellmanGroups::generator(), 256);
                if (smallestUsable == -1) {
                    smallestUsable = p.bitLength();
                }
                // The last prime that works sets the upper end, so primes() has to list its sizes
                // in ascending order. One that fails is logged and skipped.
                largestUsable = p.bitLength();
            } catch (const std::exception& e) {
                Log::warn("DH prime size {} will not be supported because {}", p.bitLength(),
                          std::string(e.what()));
            }
        }
        if (largestUsable == -1) {
            throw IllegalStateException(std::string(
                "The diffie hellman algorithm does not appear to be configured correctly on this "
                "machine"));
        }
        if (largestUsable < 2048) {
            throw IllegalStateException("The maximum supported DH prime is " +
                                        std::to_string(largestUsable) +
                                        " bits which is smaller than this algorithm requires");
        }
        Log::info("The supported DH prime range is {} to {} bits", smallestUsable, largestUsable);
    }
    // Repeats the check for later callers: they skip the probe, but must be refused just as the
    // first caller was.
    if (largestUsable < 2048) {
        throw IllegalStateException("The maximum supported DH prime is " +
                                    std::to_string(largestUsable) +
                                    " bits which is smaller than this algorithm requires");
    }
    return {smallestUsable, largestUsable};
}

std::array<std::uint32_t, 3> DiffieHellmanGroupExchange::requestSizes(std::int32_t minSetting,
                                                                      std::int32_t preferredSetting,
                                                                      std::int32_t maxSetting,
                                                                      std::int32_t largest) {
    // The provider's limit wins over the floor and the setting. With settings 1024, 2048, 8192 and
    // largest 4096, the result is 1024, 2048, 4096.
    const std::int32_t min = std::min(largest, std::max(MINIMUM_PRIME_BITS, minSetting));
    // A server must be able to satisfy the request: min <= n <= max, as RFC 4419 asks.
    const std::int32_t max = std::max(min, std::min(largest, maxSetting));
    // max was raised to min above, so clamp() gets valid bounds even from contradictory settings:
    // 3072, 2048, 2048 with largest 8192 gives 3072 three times.
    const std::int32_t n = std::clamp(std::min(largest, preferredSetting), min, max);
    return {static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(n),
            static_cast<std::uint32_t>(max)};
}

std::array<std::int32_t, 3> DiffieHellmanGroupExchange::sizeSettings() {
    const auto context = transport().getSshContext();
    return {context->getMinDHGroupExchangeKeySize(), context->getPreferredDHGroupExchangeKeySize(),
            context->getMaxDHGroupExchangeKeySize()};
}

void DiffieHellmanGroupExchange::init(TransportProtocol& transport, const std::string& clientId,
                                      const std::string& serverId,
                                      std::span<const std::uint8_t> clientKexInit,
                                      std::span<const std::uint8_t> serverKexInit, bool, bool) {
    // Comes first because sizeSettings() reads the context through transport().
    storeInit(transport, clientId, serverId, clientKexInit, serverKexInit);
    const auto [smallest, largest] = usablePrimeRange();
    (void)smallest;
    const auto settings = sizeSettings();
    // Kept for two later uses: exchangeGroup() holds the server's prime to these limits, and the
    // hash covers the same three numbers.
    request_ = requestSizes(settings[0], settings[1], settings[2], largest);
    Log::debug("{} size is {}", "Minimum DH prime", request_[0]);
    Log::debug("{} size is {}", "Preferred DH prime", request_[1]);
    Log::debug("{} size is {}", "Maximum DH prime", request_[2]);
    ByteArrayWriter payload;
    payload.write(34);
    for (auto size : request_) {
        payload.writeInt(size);
    }
    postKexMessage(std::make_shared<KexMessage>("SSH_MSG_KEY_DH_GEX_REQUEST", payload.toByteArray()));
}

bool DiffieHellmanGroupExchange::isSafePrime(const BigInteger& p) {
    for (const auto& known : DiffieHellmanGroups::primes()) {
        if (known == p) {
            return true;
        }
    }
    BnCtxPtr ctx(BN_CTX_new());
    // probablyPrime() needs a context, and the shift below equals (p - 1) / 2 just for odd p.
    if (!ctx || !BN_is_odd(p.get()) || p.bitLength() < 16) {
        return false;
    }
    const BigInteger q = p.shiftRight(1);
    if (!probablyPrime(q.get(), ctx.get())) {
        return false;
    }
    // With q prime, p = 2q + 1 is prime exactly when 2^(p-1) = 1 (mod p) and 3 does not
    // divide p (Pocklington with the witness 2).
    if (BN_mod_word(p.get(), 3) == 0) {
        return false;
    }
    const BigInteger pMinus1 = p.subtract(BigInteger::one());
    return BigInteger(2).modPow(pMinus1, p) == BigInteger::one();
}

void DiffieHellmanGroupExchange::calculateE() {
    const BigInteger& p = *p_;
    const BigInteger& g = *g_;
    const bool own = ownComputation(p);
    if (own) {
        Log::debug(Properties::isTrue("tarnwell.dhBypassJCE")
                       ? "Performing DH e parameter calculation manually because it has been "
                         "forced by system configuration"
                       : "Performing DH e parameter calculation manually because P bit length is "
                         "not multiple of 64 [{}]",
                   p.bitLength());
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (own) {
            // The private value gets as many bits as (p - 1) / 2: for a 2050-bit p it is drawn
            // below 2^2049.
            const int bits = p.shiftRight(1).bitLength();
            BIGNUM* x = BN_secure_new();
            if (x == nullptr || !BN_priv_rand(x, bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) {
                BN_clear_free(x);
                throw IllegalStateException(std::string("Random generation failed"));
            }
            x_.emplace(x);
            x_->setSecret();
            e_ = modPowSecret(g, *x_, p);
        } else {
            // The cap of 512 applies to any prime that exchangeGroup() accepts, since those have
            // at least 1024 bits.
            keyPair_.emplace(p, g, std::min(p.bitLength() - 1, 512));
            provider_ = keyPair_->getProvider();
            e_ = keyPair_->publicValue();
        }
        // e of 1 or p - 1 would give away K; draw again.
        if (strictlyInside(*e_, p)) {
            return;
        }
    }
    // The peer is told before the exception leaves; exchangeGroup() then replaces that exception
    // with its own JCE_ERROR.
    transport().disconnect(3, "Failed to generate key exchange value");
    throw SshException(std::string("Failed to generate key exchange value"),
                       SshException::KEY_EXCHANGE_FAILED);
}

void DiffieHellmanGroupExchange::exchangeGroup(std::span<const std::uint8_t> message) {
    acceptKeyExchangeMessage(31);
    ByteArrayReader reader(message);
    reader.skip(1);
    BigInteger p = reader.readBigInteger();
    BigInteger g = reader.readBigInteger();
    const int bits = p.bitLength();
    Log::debug("Received {} bit DH prime with group {}", bits, g.toString(16));
    const auto [smallest, largest] = usablePrimeRange();
    (void)smallest;
    // The size checks run before isSafePrime(), whose cost grows with the length of p.
    if (bits > largest) {
        throw SshException("Server sent a prime larger than our configuration can handle! p=" +
                               std::to_string(bits) + ", max=" + std::to_string(largest),
                           SshException::INTERNAL_ERROR);
    }
    if (g <= BigInteger::one() || g >= p.subtract(BigInteger::one())) {
        throw SshException("Invalid DH g value [" + g.toString(16) + "]",
                           SshException::PROTOCOL_VIOLATION);
    }
    // request_ is all zero until init() fills it. The floor holds even then, and the upper limit
    // of 0 below would refuse the group.
    const auto minimum = std::max<std::uint32_t>(MINIMUM_PRIME_BITS, request_[0]);
    if (static_cast<std::uint32_t>(bits) < minimum) {
        throw SshException("Minimum DH p value not provided [" + std::to_string(bits) + "]",
                           SshException::PROTOCOL_VIOLATION);
    }
    if (static_cast<std::uint32_t>(bits) > request_[2]) {
        throw SshException("Server sent a DH prime larger than requested [" + std::to_string(bits) +
                               " > " + std::to_string(request_[2]) + "]",
                           SshException::PROTOCOL_VIOLATION);
    }
    if (!isSafePrime(p)) {
        throw SshException("Server sent a DH prime that is not a safe prime [" +
                               std::to_string(bits) + "]",
                           SshException::PROTOCOL_VIOLATION);
    }
    // Stored after all checks have passed, so a set p_ means an accepted group, which readReply()
    // relies on.
    p_ = std::move(p);
    g_ = std::move(g);
    try {
        calculateE();
    } catch (const std::exception&) {
        throw SshException("Failed to generate DH value", SshException::JCE_ERROR);
    }
    ByteArrayWriter payload;
    payload.write(32);
    payload.writeBigInteger(*e_);
    postKexMessage(std::make_shared<KexMessage>("SSH_MSG_KEX_DH_GEX_INIT", payload.toByteArray()));
}

bool DiffieHellmanGroupExchange::processMessage(std::span<const std::uint8_t> message) {
    if (message.empty()) {
        return false;
    }
    if (message[0] == 31) {
        // Not wrapped, so a bad group keeps its own reason, such as PROTOCOL_VIOLATION. Failures
        // in readReply() come out as INTERNAL_ERROR with the original nested.
        exchangeGroup(message);
        return true;
    }
    if (message[0] != 33) {
        return false;
    }
    acceptKeyExchangeMessage(message);
    try {
        readReply(message);
    } catch (const std::exception&) {
        throw SshException("Failed to read SSH_MSG_KEXDH_REPLY from message buffer",
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
    return true;
}

void DiffieHellmanGroupExchange::readReply(std::span<const std::uint8_t> message) {
    ByteArrayReader reader(message);
    reader.skip(1);
    hostKey_ = reader.readBinaryString();
    f_ = reader.readBigInteger();
    signature_ = reader.readBinaryString();
    // Catches a reply that arrives before any group was accepted. g_ is set together with p_, so
    // it needs no test of its own.
    if (!p_ || !e_) {
        throw IllegalStateException(std::string("No group has been exchanged"));
    }
    const BigInteger& p = *p_;
    if (Log::isTraceEnabled()) {
        Log::trace("P: {}", p.toString(16));
        Log::trace("G: {}", g_->toString(16));
        Log::trace("F: {}", f_->toString(16));
        Log::trace("E: {}", e_->toString(16));
    }
    Log::debug("Verifying server DH parameters");
    // f is checked before the private value is used with it.
    if (!DiffieHellmanGroups::verifyParameters(*f_, p)) {
        throw SshException("Key exchange detected invalid f value " + f_->toString(16),
                           SshException::PROTOCOL_VIOLATION);
    }
    Log::debug("Verified DH parameters. Performing DH calculations");
    wipeSecret();
    // calculateE() filled one of the two holders, depending on ownComputation(). The one used is
    // emptied afterwards, so a private value serves one agreement.
    if (x_) {
        const BigInteger k = modPowSecret(*f_, *x_, p);
        auto bytes = k.toUnsignedByteArray();
        secret_ = toMpintContent(bytes);
        // The plain copy of the secret is overwritten here because a vector's destructor does not
        // clear its memory.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        x_.reset();
    } else if (keyPair_) {
        secret_ = keyPair_->agree(*f_);
        keyPair_.reset();
    } else {
        throw IllegalStateException(std::string("No DH key pair"));
    }
    Log::debug("Verifying calculated DH parameters");
    // Read back from secret_ so that one range check covers both ways of computing it.
    BigInteger k = BigInteger::fromUnsigned(secret_);
    k.setSecret();
    // K is a secret: its value goes into no log and no message.
    if (!strictlyInside(k, p)) {
        throw SshException(std::string("Key exchange detected invalid k value"),
                           SshException::PROTOCOL_VIOLATION);
    }
    Log::debug("Calculating exchange hash");
    calculateExchangeHash();
    Log::debug("Completed key exchange calculations");
    finishExchange();
}

void DiffieHellmanGroupExchange::calculateExchangeHash() {
    auto digest = startExchangeHash();
    // The server hashes the same fields, so the order and the exact values sent in the request
    // matter; a difference would change the hash. The optionals are read unchecked, which holds
    // because readReply() has tested or set them first.
    for (auto size : request_) {
        digest->putInt(size);
    }
    digest->putBigInteger(*p_);
    digest->putBigInteger(*g_);
    digest->putBigInteger(*e_);
    digest->putBigInteger(*f_);
    putBytes(*digest, secret_);
    exchangeHash_ = digest->doFinal();
}

void DiffieHellmanGroupExchange::test() {
    try {
        // Uses a local key pair, so a test leaves no private value behind; just the provider's
        // name is kept for getProvider().
        DhKeyPair probe(DiffieHellmanGroups::group14(), DiffieHellmanGroups::generator(), 256);
        provider_ = probe.getProvider();
    } catch (const std::exception& e) {
        throw IOException(std::string(e.what()), std::current_exception());
    }
}

}  // namespace tarnwell::ssh
