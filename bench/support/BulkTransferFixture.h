#pragma once

// What the bulk-transfer benchmarks share: a loopback sshd, a random data file of the given size
// that the test account can read, and an ed25519 key authorised for that account. `error` is
// set (and the rest may be missing) when any of it cannot be prepared. `sshdConfig` lines go to
// the server's configuration ahead of the tests' defaults.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/SshTestServer.h"

namespace tarnwell::bench {

struct BulkTransferFixture {
    BulkTransferFixture(const std::string& name, std::size_t size, std::vector<std::string> sshdConfig = {}) {
        using tarnwell::test::SshTestServer;
        if (auto reason = SshTestServer::unavailableReason()) {
            error = *reason;
            return;
        }
        dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        file = (dir / "data.bin").string();
        key = (dir / "id").string();
        const std::string make = "head -c " + std::to_string(size) + " /dev/urandom > " + file +
                                 " && chmod 644 " + file + " && ssh-keygen -q -t ed25519 -N '' -f " +
                                 key + " >/dev/null";
        if (std::system(make.c_str()) != 0) {
            error = "cannot prepare the data file or key";
            return;
        }
        server = SshTestServer::sshd(std::move(sshdConfig));
        std::ifstream pub(key + ".pub");
        std::string line;
        std::getline(pub, line);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        server->authorizeKey(line);
    }
    ~BulkTransferFixture() {
        server.reset();
        std::filesystem::remove_all(dir);
    }
    BulkTransferFixture(const BulkTransferFixture&) = delete;
    BulkTransferFixture& operator=(const BulkTransferFixture&) = delete;

    std::string error, file, key;
    std::filesystem::path dir;
    std::unique_ptr<tarnwell::test::SshTestServer> server;
};

}  // namespace tarnwell::bench
