// Client key exchanges per second against an in-memory server side, next to the provider's raw
// operations they are made of: the protocol's own cost (messages, checks, exchange hash) is the
// difference. Each method iteration is one exchange as the client runs it: init (key pair,
// first message) and the server's reply (agreement, checks, exchange hash). The server's reply
// is computed once, outside the timing; the raw rows do the same two operations (key pair and
// agreement) with OpenSSL alone.

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "ssh/client/Curve25519SHA256Client.h"
#include "ssh/client/DiffieHellmanEcdh.h"
#include "ssh/client/DiffieHellmanGroup.h"
#include "ssh/client/DiffieHellmanGroupExchange.h"
#include "ssh/client/RsaKeyExchange.h"
#include "ssh/common/ByteArrayReader.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Measures the client key exchange classes by feeding them server messages prepared in advance.
// InMemory<Exchange> stands between the class under test and the network: it catches what would be
// sent and counts completions, while idleTransport() supplies the one transport that they all
// share. The BM_ functions build the server's bytes before the loop, and runExchanges() then calls
// init(), an optional group message and the reply, in that order, on a new object each time.
// BM_Rsa2048 has its own loop because its server sends two messages. The BM_Raw rows bypass these
// classes and call OpenSSL directly.
class BenchContext : public SshContext {
  public:
    BenchContext() : SshContext(nullptr, SecurityLevel::WEAK) { initialise(); }
    void configureKeyExchanges() override {}
    std::string getSupportedPublicKeys() override { return ""; }
    std::shared_ptr<ProtocolEngine> createEngine(std::shared_ptr<ConnectRequestFuture>) override {
        return nullptr;
    }
};

// Built on the first call and then reused, so the set-up of the context and transport is not
// repeated per exchange. The static pointers own both objects, which keeps the returned reference
// valid between calls.
TransportProtocol& idleTransport() {
    static auto context = std::make_shared<BenchContext>();
    static auto transport = std::make_shared<TransportProtocol>(context, nullptr);
    return *transport;
}

// Deriving from the exchange under test lets the benchmark replace its two outward hooks and leave
// the rest of the class as it is.
template <class Exchange>
class InMemory : public Exchange {
  public:
    Bytes last;
    int finished = 0;

  protected:
    // Serialises the message as a real send would need, so that work stays in the measured time.
    // Each call replaces the bytes of the one before.
    void postKexMessage(std::shared_ptr<SshMessage> message) override {
        ByteArrayWriter w;
        message->writeMessageIntoBuffer(w);
        last = w.toByteArray();
    }
    // The count lets the loops tell a completed exchange (exactly 1) from one that stopped early
    // or finished twice.
    bool finishExchange() override {
        ++finished;
        return true;
    }
};

const std::string V_C = "SSH-2.0-TarnwellBench";
const std::string V_S = "SSH-2.0-Peer";
// Filler of a fixed size: contents don't matter here, but lengths do, since longer inputs mean
// more bytes to copy and hash. K_S and SIG are filler too, not a real key or signature.
const Bytes I_C(600, 1);
const Bytes I_S(600, 2);
const Bytes K_S(51, 3);
const Bytes SIG(83, 4);

// Puts the part that differs between methods between K_S and SIG. With a 32-byte value written as
// a binary string, SSH encoding gives 1 + (4+51) + (4+32) + (4+83) = 179 bytes. The callback runs
// before the return, so it may capture the caller's locals by reference.
Bytes reply(int id, const std::function<void(ByteArrayWriter&)>& middle) {
    ByteArrayWriter w;
    w.write(id);
    w.writeBinaryString(K_S);
    middle(w);
    w.writeBinaryString(SIG);
    return w.toByteArray();
}

// A server point (or f) from one exchange serves every later one: the client's work is the same.
template <class Exchange>
void runExchanges(benchmark::State& state, const Bytes& serverReply, const Bytes* group = nullptr) {
    for (auto _ : state) {
        // A new object per iteration starts with finished at 0 and no state from the exchange
        // before, so key generation is paid for each time.
        InMemory<Exchange> exchange;
        exchange.init(idleTransport(), V_C, V_S, I_C, I_S, false, false);
        // Only BM_GroupExchange passes a group. It must come before the reply, because the client
        // can't compute its own public value until it knows the prime and generator.
        if (group) {
            exchange.processMessage(*group);
        }
        exchange.processMessage(serverReply);
        // Without this check, an exchange that gave up early would show as a very fast one.
        if (exchange.finished != 1 || exchange.getExchangeHash().empty()) {
            state.SkipWithError("exchange did not complete");
            break;
        }
        benchmark::DoNotOptimize(exchange.getExchangeHash().data());
    }
    // kIsRate divides the count by the elapsed time: 2000 iterations in 0.5 s are reported as 4000
    // per second.
    state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

// Returns the public point of a throwaway key. The first query passes no buffer and only fills in
// n, the second copies the bytes; an uncompressed P-256 point takes 1 + 2*32 = 65. The private
// half can go, as no server-side agreement is ever computed.
Bytes ecPoint(const char* curve) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
    Bytes point(n);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), n, &n);
    EVP_PKEY_free(key);
    return point;
}

// The curve name has to be the one Exchange works on, or the server's point would belong to a
// different curve from the client's key.
template <class Exchange>
void BM_Ecdh(benchmark::State& state, const char* curve) {
    const Bytes point = ecPoint(curve);
    runExchanges<Exchange>(state, reply(31, [&](ByteArrayWriter& w) { w.writeBinaryString(point); }));
}

// curve25519-sha256, the method sshd negotiates with us: a raw 32-byte server value.
void BM_Curve25519(benchmark::State& state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    Bytes point(32);
    // n is both input and output: it goes in as the room available in point and comes back as the
    // length written.
    std::size_t n = point.size();
    EVP_PKEY_get_raw_public_key(key, point.data(), &n);
    EVP_PKEY_free(key);
    runExchanges<Curve25519SHA256Client>(
        state, reply(31, [&](ByteArrayWriter& w) { w.writeBinaryString(point); }));
}

// Computes g^y mod p, so the client receives a real element of the group and not random bytes.
// BN_RAND_TOP_ONE sets the highest bit, which makes y exactly 512 bits long.
BigInteger serverValue(const BigInteger& p) {
    BIGNUM* y = BN_new();
    BN_rand(y, 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    return DiffieHellmanGroups::generator().modPow(BigInteger(y), p);
}

// p must be the modulus Exchange itself uses, since f is reduced by it. The wrappers below keep
// class and group paired.
template <class Exchange>
void BM_DhGroup(benchmark::State& state, const BigInteger& p) {
    const BigInteger f = serverValue(p);
    runExchanges<Exchange>(state, reply(31, [&](ByteArrayWriter& w) { w.writeBigInteger(f); }));
}

// Here the server chooses the group, so two messages are prepared: p with the generator, then the
// reply carrying f. Id 31 is taken by the group message, and the reply therefore has 33 where the
// other methods use 31.
void BM_GroupExchange(benchmark::State& state) {
    const BigInteger& p = DiffieHellmanGroups::group14();
    ByteArrayWriter g;
    g.write(31);
    g.writeBigInteger(p);
    g.writeBigInteger(DiffieHellmanGroups::generator());
    const Bytes group = g.toByteArray();
    const BigInteger f = serverValue(p);
    // The lambda is called on the spot, so the reply is complete before runExchanges() starts its
    // loop.
    runExchanges<DiffieHellmanGroupExchangeSha256JCE>(
        state, [&] {
            ByteArrayWriter w;
            w.write(33);
            w.writeBinaryString(K_S);
            w.writeBigInteger(f);
            w.writeBinaryString(SIG);
            return w.toByteArray();
        }(),
        &group);
}

void BM_Rsa2048(benchmark::State& state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    // Both pointers must start as null: EVP_PKEY_get_bn_param then allocates the numbers itself.
    // They are copies, which is why the key can be freed below while they are still in use.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    ByteArrayWriter kt;
    // An SSH RSA key blob puts e before n. With e = 65537 and a 2048-bit n, it takes 11 + 7 + 261
    // = 279 bytes; n needs a leading zero byte because its top bit is set.
    kt.writeString("ssh-rsa");
    kt.writeBigInteger(BigInteger(e));
    kt.writeBigInteger(BigInteger(n));
    EVP_PKEY_free(key);
    ByteArrayWriter pk;
    pk.write(30);
    pk.writeBinaryString(K_S);
    pk.writeBinaryString(kt.toByteArray());
    const Bytes pubkey = pk.toByteArray();
    ByteArrayWriter d;
    d.write(32);
    d.writeBinaryString(SIG);
    const Bytes done = d.toByteArray();
    // The server speaks first: its key is the "group" message here.
    for (auto _ : state) {
        InMemory<Rsa2048Sha256> exchange;
        exchange.init(idleTransport(), V_C, V_S, I_C, I_S, false, false);
        exchange.processMessage(pubkey);
        exchange.processMessage(done);
        if (exchange.finished != 1) {
            state.SkipWithError("exchange did not complete");
            break;
        }
    }
    state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

// --- The provider's raw operations -----------------------------------------------------------

void derive(EVP_PKEY* own, EVP_PKEY* peer) {
    // The peer has to be set between init and derive. The first derive call only reports the
    // secret's length, the second writes it.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    std::size_t len = 0;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, nullptr, &len);
    Bytes z(len);
    EVP_PKEY_derive(ctx, z.data(), &len);
    benchmark::DoNotOptimize(z.data());
    EVP_PKEY_CTX_free(ctx);
}

// A null curve selects the call without a curve argument, because EVP_PKEY_Q_keygen reads one only
// for types such as EC.
void BM_RawKeyAgreement(benchmark::State& state, const char* type, const char* curve) {
    EVP_PKEY* peer = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                           : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    for (auto _ : state) {
        // Making the own key inside the loop matches what init() does per exchange; the peer's
        // key, like the server's reply, is made once.
        EVP_PKEY* own = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
        derive(own, peer);
        EVP_PKEY_free(own);
    }
    EVP_PKEY_free(peer);
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// Two constant-time exponentiations with 512-bit exponents (e = g^x, K = f^x): the cost when
// x has the length the exchanges ask for (the provider picks shorter ones for the named groups).
void BM_RawModExpPair(benchmark::State& state, const BigInteger& p) {
    BN_CTX* ctx = BN_CTX_new();
    const BigInteger f = serverValue(p);
    BIGNUM* x = BN_new();
    BIGNUM* r = BN_new();
    for (auto _ : state) {
        BN_priv_rand(x, 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
        BN_set_flags(x, BN_FLG_CONSTTIME);
        // With no Montgomery context passed in, each call sets up its own for p, and that cost is
        // part of the figure. The second call overwrites r, as only the time matters.
        BN_mod_exp_mont_consttime(r, DiffieHellmanGroups::generator().get(), x, p.get(), ctx, nullptr);
        BN_mod_exp_mont_consttime(r, f.get(), x, p.get(), ctx, nullptr);
        benchmark::DoNotOptimize(r);
    }
    BN_free(x);
    BN_free(r);
    BN_CTX_free(ctx);
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_Ecdh256(benchmark::State& s) { BM_Ecdh<DiffieHellmanEcdhNistp256>(s, "P-256"); }
void BM_Ecdh384(benchmark::State& s) { BM_Ecdh<DiffieHellmanEcdhNistp384>(s, "P-384"); }
void BM_Ecdh521(benchmark::State& s) { BM_Ecdh<DiffieHellmanEcdhNistp521>(s, "P-521"); }
void BM_Group14(benchmark::State& s) {
    BM_DhGroup<DiffieHellmanGroup14Sha256JCE>(s, DiffieHellmanGroups::group14());
}
void BM_Group16(benchmark::State& s) {
    BM_DhGroup<DiffieHellmanGroup16Sha512JCE>(s, DiffieHellmanGroups::group16());
}
void BM_Group18(benchmark::State& s) {
    BM_DhGroup<DiffieHellmanGroup18Sha512JCE>(s, DiffieHellmanGroups::group18());
}

// The provider's Diffie-Hellman over a named group: key pair and agreement, no checks.
EVP_PKEY* dhKey(const char* group) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    // The length 0 makes OpenSSL measure the name itself. The group must be set after keygen_init
    // and before generate, which needs it to create the key.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx, params);
    EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

void BM_RawDh(benchmark::State& state, const char* group) {
    EVP_PKEY* peer = dhKey(group);
    for (auto _ : state) {
        EVP_PKEY* own = dhKey(group);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
        std::size_t len = 0;
        EVP_PKEY_derive_init(ctx);
        // The 0 turns off validation of the peer key, which the plain set_peer call in derive()
        // performs. This row therefore shows the agreement alone.
        EVP_PKEY_derive_set_peer_ex(ctx, peer, 0);
        EVP_PKEY_derive(ctx, nullptr, &len);
        Bytes z(len);
        EVP_PKEY_derive(ctx, z.data(), &len);
        benchmark::DoNotOptimize(z.data());
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(own);
    }
    EVP_PKEY_free(peer);
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// Raw rows are registered just ahead of the exchange they compare with, so the output reads in
// pairs.
BENCHMARK_CAPTURE(BM_RawKeyAgreement, X25519, "X25519", nullptr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Curve25519)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawKeyAgreement, P256, "EC", "P-256")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ecdh256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawKeyAgreement, P384, "EC", "P-384")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ecdh384)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawKeyAgreement, P521, "EC", "P-521")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ecdh521)->Unit(benchmark::kMicrosecond);
// The modulus and the named group on the next line must stay the same group for the three rows to
// be comparable.
BENCHMARK_CAPTURE(BM_RawModExpPair, modp2048, DiffieHellmanGroups::group14())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawDh, modp2048, "modp_2048")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Group14)->Unit(benchmark::kMicrosecond);
// Uses the same prime as BM_Group14, so the gap between the two is mainly the extra group message.
BENCHMARK(BM_GroupExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawModExpPair, modp4096, DiffieHellmanGroups::group16())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawDh, modp4096, "modp_4096")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Group16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawModExpPair, modp8192, DiffieHellmanGroups::group18())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawDh, modp8192, "modp_8192")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Group18)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwell::ssh

BENCHMARK_MAIN();
