// Senders that write their channel data themselves, next to messages other threads queue for
// the selector, against a real sshd.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ssh/client/SessionLogin.h"
#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"
#include "ssh/connection/ChannelInputStream.h"
#include "ssh/connection/ChannelOutputStream.h"
#include "ssh/transport/EngineTestSupport.h"
#include "ssh/transport/SocketConnection.h"

namespace tarnwell::ssh::test {
namespace {

using namespace std::chrono_literals;
using tarnwell::test::SshTestServer;

std::string sha256Hex(const std::vector<std::uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Everything the channel's remote command writes until its end.
std::string readAll(SessionChannelNG& s) {
    std::string out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const int n = s.getInputStream().read(buf, 30s);
        if (n < 0) {
            return out;
        }
        out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    }
}

// The processes the server started for its connections (its descendants).
std::vector<pid_t> descendantsOf(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold spaces, so read after its closing paren.
        const auto paren = line.rfind(')');
        if (paren == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(paren + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parents.emplace_back(static_cast<pid_t>(std::stol(name)), ppid);
    }
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, ppid] : parents) {
            if (ppid == found[i]) {
                found.push_back(pid);
            }
        }
    }
    found.erase(found.begin());
    return found;
}

// Stops the server's connection processes until resumed (or destroyed): nothing more is read
// from our socket meanwhile.
class StoppedServer {
  public:
    explicit StoppedServer(pid_t server) : pids_(descendantsOf(server)) {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGSTOP);
        }
    }
    ~StoppedServer() { resume(); }
    void resume() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGCONT);
        }
        pids_.clear();
    }
    bool any() const { return !pids_.empty(); }

  private:
    std::vector<pid_t> pids_;
};

bool socketFull(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
}

struct UploadCase {
    const char* name;
    // The server stops reading until our socket takes no more, so that socket writes started
    // by the senders stop short and the selector must finish them.
    bool stallServer;
    // Server settings: re-keys while data flows bring KEXINIT to a sender's own read of what
    // arrived, which must leave it (and what follows) to a pool thread, in order.
    std::vector<std::string> serverOptions;
};

class UploadConcurrency : public ::testing::TestWithParam<UploadCase> {};

// Three senders on three channels of one connection write their own data (odd sizes, some
// larger than the window) and read what arrives meanwhile, while a download on a fourth
// channel makes the reading side post window adjustments and another thread queues messages of
// its own: every channel's bytes arrive whole and in order, and the connection stays clean.
TEST_P(UploadConcurrency, SendersAndQueuedMessagesShareTheSocketWithoutLossOrReordering) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd(GetParam().serverOptions);
    auto exchanges = std::make_shared<std::atomic<int>>(0);
    auto l = login(*server, [exchanges](SshClientContext& context) {
        context.addConnectionEventListener(makeEventListener([exchanges](const Event& e) {
            if (e.getId() == EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) {
                exchanges->fetch_add(1);
            }
        }));
    });
    ASSERT_TRUE(l) << server->readLog();
    auto socket = l->transport->getSocketConnection();
    ASSERT_TRUE(socket);
    const int fd = socket->getSocketChannel()->fd();

    constexpr int kSenders = 3;
    constexpr std::size_t kSize = 3 * 1024 * 1024 + 4093;
    const std::size_t sizes[] = {1, 4093, 32768, 65537, 262144, 3 * 1024 * 1024};
    std::vector<std::vector<std::uint8_t>> data(kSenders);
    std::vector<std::shared_ptr<SessionChannelNG>> channels;
    for (int i = 0; i < kSenders; ++i) {
        data[i].resize(kSize);
        for (std::size_t k = 0; k < kSize; ++k) {
            data[i][k] = static_cast<std::uint8_t>((k * (2 * i + 3) + k / 251) & 0xff);
        }
        auto s = l->session();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->executeCommand("sha256sum")->waitFor(10000).isSuccess());
        channels.push_back(std::move(s));
    }
    auto download = l->session();
    ASSERT_TRUE(download);
    ASSERT_TRUE(download->executeCommand("seq 1 300000")->waitFor(10000).isSuccess());

    std::atomic<bool> done{false};
    std::atomic<int> queued{0};
    std::thread poster([&] {
        // SSH_MSG_IGNORE, queued for the selector from a thread that sends no channel data.
        while (!done) {
            ByteArrayWriter w;
            w.write(2);
            w.writeBinaryString(std::vector<std::uint8_t>(100 + queued % 900, 0x5a));
            l->transport->postMessage(std::make_shared<ByteArrayMessage>(w.toByteArray()));
            ++queued;
            std::this_thread::sleep_for(200us);
        }
    });
    std::string downloaded;
    std::thread reader([&] { downloaded = readAll(*download); });

    std::optional<StoppedServer> stopped;
    if (GetParam().stallServer) {
        stopped.emplace(server->pid());
        ASSERT_TRUE(stopped->any());
    }
    std::vector<std::string> answers(kSenders);
    std::vector<std::string> failures(kSenders);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            failures[i] = failureOf([&] {
                auto& out = channels[i]->getOutputStream();
                std::size_t at = 0;
                for (std::size_t k = static_cast<std::size_t>(i); at < kSize; ++k) {
                    const std::size_t n = std::min(sizes[k % std::size(sizes)], kSize - at);
                    out.write(std::span<const std::uint8_t>(data[i].data() + at, n));
                    at += n;
                }
                out.close();
            });
            answers[i] = readAll(*channels[i]);
        });
    }
    if (stopped) {
        // From here on only the senders write: what their socket writes left is the selector's
        // to finish, with no other thread's message to flag the socket for it.
        EXPECT_TRUE(waitUntil([&] { return socketFull(fd); }));
        done = true;
        poster.join();
        stopped->resume();
    }
    for (auto& t : senders) {
        t.join();
    }
    reader.join();
    done = true;
    if (poster.joinable()) {
        poster.join();
    }

    for (int i = 0; i < kSenders; ++i) {
        EXPECT_EQ(failures[i], "") << "sender " << i;
        EXPECT_EQ(answers[i], sha256Hex(data[i]) + "  -\n") << "sender " << i;
    }
    std::string expected;
    for (int i = 1; i <= 300000; ++i) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_TRUE(downloaded == expected) << downloaded.size() << " of " << expected.size();
    EXPECT_GT(queued.load(), 0);
    if (!GetParam().serverOptions.empty()) {
        EXPECT_GE(exchanges->load(), 4);
    }
    EXPECT_TRUE(l->transport->isConnected());
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

// A sender that waits (for window space, for its data to be written) serves the connection's
// socket itself: with the selector thread held, an upload of several windows goes through, and
// a download on another channel of the connection, read by another thread, arrives meanwhile.
TEST(UploadConcurrency, SendersServeTheConnectionWhileItsSelectorThreadIsHeld) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    auto l = login(*server);
    ASSERT_TRUE(l) << server->readLog();
    auto upload = l->session();
    ASSERT_TRUE(upload);
    ASSERT_TRUE(upload->executeCommand("sha256sum")->waitFor(10000).isSuccess());
    auto download = l->session();
    ASSERT_TRUE(download);
    ASSERT_TRUE(download->executeCommand("seq 1 100000")->waitFor(10000).isSuccess());
    auto selectorThread = l->transport->getSocketConnection()->getSelectorThread();
    ASSERT_TRUE(selectorThread);

    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    auto held = entered.get_future();
    ASSERT_TRUE(selectorThread->addSelectorOperation([&entered, released] {
        entered.set_value();
        released.wait_for(60s);
    }));
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void operator()() {
            if (!done) {
                done = true;
                promise.set_value();
            }
        }
        ~Release() { (*this)(); }
    } releaseSelector{release};

    std::string downloaded;
    std::atomic<bool> downloadEnded{false};
    std::string downloadFailure;
    std::thread reader([&] {
        downloadFailure = failureOf([&] { downloaded = readAll(*download); });
        downloadEnded = true;
    });
    // Several windows' worth, and on until the download has ended: the sender is the only
    // thread that may serve the socket for long.
    std::vector<std::uint8_t> data(8 * 1024 * 1024 + 4093);
    for (std::size_t k = 0; k < data.size(); ++k) {
        data[k] = static_cast<std::uint8_t>((k * 7 + k / 509) & 0xff);
    }
    std::vector<std::uint8_t> all;
    const auto giveUp = std::chrono::steady_clock::now() + 40s;
    const std::string sendFailure = failureOf([&] {
        auto& out = upload->getOutputStream();
        while ((all.size() < 2 * data.size() || !downloadEnded) &&
               std::chrono::steady_clock::now() < giveUp) {
            for (std::size_t at = 0; at < data.size(); at += 262144) {
                out.write(std::span<const std::uint8_t>(data).subspan(
                    at, std::min<std::size_t>(262144, data.size() - at)));
            }
            all.insert(all.end(), data.begin(), data.end());
        }
    });
    const bool endedWhileHeld = downloadEnded.load();
    releaseSelector();
    reader.join();
    EXPECT_EQ(sendFailure, "");
    EXPECT_TRUE(endedWhileHeld) << "the download did not end while the selector was held";
    EXPECT_EQ(downloadFailure, "");
    std::string expected;
    for (int i = 1; i <= 100000; ++i) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_TRUE(downloaded == expected) << downloaded.size() << " of " << expected.size();
    upload->getOutputStream().close();
    EXPECT_EQ(readAll(*upload), sha256Hex(all) + "  -\n");
    EXPECT_TRUE(l->transport->isConnected());
    EXPECT_TRUE(server->protocolErrors().empty()) << server->readLog();
}

INSTANTIATE_TEST_SUITE_P(SendBuffers, UploadConcurrency,
                         ::testing::Values(UploadCase{"ServerReadingFreely", false, {}},
                                           UploadCase{"ServerStalledUntilOurSocketIsFull", true, {}},
                                           UploadCase{"ServerReKeyingEveryMegabyte", false,
                                                      {"RekeyLimit 1M"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell::ssh::test
