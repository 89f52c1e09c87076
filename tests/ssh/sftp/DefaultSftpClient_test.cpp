#include "ssh/sftp/DefaultSftpClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ssh/common/ByteArrayWriter.h"
#include "ssh/common/Exceptions.h"
#include "ssh/common/SshException.h"
#include "ssh/sftp/SftpExtensions.h"
#include "ssh/sftp/SftpFileFilter.h"
#include "ssh/sftp/SftpStatusException.h"
#include "ssh/sftp/ScriptedSftpServer.h"
#include "ssh/sftp/SftpServerProcess.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;
using test::SftpServerProcess;

// A client on a local server over pipes, its working directory the server's folder.
struct Session {
    explicit Session(std::vector<std::string> argv, int version = 0) : server(std::move(argv)) {
        auto transport = server.transport();
        if (version) {
            test::offerVersion(*transport, version);
        }
        channel = SftpChannel::open(std::move(transport));
        client = DefaultSftpClient::over(channel, server.dir().string());
    }
    std::string dir() const { return server.dir().string(); }
    void write(const std::string& name, const std::string& content = "x") const {
        std::ofstream(server.dir() / name) << content;
    }

    SftpServerProcess server;
    std::shared_ptr<SftpChannel> channel;
    std::shared_ptr<DefaultSftpClient> client;
};

bool haveServer(const char* path) { return ::access(path, X_OK) == 0; }

std::vector<std::string> namesOf(const std::vector<SftpFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        out.push_back(f.getFilename());
    }
    std::sort(out.begin(), out.end());
    return out;
}

int statusOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const SftpStatusException& e) {
        return e.getStatus();
    }
    return -1;
}

class OpenSshClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!haveServer(test::OPENSSH_SFTP_SERVER)) {
            GTEST_SKIP() << "no " << test::OPENSSH_SFTP_SERVER;
        }
        s = std::make_unique<Session>(SftpServerProcess::openssh());
    }
    std::unique_ptr<Session> s;
};

TEST_F(OpenSshClientTest, PathsResolveAgainstTheWorkingDirectoryBySegments) {
    struct Case {
        std::string cwd, path, resolved;
    };
    const Case cases[] = {
        {"/home/alice", "docs", "/home/alice/docs"},
        {"/home/alice/", "docs", "/home/alice/docs"},
        {"/", "docs/", "/docs"},
        {"/home/alice", "/etc/", "/etc"},
        {"/home/alice", "/", "/"},
        {"/home/alice", "", "/home/alice"},
        {"/home/alice", "a//", "/home/alice/a/"},
        {"/home/alice", ".", "/home/alice/."},
        {"", "docs/x", "docs/x"},
        {"projects", "projects/x", "projects/x"},
        // Not inside "projects": a text prefix is not a path prefix.
        {"projects", "projects2/x", "projects/projects2/x"},
        {"/home/alice", "/home/alicex", "/home/alicex"},
        // The Windows-root forms count only on a server with Windows-style paths.
        {"/data", "C:/Users", "/data/C:/Users"},
        {"/data", "C:x", "/data/C:x"},
        {"/data", "ab\\x", "/data/ab\\x"},
    };
    for (const auto& c : cases) {
        auto client = DefaultSftpClient::over(s->channel, c.cwd);
        EXPECT_EQ(client->resolveRemotePath(c.path), c.resolved) << c.cwd << " + " << c.path;
    }
    auto rooted = DefaultSftpClient::over(s->channel, "/data", {"vol:"});
    EXPECT_EQ(rooted->resolveRemotePath("vol:x"), "vol:x");
}

TEST_F(OpenSshClientTest, ChangingDirectoryChecksTheTargetAndKeepsTheOldOneOnFailure) {
    s->write("notes.txt");
    fs::create_directory(s->server.dir() / "docs");
    auto& c = *s->client;
    EXPECT_EQ(c.pwd(), s->dir());
    c.cd("docs");
    EXPECT_EQ(c.pwd(), s->dir() + "/docs");
    EXPECT_EQ(c.currentDirectory(), s->dir() + "/docs");
    c.cd("..");
    EXPECT_EQ(c.currentDirectory(), s->dir());
    try {
        c.cd("notes.txt");
        FAIL();
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_FAILURE);
        // The client's own refusal: no word of the server.
        EXPECT_STREQ(e.what(), "notes.txt is not a directory");
    }
    EXPECT_EQ(statusOf([&] { c.cd("missing"); }), SftpStatusException::SSH_FX_NO_SUCH_FILE);
    EXPECT_EQ(c.currentDirectory(), s->dir());
    // The server's default directory is its working directory here.
    c.cd("");
    EXPECT_EQ(c.currentDirectory(), s->dir());
}

TEST_F(OpenSshClientTest, AfterCloseEveryPathOperationFailsWithoutSending) {
    s->client->close();
    for (auto op : std::vector<std::function<void()>>{
             [&] { s->client->stat("x"); }, [&] { s->client->ls(); },
             [&] { s->client->mkdir("d"); }, [&] { s->client->rm("x", true, true); },
             [&] { s->client->openFile("x", 1); }}) {
        try {
            op();
            ADD_FAILURE();
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::CONNECTION_CLOSED);
            EXPECT_STREQ(e.what(), "The SFTP connection has been closed");
        }
    }
}

TEST_F(OpenSshClientTest, FilteredListingsFallBackToLocalMatching) {
    fs::create_directory(s->server.dir() / "list");
    for (const char* n : {"notes.txt", "NOTES.TXT", "abc", "xabc"}) {
        s->write(std::string("list/") + n);
    }
    auto& c = *s->client;
    c.cd("list");
    EXPECT_EQ(namesOf(c.ls(".", "*.txt", false, 0)),
              (std::vector<std::string>{"NOTES.TXT", "notes.txt"}));
    EXPECT_EQ(namesOf(c.ls(".", "a.*", true, 0)), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(namesOf(c.ls(".", "*", false, 0)),
              (std::vector<std::string>{".", "..", "NOTES.TXT", "abc", "notes.txt", "xabc"}));
    EXPECT_EQ(c.ls(".", "*", false, 1).size(), 6u);  // the first page is kept whole
    EXPECT_THROW(c.ls(".", "(a", true, 0), IllegalArgumentException);
    EXPECT_THROW(c.ls(".", "[a", false, 0), IllegalArgumentException);
    // Each listing closed its handles: the session still lists.
    EXPECT_EQ(c.ls().size(), 6u);
}

TEST_F(OpenSshClientTest, ListedEntriesCarryTheListedPathAsTheClientFormsIt) {
    fs::create_directories(s->server.dir() / "list" / "sub");
    fs::create_directory_symlink("list", s->server.dir() / "link");
    s->write("list/notes.txt");
    auto& c = *s->client;
    c.cd("list");
    const std::string cwd = c.currentDirectory();
    // The path as resolved against the working directory, never the server's canonical one.
    const std::pair<std::string, std::string> cases[] = {
        {".", cwd + "/."},
        {"./", cwd + "/."},
        {"sub/..", cwd + "/sub/.."},
        {s->dir() + "/link", s->dir() + "/link"},
        {s->dir() + "/link/", s->dir() + "/link"},
    };
    for (const auto& [path, directory] : cases) {
        for (bool filtered : {false, true}) {
            auto files = filtered ? c.ls(path, "*.txt", false, 0) : c.ls(path);
            auto it = std::find_if(files.begin(), files.end(),
                                   [](const SftpFile& f) { return f.getFilename() == "notes.txt"; });
            ASSERT_NE(it, files.end()) << path;
            EXPECT_EQ(it->getAbsolutePath(), directory + "/notes.txt")
                << path << (filtered ? " filtered" : "");
        }
    }
}

TEST_F(OpenSshClientTest, MkdirsCreatesWhatIsMissingAndReportsWhatCannotBeCreated) {
    auto& c = *s->client;
    c.mkdirs("a/b/c");
    EXPECT_TRUE(fs::is_directory(s->server.dir() / "a/b/c"));
    c.mkdirs("a/b/c");
    c.mkdirs(s->dir() + "//a//d/");
    EXPECT_TRUE(fs::is_directory(s->server.dir() / "a/d"));
    EXPECT_EQ(statusOf([&] { c.mkdir("a"); }), SftpStatusException::SSH_FX_FAILURE);
    s->write("plain");
    EXPECT_NE(statusOf([&] { c.mkdirs("plain/sub"); }), -1);
}

TEST_F(OpenSshClientTest, RemovalNeverFollowsALinkAndHandlesDeepTrees) {
    auto root = s->server.dir();
    fs::create_directories(root / "target/inner");
    std::ofstream(root / "target/inner/keep") << "k";
    fs::create_directory_symlink(root / "target", root / "link");
    s->client->rm("link", true, true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::exists(root / "target/inner/keep"));

    // Deeper than any stack would allow for one frame per level of recursion.
    fs::path deep = root / "deep";
    std::string rel = "deep";
    for (int i = 0; i < 60; ++i) {
        rel += "/d";
    }
    fs::create_directories(root / rel);
    std::ofstream(root / rel / "f") << "f";
    fs::create_directory_symlink(root / "target", root / "deep/d/escape");
    s->client->rm("deep", true, true);
    EXPECT_FALSE(fs::exists(deep));
    EXPECT_TRUE(fs::exists(root / "target/inner/keep"));

    fs::create_directories(root / "t/sub");
    std::ofstream(root / "t/file") << "f";
    EXPECT_EQ(statusOf([&] { s->client->rm("t", false, false); }),
              SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(statusOf([&] { s->client->rm("t", true, false); }),
              SftpStatusException::SSH_FX_FAILURE);
    EXPECT_TRUE(fs::exists(root / "t/sub"));
    s->write("plain");
    EXPECT_EQ(statusOf([&] { s->client->rmdir("plain"); }),
              SftpStatusException::SSH_FX_NOT_A_DIRECTORY);
}

TEST_F(OpenSshClientTest, RenameMovesIntoDirectoriesAndRefusesToReplaceWithoutPosix) {
    s->write("a", "A");
    s->write("b", "B");
    fs::create_directory(s->server.dir() / "d");
    auto& c = *s->client;
    try {
        c.rename("a", "b", false);
        FAIL();
    } catch (const SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS);
        EXPECT_STREQ(e.what(), "File already exists: b already exists on the remote filesystem");
    }
    c.rename("a", "b", true);
    c.rename("b", "d", false);
    EXPECT_TRUE(fs::exists(s->server.dir() / "d/b"));
    EXPECT_FALSE(fs::exists(s->server.dir() / "a"));
}

TEST_F(OpenSshClientTest, OwnershipInVersionThreeNeedsNumbersAndKeepsTheCurrentGroup) {
    s->write("f");
    auto& c = *s->client;
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    c.chown(uid, "f");
    c.chown(uid, gid, "f");
    EXPECT_EQ(statusOf([&] { c.chown("alice", "f"); }), SftpStatusException::SSH_FX_OWNER_INVALID);
    EXPECT_EQ(statusOf([&] { c.chown(uid, "staff", "f"); }),
              SftpStatusException::SSH_FX_GROUP_INVALID);
    struct stat st {};
    ASSERT_EQ(::stat((s->server.dir() / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());

    c.chmod(PosixPermissionsBuilder::create().fromFileModeString("rw-r-----").build(), "f");
    ASSERT_EQ(::stat((s->server.dir() / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Set-id and sticky bits survive a change of the nine access bits.
    ASSERT_EQ(::chmod((s->server.dir() / "f").c_str(), 04755), 0);
    fs::create_directory(s->server.dir() / "shared");
    ASSERT_EQ(::chmod((s->server.dir() / "shared").c_str(), 01777), 0);
    c.chmod(PosixPermissionsBuilder::create().fromFileModeString("rwx------").build(), "f");
    c.chmod(PosixPermissionsBuilder::create().fromFileModeString("rwxrwx---").build(), "shared");
    ASSERT_EQ(::stat((s->server.dir() / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04700u);
    ASSERT_EQ(::stat((s->server.dir() / "shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01770u);
    EXPECT_EQ(statusOf([&] {
                  c.chmod(PosixPermissionsBuilder::create().build(), "missing");
              }),
              SftpStatusException::SSH_FX_NO_SUCH_FILE);
}

TEST_F(OpenSshClientTest, SymlinksResolveTheTargetUnlessRelative) {
    s->write("data");
    s->client->symlink("data", "abs");
    s->client->relativeSymlink("data", "rel");
    EXPECT_EQ(fs::read_symlink(s->server.dir() / "abs"), s->server.dir() / "data");
    EXPECT_EQ(fs::read_symlink(s->server.dir() / "rel"), "data");
    EXPECT_EQ(s->client->statLink("abs").getType(), SftpFileType::SYMLINK);
    EXPECT_EQ(s->client->stat("abs").getType(), SftpFileType::REGULAR);
}

TEST(GreenEndClientTest, VersionSixCarriesNamesAndLinksTheRightWayRound) {
    if (!haveServer(test::GREEN_END_SFTP_SERVER)) {
        GTEST_SKIP() << "no " << test::GREEN_END_SFTP_SERVER;
    }
    Session s(SftpServerProcess::greenEnd());
    ASSERT_EQ(s.channel->getVersion(), 6);
    s.write("data");
    s.client->symlink("data", "ln");
    EXPECT_EQ(fs::read_symlink(s.server.dir() / "ln"), s.server.dir() / "data");
    auto files = s.client->ls();
    auto it = std::find_if(files.begin(), files.end(),
                           [](const SftpFile& f) { return f.getFilename() == "data"; });
    ASSERT_NE(it, files.end());
    EXPECT_FALSE(it->getLongname());
    EXPECT_TRUE(it->getAttributes().hasUsername());
    ASSERT_EQ(::chmod((s.server.dir() / "data").c_str(), 02755), 0);
    s.client->chmod(PosixPermissionsBuilder::create().fromFileModeString("rw-------").build(),
                    "data");
    struct stat st {};
    ASSERT_EQ(::stat((s.server.dir() / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02600u);
    std::string owner = *s.client->stat("data").username();
    s.client->chown(owner, "data");
    s.client->mkdirs("x/y/z");
    s.client->rm("x", true, true);
    EXPECT_FALSE(fs::exists(s.server.dir() / "x"));
}

TEST(SftpFileFilterTest, PatternsMatchWholeNamesInLinearTime) {
    GlobSftpFileFilter txt("*.txt");
    EXPECT_TRUE(txt.matches("notes.txt"));
    EXPECT_TRUE(txt.matches("NOTES.TXT"));
    EXPECT_FALSE(txt.matches("notes.txt.bak"));
    RegexSftpFileFilter a("a.*");
    EXPECT_TRUE(a.matches("abc"));
    EXPECT_FALSE(a.matches("xabc"));
    EXPECT_FALSE(RegexSftpFileFilter("ABC").matches("abc"));
    // A name of the server's choosing against patterns that backtrack exponentially elsewhere.
    const std::string name(50000, 'a');
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(RegexSftpFileFilter("(a|b)*c").matches(name));
    EXPECT_TRUE(RegexSftpFileFilter("(a|aa)*").matches(name));
    EXPECT_FALSE(GlobSftpFileFilter("*a*a*a*a*a*b").matches(name));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(SftpLongNameTest, FormatsLikeAListingLineWithATwentyFourHourClock) {
    using namespace std::chrono;
    auto now = system_clock::now();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Ten days ago at 15:04 UTC.
    auto day = floor<days>(now) - days(10) + hours(15) + minutes(4);
    int64_t millis = duration_cast<milliseconds>(day.time_since_epoch()).count();
    auto attributes =
        SftpFileAttributesBuilder::ofType(SftpFileType::REGULAR)
            .withPermissions(PosixPermissionsBuilder::create().fromFileModeString("rw-r--r--").build())
            .withUsername("alice")
            .withGroup("staff")
            .withSize(4096)
            .withLastModifiedTime(SftpTime::fromMillis(millis))
            .build();
    std::string line = DefaultSftpClient::formatLongname(attributes, "notes.txt");
    EXPECT_EQ(line.substr(0, 33), "-rw-r--r-- 0 alice     staff     ");
    EXPECT_EQ(line.substr(33, 10), "      4096");
    EXPECT_NE(line.find(" 15:04 notes.txt"), std::string::npos) << line;

    int64_t nowMillis = duration_cast<milliseconds>(now.time_since_epoch()).count();
    auto text = [](int64_t ms) {
        return DefaultSftpClient::getModTimeString(SftpTime::fromMillis(ms));
    };
    EXPECT_EQ(DefaultSftpClient::getModTimeString(std::nullopt), "");
    EXPECT_NE(text(nowMillis - DefaultSftpClient::RECENT_MILLIS + 60000).find(':'),
              std::string::npos);
    EXPECT_EQ(text(nowMillis - DefaultSftpClient::RECENT_MILLIS - 60000).find(':'),
              std::string::npos);
    EXPECT_EQ(text(0), "Jan 01  1970");
}

TEST(SftpExtensionTest, EveryKnownExtensionAnswersItsWireName) {
    std::vector<std::string> names;
    for (const auto& e : knownSftpExtensions()) {
        names.push_back(e->getName());
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "copy-data", "copy-file", "check-file-handle", "check-file-name",
                         "hardlink@openssh.com", "md5-hash", "md5-hash-handle",
                         "posix-rename@openssh.com", "statvfs@openssh.com",
                         OpenDirectoryWithFilterExtension::NAME,
                         CreateMultipartFileExtension::NAME, OpenMultipartFileExtension::NAME}));
}

// A server that answers every READDIR the same way, for listings no real server sends.
struct EndlessDirectory {
    explicit EndlessDirectory(int entriesPerPage) {
        auto t = std::make_unique<test::ScriptedTransport>();
        transport = t.get();
        t->onMessage = [entriesPerPage](test::ScriptedTransport& tr,
                                        const std::vector<uint8_t>& m) {
            const int type = m[0];
            if (type == 1) {  // INIT
                tr.reply(2, std::nullopt, test::versionBody(3));
                return;
            }
            const uint32_t id = test::requestIdOf(m);
            ByteArrayWriter body;
            if (type == 16) {  // REALPATH
                body.writeInt(1);
                body.writeString("/dir");
                body.writeString("");
                body.writeInt(0);
                tr.reply(104, id, body.toByteArray());
            } else if (type == 17 || type == 7) {  // STAT, LSTAT: a directory
                body.writeInt(0x04);
                body.writeInt(040755);
                tr.reply(105, id, body.toByteArray());
            } else if (type == 11) {  // OPENDIR
                body.writeString("h");
                tr.reply(102, id, body.toByteArray());
            } else if (type == 12) {  // READDIR
                body.writeInt(entriesPerPage);
                for (int i = 0; i < entriesPerPage; ++i) {
                    body.writeString("f" + std::to_string(i));
                    body.writeString("");
                    body.writeInt(0);
                }
                tr.reply(104, id, body.toByteArray());
            } else {  // EXTENDED: unsupported; CLOSE and anything else: OK
                body.writeInt(type == 200 ? 8 : 0);
                body.writeString("");
                body.writeString("");
                tr.reply(101, id, body.toByteArray());
            }
        };
        channel = SftpChannel::open(std::move(t));
        client = DefaultSftpClient::over(channel, "/dir");
    }
    test::ScriptedTransport* transport;
    std::shared_ptr<SftpChannel> channel;
    std::shared_ptr<DefaultSftpClient> client;
};

TEST(SftpListingBoundsTest, EndlessListingsEndWithAnErrorAndTheSessionStaysUsable) {
    EndlessDirectory empty(0);
    try {
        empty.client->ls();
        FAIL();
    } catch (const SshException& e) {
        EXPECT_NE(std::string(e.what()).find("empty pages"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(empty.channel->isClosed());

    EndlessDirectory full(1000);
    try {
        full.client->ls();
        FAIL();
    } catch (const SshException& e) {
        EXPECT_NE(std::string(e.what()).find("maximumFiles"), std::string::npos) << e.what();
    }
    // A maximum ends the same listing after one page; so does a negative one.
    EXPECT_EQ(full.client->ls("/dir", "*", false, 10).size(), 1000u);
    EXPECT_EQ(full.client->ls("/dir", "f1*", false, -1).size(), 111u);
}

// The request types sent since `from`.
std::vector<int> typesSince(test::ScriptedTransport& transport, std::size_t from) {
    std::vector<int> types;
    auto sent = transport.sent();
    for (std::size_t i = from; i < sent.size(); ++i)
        types.push_back(sent[i][0]);
    return types;
}

TEST(SftpListingBoundsTest, ATakerThatStopsEndsTheListingThereAndClosesTheDirectory) {
    EndlessDirectory full(1000);
    auto& c = *full.client;
    constexpr int REALPATH = 16, STAT = 17, OPENDIR = 11, READDIR = 12, CLOSE = 4, EXTENDED = 200;
    struct Case {
        const char* name;
        std::function<void(const SftpClient::EntrySink&)> list;
        std::vector<int> requests;
    };
    const Case cases[] = {
        {"whole",
         [&](const auto& take) { c.list("/dir", take); },
         {REALPATH, STAT, OPENDIR, READDIR, READDIR, CLOSE}},
        {"working directory",
         [&](const auto& take) { c.list(take); },
         {REALPATH, STAT, OPENDIR, READDIR, READDIR, CLOSE}},
        // The STAT of the path as resolved comes first; only the fallback's open asks for the
        // canonical path.
        {"filtered",
         [&](const auto& take) { c.list("/dir", "f*", false, 0, take); },
         {STAT, EXTENDED, REALPATH, STAT, OPENDIR, READDIR, READDIR, CLOSE}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::size_t from = full.transport->sent().size();
        int taken = 0;
        k.list([&](SftpFile&& file) {
            EXPECT_EQ(file.getAbsolutePath(), "/dir/" + file.getFilename());
            return ++taken < 1500;
        });
        EXPECT_EQ(taken, 1500);
        EXPECT_EQ(typesSince(*full.transport, from), k.requests);
    }
    EXPECT_EQ(full.channel->pendingRequests(), 0u);
}

}  // namespace
}  // namespace tarnwell::ssh
