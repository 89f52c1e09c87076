// The running program's state on disk: private folders and files whatever the umask, and a
// state folder others can write either tightened (ours) or refused (not ours).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/runtime/ProgramRunner.h"
#include "mcp/Json.h"
#include "mcp/RawHttpClient.h"

namespace tarnwell::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp::Json;
using tarnwell::testing::mcpPost;
using tarnwell::testing::RawHttpClient;

// Only the permission, set-id and sticky bits are kept, so a folder whose st_mode is 040700 gives
// 0700. When stat fails the zeroed struct gives 0, which matches none of the modes expected here.
unsigned modeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class PrivateStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and cases apart. A folder left by an
        // earlier process with the same id is removed first, so no case sees old state.
        home_ = fs::temp_directory_path() /
                ("tw-private-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override {
        // program_ stays null in a case that is skipped or runs its own Program. Otherwise the
        // program has to end before the folder goes, as it could still write there.
        if (program_) {
            program_->terminate();
            program_->finish(20s);
        }
        fs::remove_all(home_);
    }

    // HTTP mode with a token, so the OAuth server and its client file are in use; started under
    // the given umask.
    void serve(std::vector<std::string> extraArgs = {}, mode_t mask = 0) {
        port_ = testing::freePort();
        std::vector<std::string> args{"--mode", "http", "--port", std::to_string(port_)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        // A child takes its umask at fork, and the Program constructor has forked by the time it
        // returns, so the old mask can come back at once. With a mask of 0 nothing is taken off
        // the modes the program asks for, so private modes must be its own doing.
        const mode_t old = ::umask(mask);
        program_ = std::make_unique<testing::Program>(
            args, std::map<std::string, std::string>{{"MCP_TOKEN", "secret-token"}}, home_);
        ::umask(old);
        ASSERT_TRUE(testing::awaitListening(port_));
    }

    int registerClient(const std::string& body = R"({"redirect_uris":["https://a.example/cb"]})") {
        RawHttpClient client(port_);
        return client.exchange(mcpPost(body, "", "/oauth/register"), 5s).status;
    }

    fs::path home_;
    int port_ = 0;
    std::unique_ptr<testing::Program> program_;
};

TEST_F(PrivateStateTest, ARegistrationUnderAnOpenUmaskLeavesPrivateFoldersAndFiles) {
    serve();
    ASSERT_EQ(registerClient(), 201);
    EXPECT_EQ(modeOf(home_ / ".halvard-mcp"), 0700u);
    EXPECT_EQ(modeOf(home_ / ".halvard-mcp" / "oauth-clients.json"), 0600u);
}

// Nothing below home_ exists yet, so the program makes all three folders; checking the parents
// catches a mode applied to the last one alone.
TEST_F(PrivateStateTest, AGivenStateFolderIsCreatedPrivateWithItsParents) {
    const fs::path state = home_ / "x" / "y" / "state";
    serve({"--oauth-state-dir", state.string()});
    ASSERT_EQ(registerClient(), 201);
    for (const fs::path& p : {home_ / "x", home_ / "x" / "y", state}) {
        EXPECT_EQ(modeOf(p), 0700u) << p;
    }
    EXPECT_EQ(modeOf(state / "oauth-clients.json"), 0600u);
}

// No client is registered: the folder must be tight by the time the port accepts connections, not
// at the first write.
TEST_F(PrivateStateTest, AnOpenStateFolderOfOursIsTightenedAtStart) {
    const fs::path state = home_ / "state";
    fs::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    serve({"--oauth-state-dir", state.string()});
    EXPECT_EQ(modeOf(state), 0700u);
}

TEST_F(PrivateStateTest, AnOpenStateFolderOfAnotherUserStopsTheStart) {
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
    // A program that kept running would be killed at the time limit and give 137, not 1.
    const auto outcome = p.finish();
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find("Refusing to use " + state.string() +
                               ": other users can write to it and it belongs to another user"),
              std::string::npos)
        << outcome.err;
    // The refusal must leave the other user's folder as it was.
    EXPECT_EQ(modeOf(state), 0777u);
}

}  // namespace
}  // namespace tarnwell::app
