/*
 * Sends tool calls whose integer arguments do not fit their type and checks that the client is
 * told the argument's name and range while nothing reaches the fakes. The set-up opens a
 * connection, an SFTP session and a file through the tools themselves, so the handles in the table
 * are live and the number is what gets refused. The test then compares the fakes' records with
 * their state before the calls.
 */
#include <gtest/gtest.h>

#include "app/core/FakeSftp.h"
#include "app/core/FakeSsh.h"
#include "tools/FakeSshHarness.h"

namespace tarnwell::tools {
namespace {

constexpr const char* INT_RANGE = "must lie between -2147483648 and 2147483647";
constexpr const char* LONG_RANGE = "must lie between -9223372036854775808 and 9223372036854775807";

class IntegerArgumentsTest : public FakeSshHarness {
  protected:
    void SetUp() override {
        FakeSshHarness::SetUp();
        ssh = ok("ssh_connect",
                 {{"host", "h.test"}, {"username", "u"}, {"password", "pw"}})["sshHandle"];
        std::string sftp = ok("sftp_open", {{"sshHandle", ssh}})["sftpHandle"];
        sftpFile = ok("sftp_file_open", {{"sftpHandle", sftp}, {"path", "/f"}})["sftpFileHandle"];
        // The tools hand out string handles, so the fake file behind this one is taken from the
        // newest session to let the test inspect its reads and writes.
        file = ops->sftps.back()->files.at("/f");
        file->content = "content";
    }

    // What the client is told: the error result's text, or the JSON-RPC error's message.
    std::string answer(const std::string& tool, Json args) {
        // The explicit this is needed because the local variable hides the method of the same
        // name.
        Sent sent = this->sent(tool, std::move(args));
        if (!sent.error.is_null()) {
            return sent.error.value("message", "");
        }
        EXPECT_TRUE(sent.result.value("isError", false)) << tool;
        return sent.result["content"][0].value("text", "");
    }

    std::string ssh;
    std::string sftpFile;
    std::shared_ptr<testing_fakes::FakeSftpFile> file;
};

// Each would have kept the integer's low bits: another port, a 1 ms limit, a 4-byte read.
TEST_F(IntegerArgumentsTest, AnIntegerOutsideItsRangeIsRefusedBeforeAnythingIsDone) {
    struct Case {
        const char* tool;
        Json args;
        const char* argument;
        const char* range;
    };
    // Reduced to 32 bits, 4295013559 would be port 46263 and -4294967216 would be 80 columns;
    // 9223372036854775808 is one more than the largest signed 64-bit value.
    const Case cases[] = {
        {"ssh_connect",
         {{"host", "h.test"}, {"username", "u"}, {"password", "pw"}, {"port", 4295013559LL}},
         "port",
         INT_RANGE},
        {"ssh_exec",
         {{"sshHandle", ssh}, {"command", "true"}, {"timeoutMs", 4294967297LL}},
         "timeoutMs",
         INT_RANGE},
        {"shell_open", {{"sshHandle", ssh}, {"cols", -4294967216LL}}, "cols", INT_RANGE},
        {"sftp_file_read",
         {{"sftpFileHandle", sftpFile}, {"offset", 0}, {"length", 4294967300LL}},
         "length",
         INT_RANGE},
        {"sftp_file_write",
         {{"sftpFileHandle", sftpFile},
          {"offset", Json::parse("9223372036854775808")},
          {"data", "eA=="}},
         "offset",
         LONG_RANGE},
        {"sftp_file_read",
         {{"sftpFileHandle", sftpFile}, {"offset", Json::parse("1e19")}, {"length", 4}},
         "offset",
         LONG_RANGE},
    };
    // The set-up has already connected once, so the count is compared with this value and not with
    // zero.
    const std::size_t connects = ops->connects.size();
    for (const auto& c : cases) {
        const std::string text = answer(c.tool, c.args);
        EXPECT_NE(text.find(std::string("Argument out of range: ") + c.argument + " " + c.range),
                  std::string::npos)
            << c.tool << ": " << text;
    }
    EXPECT_EQ(ops->connects.size(), connects);
    EXPECT_EQ(ops->lastSession(), nullptr);  // no channel opened for ssh_exec or shell_open
    EXPECT_TRUE(file->reads.empty());
    EXPECT_TRUE(file->writes.empty());
    EXPECT_EQ(file->content, "content");
}

}  // namespace
}  // namespace tarnwell::tools
