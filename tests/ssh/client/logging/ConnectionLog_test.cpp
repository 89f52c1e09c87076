// Per-connection log files of real connections to sshd.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ssh/client/kex/ServerLogin.h"
#include "ssh/common/Properties.h"

namespace tarnwell::ssh::test {
namespace {

namespace fs = std::filesystem;
using tarnwell::test::SshTestServer;

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConnectionLog, EachConnectionWritesItsOwnFile) {
    TARNWELL_REQUIRE_SSH_SERVER();
    std::string templ = (fs::temp_directory_path() / "tw-connlog-XXXXXX").string();
    const fs::path dir = ::mkdtemp(templ.data());
    // The options are read at each connection, so process properties set now apply (there is
    // no logging properties file in the test's folder).
    Properties::set("tarnwell.log.connection.client", "true");
    Properties::set("tarnwell.log.connection.client.level", "trace");
    Properties::set("tarnwell.log.connection.filenameFormat",
                    (dir / "${remoteAddr}_${remotePort}_${uuid}.log").string());
    auto sshd = SshTestServer::sshd();
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto l = login(sshd->host(), sshd->port(), "");
        expectWorkingSession(*l, "", [&] { return sshd->readLog(); });
        ids.push_back(l->transport->getUUID());
    }
    Properties::remove("tarnwell.log.connection.client");
    Properties::remove("tarnwell.log.connection.client.level");
    Properties::remove("tarnwell.log.connection.filenameFormat");

    const auto& password = tarnwell::test::testAccount().password;
    for (const auto& id : ids) {
        const fs::path file = dir / ("127.0.0.1_" + std::to_string(sshd->port()) + "_" + id + ".log");
        ASSERT_TRUE(fs::exists(file)) << file;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string text = read(file);
        EXPECT_NE(text.find(" DEBUG - "), std::string::npos) << text.substr(0, 2000);
        EXPECT_NE(text.find(" TRACE - "), std::string::npos);
        // Even at TRACE the authentication request's body, password included, is never written.
        EXPECT_EQ(text.find(password), std::string::npos);
        for (const auto& other : ids) {
            if (other != id) {
                EXPECT_EQ(text.find(other), std::string::npos);
            }
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwell::ssh::test
