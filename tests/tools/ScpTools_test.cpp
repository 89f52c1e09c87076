/*
 * Runs the two SCP tools against a fake exec channel whose remote side is a prepared byte string.
 * A test prepares the reply first, then calls the tool, and finally reads the fake session to see
 * which command was run, which protocol bytes were sent and whether the channel was closed once.
 * Local files are real ones in a temporary directory of the test's own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/core/FakeSsh.h"
#include "tools/FakeSshHarness.h"
#include "tools/McpToolset.h"

namespace tarnwell::tools {
namespace {

namespace fs = std::filesystem;
using testing_fakes::FakeSession;
using testing_fakes::FakeSshOperations;

// The SCP tools over a fake SSH client API whose exec channel is answered by a script.
class ScpToolsTest : public FakeSshHarness {
  protected:
    void SetUp() override {
        ToolHarness::SetUp();
        std::random_device rd;
        // The random suffix keeps test processes running at the same time out of each other's
        // files.
        dir = fs::temp_directory_path() / ("tw-scp-tools-" + std::to_string(rd()));
        fs::create_directories(dir);
        ssh = ok("ssh_connect",
                 {{"host", "h.test"}, {"username", "u"}, {"password", "pw"}})["sshHandle"];
    }
    void TearDown() override { fs::remove_all(dir); }

    // The remote program's whole output and exit status, sent as soon as it starts.
    void answer(std::string output, std::int32_t status = 0) {
        // The values are captured by copy because the callback runs later, when a tool starts its
        // command, and by then the parameters are gone.
        ops->onExec = [output, status](FakeSession& s, const std::string&) {
            s.feed(app::SessionStream::STDOUT, output);
            s.remoteEof();
            s.exit(status);
        };
    }

    fs::path dir;
    std::string ssh;
};

TEST_F(ScpToolsTest, UploadsAndDownloadsOnAChannelOfTheirOwn) {
    std::ofstream(dir / "a.txt") << "hello";
    fs::permissions(dir / "a.txt", fs::perms::owner_read | fs::perms::owner_write);
    // An upload needs three zero bytes from the remote side: one when it is ready, one for the
    // file header and one for the content.
    answer(std::string("\0\0\0", 3));
    auto up =
        ok("scp_copy_to",
           {{"sshHandle", ssh}, {"localPath", (dir / "a.txt").string()}, {"remotePath", "dst"}});
    EXPECT_EQ(up, Json({{"direction", "upload"},
                        {"localPath", (dir / "a.txt").string()},
                        {"remotePath", "dst"}}));
    auto session = ops->lastSession();
    EXPECT_EQ(session->requests, (std::vector<std::string>{"window 4194304 packet 65536",
                                                           "exec UTF-8 scp -t 'dst'", "eof"}));
    // The header is 14 bytes, the content 5 and the closing zero 1, which makes 20. The length is
    // given because a plain literal would stop at the zero.
    EXPECT_EQ(session->written, std::string("C0600 5 a.txt\nhello\0", 20));  // its own mode
    EXPECT_TRUE(session->localEof);
    EXPECT_EQ(session->closes, 1);

    answer(std::string("C0644 3 b.txt\nabc\0", 18));
    auto down = ok("scp_copy_from", {{"sshHandle", ssh},
                                     {"remotePath", "~/b.txt"},
                                     {"localPath", dir.string()},
                                     {"recursive", true}});
    EXPECT_EQ(
        down,
        Json({{"direction", "download"}, {"remotePath", "~/b.txt"}, {"localPath", dir.string()}}));
    session = ops->lastSession();
    // The leading ~/ is dropped because the quotes would keep the remote shell from expanding it;
    // a relative path starts in the home directory anyway.
    EXPECT_EQ(session->requests[1], "exec UTF-8 scp -f -r 'b.txt'");
    // Here the client sends the three acknowledgements: ready, header received, content received.
    EXPECT_EQ(session->written, std::string("\0\0\0", 3));
    EXPECT_EQ(session->closes, 1);
    std::ifstream in(dir / "b.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}

TEST_F(ScpToolsTest, FailuresAreErrorResultsAndTheChannelGoes) {
    // The handle is looked up before the paths are read.
    EXPECT_EQ(error("scp_copy_to", {{"sshHandle", "ssh-none"}}), "Unknown sshHandle: ssh-none");
    EXPECT_EQ(error("scp_copy_from", {{"sshHandle", "ssh-none"}}), "Unknown sshHandle: ssh-none");
    EXPECT_ANY_THROW(run("scp_copy_to", {{"sshHandle", ssh}, {"remotePath", "x"}}));
    EXPECT_ANY_THROW(
        run("scp_copy_from", {{"sshHandle", ssh}, {"localPath", " "}, {"remotePath", "x"}}));

    EXPECT_EQ(
        error("scp_copy_to",
              {{"sshHandle", ssh}, {"localPath", (dir / "*.none").string()}, {"remotePath", "x"}}),
        "scp_copy_to failed: No local file matches " + (dir / "*.none").string());
    std::ofstream(dir / "a.txt") << "hello";
    // The channel opens but the command is refused, so the tool still has a channel to close.
    ops->execOk = false;
    EXPECT_EQ(error("scp_copy_to", {{"sshHandle", ssh},
                                    {"localPath", (dir / "a.txt").string()},
                                    {"remotePath", "it's"}}),
              "scp_copy_to failed: Failed to execute the command scp -t 'it'\\''s'");
    EXPECT_EQ(ops->lastSession()->closes, 1);
    ops->execOk = true;
    // A first byte of 1 announces an error text up to the newline. It comes in place of a file
    // header, so no local file is created.
    answer(std::string("\1scp: x: Permission denied\n"), 1);
    EXPECT_EQ(error("scp_copy_from",
                    {{"sshHandle", ssh}, {"remotePath", "x"}, {"localPath", (dir / "x").string()}}),
              "scp_copy_from failed: SCP returned an unexpected error: scp: x: Permission denied");
    EXPECT_EQ(ops->lastSession()->closes, 1);
    EXPECT_FALSE(fs::exists(dir / "x"));
    ops->refuseOpen = true;
    EXPECT_EQ(error("scp_copy_from",
                    {{"sshHandle", ssh}, {"remotePath", "x"}, {"localPath", (dir / "x").string()}}),
              "scp_copy_from failed: Session was not opened after 30000 ms timeout threshold");
    // Opening is still refused at this point, yet the answer names the NUL, so the paths are
    // checked before a channel is asked for.
    EXPECT_EQ(
        error("scp_copy_to",
              {{"sshHandle", ssh}, {"localPath", std::string("a\0b", 3)}, {"remotePath", "x"}}),
        "scp_copy_to requires localPath and remotePath without NUL characters");
}

}  // namespace
}  // namespace tarnwell::tools
