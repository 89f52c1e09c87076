/*
 * Drives the SFTP tools through the tool layer while fakes stand at the far end, so each test can
 * compare what the client is told with what was asked of the SFTP session. A test opens a
 * connection and a session, and often a file, through the tools, then keeps the fake behind the
 * newest handle to script its entries or failures and to read its call log. The later tests
 * measure whole encoded messages against the size limit and check how file data is turned into
 * text or Base64.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "app/core/FakeSftp.h"
#include "app/core/FakeSsh.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/sftp/SftpStatusException.h"
#include "tools/McpToolset.h"
#include "tools/ToolBase64.h"
#include "tools/FakeSshHarness.h"

namespace tarnwell::tools {
namespace {

using testing_fakes::FakeSftpClient;
using testing_fakes::FakeSftpFile;
using testing_fakes::FakeSshOperations;

// Attributes with every optional field set, in contrast to the bare directory used beside them in
// the listing test. Mode 0644 has to come out as rw-r--r--, and the time keeps its 123
// milliseconds.
ssh::SftpFileAttributes regularFile() {
    return ssh::SftpFileAttributesBuilder::ofType(ssh::SftpFileType::REGULAR)
        .withSize(4096)
        .withPermissions(ssh::PosixPermissionsBuilder::create().withBitmaskFlags(0644).build())
        .withUid(1001)
        .withGid(50)
        .withLastModifiedTime(ssh::SftpTime::fromMillis(1700000000123))
        .build();
}

// The SFTP tools over a registry whose SSH client API and SFTP sessions are fakes.
class SftpToolsTest : public FakeSshHarness {
  protected:
    // Connects anew on each call and leaves sftp pointing at the session just opened, so a test
    // that calls it twice loses sight of the first. Entries in extra are merged last and override
    // the default arguments.
    std::string openSession(Json extra = Json::object()) {
        std::string ssh =
            ok("ssh_connect", {{"host", "h.test"}, {"username", "u"}, {"password", "pw"}})
                ["sshHandle"];
        Json args = {{"sshHandle", ssh}};
        args.update(extra);
        std::string id = ok("sftp_open", args)["sftpHandle"];
        // The fake is shared with the registry, which lets a test change its state while the tools
        // are using it.
        sftp = ops->sftps.back();
        return id;
    }
    // Needs openSession first, as it reads sftp. The content is put in after the opening, since
    // the file object is created by the open call itself.
    std::string openFile(const std::string& sftpId, const std::string& content) {
        std::string id = ok("sftp_file_open", {{"sftpHandle", sftpId}, {"path", "/f"}})
                             ["sftpFileHandle"];
        file = sftp->files.at("/f");
        file->content = content;
        return id;
    }

    std::shared_ptr<FakeSftpClient> sftp;
    std::shared_ptr<FakeSftpFile> file;
};

// Answers null for a tool that is not registered, so the comparisons that follow fail with the
// tool's name instead of crashing.
Json schemaOf(const mcp::ServerDescription& server, const std::string& name) {
    for (const auto& t : server.tools()) {
        if (t.tool.name == name) {
            return t.tool.inputSchema;
        }
    }
    return Json();
}

// The property order is part of the expectation, and the required list is kept apart because an
// argument with a default must not be in it.
TEST_F(SftpToolsTest, SchemasListTheArgumentsInOrderWithTheirDefaults) {
    struct Case {
        const char* tool;
        std::vector<std::string> properties;
        // A braced list of plain strings turns into a JSON array, the form that required has in a
        // schema.
        Json required;
    };
    const Case cases[] = {
        {"sftp_open", {"sshHandle", "remotePath"}, {"sshHandle"}},
        {"sftp_pwd", {"sftpHandle"}, {"sftpHandle"}},
        {"sftp_cd", {"sftpHandle", "path"}, {"sftpHandle", "path"}},
        {"sftp_ls",
         {"sftpHandle", "path", "filter", "regexFilter", "maximumFiles"},
         {"sftpHandle"}},
        {"sftp_stat", {"sftpHandle", "path", "followLink"}, {"sftpHandle", "path"}},
        {"sftp_mkdir", {"sftpHandle", "path", "parents"}, {"sftpHandle", "path"}},
        {"sftp_rmdir", {"sftpHandle", "path"}, {"sftpHandle", "path"}},
        {"sftp_rm", {"sftpHandle", "path", "recursive", "force"}, {"sftpHandle", "path"}},
        {"sftp_rename",
         {"sftpHandle", "oldPath", "newPath", "posix"},
         {"sftpHandle", "oldPath", "newPath"}},
        {"sftp_symlink",
         {"sftpHandle", "target", "linkPath"},
         {"sftpHandle", "target", "linkPath"}},
        {"sftp_chmod",
         {"sftpHandle", "path", "permissions"},
         {"sftpHandle", "path", "permissions"}},
        {"sftp_chown", {"sftpHandle", "path", "owner", "group"}, {"sftpHandle", "path"}},
        {"sftp_file_open",
         {"sftpHandle", "path", "read", "write", "create", "truncate", "append"},
         {"sftpHandle", "path"}},
        {"sftp_file_read",
         {"sftpFileHandle", "offset", "length", "base64"},
         {"sftpFileHandle", "offset", "length"}},
        {"sftp_file_write",
         {"sftpFileHandle", "offset", "data", "base64"},
         {"sftpFileHandle", "offset", "data"}},
    };
    for (const auto& c : cases) {
        Json s = schemaOf(server, c.tool);
        EXPECT_EQ(s["type"], "object") << c.tool;
        EXPECT_EQ(keys(s["properties"]), c.properties) << c.tool;
        EXPECT_EQ(s["required"], c.required) << c.tool;
        // The properties carry types and defaults but no descriptions.
        for (auto& [name, property] : s["properties"].items()) {
            EXPECT_FALSE(property.contains("description")) << c.tool << " " << name;
        }
    }
    // The two schemas are equal although sftp_rmdir needs confirm to run: the gate takes that
    // argument and the schema does not list it.
    EXPECT_EQ(schemaOf(server, "sftp_rmdir"), schemaOf(server, "sftp_cd"));
    EXPECT_EQ(schemaOf(server, "sftp_open")["properties"]["remotePath"]["default"], "/");
    EXPECT_EQ(schemaOf(server, "sftp_stat")["properties"]["followLink"]["default"], true);
    EXPECT_EQ(schemaOf(server, "sftp_file_read")["properties"]["base64"]["default"], false);
    // The defaults differ on purpose here: reads give text unless Base64 is asked for, whereas
    // writes expect Base64 unless it is turned off.
    EXPECT_EQ(schemaOf(server, "sftp_file_write")["properties"]["base64"]["default"], true);
    EXPECT_EQ(schemaOf(server, "sftp_file_open")["properties"]["read"]["default"], true);
    EXPECT_EQ(schemaOf(server, "sftp_ls")["properties"]["maximumFiles"]["default"], 0);
}

// The path handed to the client API and the path reported back are both checked, because a blank
// one is replaced by the root before the opening.
TEST_F(SftpToolsTest, OpenStartsInTheGivenPathOrTheRootAndRegistersTheSession) {
    std::string id = openSession();
    EXPECT_EQ(id.rfind("sftp-", 0), 0u);
    EXPECT_EQ(ops->sftpOpens, std::vector<std::string>{"/"});
    EXPECT_EQ(registry->sftp(id), sftp);

    std::string ssh = ok("ssh_connect", {{"host", "h"}, {"username", "u"}})["sshHandle"];
    // An empty string and one made of spaces both count as not given.
    for (const char* blank : {"", "  "}) {
        Json r = ok("sftp_open", {{"sshHandle", ssh}, {"remotePath", blank}});
        EXPECT_EQ(r["remotePath"], "/");
    }
    // The path is neither checked for existence nor altered by the tool; it is passed on and
    // echoed as it was given.
    Json r = ok("sftp_open", {{"sshHandle", ssh}, {"remotePath", "/no/such"}});
    EXPECT_EQ(keys(r), (std::vector<std::string>{"sftpHandle", "sshHandle", "remotePath"}));
    EXPECT_EQ(r["sshHandle"], ssh);
    EXPECT_EQ(r["remotePath"], "/no/such");
    EXPECT_EQ(ops->sftpOpens.back(), "/no/such");

    EXPECT_EQ(error("sftp_open", {{"sshHandle", "ssh-nope"}}), "Unknown sshHandle: ssh-nope");
    // An unknown handle gives an error result, while a missing one is raised out of the tool.
    EXPECT_THROW(run("sftp_open", Json::object()), ssh::IllegalArgumentException);

    // A closed connection: the failure of the opening, nothing registered.
    auto before = registry->snapshot()["sftp"].size();
    // The registry returns the general client type, so the cast is needed to reach the fake's
    // connected switch.
    std::dynamic_pointer_cast<testing_fakes::FakeSshClient>(registry->ssh(ssh))->connected =
        false;
    EXPECT_EQ(error("sftp_open", {{"sshHandle", ssh}}), "sftp_open failed: Not connected.");
    // The count is compared with its earlier value because sessions opened above are still
    // registered.
    EXPECT_EQ(registry->snapshot()["sftp"].size(), before);
}

// The table pairs a tool call with the client operations it should cause and the result it should
// give. The confirm argument gets the removals past the gate and is not echoed.
TEST_F(SftpToolsTest, EachToolCallsItsClientOperationAndEchoesItsArguments) {
    std::string id = openSession();
    struct Case {
        const char* tool;
        Json args;
        std::vector<std::string> calls;
        Json expected;  // the result without sftpHandle
    };
    // Changing directory is followed by a pwd, and the result reports that answer instead of the
    // argument. For chmod, rwx is 4+2+1, r-x is 4+1 and --- is 0, hence 0750. An owner without a
    // group is sent alone and reported with a null group.
    const Case cases[] = {
        {"sftp_pwd", Json::object(), {"pwd"}, {{"pwd", "/"}}},
        {"sftp_cd", {{"path", "docs"}}, {"cd docs", "pwd"}, {{"pwd", "docs"}}},
        {"sftp_mkdir", {{"path", "a"}}, {"mkdir a"}, {{"path", "a"}, {"parents", false}}},
        {"sftp_mkdir",
         {{"path", "a/b"}, {"parents", true}},
         {"mkdirs a/b"},
         {{"path", "a/b"}, {"parents", true}}},
        {"sftp_rmdir", {{"path", "d"}, {"confirm", true}}, {"rmdir d"}, {{"path", "d"}}},
        {"sftp_rm",
         {{"path", "t"}, {"recursive", true}, {"force", true}, {"confirm", true}},
         {"rm t force recurse"},
         {{"path", "t"}, {"recursive", true}, {"force", true}}},
        {"sftp_rm",
         {{"path", "t"}, {"confirm", true}},
         {"rm t"},
         {{"path", "t"}, {"recursive", false}, {"force", false}}},
        {"sftp_rename",
         {{"oldPath", "a"}, {"newPath", "b"}, {"posix", true}},
         {"rename a b posix"},
         {{"oldPath", "a"}, {"newPath", "b"}}},
        {"sftp_rename",
         {{"oldPath", "a"}, {"newPath", "b"}},
         {"rename a b"},
         {{"oldPath", "a"}, {"newPath", "b"}}},
        {"sftp_symlink",
         {{"target", "data"}, {"linkPath", "link"}},
         {"symlink data link"},
         {{"target", "data"}, {"linkPath", "link"}}},
        {"sftp_chmod",
         {{"path", "f"}, {"permissions", "rwxr-x---"}},
         {"chmod 0750 f"},
         {{"path", "f"}, {"permissions", "rwxr-x---"}}},
        {"sftp_chown",
         {{"path", "f"}, {"owner", "1001"}},
         {"chown 1001 f"},
         {{"path", "f"}, {"owner", "1001"}, {"group", nullptr}}},
        {"sftp_chown",
         {{"path", "f"}, {"owner", "alice"}, {"group", "staff"}},
         {"chown alice:staff f"},
         {{"path", "f"}, {"owner", "alice"}, {"group", "staff"}}},
        {"sftp_stat", {{"path", "f"}}, {"stat f"}, Json()},
        {"sftp_stat", {{"path", "f"}, {"followLink", false}}, {"lstat f"}, Json()},
    };
    for (const auto& c : cases) {
        // The rows share one session, so the log has to be emptied or it would still hold the
        // calls of the row before.
        sftp->calls.clear();
        Json args = {{"sftpHandle", id}};
        args.update(c.args);
        Json r = ok(c.tool, args);
        EXPECT_EQ(sftp->calls, c.calls) << c.tool;
        EXPECT_EQ(r["sftpHandle"], id) << c.tool;
        // The stat rows leave the expected result null: there the choice between stat and lstat is
        // what matters, and the attributes are covered by the listing test.
        if (!c.expected.is_null()) {
            Json expected = {{"sftpHandle", id}};
            expected.update(c.expected);
            EXPECT_EQ(r, expected) << c.tool;
        }
        // The sftp_cd row moves the fake's current directory; putting it back keeps the rows
        // independent of their order.
        sftp->cwd = "/";
    }
}

// The order of checks matters: the handle is looked up first, then the arguments are validated,
// and only after that is anything sent.
TEST_F(SftpToolsTest, UnknownHandlesAndMissingArgumentsAreRefusedBeforeAnythingIsSent) {
    std::string id = openSession();
    for (const char* tool : {"sftp_pwd", "sftp_cd", "sftp_ls", "sftp_stat", "sftp_mkdir",
                             "sftp_rmdir", "sftp_rm", "sftp_rename", "sftp_symlink",
                             "sftp_chmod", "sftp_chown", "sftp_file_open"}) {
        // One set of arguments serves the whole list, with confirm so that the removals get past
        // the gate. It has no owner, so sftp_chown shows that the handle is judged before the
        // missing owner is.
        Json args = {{"sftpHandle", "sftp-gone"}, {"path", "p"},         {"oldPath", "a"},
                     {"newPath", "b"},            {"target", "t"},       {"linkPath", "l"},
                     {"permissions", "rwx------"}, {"confirm", true}};
        EXPECT_EQ(error(tool, args), "Unknown sftpHandle: sftp-gone") << tool;
    }
    for (const char* tool : {"sftp_file_read", "sftp_file_write"}) {
        EXPECT_EQ(error(tool, {{"sftpFileHandle", "sftpfile-gone"}, {"data", "AA=="}}),
                  "Unknown sftpFileHandle: sftpfile-gone");
    }
    EXPECT_THROW(run("sftp_cd", {{"sftpHandle", id}}), ssh::IllegalArgumentException);
    EXPECT_THROW(run("sftp_stat", {{"sftpHandle", id}, {"path", " "}}),
                 ssh::IllegalArgumentException);
    // The valid session saw none of the calls above, neither those for other handles nor those
    // with a missing or blank path.
    EXPECT_TRUE(sftp->calls.empty());
}

// Consent has to be the boolean true. A missing value, the string, the number 1 and false all lead
// to the same question, and the question is a normal result, which is why ok is used here.
TEST_F(SftpToolsTest, RemovalsAskForConfirmationUnlessConfirmIsTrue) {
    std::string id = openSession();
    for (const char* tool : {"sftp_rm", "sftp_rmdir"}) {
        // A null stands for leaving the argument out, since the loop adds confirm only when the
        // value is not null.
        for (Json confirm : {Json(), Json("true"), Json(1), Json(false)}) {
            Json args = {{"sftpHandle", id}, {"path", "/x"}};
            if (!confirm.is_null()) {
                args["confirm"] = confirm;
            }
            Json r = ok(tool, args);
            EXPECT_EQ(r["approved"], false) << tool;
            EXPECT_EQ(r["tool"], tool);
        }
    }
    EXPECT_TRUE(sftp->calls.empty());
}

// Covers refusals that never reach the session and failures that come back from it. In both cases
// the client must get an error result that names the tool, and the session must survive.
TEST_F(SftpToolsTest, RefusedArgumentsAndFailuresBecomeToolErrors) {
    std::string id = openSession();
    // The accepted form is nine characters of r, w, x and dashes in lower case. Octal digits, a
    // leading type character and the special bits s and t are refused.
    for (const char* mode : {"755", "0644", "-rwxr-xr-x", "rwxrwxrwt", "rwsr-xr-x", "RWXRWXRWX"}) {
        EXPECT_EQ(error("sftp_chmod", {{"sftpHandle", id}, {"path", "f"}, {"permissions", mode}}),
                  "sftp_chmod failed: Invalid mode")
            << mode;
    }
    // A group without an owner is refused outright, because the owner is the part that may stand
    // alone.
    EXPECT_EQ(error("sftp_chown", {{"sftpHandle", id}, {"path", "f"}, {"group", "staff"}}),
              "sftp_chown requires owner or both owner and group");
    EXPECT_TRUE(sftp->calls.empty());

    // The op field is the name of the fake's operation that should fail, not the tool's name.
    // Exceptions are held as pointers so that several types fit one table and keep their own type
    // when raised.
    struct Case {
        const char* op;
        std::exception_ptr failure;
        const char* tool;
        Json args;
        std::string message;
    };
    // The not-a-directory status puts its own text ahead of the server's message, while an SSH
    // exception's message is used unchanged. The sftp_mkdir row sets parents, since its failure is
    // attached to mkdirs and a plain mkdir would succeed.
    const Case cases[] = {
        {"rmdir",
         std::make_exception_ptr(ssh::SftpStatusException(
             ssh::SftpStatusException::SSH_FX_NOT_A_DIRECTORY, "File is not a directory")),
         "sftp_rmdir",
         {{"path", "f"}, {"confirm", true}},
         "sftp_rmdir failed: Not a directory: File is not a directory"},
        {"pwd",
         std::make_exception_ptr(ssh::SshException("The SFTP connection has been closed",
                                                   ssh::SshException::CONNECTION_CLOSED)),
         "sftp_pwd",
         Json::object(),
         "sftp_pwd failed: The SFTP connection has been closed"},
        // Raised without a message of its own: the cause says what happened.
        {"ls",
         std::make_exception_ptr(ssh::SshException(
             std::nullopt, ssh::SshException::INTERNAL_ERROR,
             std::make_exception_ptr(ssh::IOException(std::string("Connection reset"))))),
         "sftp_ls",
         Json::object(),
         "sftp_ls failed: Connection reset"},
        {"mkdirs",
         std::make_exception_ptr(ssh::SshIOException(ssh::SshException(
             "The channel unexpectedly terminated", ssh::SshException::UNEXPECTED_TERMINATION))),
         "sftp_mkdir",
         {{"path", "a"}, {"parents", true}},
         "sftp_mkdir failed: The channel unexpectedly terminated"},
    };
    for (const auto& c : cases) {
        // Replacing the whole map removes the failure of the previous row, so one operation fails
        // at a time.
        sftp->failures = {{c.op, c.failure}};
        Json args = {{"sftpHandle", id}};
        args.update(c.args);
        EXPECT_EQ(error(c.tool, args), c.message) << c.tool;
        // The session stays registered and usable.
        EXPECT_EQ(registry->sftp(id), sftp);
    }
}

// The listing has two forms in the client API, with and without a filter, and the tool must pick
// the right one. Entries then have to be mapped fully when their attributes are present and
// briefly when they are not.
TEST_F(SftpToolsTest, ListingsChooseTheFormByTheFilterAndMapEveryEntry) {
    std::string id = openSession();
    auto dir = ssh::SftpFileAttributesBuilder::ofType(ssh::SftpFileType::DIRECTORY).build();
    // The first entry has a long name and full attributes, the second has neither, so one listing
    // exercises both sides of the mapping.
    sftp->entries = {ssh::SftpFile("/d/notes.txt", regularFile(),
                                   "-rw-r--r--    1 alice    staff        4096 Nov 14 22:13 notes.txt"),
                     ssh::SftpFile("/d/sub", dir)};
    struct Case {
        Json args;
        std::string call;
        std::string path;
    };
    // A filter of blanks counts as none, and then regexFilter and maximumFiles have no effect.
    // Without a path the plain form is called with no argument, yet the result still reports ".";
    // the filtered form passes "." itself, along with a maximum of 0 when none is given.
    const Case cases[] = {
        {Json::object(), "ls", "."},
        {{{"path", "/d"}}, "ls /d", "/d"},
        {{{"path", "/d"}, {"filter", " "}, {"regexFilter", true}, {"maximumFiles", 3}},
         "ls /d",
         "/d"},
        {{{"filter", "*.txt"}}, "ls . *.txt glob 0", "."},
        {{{"path", "/d"}, {"filter", "a.*"}, {"regexFilter", true}, {"maximumFiles", 5}},
         "ls /d a.* regex 5",
         "/d"},
    };
    for (const auto& c : cases) {
        sftp->calls.clear();
        Json args = {{"sftpHandle", id}};
        args.update(c.args);
        Json r = ok("sftp_ls", args);
        EXPECT_EQ(sftp->calls, std::vector<std::string>{c.call});
        EXPECT_EQ(keys(r), (std::vector<std::string>{"sftpHandle", "path", "entries"}));
        EXPECT_EQ(r["path"], c.path);
        // The fake returns both entries whatever the filter, so the tool is shown to leave the
        // filtering to the client API and not to drop entries itself.
        ASSERT_EQ(r["entries"].size(), 2u);
    }
    Json r = ok("sftp_ls", {{"sftpHandle", id}});
    // The reference hides the fixture's file member for the rest of this test.
    const Json& file = r["entries"][0];
    EXPECT_EQ(keys(file),
              (std::vector<std::string>{"filename", "absolutePath", "longName", "attributes"}));
    EXPECT_EQ(file["filename"], "notes.txt");
    EXPECT_EQ(file["absolutePath"], "/d/notes.txt");
    EXPECT_TRUE(file["longName"].is_string());
    EXPECT_EQ(keys(file["attributes"]),
              (std::vector<std::string>{"type", "directory", "file", "link", "size",
                                        "permissions", "uid", "gid", "lastModifiedTime"}));
    EXPECT_EQ(file["attributes"]["type"], 1);
    EXPECT_EQ(file["attributes"]["file"], true);
    EXPECT_EQ(file["attributes"]["size"], 4096);
    // The type character is put in front of the nine permission characters, although sftp_chmod
    // refuses that ten-character form.
    EXPECT_EQ(file["attributes"]["permissions"], "-rw-r--r--");
    EXPECT_EQ(file["attributes"]["lastModifiedTime"], 1700000000123LL);
    const Json& sub = r["entries"][1];
    // An entry without a long name keeps the key with a null, so a client can rely on the key
    // being there.
    EXPECT_TRUE(sub["longName"].is_null());
    // Fields the server did not send are left out altogether, not reported as zero or null.
    EXPECT_EQ(sub["attributes"],
              (Json{{"type", 2}, {"directory", true}, {"file", false}, {"link", false}}));
}

// Finds the exact edge of the message limit by measuring instead of computing the encoding. Two
// small listings give the cost of an entry, from which the test builds the largest listing that
// fits and one that is just too large.
TEST_F(SftpToolsTest, AListingIsRefusedOnceItCannotFitAndNeverWhileItFits) {
    std::string id = openSession();
    // Names with every kind of escape, each costing its escaped size in both copies; a pad
    // character costs 4 bytes as sent (in filename and absolutePath, twice each).
    auto entry = [](int i, std::size_t pad) {
        char number[8];
        // Five digits keep the names equally long for numbers below 100000, without which the
        // entries would not all cost the same.
        std::snprintf(number, sizeof number, "%05d", i);
        return ssh::SftpFile("/d/" + std::string(pad, 'n') + "\"\\\t\x01\xC3\xA9" + number,
                             regularFile(), "-rw-r--r-- 1 a b 4096 Nov 14 22:13 x");
    };
    // Replaces the fake's entries and lists them once. The last entry has a padding of its own,
    // which is what tunes the total size in small steps.
    auto listing = [&](std::size_t count, std::size_t lastPad) {
        sftp->entries.clear();
        for (std::size_t i = 0; i < count; ++i) {
            sftp->entries.push_back(entry(int(i), i + 1 == count ? lastPad : 4000));
        }
        return sent("sftp_ls", {{"sftpHandle", id}});
    };
    // Suppose one entry gives 17000 bytes and another adds 16500. Then 8371608 / 16500 is 507, so
    // fit is 508 and the message takes 8382500 bytes. The slack of 6108 divided by 4 pads the last
    // name by another 1527 characters.
    const std::size_t one = listing(1, 4000).bytes;
    const std::size_t each = listing(2, 4000).bytes - one;
    const std::size_t fit = (McpToolset::MAX_RESULT_BYTES - one) / each + 1;
    const std::size_t slack = McpToolset::MAX_RESULT_BYTES - (one + (fit - 1) * each);
    const std::size_t lastPad = 4000 + slack / 4;

    auto largest = listing(fit, lastPad);
    ASSERT_FALSE(largest.result.value("isError", true))
        << largest.result["content"][0].value("text", "");
    EXPECT_LE(largest.bytes, McpToolset::MAX_RESULT_BYTES);
    // Less than one padding character's worth of room is left, so this really is the edge and not
    // merely a listing that fits.
    EXPECT_GT(largest.bytes + 4, McpToolset::MAX_RESULT_BYTES);
    EXPECT_EQ(largest.result["structuredContent"]["entries"].size(), fit);
    // One pad more goes past the limit by a few bytes, which only the whole message shows.
    auto over = listing(fit, lastPad + 1);
    EXPECT_GT(over.bytes, 0u);
    // The opening bracket after the tool name marks the refusal made on the finished message; the
    // early refusal below is worded differently.
    EXPECT_EQ(over.result["content"][0].value("text", "").rfind("The result of sftp_ls (", 0), 0u)
        << over.result["content"][0].value("text", "");

    // Far past the limit, the listing is refused at the entry that makes it certain.
    listing(3 * fit, 4000);
    const std::string message = sentError("sftp_ls", {{"sftpHandle", id}});
    const std::string head =
        "The result of sftp_ls exceeds the limit of 8388608 bytes (8 MiB) for one message: its "
        "first ";
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    // The number directly after the known start is how many entries had been counted when the
    // listing was given up; stoul stops at the first character that is not a digit.
    const std::size_t named = std::stoul(message.substr(head.size()));
    // With equal padding, fit entries still fit, so naming fewer would be a refusal that came too
    // early. The upper bound allows the running count one entry more before the excess is certain.
    EXPECT_GE(named, fit + 1);
    EXPECT_LE(named, fit + 2);
    EXPECT_NE(message.find("; list fewer entries with filter and maximumFiles."), std::string::npos)
        << message;
}

// The flags are a bit sum of read 1, write 2, append 4, create 8 and truncate 16. Reading is on
// unless switched off, so write with append gives 1+2+4 = 7, and write, create and truncate
// without read give 2+8+16 = 26.
TEST_F(SftpToolsTest, FileOpenCombinesTheFlags) {
    std::string id = openSession();
    struct Case {
        Json args;
        int flags;
    };
    const Case cases[] = {
        {Json::object(), 1},
        {{{"read", false}, {"write", true}, {"create", true}, {"truncate", true}}, 26},
        {{{"write", true}, {"append", true}}, 7},
    };
    for (const auto& c : cases) {
        Json args = {{"sftpHandle", id}, {"path", "/f"}};
        args.update(c.args);
        Json r = ok("sftp_file_open", args);
        EXPECT_EQ(r["flags"], c.flags);
        EXPECT_EQ(r["path"], "/f");
        EXPECT_EQ(registry->sftpFile(r["sftpFileHandle"]), sftp->files.at("/f"));
        EXPECT_EQ(sftp->calls.back(), "open /f " + std::to_string(c.flags));
    }
    auto calls = sftp->calls.size();
    // Turning off read with nothing else set would leave a sum of 0, which is refused before the
    // session is asked.
    EXPECT_EQ(error("sftp_file_open", {{"sftpHandle", id}, {"path", "/f"}, {"read", false}}),
              "sftp_file_open requires at least one of read/write/create/truncate/append");
    EXPECT_EQ(sftp->calls.size(), calls);

    // This status adds no text ahead of the server's message, unlike the not-a-directory one.
    sftp->failures = {{"open", std::make_exception_ptr(ssh::SftpStatusException(
                                   ssh::SftpStatusException::SSH_FX_NO_SUCH_FILE, "No such file"))}};
    auto files = registry->snapshot()["sftpfile"].size();
    EXPECT_EQ(error("sftp_file_open", {{"sftpHandle", id}, {"path", "/nope"}}),
              "sftp_file_open failed: No such file");
    // A failed open must not leave a file handle behind.
    EXPECT_EQ(registry->snapshot()["sftpfile"].size(), files);
}

// The content mixes a two-byte character, a byte that is invalid in UTF-8 and a zero, so lossy
// text and exact Base64 can be told apart.
TEST_F(SftpToolsTest, FileReadsEncodeOnlyTheBytesRead) {
    std::string id = openSession();
    std::string handle = openFile(id, std::string("h\xC3\xA9llo\xFF\x00", 8));
    auto read = [&](Json extra) {
        Json args = {{"sftpFileHandle", handle}};
        args.update(extra);
        return ok("sftp_file_read", args);
    };
    Json r = read({{"offset", 0}, {"length", 100}});
    EXPECT_EQ(keys(r), (std::vector<std::string>{"sftpFileHandle", "offset", "bytesRead", "data",
                                                 "encoding"}));
    EXPECT_EQ(r["bytesRead"], 8);
    // Eight bytes were read but the text has ten: the lone FF is replaced by the three bytes of
    // U+FFFD. The bytesRead field counts what came from the file, not what is in data.
    EXPECT_EQ(r["data"], std::string("h\xC3\xA9llo\xEF\xBF\xBD\x00", 10));
    EXPECT_EQ(r["encoding"], "utf-8");
    r = read({{"offset", 1}, {"length", 7}, {"base64", true}});
    EXPECT_EQ(r["data"], ToolBase64::encode(std::vector<std::uint8_t>{0xC3, 0xA9, 'l', 'l', 'o',
                                                                      0xFF, 0x00}));
    EXPECT_EQ(r["encoding"], "base64");
    EXPECT_EQ(r["offset"], 1);
    // Starting at the end or far beyond it gives -1, which separates end of file from an empty
    // read. The encoding is then reported as utf-8 even where Base64 was asked for.
    for (Json extra : {Json{{"offset", 8}, {"base64", true}}, Json{{"offset", 1LL << 40}}}) {
        r = read(extra);
        EXPECT_EQ(r["bytesRead"], -1);
        EXPECT_EQ(r["data"], "");
        EXPECT_EQ(r["encoding"], "utf-8");
    }
    // A length of 0 answers 0 and not -1, so it says nothing about the end of the file.
    r = read({{"length", 0}});
    EXPECT_EQ(r["bytesRead"], 0);
    EXPECT_EQ(r["data"], "");

    // Defaults: offset 0, 8192 bytes; a long length is served as a shorter read.
    file->reads.clear();
    read(Json::object());
    // A client asking for more than the cap gets a shorter read without an error, so it has to go
    // by bytesRead and continue from there.
    read({{"length", 100000000}});
    ASSERT_EQ(file->reads.size(), 2u);
    EXPECT_EQ(file->reads[0], (std::pair<std::uint64_t, std::size_t>{0, 8192}));
    EXPECT_EQ(file->reads[1].second, McpToolset::MAX_SFTP_READ_BYTES);

    EXPECT_EQ(error("sftp_file_read", {{"sftpFileHandle", handle}, {"length", -5}}),
              "sftp_file_read failed: The length -5 is negative");
    EXPECT_EQ(error("sftp_file_read", {{"sftpFileHandle", handle}, {"offset", -1}}),
              "sftp_file_read failed: The offset -1 is negative");
}

// Ties the two limits together: raising the read cap can make a full Base64 read exceed the
// message limit, and this test would then fail.
TEST_F(SftpToolsTest, TheLargestReadStillFitsOneResult) {
    std::string id = openSession();
    std::string content(McpToolset::MAX_SFTP_READ_BYTES, '\0');
    // The factor is odd, so 256 steps in a row produce every byte value once, starting 7, 138, 13.
    // That gives the text form plenty of control and invalid bytes.
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 131 + 7);
    }
    std::string handle = openFile(id, content);
    auto r = sent("sftp_file_read", {{"sftpFileHandle", handle},
                                     {"offset", 0},
                                     {"length", McpToolset::MAX_SFTP_READ_BYTES},
                                     {"base64", true}});
    // A message that is too large would come back as an error result, so this must hold before
    // bytesRead is looked up.
    ASSERT_FALSE(r.result.value("isError", true)) << r.result.dump().substr(0, 200);
    EXPECT_EQ(r.result["structuredContent"]["bytesRead"], McpToolset::MAX_SFTP_READ_BYTES);
    EXPECT_LT(r.bytes, McpToolset::MAX_RESULT_BYTES);
    // As text, escaping makes control bytes six times larger: the result would not fit.
    std::string message =
        sentError("sftp_file_read", {{"sftpFileHandle", handle},
                                     {"offset", 0},
                                     {"length", McpToolset::MAX_SFTP_READ_BYTES}});
    EXPECT_NE(message.find("8 MiB"), std::string::npos) << message;
    // The refusal has to tell the client the way out, which is to ask for the same bytes in
    // Base64.
    EXPECT_NE(message.find("base64 true"), std::string::npos) << message;
}

// Data is decoded before the file is touched, so a bad string or offset must leave no trace in the
// fake's list of writes.
TEST_F(SftpToolsTest, FileWritesDecodeTheirDataFirst) {
    std::string id = openSession();
    std::string handle = openFile(id, "");
    // Base64 is the default, and AAEC/w== decodes to 00 01 02 FF. Written at offset 2 into an
    // empty file, it leaves two zero bytes in front, six bytes in all.
    Json r = ok("sftp_file_write",
                {{"sftpFileHandle", handle}, {"offset", 2}, {"data", "AAEC/w=="}});
    EXPECT_EQ(r, (Json{{"sftpFileHandle", handle}, {"offset", 2}, {"bytesWritten", 4}}));
    EXPECT_EQ(file->content, std::string("\0\0\0\x01\x02\xFF", 6));
    // As text the string is six bytes long, since the accented letter takes two, so it replaces
    // the whole content written before.
    r = ok("sftp_file_write",
           {{"sftpFileHandle", handle}, {"offset", 0}, {"data", "héllo"}, {"base64", false}});
    EXPECT_EQ(r["bytesWritten"], 6);
    EXPECT_EQ(file->content.substr(0, 6), "héllo");

    std::string message =
        error("sftp_file_write", {{"sftpFileHandle", handle}, {"data", "not base64!"}});
    EXPECT_EQ(message.rfind("sftp_file_write failed: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("sftp_file_write failed: ").size());
    EXPECT_EQ(error("sftp_file_write", {{"sftpFileHandle", handle}, {"offset", -3}, {"data", "AA"}}),
              "sftp_file_write failed: The offset -3 is negative");
    // Data made of blanks is treated as a missing argument and raised, not decoded to nothing.
    EXPECT_THROW(run("sftp_file_write", {{"sftpFileHandle", handle}, {"data", "   "}}),
                 ssh::IllegalArgumentException);
    // Two writes succeeded; the three refused calls never got as far as the file.
    EXPECT_EQ(file->writes.size(), 2u);

    // A file outlives its session's close: the registry keeps it until it is closed itself.
    EXPECT_EQ(ok("sftp_close", {{"sftpHandle", id}})["closed"], true);
    EXPECT_NE(registry->sftpFile(handle), nullptr);
    EXPECT_EQ(ok("sftp_file_close", {{"sftpFileHandle", handle}})["closed"], true);
    // A count of one shows that closing the session did not close the file as well.
    EXPECT_EQ(file->closes, 1);
}

}  // namespace
}  // namespace tarnwell::tools
