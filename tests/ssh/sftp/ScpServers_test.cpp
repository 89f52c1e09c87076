// SCP copies through real servers: OpenSSH's sshd and dropbear, both running /usr/bin/scp as
// the test account, on channels of the stack.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "platform/SecureString.h"
#include "ssh/client/DefaultSshClient.h"
#include "ssh/client/HostKeyVerification.h"
#include "ssh/client/SshClientContext.h"
#include "ssh/common/SshException.h"
#include "ssh/sftp/LocalFiles.h"
#include "ssh/sftp/ScpClient.h"
#include "ssh/sftp/SessionScpChannel.h"
#include "ssh/transport/SshEngine.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;
using tarnwell::test::SshTestServer;
using tarnwell::test::testAccount;
using test::readFile;
using test::writeFile;

// Copies files and trees between a local temporary folder and a folder in the test account's home,
// through a live sshd or dropbear, and checks contents, names, permission bits and error texts.
// The fixture makes both folders, start() runs the server and logs a client in, and scp() builds a
// copier over that client, so start() has to come first. The tests fill the remote folder directly
// through the file system and hand it to the account before a copy has to read or write there. Any
// host key is accepted, as the fixture starts the server itself.
struct AcceptAny : HostKeyVerification {
    bool verifyHost(const std::string&, const SshPublicKey&) override { return true; }
};

// Hands a tree to the test account, as if it had made it.
void giveToAccount(const fs::path& root) {
    const passwd* pw = ::getpwnam(testAccount().user.c_str());
    ASSERT_NE(pw, nullptr);
    auto own = [&](const fs::path& p) {
        // lchown changes a symbolic link itself, not its target. A failure returns from the
        // lambda, not from giveToAccount, so the walk goes on to the other entries.
        ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
    };
    // The iterator below yields what lies under root, but not root itself.
    own(root);
    for (const auto& e : fs::recursive_directory_iterator(root))
        own(e.path());
}

class ScpServersTest : public ::testing::TestWithParam<SshTestServer::Kind> {
  protected:
    void SetUp() override {
        if (GetParam() == SshTestServer::Kind::Sshd) {
            TARNWELL_REQUIRE_SSH_SERVER();
        } else {
            TARNWELL_REQUIRE_DROPBEAR();
        }
        std::random_device rd;
        // The random tag keeps parallel runs and leftovers of earlier ones from sharing folders.
        const std::string tag = std::to_string(rd());
        // remoteName goes to the remote scp, which takes it relative to the login folder; `remote`
        // is the same folder as the test reaches it directly.
        remoteName = "tw-scp-" + tag;
        remote = fs::path(testAccount().home) / remoteName;
        local = fs::temp_directory_path() / ("tw-scp-local-" + tag);
        fs::create_directories(remote);
        fs::create_directories(local);
    }
    void TearDown() override {
        // client is still null in a test skipped before start(), and gtest runs TearDown then too.
        if (client)
            client->close();
        // With an error_code remove_all does not throw, so a leftover that cannot be deleted does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(remote, ec);
        fs::remove_all(local, ec);
    }
    // sshdConfig reaches sshd alone; dropbear starts without it, so tests that depend on such a
    // setting skip dropbear.
    void start(std::vector<std::string> sshdConfig = {}) {
        server = GetParam() == SshTestServer::Kind::Sshd
                     ? SshTestServer::sshd(std::move(sshdConfig))
                     : SshTestServer::dropbear();
        client = SshClientBuilder::create()
                     .withTarget(server->host(), server->port())
                     .withUsername(testAccount().user)
                     .withPassword(platform::SecureString(testAccount().password))
                     .onConfiguration([](SshClientContext& c) {
                         c.setHostKeyVerification(std::make_shared<AcceptAny>());
                     })
                     .build();
        ASSERT_TRUE(client->isAuthenticated());
    }
    // Relative local paths resolve under `local`, the home given to the file factory. The opener
    // is wrapped to note the window of the channels it opens; the wrapper keeps `this`, so the
    // ScpClient must not outlive the fixture.
    ScpClient scp() {
        ScpClient::Settings settings;
        settings.files = NioFileFactoryBuilder::create().withHome(local).build();
        auto open = SessionScpChannel::opener(client);
        return ScpClient(
            [this, open](int timeoutMs) {
                auto channel = open(timeoutMs);
                windows.push_back(dynamic_cast<SessionScpChannel&>(*channel)
                                      .channel()
                                      .getLocalWindow()
                                      .getMaximumWindowSpace());
                return channel;
            },
            settings);
    }
    // Returns the text of the SshException that `copy` throws; other exceptions pass through to
    // gtest. A copy that succeeds records a failure and yields an empty string, in which the
    // callers' searches find nothing.
    std::string failure(const std::function<void()>& copy) {
        try {
            copy();
        } catch (const SshException& e) {
            return e.what();
        }
        ADD_FAILURE() << "the copy did not fail";
        return "";
    }

    // Declared before `client`, so it is destroyed after the fixture's reference to the client.
    std::unique_ptr<SshTestServer> server;
    std::shared_ptr<DefaultSshClient> client;
    std::string remoteName;
    fs::path remote, local;
    std::vector<std::int64_t> windows;
};

TEST_P(ScpServersTest, CopiesFilesAndTreesBothWays) {
    start();
    // 3145728 + 997 = 3146725 bytes, so the last block is a partial one whatever power of two the
    // blocks have.
    std::string big(3 * 1024 * 1024 + 997, '\0');
    // i * 7 alone would repeat after 256 bytes; i / 1000 shifts the pattern, so a misplaced block
    // shows. Byte 0 is 0, while byte 1024 is 7168 + 1, which is 1 modulo 256.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 1000);
    writeFile(local / "up" / "big.bin", big);
    writeFile(local / "up" / "empty", "");
    writeFile(local / "up" / "sub dir" / "it's $x", "odd");
    writeFile(local / "-lead.txt", "dash");
    giveToAccount(remote);
    auto copies = scp();

    // The remote folder exists, so the tree lands inside it as remoteName/up.
    copies.put("up", remoteName, true);
    copies.put("-lead.txt", "~/" + remoteName + "/-lead.txt", false);
    EXPECT_EQ(readFile(remote / "up" / "big.bin"), big);
    // file_size throws for a missing file, so this also proves that the empty file was made.
    EXPECT_EQ(fs::file_size(remote / "up" / "empty"), 0u);
    EXPECT_EQ(readFile(remote / "up" / "sub dir" / "it's $x"), "odd");
    EXPECT_EQ(readFile(remote / "-lead.txt"), "dash");

    // "down" does not exist yet, so the tree takes that name: big.bin arrives as down/big.bin, not
    // down/up/big.bin.
    copies.get("down", remoteName + "/up", true);
    copies.get("lead", remoteName + "/-lead.txt", false);
    EXPECT_EQ(readFile(local / "down" / "big.bin"), big);
    EXPECT_EQ(fs::file_size(local / "down" / "empty"), 0u);
    EXPECT_EQ(readFile(local / "down" / "sub dir" / "it's $x"), "odd");
    EXPECT_EQ(readFile(local / "lead"), "dash");

    // Refusals of the remote program come back with its text; the connection stays usable.
    EXPECT_NE(failure([&] {
                  copies.get("x", remoteName + "/missing", false);
              }).find("No such file or directory"),
              std::string::npos);
    const std::string directory = failure([&] { copies.get("x", remoteName + "/up", false); });
    EXPECT_NE(directory.find("not a regular file"), std::string::npos) << directory;
    EXPECT_FALSE(fs::exists(local / "x"));
    copies.get("again", remoteName + "/-lead.txt", false);
    EXPECT_EQ(readFile(local / "again"), "dash");

    // Every copy had its own channel, with a window OpenSSH's scp would not throttle below.
    EXPECT_GE(windows.size(), 7u);  // more when a start was tried again
    for (auto w : windows)
        EXPECT_EQ(w, ScpChannel::WINDOW);
    EXPECT_TRUE(server->protocolErrors().empty());
}

TEST_P(ScpServersTest, AMissingRemoteScpIsReportedWithItsShellsWords) {
    if (GetParam() == SshTestServer::Kind::Dropbear) {
        GTEST_SKIP() << "dropbear sets PATH itself";
    }
    // With this PATH the login shell cannot find scp and exits with 127, the shell's status for an
    // unknown command.
    start({"SetEnv PATH=/nonexistent"});
    writeFile(local / "a.txt", "A");
    auto copies = scp();
    // Both copies run, upload first, while the list is built; the checks follow. The remote folder
    // needs no handing over, as no scp starts there.
    for (const auto& error :
         {failure([&] { copies.put("a.txt", remoteName, false); }),
          failure([&] { copies.get("a.txt", remoteName + "/a.txt", false); })}) {
        EXPECT_NE(error.find("exit status 127"), std::string::npos) << error;
        EXPECT_NE(error.find("not found"), std::string::npos) << error;
    }
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_P(ScpServersTest, TheRemoteShellExpandsGlobsOfTheLastElementOnly) {
    start();
    writeFile(remote / "logs" / "a.txt", "A");
    writeFile(remote / "logs" / "b.txt", "B");
    writeFile(remote / "logs" / "c.md", "C");
    // A folder whose name other folders would match, were its glob characters expanded.
    writeFile(remote / "sp [1] *x" / "f.txt", "literal");
    // As a glob, "sp [1] *x" matches this name: [1] takes the 1 and * takes the a.
    writeFile(remote / "sp 1 ax" / "f.txt", "decoy");
    // Only the decoy folder has an e.txt, which [a-f].t?t would also match; its arrival below
    // would betray an expanded folder name.
    writeFile(remote / "sp 1 ax" / "e.txt", "decoy");
    giveToAccount(remote);
    auto copies = scp();

    // Several files may match, so the target has to be a folder that exists.
    fs::create_directories(local / "got");
    copies.get("got", remoteName + "/logs/*.txt", false);
    EXPECT_EQ(namesIn(local / "got"), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(readFile(local / "got" / "b.txt"), "B");

    copies.get("one", remoteName + "/sp [1] *x/f.txt", false);
    EXPECT_EQ(readFile(local / "one"), "literal");
    fs::create_directories(local / "sp");
    copies.get("sp", remoteName + "/sp [1] *x/[a-f].t?t", false);
    EXPECT_EQ(namesIn(local / "sp"), (std::vector<std::string>{"f.txt"}));
    EXPECT_EQ(readFile(local / "sp" / "f.txt"), "literal");

    // A tree that a glob names, and an upload into a folder that one names.
    copies.get("tree", remoteName + "/lo?s", true);
    EXPECT_EQ(namesIn(local / "tree"), (std::vector<std::string>{"a.txt", "b.txt", "c.md"}));
    // Made after the tree was fetched, so the three names checked above stay the whole listing.
    writeFile(local / "up.txt", "U");
    copies.put("up.txt", remoteName + "/sp [1] *x/../lo*", false);
    EXPECT_EQ(readFile(remote / "logs" / "up.txt"), "U");
}

TEST_P(ScpServersTest, ASourceSendingANameOutsideThePatternIsRefused) {
    if (GetParam() == SshTestServer::Kind::Dropbear) {
        GTEST_SKIP() << "the scripted source runs as sshd's ForceCommand";
    }
    // The script prints a record for a file "secret" of mode 0644 and 6 bytes, whatever it was
    // asked for.
    writeFile(remote / "source.sh", "printf 'C0644 6 secret\\nevil!\\0'\n");
    giveToAccount(remote);
    // ForceCommand runs the script in place of the scp command that the client requests.
    start({"ForceCommand /bin/sh " + (remote / "source.sh").string()});
    fs::create_directories(local / "got");
    auto copies = scp();
    const std::string error = failure([&] { copies.get("got", remoteName + "/*.txt", false); });
    EXPECT_NE(error.find("sent \"secret\", which does not match \"*.txt\""), std::string::npos)
        << error;
    EXPECT_TRUE(namesIn(local / "got").empty());
}

// symlink_status does not follow links, and the mask keeps the set-id and sticky bits, so
// comparisons are exact. A missing path gives no bits, which matches none of the modes below.
fs::perms permsOf(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
}

// A copy carries each file's and folder's permission bits and never widens them: the remote scp
// makes what it receives with the sent bits, and what arrives here is made with the received bits
// less our umask, a file replaced included.
TEST_P(ScpServersTest, CopiesCarryPermissionBitsAndNeverWidenThem) {
    // The servers' sessions inherit 022; what arrives here is made under 027.
    struct Umask {
        // The umask belongs to the whole process, so the destructor puts the old one back however
        // the test ends. It has to be set before start() for the server to inherit it.
        mode_t was = ::umask(022);
        ~Umask() { ::umask(was); }
    } mask;
    start();
    using P = fs::perms;
    const struct {
        const char* name;
        bool directory;
        P mode;
    } sources[] = {
        {"key", false, P::owner_read | P::owner_write},                 // 0600
        {"tool", false, P::owner_all | P::group_read | P::group_exec},  // 0750
        {"shared", false,
         P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read},  // 0664
        {"private", true, P::owner_all},                                                     // 0700
        {"readonly", true,
         P::owner_read | P::owner_exec | P::group_read | P::group_exec | P::others_read |
             P::others_exec},  // 0555
    };
    for (const fs::path& side : {local / "up", remote / "down"}) {
        for (const auto& s : sources) {
            const fs::path p = side / s.name;
            writeFile(s.directory ? p / "inside" : p, "data");
            // The inner file is made before the folder gets its mode, because "readonly" (0555)
            // refuses its owner new entries.
            if (s.directory)
                fs::permissions(p / "inside", P::owner_read | P::owner_write);
            fs::permissions(p, s.mode);
        }
    }
    // Modes such as 0600 and 0700 shut the account out until it owns the entries.
    giveToAccount(remote);
    // An attacker's file that a download replaces.
    writeFile(local / "into" / "key", "old");
    // 0777 without the three execute bits is 0666, wider than the 0600 of the incoming "key", so
    // keeping the old file's mode would show.
    fs::permissions(local / "into" / "key",
                    P::all ^ P::owner_exec ^ P::group_exec ^ P::others_exec);
    auto copies = scp();

    copies.put("up", remoteName, true);
    ::umask(027);
    copies.get("into", remoteName + "/down/*", true);
    ::umask(mask.was);

    // Clears 0020 and 0007, the bits of umask 027: "shared" goes from 0664 to 0640 and "readonly"
    // from 0555 to 0550.
    const P less027 = ~(P::group_write | P::others_all);
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        // The remote umask leaves these bits alone but for "shared".
        const P remoteMode = std::string(s.name) == "shared" ? s.mode & ~P::group_write : s.mode;
        // Under the remote 022, "shared" arrives as 0664 less 0020, that is 0644.
        EXPECT_EQ(permsOf(remote / "up" / s.name), remoteMode);
        EXPECT_EQ(permsOf(local / "into" / s.name), s.mode & less027);
        if (s.directory) {
            EXPECT_EQ(readFile(local / "into" / s.name / "inside"), "data");
            EXPECT_EQ(permsOf(local / "into" / s.name / "inside"), P::owner_read | P::owner_write);
            EXPECT_EQ(permsOf(remote / "up" / s.name / "inside"), P::owner_read | P::owner_write);
        }
    }
    EXPECT_EQ(readFile(local / "into" / "key"), "data");
}

INSTANTIATE_TEST_SUITE_P(Servers, ScpServersTest,
                         ::testing::Values(SshTestServer::Kind::Sshd,
                                           SshTestServer::Kind::Dropbear),
                         [](const auto& info) {
                             // gtest appends this to the test's name, where it allows letters,
                             // digits and underscores and wants no duplicates.
                             return info.param == SshTestServer::Kind::Sshd ? "sshd" : "dropbear";
                         });

}  // namespace
}  // namespace tarnwell::ssh
