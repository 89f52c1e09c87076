// The channel and handles against real SFTP servers run over a socket pair: OpenSSH's
// sftp-server (version 3) and a server that speaks 3 to 6.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/sftp/SftpChannel.h"
#include "ssh/sftp/SftpFileHandle.h"
#include "ssh/sftp/SftpStatusException.h"
#include "SftpServerProcess.h"

using namespace tarnwell::ssh;
using tarnwell::test::SftpServerProcess;
namespace fs = std::filesystem;

namespace {

// The same seed gives the same bytes on every run, so a failed comparison can be repeated exactly.
// Each byte is the low 8 bits of one generator draw.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// Reads through the local file system, not the channel, so what a write left on disk is checked
// independently of the SFTP read path. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> readLocal(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One server process with an open channel to it. The channel is declared after the process, so it
// is destroyed first, while the process object still exists.
struct Server {
    explicit Server(std::vector<std::string> argv, int offer = 0) : process(std::move(argv)) {
        auto t = process.transport();
        // An offer of 0 leaves the transport as it is. A version has to be set here, before open
        // takes the transport over by move.
        if (offer) tarnwell::test::offerVersion(*t, uint32_t(offer));
        SftpChannelOptions options;
        // Longer than the 10 seconds CloseEndsEveryWaitOnAStoppedServer may spend polling before
        // it calls close, so its requests do not time out first.
        options.responseTimeout = std::chrono::milliseconds(20000);
        channel = SftpChannel::open(std::move(t), options);
    }
    // The server runs on this machine, so the same string names the file both in requests and in
    // local file system calls.
    std::string path(const std::string& name) const { return (process.dir() / name).string(); }

    SftpServerProcess process;
    std::shared_ptr<SftpChannel> channel;
};

// False for a missing program as well as for one without execute permission, which lets SetUp skip
// the test instead of failing it.
bool available(const char* program) { return access(program, X_OK) == 0; }

// Creates the file if absent and otherwise cuts it to zero length, so a test can reuse a name
// without old bytes showing through.
constexpr int32_t WRITE_CREATE_TRUNCATE =
    SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE;

}  // namespace

// GoogleTest builds a new fixture for each test, so a channel closed or a server killed in one
// test does not affect the next.
class OpenSshServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can dereference
        // server without a null check.
        if (!available(tarnwell::test::OPENSSH_SFTP_SERVER)) GTEST_SKIP() << "no sftp-server";
        server = std::make_unique<Server>(SftpServerProcess::openssh());
    }
    std::unique_ptr<Server> server;
};

TEST_F(OpenSshServer, NegotiatesVersion3WithItsLimits) {
    auto& ch = *server->channel;
    EXPECT_EQ(ch.getVersion(), 3);
    EXPECT_EQ(ch.getCharsetEncoding(), "UTF-8");
    EXPECT_TRUE(ch.getExtensions().contains("posix-rename@openssh.com"));
    ASSERT_TRUE(ch.getLimits().has_value());
    // A DATA reply spends 9 bytes before its payload: 1 for the type, 4 for the request id and 4
    // for the data length. 131328 - 9 = 131319 is therefore the most one frame could carry.
    EXPECT_GT(ch.getLimits()->maxReadLength, 131319u) << "the server allows more than our frame";
    // Each READ asks only what a DATA reply within the 131328-byte frame can carry.
    EXPECT_LE(ch.getMaxReadLength() + 9, AbstractSubsystem::DEFAULT_MAX_MESSAGE_LENGTH);
    // The read size settles on 128 KiB, and 131072 + 9 = 131081 fits the frame with room to spare.
    EXPECT_EQ(ch.getMaxReadLength(), 131072u);
    EXPECT_EQ(ch.getMaxWriteLength(), 32768u);
}

TEST_F(OpenSshServer, PipelinedWriteAndReadRoundTripOddSizes) {
    auto& ch = *server->channel;
    // The sizes cover an empty file, one byte, exactly one full write, and two longer transfers.
    // 997 * 1031 = 1027907 leaves a remainder of 12099 after 31 writes of 32768, while 3 << 20
    // divides evenly into 96 writes or 24 reads of 131072.
    for (size_t size : {size_t(0), size_t(1), size_t(32768), size_t(997 * 1031), size_t(3 << 20)}) {
        SCOPED_TRACE(size);
        const auto data = randomBytes(size, unsigned(size));
        auto out = ch.openFile(server->path("f.bin"), WRITE_CREATE_TRUNCATE);
        out->write(0, data);
        out->close();
        EXPECT_EQ(readLocal(server->process.dir() / "f.bin"), data);

        auto in = ch.openFile(server->path("f.bin"), SftpChannel::OPEN_READ);
        // The buffer is 4096 bytes longer than the file, so the read has to stop at end of file,
        // not at a full buffer. The 0xAA fill makes bytes that were never stored unlikely to pass
        // for data.
        std::vector<uint8_t> back(size + 4096, 0xAA);
        const long n = in->read(0, back);
        EXPECT_EQ(n, size == 0 ? -1 : long(size));
        back.resize(size);
        EXPECT_EQ(back, data);
        // For sizes 0 and 1 the unsigned size - 10 below would wrap round to a huge offset.
        if (size > 10) {
            // A read starting inside the file is short only at its end; past the end is -1.
            std::vector<uint8_t> tail(100);
            EXPECT_EQ(in->read(size - 10, tail), 10);
            EXPECT_EQ(in->read(size, tail), -1);
        }
        in->close();
    }
}

TEST_F(OpenSshServer, LargeSingleReadsAreCappedNotFatal) {
    auto& ch = *server->channel;
    const auto data = randomBytes(300000, 7);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the channel opens it.
    std::ofstream(server->process.dir() / "big", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    auto in = ch.openFile(server->path("big"), SftpChannel::OPEN_READ);
    std::vector<uint8_t> buf(200000);
    // One READ of 200000 would draw a 200009-byte reply, beyond the frame limit.
    const int64_t n = in->readOnce(0, buf);
    EXPECT_EQ(n, int64_t(ch.getMaxReadLength()));
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, data.begin()));
    EXPECT_FALSE(ch.isClosed());
    // Unlike readOnce, read carries on after a short reply until the buffer is full: 131072 +
    // 68928 = 200000.
    EXPECT_EQ(in->read(0, buf), 200000);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
}

TEST_F(OpenSshServer, FileSystemRequestsAndStatusErrors) {
    auto& ch = *server->channel;
    const std::string dir = server->path("d");
    // The server's umask is applied to the requested mode. 0750 passes unchanged through 022 or
    // 027, but a umask of 077 would leave 0700 and fail the mask check below.
    ch.makeDirectory(dir, SftpFileAttributesBuilder()
                              .withPermissions(PosixPermissionsBuilder::create().withBitmaskFlags(0750).build())
                              .build());
    EXPECT_TRUE(fs::is_directory(dir));
    auto attrs = ch.getAttributes(dir);
    EXPECT_TRUE(attrs.isDirectory());
    EXPECT_EQ(attrs.permissions()->mask(), 0750);

    ch.openFile(dir + "/a.txt", WRITE_CREATE_TRUNCATE)->close();
    ch.renameFile(dir + "/a.txt", dir + "/b.txt");
    EXPECT_TRUE(fs::exists(dir + "/b.txt"));

    // SYMLINK: this server takes the target first.
    ch.createSymbolicLink(dir + "/link", "b.txt");
    EXPECT_EQ(fs::read_symlink(dir + "/link"), "b.txt");
    // The first call describes the link itself. The second follows it, and the relative target
    // resolves against the link's own directory, giving the regular file b.txt.
    EXPECT_TRUE(ch.getLinkAttributes(dir + "/link").isLink());
    EXPECT_TRUE(ch.getAttributes(dir + "/link").isFile());
    EXPECT_EQ(ch.readSymbolicLink(dir + "/link"), "b.txt");

    ch.changePermissions(dir + "/b.txt", PosixPermissionsBuilder::create().fromFileModeString("rw-------").build());
    // rw------- is 0600. Masking with perms::all drops the set-id and sticky bits, so only the
    // nine permission bits are compared.
    EXPECT_EQ(fs::status(dir + "/b.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    try {
        ch.getAttributes(server->path("missing"));
        FAIL();
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_NO_SUCH_FILE);
        EXPECT_STREQ(e.what(), "No such file");
    }
    try {
        ch.openDirectory(dir + "/b.txt");
        FAIL();
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_FAILURE);
        EXPECT_EQ(std::string(e.what()), dir + "/b.txt is not a directory");
    }
    EXPECT_THROW(ch.removeDirectory(dir), SftpStatusException);  // not empty
    // The order matters: a directory can be removed only once it is empty, so the link and the
    // file go first.
    ch.removeFile(dir + "/link");
    ch.removeFile(dir + "/b.txt");
    ch.removeDirectory(dir);
    EXPECT_FALSE(fs::exists(dir));
    // The server resolves the trailing dot away. The strings match only if the process directory's
    // own path contains no symbolic links.
    EXPECT_EQ(ch.getAbsolutePath(server->path(".")), server->process.dir().string());
    EXPECT_FALSE(ch.isClosed()) << "refusals leave the channel usable";
}

TEST_F(OpenSshServer, ListingsCarryLongNamesAndUtf8Names) {
    auto& ch = *server->channel;
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC.txt";  // 日本.txt
    std::ofstream(server->process.dir() / japanese) << "x";
    std::ofstream(server->process.dir() / "plain") << "yy";
    auto dir = ch.openDirectory(server->process.dir().string());
    std::vector<SftpFile> entries;
    // One call may deliver only part of the directory, so entries gathers the results of repeated
    // calls. Zero does not end the loop; a negative result does.
    while (dir->listChildren(entries) >= 0) {
    }
    dir->close();
    std::map<std::string, SftpFile> byName;
    for (auto& e : entries) byName.emplace(e.getFilename(), e);
    ASSERT_TRUE(byName.contains(japanese));
    ASSERT_TRUE(byName.contains("plain"));
    const auto& plain = byName.at("plain");
    EXPECT_EQ(plain.getAbsolutePath(), server->process.dir().string() + "/plain");
    EXPECT_EQ(plain.attributes().size(), 2u);
    ASSERT_TRUE(plain.getLongname().has_value());
    // Version 3 attributes carry numeric ids but no user name, so the name has to come from the
    // long name. The expected value holds only when the test runs as root.
    EXPECT_EQ(plain.attributes().username(), "root") << *plain.getLongname();
    EXPECT_TRUE(plain.attributes().isFile());
    EXPECT_EQ(ch.getAttributes(server->path(japanese)).size(), 1u);
}

TEST_F(OpenSshServer, NamesTheCharsetCannotHoldAreNeverSent) {
    auto& ch = *server->channel;
    // The name requested below has two characters outside ISO-8859-1. With a question mark put in
    // for each it would become exactly this file's name, and the request would wrongly succeed.
    std::ofstream(server->process.dir() / "??.txt") << "other file";
    ch.setCharsetEncoding("ISO-8859-1");
    try {
        ch.getAttributes(server->path("\xE6\x97\xA5\xE6\x9C\xAC.txt"));
        FAIL() << "a substituted name would have matched ??.txt";
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_INVALID_FILENAME);
    }
    ch.setCharsetEncoding("UTF-8");
    // The byte 0xFF never occurs in valid UTF-8, so this name is refused under the default charset
    // too.
    EXPECT_THROW(ch.getAttributes(server->path("bad\xFF")), SftpStatusException);
    EXPECT_THROW(ch.setCharsetEncoding("no-such-charset"), IOException);
    EXPECT_EQ(ch.getCharsetEncoding(), "UTF-8");
    EXPECT_FALSE(ch.isClosed());
}

TEST_F(OpenSshServer, ThreadsShareTheChannel) {
    auto& ch = *server->channel;
    const auto data = randomBytes(1 << 20, 3);
    {
        auto out = ch.openFile(server->path("shared"), WRITE_CREATE_TRUNCATE);
        out->write(0, data);
        out->close();
    }
    std::vector<std::future<bool>> results;
    for (int t = 0; t < 8; ++t) {
        // The loop variable t is captured by value because it changes while the tasks run. The
        // rest is captured by reference and outlives them, since every future is collected before
        // the test returns.
        results.push_back(std::async(std::launch::async, [&, t] {
            auto in = ch.openFile(server->path("shared"), SftpChannel::OPEN_READ);
            bool ok = true;
            for (int i = 0; i < 5; ++i) {
                // The largest offset is 7 * 4099 + 4 * 65537 = 290841, so every read gets its full
                // 200000 bytes from the 1048576-byte file. That exceeds one READ, so replies for
                // different threads can interleave.
                const uint64_t off = uint64_t(t * 4099 + i * 65537) % data.size();
                std::vector<uint8_t> buf(200000);
                const long n = in->read(off, buf);
                const size_t expect = std::min<size_t>(buf.size(), data.size() - off);
                // The length is compared first, so a result of -1 never reaches the iterator
                // arithmetic.
                ok = ok && n == long(expect) &&
                     std::equal(buf.begin(), buf.begin() + n, data.begin() + ptrdiff_t(off));
                ok = ok && ch.getAttributes(server->path("shared")).size() == data.size();
            }
            in->close();
            return ok;
        }));
    }
    for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST_F(OpenSshServer, CloseEndsEveryWaitOnAStoppedServer) {
    auto& ch = *server->channel;
    auto handle = ch.openFile(server->path("f"), WRITE_CREATE_TRUNCATE);
    // SIGSTOP freezes the server but leaves its socket open, so neither a reply nor an end of
    // stream arrives and the requests stay pending.
    kill(server->process.pid(), SIGSTOP);
    std::vector<std::future<std::string>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            try {
                ch.getAttributes(server->path("f"));
                return std::string("answered");
            } catch (const SshException& e) {
                return std::string(e.what());
            }
        }));
    }
    // Every waiter has sent its request before the close (one that came after would fail at
    // once, with another text).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ch.pendingRequests() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ch.pendingRequests(), 3u);
    ch.close();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(w.get(), "The channel unexpectedly terminated");
    }
    EXPECT_TRUE(ch.isClosed());
    // A handle on a closed channel fails at once, it does not wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(handle->close(), IOException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A stopped process does not act on most signals until it is continued, so the server is
    // resumed before the fixture is torn down.
    kill(server->process.pid(), SIGCONT);
}

TEST_F(OpenSshServer, ServerExitFailsWaitersAndLaterRequests) {
    auto& ch = *server->channel;
    server->process.killAndReap();
    // Either the send or the read finds the server gone; the request fails, nothing hangs.
    try {
        ch.getAttributes(server->path("."));
        FAIL();
    } catch (const SshException& e) {
        EXPECT_TRUE(e.getReason() == SshException::UNEXPECTED_TERMINATION ||
                    e.getReason() == SshException::INTERNAL_ERROR)
            << e.getReason();
    }
    EXPECT_TRUE(ch.isClosed());
    EXPECT_THROW(ch.getAttributes("/"), SshException);
}

// The test parameter is the protocol version, which Server offers before the channel is opened.
class VersionedServer : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (!available(tarnwell::test::GREEN_END_SFTP_SERVER)) GTEST_SKIP() << "no v3-v6 server";
        server = std::make_unique<Server>(SftpServerProcess::greenEnd(), GetParam());
    }
    std::unique_ptr<Server> server;
};

TEST_P(VersionedServer, AttributesLinksAndTransfersPerVersion) {
    const int v = GetParam();
    auto& ch = *server->channel;
    EXPECT_EQ(ch.getVersion(), v);
    EXPECT_EQ(ch.getCharsetEncoding(), "UTF-8");
    // Version 5 matches neither branch, so nothing is asserted about its capabilities.
    if (v == 6) {
        // "supported2" decoded into the capabilities.
        EXPECT_TRUE(ch.getCapabilities().supportedAttributeMask.has_value());
        EXPECT_TRUE(ch.getCapabilities().extensionNames.contains("hardlink@openssh.com"));
    } else if (v < 5) {
        EXPECT_FALSE(ch.getCapabilities().supportedAttributeMask.has_value());
    }

    const auto data = randomBytes(500001, unsigned(v));
    auto out = ch.openFile(server->path("f.bin"), WRITE_CREATE_TRUNCATE);
    out->write(0, data);
    out->close();
    EXPECT_EQ(readLocal(server->process.dir() / "f.bin"), data);
    auto in = ch.openFile(server->path("f.bin"), SftpChannel::OPEN_READ);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(in->read(0, back), long(data.size()));
    EXPECT_EQ(back, data);
    in->close();

    auto attrs = ch.getAttributes(server->path("f.bin"));
    EXPECT_TRUE(attrs.isFile());
    EXPECT_EQ(attrs.size(), data.size());
    struct stat st {};
    // The local stat of the same file supplies the expected times, down to the nanosecond.
    ASSERT_EQ(::stat((server->process.dir() / "f.bin").c_str(), &st), 0);
    ASSERT_TRUE(attrs.lastModifiedTime().has_value());
    EXPECT_EQ(attrs.lastModifiedTime()->seconds, st.st_mtim.tv_sec);
    // From version 4 on, owners travel as names; version 3 sends numeric ids. Both expectations
    // need the test to run as root. Nanoseconds are compared only if the reply flags subsecond
    // times, and must otherwise be 0.
    if (v >= 4) {
        EXPECT_EQ(attrs.username(), "root");
        const bool subsecond = attrs.isFlagSet(SftpFileAttributes::SUBSECOND_TIMES);
        EXPECT_EQ(attrs.lastModifiedTime()->nanos, subsecond ? uint32_t(st.st_mtim.tv_nsec) : 0u);
    } else {
        EXPECT_EQ(attrs.uid(), 0);
    }

    // The link is made at the link path, pointing at the target, whatever the version's request.
    ch.createSymbolicLink(server->path("link"), "f.bin");
    EXPECT_EQ(fs::read_symlink(server->process.dir() / "link"), "f.bin");
    EXPECT_TRUE(ch.getLinkAttributes(server->path("link")).isLink());

    // Version 3 has a single flag covering access and modification time together, so both are set
    // and ACMODTIME is added only below version 4. The value also fits version 3's 32-bit seconds
    // field.
    ch.setAttributes(server->path("f.bin"),
                     SftpFileAttributesBuilder()
                         .withLastAccessTime(SftpTime{1600000000, 0})
                         .withLastModifiedTime(SftpTime{1600000000, 0})
                         .addFlags(v < 4 ? SftpFileAttributes::ACMODTIME : 0)
                         .build());
    EXPECT_EQ(ch.getAttributes(server->path("f.bin")).lastModifiedTime()->seconds, 1600000000);

    auto dir = ch.openDirectory(server->process.dir().string());
    std::vector<SftpFile> entries;
    while (dir->listChildren(entries) >= 0) {
    }
    dir->close();
    bool found = false;
    for (auto& e : entries) {
        if (e.getFilename() == "link") {
            found = true;
            // The listing has to describe the link itself, not the regular file it points to.
            EXPECT_TRUE(e.attributes().isLink());
        }
    }
    EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionedServer, ::testing::Values(3, 4, 5, 6));
