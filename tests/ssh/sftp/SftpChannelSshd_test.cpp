// The channel over a real sshd session channel: its connection entry, failed opens, and a
// server of versions 3 to 6 run as sshd's subsystem.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ssh/client/SessionLogin.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/common/Properties.h"
#include "ssh/sftp/DefaultSftpClient.h"
#include "ssh/sftp/NioFile.h"
#include "ssh/sftp/SftpChannel.h"
#include "ssh/sftp/SftpFileHandle.h"
#include "ssh/transport/ConnectionManager.h"
#include "support/SshTestServer.h"

using namespace tarnwell::ssh;
using tarnwell::test::SshTestServer;
namespace fs = std::filesystem;

namespace {

// A folder the test account can read, with a subsystem wrapper that offers the server a lower
// version than the client asked for (the client always offers 6).
class VersionWrapper {
  public:
    // The constructor leaves a folder with one executable script, which stands between sshd and
    // the real server and changes only the version in the client's INIT. mkdtemp creates the
    // folder with mode 0700, so it has to be opened up before an account other than the one
    // running the test can reach the script.
    VersionWrapper() {
        // mkdtemp writes the final name over the six X's, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/tw-sftp-wrap-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        // INIT is 9 bytes: a 4-byte length, a type byte and a 4-byte version. The script gathers
        // all nine, since a read may return fewer, then sends the first five unchanged and its own
        // version after them. Only input is relayed; the server inherits stdout and answers
        // directly. The child closes the pipe's write end, or it would never see its input end
        // once the parent closes its copy. The temporary stream closes at the semicolon, so the
        // file is complete before it is run.
        std::ofstream(dir_ / "wrap") << R"(#!/usr/bin/python3
import os, struct, sys
version = int(sys.argv[1])
init = b''
while len(init) < 9:
    chunk = os.read(0, 9 - len(init))
    if not chunk:
        sys.exit(0)
    init += chunk
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(w)
    os.dup2(r, 0)
    os.execv('/usr/libexec/gesftpserver', ['gesftpserver'])
os.close(r)
def send(data):
    while data:
        data = data[os.write(w, data):]
send(init[:5] + struct.pack('>I', version))
while True:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    send(chunk)
os.close(w)
os.waitpid(pid, 0)
)";
        ::chmod((dir_ / "wrap").c_str(), 0755);
    }
    // The error_code overload reports a failed removal through ec, which is ignored here, so the
    // destructor doesn't throw.
    ~VersionWrapper() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }
    // Another executable script in the same folder.
    std::string script(const std::string& name, const std::string& content) const {
        // The stream is a temporary that closes at the end of this statement, so the content is
        // written out before the returned path can be executed.
        std::ofstream(dir_ / name) << content;
        ::chmod((dir_ / name).c_str(), 0755);
        return (dir_ / name).string();
    }
    // The version becomes the script's sys.argv[1]: command(4) gives the path of "wrap", a space
    // and "4", ready to follow "Subsystem sftp" in the server's configuration.
    std::string command(int version) const { return (dir_ / "wrap").string() + " " + std::to_string(version); }

  private:
    // Removed with all its content by the destructor, so a wrapper must outlive the server that
    // runs its scripts. The tests declare it before the server, which makes it the later of the
    // two to be destroyed.
    fs::path dir_;
};

// Disconnects and waits (bounded) until the engine has finished with the connection (it is
// unregistered and its transport freed), so none of its tasks still runs at the process exit.
void logout(std::unique_ptr<test::Login>& login) {
    // The weak pointer and the id are taken while login still exists. A weak pointer can watch for
    // the transport's end without itself keeping the transport alive.
    std::weak_ptr<TransportProtocolClient> transport = login->transport;
    const std::string id = login->connection->getUUID();
    login.reset();
    auto manager = ConnectionManager::getInstance("client");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both conditions must clear: the transport has no owner left, and the manager, if there is
    // one, no longer finds the connection. Callers drop their channels, files and clients first,
    // because an object still owning the transport would stretch this wait to the full ten
    // seconds.
    while ((!transport.expired() || (manager && manager->getConnection(id))) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(transport.expired());
}

}  // namespace

// Follows one channel from open to close over sshd's own server, then opens a second on the same
// connection to show that closing the first ended only the SFTP session.
TEST(SftpChannelSshd, OpensOverASessionAndLeavesNoEntryWhenClosed) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    auto login = test::login(*server);
    ASSERT_TRUE(login);
    auto channel = SftpChannel::open(login->connection);
    // The client offers 6, but OpenSSH's server speaks version 3, so the lower number is the one
    // agreed.
    EXPECT_EQ(channel->getVersion(), 3);
    // any_cast needs the exact stored type: a property held as another integer type would throw
    // here instead of comparing unequal.
    EXPECT_EQ(std::any_cast<int32_t>(login->connection->getProperty("sftpVersion")), 3);
    EXPECT_TRUE(login->connection->containsProperty(channel->getUUID()));
    // Reads are capped by the frame the connection accepts, whatever the server allows.
    EXPECT_EQ(channel->getMaxReadLength(), 131072u);
    const std::string home = channel->getDefaultDirectory();
    EXPECT_EQ(home, tarnwell::test::testAccount().home);

    auto out = channel->openFile(home + "/sshd-sftp.bin", SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE |
                                                              SftpChannel::OPEN_TRUNCATE);
    // 1 << 20 is 1048576 bytes, eight times the read cap of 131072, so the single read call below
    // can only return it all by joining the answers to several requests.
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131);
    out->write(0, data);
    out->close();
    auto in = channel->openFile(home + "/sshd-sftp.bin", SftpChannel::OPEN_READ);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(in->read(0, back), long(data.size()));
    EXPECT_EQ(back, data);
    in->close();
    channel->removeFile(home + "/sshd-sftp.bin");

    // The id is copied before the close because the check that the connection has dropped the
    // entry comes after it.
    const std::string id = channel->getUUID();
    channel->close();
    EXPECT_FALSE(login->connection->containsProperty(id));
    EXPECT_THROW(channel->getAttributes(home), SshException);
    // The connection goes on: a new SFTP channel opens on it.
    auto again = SftpChannel::open(login->connection);
    EXPECT_EQ(again->getAbsolutePath("/"), "/");
    // The channels and file handles go before logout, which waits for the last owner of the
    // transport to disappear.
    again.reset();
    in.reset();
    out.reset();
    channel.reset();
    logout(login);
}

// Six opens fail against a server limited to three sessions. If a failed open left its session
// channel behind, the limit would be reached by the fourth attempt and the plain session at the
// end could not open.
TEST(SftpChannelSshd, FailedOpensCloseTheirSessionChannels) {
    TARNWELL_REQUIRE_SSH_SERVER();
    // The subsystem starts and exits at once: no VERSION ever comes.
    // The subsystem answers INIT with a STATUS and stays until its input ends: only the
    // client's close frees the server's session.
    VersionWrapper scripts;
    // The shell's printf sends a length of 1 and the letter e, which is 101, the type number of
    // STATUS. exec then turns the shell into cat, which lives until its input ends.
    const std::string stubborn = scripts.script("stubborn", "#!/bin/sh\nprintf '\\000\\000\\000\\001e'\nexec cat >/dev/null\n");
    auto server = SshTestServer::sshd({"Subsystem sftp " + stubborn, "MaxSessions 3"});
    auto login = test::login(*server);
    ASSERT_TRUE(login);
    for (int i = 0; i < 6; ++i) {
        try {
            SftpChannel::open(login->connection);
            FAIL() << "opened";
        } catch (const IllegalStateException& e) {
            // An IllegalStateException is caught apart from the expected error, so it ends the
            // test and names the attempt at which it came.
            FAIL() << "attempt " << i << ": " << e.what();
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::UNEXPECTED_TERMINATION);
            // The error must carry a real message and not just the name of its class.
            EXPECT_STRNE(e.what(), "SshException");
        }
    }
    auto session = login->session();
    ASSERT_TRUE(session) << "failed opens must not use up the server's sessions";
    session->close();
    session->waitForClose(std::chrono::seconds(5));
    logout(login);
}

TEST(SftpChannelSshd, ServerEndFailsWaitersAndFreesTheEntry) {
    TARNWELL_REQUIRE_SSH_SERVER();
    // The subsystem records its pid, so the test can end the server it caused to start.
    VersionWrapper scripts;
    const fs::path pidFile = scripts.dir() / "server.pid";
    ::chmod(scripts.dir().c_str(), 0777);
    // $$ is the shell's own pid, and exec keeps it, so the number in the file belongs to
    // sftp-server itself. It is written before the server starts, and therefore before the VERSION
    // reply that a successful open depends on.
    const std::string server = scripts.script(
        "recording", "#!/bin/sh\necho $$ > " + pidFile.string() + "\nexec /usr/lib/openssh/sftp-server\n");
    auto sshd = SshTestServer::sshd({"Subsystem sftp " + server});
    auto login = test::login(*sshd);
    ASSERT_TRUE(login);
    auto channel = SftpChannel::open(login->connection);
    const std::string id = channel->getUUID();
    ASSERT_TRUE(login->connection->containsProperty(id));
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    // A failed read leaves 0, and kill with 0 would signal the test's whole process group, so the
    // pid is checked before it is used.
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGKILL);
    try {
        // The kill reaches the client only after a delay, so early requests may still be answered.
        // One of the hundred has to fail with the expected reason.
        for (int i = 0; i < 100; ++i) channel->getAttributes("/");
        FAIL() << "the server is gone";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::UNEXPECTED_TERMINATION);
    }
    // The entry may go a little after the failing call returns, so its removal is polled for up to
    // ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (login->connection->containsProperty(id) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(login->connection->containsProperty(id));
    EXPECT_TRUE(channel->isClosed());
    channel.reset();
    logout(login);
}

TEST(SftpChannelSshd, ClientsOnTheConnectionKeepTheirLocalWorkingDirectory) {
    TARNWELL_REQUIRE_SSH_SERVER();
    auto server = SshTestServer::sshd();
    auto login = test::login(*server);
    ASSERT_TRUE(login);
    char tmpl[] = "/tmp/tw-sftp-lcwd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path local = tmpl;

    // By default the local side is the user's home; a builder's home or factory replaces it.
    auto plain = SftpClientBuilder::create().withConnection(login->connection).build();
    EXPECT_EQ(plain->lcwd()->getAbsolutePath(),
              NioFile::normalize(Properties::get("user.home", "/")).string());
    // "sub" is never created, so the home equals the folder only if ".." is folded in the path's
    // text and not looked up on disk.
    auto homed = SftpClientBuilder::create()
                     .withConnection(login->connection)
                     .withLocalHome(local / "sub" / "..")
                     .build();
    EXPECT_EQ(homed->lcwd()->getAbsolutePath(), local.string());
    EXPECT_TRUE(homed->lcwd()->isDirectory());
    auto sandboxed = NioFileFactoryBuilder::create().withHome(local).withSandbox(true).build();
    auto confined =
        SftpClientBuilder::create().withConnection(login->connection).withLocalFileFactory(sandboxed).build();
    EXPECT_EQ(confined->getLocalFileFactory(), sandboxed);
    EXPECT_EQ(confined->lcwd()->getAbsolutePath(), local.string());
    // The remote side is the client's as ever.
    EXPECT_EQ(confined->pwd(), tarnwell::test::testAccount().home);

    // A local side that cannot be made fails the build with its own error.
    struct Refusing : AbstractFileFactory {
        // The builder asks the factory for a file while it sets up the local side, so throwing
        // here makes build() itself fail.
        std::shared_ptr<AbstractFile> getFile(const std::string&) const override {
            throw IOException(std::string("no local side here"));
        }
    };
    try {
        SftpClientBuilder::create()
            .withConnection(login->connection)
            .withLocalFileFactory(std::make_shared<Refusing>())
            .build();
        FAIL() << "built";
    } catch (const IOException& e) {
        // The text must arrive unchanged, neither wrapped nor replaced by a general SFTP error.
        EXPECT_STREQ(e.what(), "no local side here");
    }
    plain->close();
    homed->close();
    confined->close();
    // Three closed clients and one failed build must leave the connection able to carry another
    // client.
    auto again = SftpClientBuilder::create().withConnection(login->connection).build();
    EXPECT_EQ(again->pwd(), tarnwell::test::testAccount().home);
    again->close();
    plain.reset();
    homed.reset();
    confined.reset();
    again.reset();
    fs::remove_all(local);
    logout(login);
}

class SftpChannelSshdVersions : public ::testing::TestWithParam<int> {};

TEST_P(SftpChannelSshdVersions, ServerOfEachVersionBehindSshd) {
    TARNWELL_REQUIRE_SSH_SERVER();
    // These tools are optional on a test machine, so their absence skips the test and does not
    // fail it.
    if (access("/usr/libexec/gesftpserver", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "no v3-v6 server or no python3";
    }
    const int v = GetParam();
    VersionWrapper wrapper;
    auto server = SshTestServer::sshd({"Subsystem sftp " + wrapper.command(v)});
    auto login = test::login(*server);
    ASSERT_TRUE(login);
    auto channel = SftpChannel::open(login->connection);
    EXPECT_EQ(channel->getVersion(), v);
    if (v == 6) {
        EXPECT_TRUE(channel->getCapabilities().supportedAttributeMask.has_value());
    }
    const std::string home = channel->getDefaultDirectory();
    // The name holds two Japanese characters as six UTF-8 bytes, and the version keeps the runs'
    // files apart.
    const std::string japanese = home + "/\xE6\x97\xA5\xE6\x9C\xAC-" + std::to_string(v) + ".txt";
    auto out = channel->openFile(japanese, SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE |
                                               SftpChannel::OPEN_TRUNCATE);
    // The odd length is no multiple of an even block size, so with such blocks the last one is
    // short.
    std::vector<uint8_t> data(300001, uint8_t(v));
    out->write(0, data);
    out->close();
    // The server runs on this machine, so the file can be checked on disk without going through
    // the channel under test.
    EXPECT_EQ(fs::file_size(japanese), data.size());
    auto attrs = channel->getAttributes(japanese);
    EXPECT_EQ(attrs.size(), data.size());
    // From version 4 the owner travels as a name. Version 3 sends only a numeric uid, and
    // bestUsername falls back to its digits.
    EXPECT_EQ(attrs.bestUsername(), v >= 4 ? tarnwell::test::testAccount().user
                                           : std::to_string(attrs.uid().value_or(-1)));
    const std::string link = home + "/link-" + std::to_string(v);
    channel->createSymbolicLink(link, japanese);
    // Reading the link from disk proves the argument order: the link's path first, its target
    // second. Swapped arguments would not leave a link here.
    EXPECT_EQ(fs::read_symlink(link), japanese);
    EXPECT_TRUE(channel->getLinkAttributes(link).isLink());
    channel->removeFile(link);
    channel->removeFile(japanese);
    channel->close();
    out.reset();
    channel.reset();
    logout(login);
}

INSTANTIATE_TEST_SUITE_P(Versions, SftpChannelSshdVersions, ::testing::Values(3, 4, 6));
