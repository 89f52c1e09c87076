/*
 * Stresses one logging context with four writer threads, each bound to its own connection, while
 * another thread opens and closes those connections' files over and over. The writers run until
 * that thread has finished its rounds and sets the shared stop flag. At the end no connection may
 * still have a file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "ssh/common/FileLoggingContext.h"
#include "ssh/common/SshConnection.h"
#include "ssh/transport/ConnectionLoggingContext.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;

// Writers bound to connections log through the context while other threads open and close
// those connections' files: no line may reach a closed file's successor or crash.
TEST(ConnectionLoggingConcurrency, WritersAndOpenCloseRace) {
    std::string templ = (fs::temp_directory_path() / "tw-connlog-race-XXXXXX").string();
    const fs::path dir = ::mkdtemp(templ.data());
    auto context = std::make_shared<ConnectionLoggingContext>(
        "race", LogLevel::INFO,
        [dir](std::string_view key, std::string_view def) {
            if (key == "tarnwell.log.connection.filenameFormat") {
                return (dir / "${uuid}.log").string();
            }
            return std::string(def);
        },
        [](const Connection& c) {
            ConnectionLoggingContext::Attributes a;
            // The address is unique while the connections live, and the vector keeps them all, so
            // each gets its own file name.
            a.id = std::to_string(reinterpret_cast<std::uintptr_t>(&c));
            return a;
        });
    constexpr int kConnections = 4;
    std::vector<std::shared_ptr<Connection>> connections;
    for (int i = 0; i < kConnections; ++i) {
        connections.push_back(std::make_shared<Connection>(nullptr));
    }
    std::atomic<bool> stop{false};
    std::vector<std::jthread> writers;
    for (int i = 0; i < kConnections; ++i) {
        writers.emplace_back([&, i] {
            ConnectionBinding::setCurrent(connections[i]);
            const std::string args[] = {std::to_string(i)};
            while (!stop.load()) {
                // The file may be closed between this check and the call to log, which is one of
                // the overlaps under test.
                if (context->isLogging(LogLevel::INFO)) {
                    context->log(LogLevel::INFO, "line {}", nullptr, args);
                }
            }
            ConnectionBinding::setCurrent(nullptr);
        });
    }
    std::jthread churn([&] {
        for (int round = 0; round < 200; ++round) {
            for (auto& c : connections) {
                context->open(c);
            }
            for (auto& c : connections) {
                context->close(c);
                // Takes the context off the connection's listeners, so no registration is carried
                // into the next round.
                c->removeEventListener(context);
            }
        }
        stop.store(true);
    });
    // This join has to come first: the churn thread sets stop, and clearing the writers joins
    // them, which would never return without the flag.
    churn.join();
    writers.clear();
    for (auto& c : connections) {
        EXPECT_EQ(context->getFile(*c), nullptr);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell::ssh
