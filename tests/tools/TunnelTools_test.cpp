/*
 * Runs the tunnel tools against a fake SSH client, so no real port or socket is opened. A tool
 * call goes through its handler to the onBind hook, which records the request and then either
 * throws the prepared failure or returns a FakeForwarding. The tests compare the tool's answer
 * with what the hook recorded and with what the registry still holds. GoogleTest builds a new
 * fixture for each test, so the recorded lists start empty.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/core/FakeSsh.h"
#include "ssh/common/SshException.h"
#include "ssh/common/UnauthorizedException.h"
#include "tools/McpToolset.h"
#include "tools/FakeSshHarness.h"

namespace tarnwell::tools {
namespace {

using testing_fakes::FakeSshClient;
using testing_fakes::FakeSshOperations;
using Protocol = ssh::ForwardingRequest::Protocol;

// Stands in for an open forwarding; the hook fills either port or path, and the other stays empty.
// A close is counted before closeFailure is rethrown, so a failed attempt counts too.
struct FakeForwarding : ssh::ForwardingHandle {
    std::optional<std::int32_t> port;
    std::optional<std::string> path;
    int closes = 0;
    std::exception_ptr closeFailure;
    void close() override {
        ++closes;
        if (closeFailure) {
            std::rethrow_exception(closeFailure);
        }
    }
    std::optional<std::string> boundPath() const override { return path; }
    std::optional<std::int32_t> boundPort() const override { return port; }
};

class TunnelToolsTest : public FakeSshHarness {
  protected:
    void SetUp() override {
        // Registers the tools on the server description, where run() looks them up by name.
        ToolHarness::SetUp();
        sshId = registry->put(std::make_shared<FakeSshClient>());
        ops->onBind = [this](ssh::SshClient&, const ssh::ForwardingRequest& r, bool local)
            -> std::shared_ptr<ssh::ForwardingHandle> {
            // Recorded before the failure check, so a refused bind still shows up in requests; an
            // empty list therefore means that the hook was never reached.
            requests.push_back(r);
            locals.push_back(local);
            if (failure) {
                std::rethrow_exception(failure);
            }
            auto h = std::make_shared<FakeForwarding>();
            if (r.protocol() == Protocol::TCP) {
                // 40022 plays the port chosen by the system when 0 is asked for; another port is
                // kept, so 8080 stays 8080.
                h->port = r.bindPort() == 0 ? 40022 : r.bindPort();
            } else {
                h->path = r.bindPath();
            }
            // Sharing ownership here lets a test read closes after the registry has dropped the
            // tunnel.
            handles.push_back(h);
            return h;
        };
    }
    Json tcpArgs(Json extra = Json::object()) {
        Json a = {{"sshHandle", sshId},     {"bindAddress", ""},   {"bindPort", 0},
                  {"destinationAddress", "db"}, {"destinationPort", 5432}};
        // Keys in extra replace the defaults or are added to them, so a "unix" call still carries
        // the TCP destination fields.
        a.update(extra);
        return a;
    }
    std::string sshId;
    std::vector<ssh::ForwardingRequest> requests;
    std::vector<bool> locals;
    std::vector<std::shared_ptr<FakeForwarding>> handles;
    // Once set, it makes each later bind throw until it is replaced or cleared.
    std::exception_ptr failure;
};

TEST_F(TunnelToolsTest, BuildsTheRequestAndReportsTheBoundSide) {
    // Local tunnels listen on loopback unless told otherwise; so do remote ones.
    for (const char* tool : {"tunnel_open_local", "tunnel_open_remote"}) {
        auto result = ok(tool, tcpArgs());
        std::vector<std::string> keys;
        for (auto it = result.begin(); it != result.end(); ++it) {
            keys.push_back(it.key());
        }
        // The order matters as well: sorted keys would begin with boundPath.
        EXPECT_EQ(keys, (std::vector<std::string>{"tunnelHandle", "type", "boundPort", "boundPath"}));
        EXPECT_EQ(result["tunnelHandle"].get<std::string>().rfind("tunnel-", 0), 0u);
        EXPECT_EQ(result["type"], std::string(tool) == "tunnel_open_local" ? "local" : "remote");
        EXPECT_EQ(result["boundPort"], 40022);
        EXPECT_TRUE(result["boundPath"].is_null());
        // Stops the test here, because back() on an empty vector is undefined.
        ASSERT_FALSE(requests.empty());
        // The request keeps the port asked for, 0, while the answer above reports the bound one,
        // 40022.
        EXPECT_EQ(requests.back().toString(), "[TCP] 127.0.0.1:0 -> db:5432");
    }
    // Must come before the later opens, which append to locals.
    EXPECT_EQ(locals, (std::vector<bool>{true, false}));

    auto unix = ok("tunnel_open_local", tcpArgs({{"protocol", "unix"},
                                                 {"bindPath", "/tmp/a.sock"},
                                                 {"destinationPath", "/run/b.sock"}}));
    EXPECT_TRUE(unix["boundPort"].is_null());
    EXPECT_EQ(unix["boundPath"], "/tmp/a.sock");
    // The TCP destination left over from tcpArgs does not appear in the request.
    EXPECT_EQ(requests.back().toString(), "[UDS] /tmp/a.sock -> /run/b.sock");

    auto explicitBind = ok("tunnel_open_local", tcpArgs({{"bindAddress", "::1"}, {"bindPort", 8080}}));
    EXPECT_EQ(explicitBind["boundPort"], 8080);
    EXPECT_EQ(requests.back().toString(), "[TCP] ::1:8080 -> db:5432");

    // Two tunnels, two handles; tunnel_close stops the forwarding.
    const std::string first = unix["tunnelHandle"];
    EXPECT_NE(first, explicitBind["tunnelHandle"].get<std::string>());
    EXPECT_EQ(ok("tunnel_close", {{"tunnelHandle", first}})["closed"], true);
    // Index 2 is the unix tunnel: the loop opened 0 and 1, and explicitBind is 3.
    EXPECT_EQ(handles[2]->closes, 1);
}

TEST_F(TunnelToolsTest, RefusalsAndBadArguments) {
    EXPECT_EQ(error("tunnel_open_local", tcpArgs({{"sshHandle", "ssh-nope"}})),
              "Unknown sshHandle: ssh-nope");
    // A port the resolver would wrap never reaches the stack.
    EXPECT_EQ(error("tunnel_open_local", tcpArgs({{"bindPort", 70000}})),
              "tunnel_open_local failed: Port out of range: 70000");
    // Negative values are refused too, and the check covers the destination port as well as the
    // bind port.
    EXPECT_EQ(error("tunnel_open_remote", tcpArgs({{"destinationPort", -1}})),
              "tunnel_open_remote failed: Port out of range: -1");
    EXPECT_TRUE(requests.empty());

    // From here the arguments are acceptable and the hook itself throws; the exception's text must
    // follow the tool's name in the answer.
    failure = std::make_exception_ptr(
        ssh::UnauthorizedException("User not permitted to forward on [TCP] 0.0.0.0:0 -> db:5432"));
    EXPECT_EQ(error("tunnel_open_local", tcpArgs({{"bindAddress", "0.0.0.0"}})),
              "tunnel_open_local failed: User not permitted to forward on [TCP] 0.0.0.0:0 -> db:5432");
    failure = std::make_exception_ptr(ssh::SshException(
        std::string("Remote forwarding on interface 127.0.0.1:0 failed"), 14));
    EXPECT_EQ(error("tunnel_open_remote", tcpArgs()),
              "tunnel_open_remote failed: Remote forwarding on interface 127.0.0.1:0 failed");
    // An open that failed leaves no tunnel entry behind.
    EXPECT_TRUE(registry->snapshot()["tunnel"].empty());

    // A missing path for "unix" is the reader's failure: it leaves the tool.
    EXPECT_THROW(run("tunnel_open_local", tcpArgs({{"protocol", "unix"}, {"destinationPath", "/b"}})),
                 std::exception);
}

// A remote tunnel whose cancel the server refuses is gone on this side all the same: the answer
// says both, and the handle is not found again.
TEST_F(TunnelToolsTest, ACloseTheServerRefusesSaysSoAndTheTunnelIsGone) {
    const std::string id = ok("tunnel_open_remote", tcpArgs())["tunnelHandle"];
    // Set after the open, since the handle exists only then. The answer must carry the inner
    // exception's text, not the outer "Failed to close remote forward."
    handles.back()->closeFailure = std::make_exception_ptr(ssh::IOException(
        "Failed to close remote forward.",
        std::make_exception_ptr(ssh::SshException(
            std::string("Cancel remote forwarding on interface 127.0.0.1:40022 failed: the server "
                        "refused to cancel it"),
            14))));
    EXPECT_EQ(error("tunnel_close", {{"tunnelHandle", id}}),
              "Cancel remote forwarding on interface 127.0.0.1:40022 failed: the server refused to "
              "cancel it; the tunnel is closed on this side");
    EXPECT_EQ(handles.back()->closes, 1);
    // The entry is gone even though close() threw, so the second tunnel_close below gets the
    // not-found answer instead of the server's refusal again.
    EXPECT_TRUE(registry->snapshot()["tunnel"].empty());
    EXPECT_EQ(error("tunnel_close", {{"tunnelHandle", id}}),
              "tunnel handle not found or close failed");
}

}  // namespace
}  // namespace tarnwell::tools
