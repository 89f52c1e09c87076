// The running program's state: private folders and files whatever the umask, a state folder
// others can write either tightened (ours) or refused (not ours), and an OAuth server that keeps
// its pending authorizations and its client file within their bounds against a caller who
// opens requests and registers clients without end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/runtime/ProgramFixture.h"
#include "mcp/Json.h"
#include "mcp/RawHttpClient.h"

namespace tarnwell::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp::Json;
using tarnwell::testing::mcpPost;
using tarnwell::testing::RawAnswer;
using tarnwell::testing::RawHttpClient;

#if defined(__SANITIZE_ADDRESS__)
// Shadow memory and the quarantine of freed blocks count as resident too.
constexpr long GROWTH_LIMIT_MIB = 400;
#else
constexpr long GROWTH_LIMIT_MIB = 48;
#endif

constexpr const char* REDIRECT = "http://127.0.0.1:9/cb";
constexpr const char* REDIRECT_ENCODED = "http%3A%2F%2F127.0.0.1%3A9%2Fcb";
constexpr const char* CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class ProgramStateTest : public testing::ProgramTest {
  protected:
    ProgramStateTest() : ProgramTest("tw-state-") {}

    // HTTP mode with a token, so the OAuth server and its client file are in use; started under
    // an open umask.
    void serve(const std::vector<std::string>& extraArgs = {}) {
        const mode_t old = ::umask(0);
        serveHttp(extraArgs, {{"MCP_TOKEN", "secret-token"}});
        ::umask(old);
    }
    fs::path state() const { return home_ / "state"; }

    int registerClient() {
        RawHttpClient client(port_);
        return client
            .exchange(
                mcpPost(R"({"redirect_uris":["https://a.example/cb"]})", "", "/oauth/register"))
            .status;
    }
    // A registration of `bytes` of client name and redirect URIs: a name of 1000 characters,
    // the redirect URI of the authorization requests, and two more making up the rest.
    static RawAnswer registration(RawHttpClient& client, std::size_t bytes = 2048) {
        const std::string name(1000, 'n');
        const std::size_t rest = bytes - name.size() - std::strlen(REDIRECT);
        const std::string prefix = "http://127.0.0.1:9/";
        Json uris{REDIRECT};
        for (std::size_t part : {rest / 2, rest - rest / 2}) {
            uris.push_back(prefix +
                           std::string(part - prefix.size(), uris.size() == 1 ? 'p' : 'q'));
        }
        const Json body{{"client_name", name}, {"redirect_uris", uris}};
        return client.exchange(mcpPost(mcp::toJsonText(body), "", "/oauth/register"), 10s);
    }
    static RawAnswer authorize(RawHttpClient& client, const std::string& query) {
        return client.exchange(
            "GET /oauth/authorize?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10s);
    }
};

TEST_F(ProgramStateTest, ARegistrationUnderAnOpenUmaskLeavesPrivateFoldersAndFiles) {
    serve();
    ASSERT_EQ(registerClient(), 201);
    EXPECT_EQ(modeOf(home_ / ".halvard-mcp"), 0700u);
    EXPECT_EQ(modeOf(home_ / ".halvard-mcp" / "oauth-clients.json"), 0600u);
}

TEST_F(ProgramStateTest, AGivenStateFolderIsCreatedPrivateWithItsParents) {
    const fs::path state = home_ / "x" / "y" / "state";
    serve({"--oauth-state-dir", state.string()});
    ASSERT_EQ(registerClient(), 201);
    for (const fs::path& p : {home_ / "x", home_ / "x" / "y", state}) {
        EXPECT_EQ(modeOf(p), 0700u) << p;
    }
    EXPECT_EQ(modeOf(state / "oauth-clients.json"), 0600u);
}

TEST_F(ProgramStateTest, AnOpenStateFolderOfOursIsTightenedAtStart) {
    const fs::path state = home_ / "state";
    fs::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    serve({"--oauth-state-dir", state.string()});
    EXPECT_EQ(modeOf(state), 0700u);
}

TEST_F(ProgramStateTest, AnOpenStateFolderOfAnotherUserStopsTheStart) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    const fs::path state = home_ / "state";
    fs::create_directories(state);
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    testing::Program p({"--mode", "http", "--port", "0", "--oauth-state-dir", state.string()},
                       {{"MCP_TOKEN", "secret-token"}}, home_);
    p.closeInput();
    const auto outcome = p.finish();
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find("Refusing to use " + state.string() +
                               ": other users can write to it and it belongs to another user"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(modeOf(state), 0777u);
}

TEST_F(ProgramStateTest, PendingAuthorizationsStayWithinTheirBudget) {
    serve({"--oauth-state-dir", state().string()});
    RawHttpClient client(port_);
    // The largest client a registration takes: the transactions copy its name.
    const RawAnswer registered = registration(client);
    ASSERT_EQ(registered.status, 201) << registered.body;
    const std::string id = Json::parse(registered.body)["client_id"];
    const std::string base = "response_type=code&client_id=" + id +
                             "&redirect_uri=" + REDIRECT_ENCODED + "&code_challenge=" + CHALLENGE +
                             "&code_challenge_method=S256";

    // 60 KB of query is refused outright.
    const RawAnswer huge = authorize(client, base + "&state=" + std::string(60000, 's'));
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.body, "invalid_request: Authorization request must be at most 4096 bytes");

    // The largest request that is taken, again and again, until the budget says no.
    std::string scope;
    for (int i = 0; i < 32; ++i) {
        scope += (scope.empty() ? "" : "+") + std::to_string(i) + std::string(28, 'x');
    }
    const std::string largest = base + "&state=" + std::string(1024, 's') + "&scope=" + scope;
    ASSERT_LE(largest.size(), 4096u);
    ASSERT_EQ(authorize(client, largest).status, 200);
    const long before = residentMiB();
    int opened = 1;
    RawAnswer answer;
    while ((answer = authorize(client, largest)).status == 200 && opened < 20000) {
        ++opened;
    }
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.body, "temporarily_unavailable: Too many pending authorization requests");
    EXPECT_GT(opened, 1000);
    EXPECT_LE(residentMiB() - before, GROWTH_LIMIT_MIB) << opened << " pending";
    // Refused, not stuck: the metadata still answers on the same connection.
    EXPECT_EQ(client
                  .exchange("GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: "
                            "127.0.0.1\r\n\r\n")
                  .status,
              200);
}

TEST_F(ProgramStateTest, AFullClientStoreStaysSmallAndRegistrationsStayFast) {
    // Close to full already (records of the largest size a registration takes), so that the
    // last registrations rewrite the largest file the store keeps.
    Json clients = Json::array();
    const std::string uri = "http://127.0.0.1:9/" + std::string(981, 'u');
    std::size_t bytes = 2;
    while (bytes < (1u << 20) - 8 * 2200) {
        Json record = {{"client_id", "c" + std::to_string(clients.size())},
                       {"client_name", std::string(1000, 'n')},
                       {"redirect_uris", {uri, REDIRECT}}};
        bytes += mcp::toJsonText(record).size() + 1;
        clients.push_back(std::move(record));
    }
    fs::create_directories(state());
    std::ofstream(state() / "oauth-clients.json") << mcp::toJsonText(clients);
    serve({"--oauth-state-dir", state().string()});

    RawHttpClient client(port_);
    EXPECT_EQ(registration(client, 2049).status, 400);  // one byte past a record's bound
    // Past the bound each registration makes room by dropping the oldest unused clients.
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 16; ++i) {
        const auto start = std::chrono::steady_clock::now();
        RawAnswer answer = registration(client);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        EXPECT_EQ(answer.status, 201) << answer.body;
    }
    EXPECT_LE(fs::file_size(state() / "oauth-clients.json"), 1u << 20);
    // A bound against work that grows with the store (each answer takes a few ms), loose enough
    // that a loaded machine's scheduling never reaches it.
    EXPECT_LT(slowest, 5s);
}

}  // namespace
}  // namespace tarnwell::app
