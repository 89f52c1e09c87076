#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ssh/client/RsaKeyExchange.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/transport/SshContext.h"
#include "ssh/transport/TransportProtocol.h"

namespace tarnwell::ssh::kextest {

using Bytes = std::vector<std::uint8_t>;

// A context with no algorithm lists, for a transport that only hands out its settings.
class KexContext : public SshContext {
  public:
    KexContext() : SshContext(nullptr, SecurityLevel::WEAK) { initialise(); }
    void configureKeyExchanges() override {}
    std::string getSupportedPublicKeys() override { return ""; }
    std::shared_ptr<ProtocolEngine> createEngine(std::shared_ptr<ConnectRequestFuture>) override {
        return nullptr;
    }
};

// A transport that is never connected: the exchanges under test read its context only.
struct IdleTransport {
    std::shared_ptr<KexContext> context = std::make_shared<KexContext>();
    std::shared_ptr<TransportProtocol> transport =
        std::make_shared<TransportProtocol>(context, nullptr);
};

// An exchange whose messages are captured instead of posted, and whose hand-back only counts.
template <class Exchange>
class Captured : public Exchange {
  public:
    std::vector<Bytes> sent;
    int finished = 0;
    std::vector<std::pair<int, std::string>> disconnects;

  protected:
    void postKexMessage(std::shared_ptr<SshMessage> message) override {
        ByteArrayWriter writer;
        message->writeMessageIntoBuffer(writer);
        sent.push_back(writer.toByteArray());
    }
    bool finishExchange() override {
        ++finished;
        return true;
    }
};

template <class Exchange>
class CapturedRsa : public Captured<Exchange> {
  protected:
    void disconnect(int reason, const std::string& text) override {
        this->disconnects.emplace_back(reason, text);
    }
};

inline const std::string V_C = "SSH-2.0-TarnwellTest_1.0";
inline const std::string V_S = "SSH-2.0-PeerTest_2.0";
inline const Bytes I_C = {20, 1, 2, 3, 4};
inline const Bytes I_S = {20, 9, 8, 7};
inline const Bytes K_S = {0, 0, 0, 7, 's', 's', 'h', '-', 'x', 'y', 'z', 1, 2, 3};
inline const Bytes SIGNATURE = {0, 0, 0, 3, 's', 'i', 'g'};

// The digest (OpenSSL name) of the bytes.
inline Bytes digestOf(const char* name, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_get_digestbyname(name), nullptr);
    out.resize(length);
    return out;
}

// The mpint content of an unsigned big-endian number.
inline Bytes mpintContent(const Bytes& unsignedValue) {
    std::size_t i = 0;
    while (i < unsignedValue.size() && unsignedValue[i] == 0) {
        ++i;
    }
    const bool pad = i < unsignedValue.size() && (unsignedValue[i] & 0x80);
    Bytes out(unsignedValue.size() - i + (pad ? 1 : 0), 0);
    for (std::size_t j = i, o = pad ? 1 : 0; j < unsignedValue.size(); ++j, ++o) {
        out[o] = unsignedValue[j];
    }
    return out;
}

inline Bytes bnBytes(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// The start of every exchange hash: V_C, V_S, I_C, I_S, K_S.
inline ByteArrayWriter hashPrefix() {
    ByteArrayWriter w;
    w.writeString(V_C);
    w.writeString(V_S);
    w.writeBinaryString(I_C);
    w.writeBinaryString(I_S);
    w.writeBinaryString(K_S);
    return w;
}

}  // namespace tarnwell::ssh::kextest
