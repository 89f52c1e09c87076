// The proxies' answers: the first byte picks the handshake (SOCKS4, SOCKS5 with or without
// credentials, HTTP CONNECT) and the second the read size; the rest is what the proxy sends.
// Each handshake must take no byte beyond its answer and fail only with an IOException.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "ssh/common/Exceptions.h"
#include "ssh/transport/HttpHeader.h"
#include "ssh/transport/ProxyHandshake.h"

namespace {

using namespace tarnwell::ssh;

class FuzzContext : public ProtocolContext {
  public:
    std::shared_ptr<ProtocolEngine> createEngine(std::shared_ptr<ConnectRequestFuture>) override {
        return nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    FuzzContext context;
    context.setProxyHostname("proxy.test");
    context.setProxyPort(1080);
    if (data[0] & 4) {
        context.setProxyUsername("user");
        context.setProxyPassword("password");
    }
    const std::size_t step = 1 + data[1] % 64;
    const std::span<const std::uint8_t> answer(data + 2, size - 2);
    try {
        std::unique_ptr<ProxyHandshake> handshake;
        switch (data[0] % 4) {
            case 0:
                handshake = std::make_unique<Socks4Handshake>(context, "127.0.0.1", 22);
                break;
            case 1:
            case 2:
                handshake = std::make_unique<Socks5Handshake>(context, "server.test", 22);
                break;
            default:
                handshake = std::make_unique<HttpConnectHandshake>(context, "::1", 22);
                break;
        }
        std::size_t at = 0;
        while (at < answer.size() && !handshake->isComplete()) {
            handshake->takeOutput();
            const std::size_t n = std::min(step, answer.size() - at);
            const std::size_t used = handshake->receive(answer.subspan(at, n));
            if (used > n) {
                std::abort();
            }
            at += used;
            if (used < n && !handshake->isComplete()) {
                std::abort();  // bytes left over while the answer is still incomplete
            }
        }
        if (!handshake->isComplete()) {
            handshake->endOfStream();
        }
    } catch (const IOException&) {
    }
    try {
        HttpHeadBuffer buffer(answer);
        HttpResponse response;
        response.process(buffer);
    } catch (const IOException&) {
    }
    return 0;
}
