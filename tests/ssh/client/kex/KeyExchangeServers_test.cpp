// Every key exchange against real servers: a login, data flowing across re-keys, an answered
// global request.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <functional>

#include "ssh/client/ClientTestSupport.h"
#include "ssh/common/Event.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventListener.h"
#include "ssh/transport/SshEngine.h"
#include "ScriptServer.h"
#include "ServerLogin.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh::test {
namespace {

using tarnwell::test::SshTestServer;

// A moduli file with safe primes of several sizes from the server package's one; removed with
// the object.
struct ModuliFile {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a mutable string; the name
    // it returns becomes the directory that the destructor removes.
    ModuliFile() {
        std::string templ = (std::filesystem::temp_directory_path() / "tw-moduli-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
        path = dir / "moduli";
        write(path);
    }
    ~ModuliFile() { std::filesystem::remove_all(dir); }
    static void write(const std::filesystem::path& path);
    std::filesystem::path dir, path;
};

// Keeps at most three lines for each of three prime sizes. The size is the fifth column, and it is
// one less than the bit length, so 2047 stands for a 2048-bit prime. A line with fewer columns
// leaves size empty and is dropped.
void ModuliFile::write(const std::filesystem::path& path) {
    std::ifstream in("/etc/ssh/moduli");
    std::ofstream out(path);
    std::map<std::string, int> taken;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time, type, tests, tries, size;
        fields >> time >> type >> tests >> tries >> size;
        // The counter is touched only once the size has matched. It starts at 0, so the values 0,
        // 1 and 2 let a line through and the fourth line of that size is skipped.
        if ((size == "2047" || size == "3071" || size == "4095") && taken[size]++ < 3) {
            out << line << "\n";
        }
    }
}

// One run against sshd: the method to offer, the server's configuration lines, and an optional
// change to the client context, where an empty function means no change.
struct SshdRow {
    std::string kex;
    std::vector<std::string> serverConfig;
    std::function<void(SshClientContext&)> client;
};

// googletest finds this overload by argument-dependent lookup and prints the method name instead
// of a dump of the object's bytes.
void PrintTo(const SshdRow& row, std::ostream* os) {
    *os << row.kex;
}

class SshdKeyExchange : public ::testing::TestWithParam<SshdRow> {};

TEST_P(SshdKeyExchange, LogsInAndReKeys) {
    TARNWELL_REQUIRE_SSH_SERVER();
    const auto& row = GetParam();
    // Copied because the parameter is const and the moduli path is known only at run time.
    auto config = row.serverConfig;
    // Declared before the server so that it is destroyed after it, which keeps the file in place
    // for as long as the server may read it.
    ModuliFile moduli;
    config.push_back("ModuliFile " + moduli.path.string());
    auto server = SshTestServer::sshd(config);
    {
        // The inner scope ends the login first: its destructor disconnects and waits, so the log
        // checked below covers the end of the session too.
        auto l = login(server->host(), server->port(), row.kex, row.client);
        expectWorkingSession(*l, row.kex, [&] { return server->readLog(); });
    }
    const auto errors = server->protocolErrors();
    EXPECT_TRUE(errors.empty()) << server->readLog();
}

std::vector<SshdRow> sshdRows() {
    std::vector<SshdRow> rows;
    for (const char* kex : {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                            "diffie-hellman-group14-sha256", "diffie-hellman-group16-sha512",
                            "diffie-hellman-group18-sha512", "diffie-hellman-group-exchange-sha256"}) {
        // Without a "+" the list replaces the server's defaults, leaving this method as the only
        // one it offers.
        rows.push_back({kex, {std::string("KexAlgorithms ") + kex}, {}});
    }
    // Off by default in the server: switched on with "+".
    for (const char* kex : {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
                            "diffie-hellman-group-exchange-sha1"}) {
        // With "+" the defaults stay on offer as well, so it is the client's single-method list,
        // set in login, that forces the choice.
        rows.push_back({kex, {std::string("KexAlgorithms +") + kex}, {}});
    }
    // Min above Preferred: the request is raised to min <= n, which the server accepts.
    rows.push_back({"diffie-hellman-group-exchange-sha256",
                    {"KexAlgorithms diffie-hellman-group-exchange-sha256"},
                    [](SshClientContext& c) {
                        // login calls this after narrowing the methods but before connecting, so
                        // both sizes are in place when the exchange starts.
                        c.setMinDHGroupExchangeKeySize(3072);
                        c.setPreferredDHGroupExchangeKeySize(2048);
                    }});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Methods, SshdKeyExchange, ::testing::ValuesIn(sshdRows()),
                         [](const ::testing::TestParamInfo<SshdRow>& info) {
                             // Two rows share the method diffie-hellman-group-exchange-sha256, and
                             // test names have to be unique. The row with a client function gets
                             // the suffix; the dashes then become underscores, because googletest
                             // allows only letters, digits and underscores.
                             std::string name = info.param.kex + (info.param.client ? "_min_above_preferred" : "");
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// Servers with methods sshd lacks: the Python server (RSA key exchange) and the node one
// (groups 15 and 17).
struct ScriptRow {
    // The method doubles as the last command-line argument, appended to argv when the test runs.
    std::string kex;
    std::vector<std::string> argv;
    std::string program;  // must be installed
};

void PrintTo(const ScriptRow& row, std::ostream* os) {
    *os << row.kex;
}

class ScriptKeyExchange : public ::testing::TestWithParam<ScriptRow> {};

TEST_P(ScriptKeyExchange, LogsInAndReKeys) {
    TARNWELL_REQUIRE_SSH_SERVER();  // for the test account
    const auto& row = GetParam();
    // The program named here is a file belonging to the needed package, not the interpreter, so
    // being readable is enough to show that the package is installed.
    if (::access(row.program.c_str(), R_OK) != 0) {
        GTEST_SKIP() << row.program << " is not installed (scripts/install-deps installs it)";
    }
    const auto& account = tarnwell::test::testAccount();
    auto argv = row.argv;
    argv.push_back(row.kex);
    // The script learns the account from its environment. NODE_PATH lets node resolve the ssh2
    // package from that directory.
    auto server = tarnwell::test::ScriptServer::start(
        argv, {{"TW_USER", account.user},
               {"TW_PASSWORD", account.password},
               {"NODE_PATH", TARNWELL_NODE_MODULES}});
    // Declared after the server, so the client disconnects before the server process is stopped.
    auto l = login("127.0.0.1", server->port(), row.kex);
    expectWorkingSession(*l, row.kex, [&] { return server->output(); });
}

std::vector<ScriptRow> scriptRows() {
    // "-W ignore" silences Python's warnings, which would otherwise mix into the captured output,
    // as standard error goes to the same pipe.
    const std::vector<std::string> python = {"/usr/bin/python3", "-W", "ignore",
                                             TARNWELL_KEX_DIR "/asyncssh-kex-server.py"};
    const std::vector<std::string> node = {"/usr/bin/node", TARNWELL_KEX_DIR "/ssh2-kex-server.cjs"};
    return {
        {"rsa2048-sha256", python, "/usr/lib/python3/dist-packages/asyncssh/__init__.py"},
        {"rsa1024-sha1", python, "/usr/lib/python3/dist-packages/asyncssh/__init__.py"},
        {"diffie-hellman-group15-sha512", node, TARNWELL_NODE_MODULES "/ssh2/package.json"},
        {"diffie-hellman-group17-sha512", node, TARNWELL_NODE_MODULES "/ssh2/package.json"},
    };
}

INSTANTIATE_TEST_SUITE_P(Methods, ScriptKeyExchange, ::testing::ValuesIn(scriptRows()),
                         [](const ::testing::TestParamInfo<ScriptRow>& info) {
                             std::string name = info.param.kex;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

}  // namespace
}  // namespace tarnwell::ssh::test
