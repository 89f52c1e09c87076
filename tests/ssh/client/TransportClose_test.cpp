// Closing when the peer stops reading: the DISCONNECT cannot be written, and the socket closes
// after the write bound anyway.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ssh/client/ClientTestSupport.h"
#include "ssh/transport/SshEngine.h"

namespace tarnwell::ssh::test {
namespace {

// Accepts one connection, sends an identification line and never reads.
class DeafPeer {
  public:
    // The listener is set up before the thread starts, so port() is valid once the constructor
    // returns, even if the thread hasn't reached accept yet.
    DeafPeer() {
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            // The size less one leaves out the string's closing NUL: 14 bytes go out, ending in CR
            // LF.
            const char line[] = "SSH-2.0-Deaf\r\n";
            (void)::write(fd, line, sizeof line - 1);
            // Keeps the socket open but unread. Closing it here would end the connection from the
            // peer's side, and the test needs our side to give up.
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::close(fd);
        });
    }
    ~DeafPeer() {
        // The flag goes first, as join would otherwise wait on the loop for good. The listener is
        // closed last because the thread uses it.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(TransportClose, AnUnwritableDisconnectClosesWithinItsBound) {
    DeafPeer peer;
    auto context = SshClientContext::create();
    context->setHostKeyVerification(std::make_shared<RecordingVerification>());
    SshEngine::getDefaultInstance()->connect("127.0.0.1", peer.port(), context, 5000);
    auto transport = context->getTransport();
    for (int i = 0; i < 200 && transport->getRemoteIdentification().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(transport->getRemoteIdentification(), "SSH-2.0-Deaf");
    // More than the loopback socket buffers take, so the writes back up.
    for (int i = 0; i < 800; ++i) {
        ByteArrayWriter w;
        w.write(2);
        w.writeBinaryString(std::vector<std::uint8_t>(32 * 1024, 0x44));
        transport->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
    }
    // Lets the socket buffers fill before the clock starts, so that the measured time is the close
    // alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    transport->disconnect(TransportProtocol::BY_APPLICATION, "By Application");
    ASSERT_TRUE(transport->getDisconnectFuture()->waitFor(6000).isDone());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the close waited for the blocked write, the upper that it didn't
    // wait for the peer. The 6000 ms wait above is longer than both, so a close at 5 s fails here
    // with its time.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(transport->getState(), TransportProtocol::DISCONNECTED);
}

}  // namespace
}  // namespace tarnwell::ssh::test
