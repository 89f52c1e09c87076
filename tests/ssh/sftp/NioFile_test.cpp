// Local files and their sandbox over temporary trees.
#include "ssh/sftp/NioFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "ssh/common/PermissionDeniedException.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh tree in which root is the home folder and its siblings lie outside. The
// two factories share that home and differ only in the sandbox, so one path can be tried both
// ways.
class NioFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        // The random number keeps overlapping runs out of each other's tree, which TearDown
        // deletes whole.
        base = fs::temp_directory_path() / ("tw-niofile-" + std::to_string(rd()));
        root = base / "data";
        fs::create_directories(root / "inside");
        // The name begins with "data" like the root, so a sandbox comparing bare string prefixes
        // without the separator would wrongly let it in.
        fs::create_directories(base / "database");
        fs::create_directories(base / "elsewhere");
        std::ofstream(root / "inside" / "f.txt") << "f";
        std::ofstream(base / "elsewhere" / "secret") << "s";
        // Three links for the sandbox to judge: this one leads to an existing file outside the
        // root.
        fs::create_symlink(base / "elsewhere" / "secret", root / "out-link");
        // The target is missing but would lie at root/inside/not-yet, so the link stays within the
        // root.
        fs::create_symlink("inside/not-yet", root / "dangling-in");
        // Read from root, this gives base/elsewhere/none, which is outside even though nothing
        // exists there.
        fs::create_symlink("../elsewhere/none", root / "dangling-out");
        sandboxed = NioFileFactoryBuilder::create().withHome(root).withSandbox(true).build();
        open = NioFileFactoryBuilder::create().withHome(root).build();
    }
    // remove_all deletes symbolic links themselves and does not follow them, so links pointing out
    // of the tree do no harm here.
    void TearDown() override { fs::remove_all(base); }

    // "" when the sandbox lets the path through, else its refusal.
    std::string verdict(const std::string& path) {
        try {
            // The answer of exists() is dropped: a missing file still counts as let through. Both
            // calls sit in the try block, so a refusal from either one is caught, while any other
            // exception escapes and fails the test.
            sandboxed->getFile(path)->exists();
            return "";
        } catch (const PermissionDeniedException& e) {
            return e.what();
        }
    }

    fs::path base, root;
    std::shared_ptr<NioFileFactory> sandboxed, open;
};

TEST_F(NioFileTest, TheSandboxAdmitsOnlyDestinationsUnderItsRoot) {
    // Refusals are compared whole. They give the normalised path asked for and then its
    // destination; for "../etc/passwd" both are base/etc/passwd, while for out-link the second is
    // the secret file.
    const std::string prefix =
        "You cannot access paths outside of the sandbox path " + root.string() + ". The path ";
    const struct {
        // An empty path means the home folder, which is the sandbox root itself and so allowed.
        std::string path;
        std::string refusal;  // "" for allowed
    } cases[] = {
        {"", ""},
        {"inside/f.txt", ""},
        {"new/deeper/file.txt", ""},  // built from the existing ancestor
        {(root / "inside").string(), ""},
        {"dangling-in", ""},  // a relative target, against the link's directory
        {"../data/inside", ""},
        {"../etc/passwd", prefix + (base / "etc/passwd").string() + " resolves to " +
                              (base / "etc/passwd").string() + "."},
        {(base / "database").string(), prefix + (base / "database").string() + " resolves to " +
                                           (base / "database").string() + "."},
        {"out-link", prefix + (root / "out-link").string() + " resolves to " +
                         (base / "elsewhere" / "secret").string() + "."},
        {"dangling-out", prefix + (root / "dangling-out").string() + " resolves to " +
                             (base / "elsewhere" / "none").string() + "."},
        {"/etc/passwd", prefix + "/etc/passwd resolves to /etc/passwd."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.path), c.refusal) << c.path;
        // Without the sandbox every path is accepted.
        EXPECT_NO_THROW(open->getFile(c.path)->exists()) << c.path;
    }
}

TEST_F(NioFileTest, ChainsOfDanglingLinksAreFollowedUpToALimit) {
    // Makes links that each point to the next number and returns the first name. With two links,
    // name0 leads to name1 and name1 to name2, which is never created, so the chain ends dangling
    // inside the root.
    auto chain = [&](const std::string& name, int links) {
        for (int i = 0; i < links; ++i) {
            fs::create_symlink(name + std::to_string(i + 1), root / (name + std::to_string(i)));
        }
        return name + "0";
    };
    // The limit lies between these two cases: 32 links are followed to the missing ok32, and one
    // more is refused.
    EXPECT_EQ(verdict(chain("ok", 32)), "");
    const std::string tooLong = chain("deep", 33);
    const std::string refusal = verdict(tooLong);
    // Two fragments are looked for instead of the whole message, which leaves the text between
    // them open.
    EXPECT_NE(refusal.find(". The path " + (root / tooLong).string() + " could not be validated: "),
              std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find(": Too many levels of symbolic links"), std::string::npos) << refusal;
}

TEST_F(NioFileTest, OperationsOnTreesAndNames) {
    // A listing fails as a whole when one entry leads outside.
    EXPECT_THROW(sandboxed->getFile("")->getChildren(1000), PermissionDeniedException);
    auto inside = sandboxed->getFile("inside");
    ASSERT_EQ(inside->getChildren(1000).size(), 1u);
    EXPECT_EQ(inside->getChildren(1000)[0]->getName(), "f.txt");
    // The root holds four entries, inside and three links, so a maximum of 2 has to throw instead
    // of giving a shortened list.
    EXPECT_THROW(open->getFile("")->getChildren(2), IOException);  // more than the maximum

    // A file already has this name, so no folder is made and the result is false, not an
    // exception. The length checked next shows that the file was left alone.
    EXPECT_FALSE(open->getFile("inside/f.txt")->createFolder());
    EXPECT_EQ(open->getFile("inside/f.txt")->length(), 1);
    // Neither a nor b exists yet, so the missing parents have to be made too.
    EXPECT_TRUE(open->getFile("a/b/c")->createFolder());
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));

    // The root directory has no last element and so an empty name, while a trailing slash does not
    // hide the name before it.
    EXPECT_EQ(open->getFile("/")->getName(), "");
    EXPECT_EQ(open->getFile("inside/")->getName(), "inside");
    // An absolute argument replaces the folder it is resolved against; a relative one is joined
    // and normalised, so inside/../x becomes x under the root.
    EXPECT_EQ(open->getFile("inside")->resolveFile("/etc")->getAbsolutePath(), "/etc");
    EXPECT_EQ(open->getFile("inside")->resolveFile("../x")->getAbsolutePath(),
              (root / "x").string());
    // Resolving from an admitted file does not carry its admission over: the result is checked
    // against the sandbox again.
    EXPECT_THROW(sandboxed->getFile("inside")->resolveFile("/etc"), PermissionDeniedException);

    // Attributes of the path itself: a link is one, not its target.
    fs::permissions(root / "inside" / "f.txt", fs::perms::owner_read | fs::perms::group_read);
    const auto file = open->getFile("inside/f.txt")->getAttributes();
    EXPECT_EQ(file.getType(), SftpFileType::REGULAR);
    EXPECT_EQ(file.getSize(), std::optional<std::uint64_t>(1));
    // A dash for a regular file, then read for owner and group as set above, and nothing for
    // others.
    EXPECT_EQ(file.toPermissionsString(), "-r--r-----");
    EXPECT_TRUE(file.hasLastModifiedTime());
    EXPECT_EQ(open->getFile("inside")->getAttributes().getType(), SftpFileType::DIRECTORY);
    EXPECT_EQ(open->getFile("out-link")->getAttributes().getType(), SftpFileType::SYMLINK);
    EXPECT_EQ(open->getFile("/dev/null")->getAttributes().getType(), SftpFileType::SPECIAL);
    EXPECT_THROW(open->getFile("nothing")->getAttributes(), FileNotFoundException);

    // Writes never go through a link.
    EXPECT_THROW(open->getFile("out-link")->getOutputStream(), IOException);
    // Opening for output normally empties a file, so the target is read back to show that the
    // refusal came before any truncation.
    std::ifstream secret(base / "elsewhere" / "secret");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "s");
}

// What a stream open did, bounded: "ok", "refused: <message>", or "blocked" when it was still
// waiting after a few seconds (it is then released by opening the FIFO's other end).
template <class Open>
std::string boundedOpen(Open open, const fs::path& fifo) {
    // The async policy forces a separate thread; a deferred task would never become ready in the
    // timed wait below. Capturing by reference is sound because both ways out of this function
    // wait for the thread to finish.
    auto done = std::async(std::launch::async, [&]() -> std::string {
        try {
            open();
            return "ok";
        } catch (const IOException& e) {
            return std::string("refused: ") + e.what();
        }
    });
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return done.get();
    // Neither open can block. The read end succeeds without a writer and frees a stuck writer;
    // with it held, the write end succeeds too and frees a stuck reader. In the opposite order the
    // write end could fail for want of a reader.
    const int a = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int b = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // Both ends stay open until the thread is done, so they are closed only after this wait.
    done.wait();
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
    return "blocked";
}

TEST_F(NioFileTest, StreamsJudgeTheOpenedFileAndNeverWait) {
    const fs::path fifo = root / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, root / "pipe-link");
    // The message names the path as it was asked for: through pipe-link it says pipe-link, not the
    // FIFO behind it.
    const std::string refusedFifo = "refused: " + fifo.string() + " is not a regular file";
    const struct {
        const char* path;
        bool write;
        std::string outcome;
    } cases[] = {
        {"pipe", false, refusedFifo},
        {"pipe-link", false,
         "refused: " + (root / "pipe-link").string() + " is not a regular file"},
        {"pipe", true, refusedFifo},  // no reader
        {"inside", false, "refused: " + (root / "inside").string() + " is not a regular file"},
        {"/dev/null", false, "refused: /dev/null is not a regular file"},
        {"/dev/null", true, "refused: /dev/null is not a regular file"},
        {"inside/f.txt", false, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.write ? " (write)" : " (read)"));
        auto file = open->getFile(c.path);
        // The returned stream is dropped at once, so only the opening is judged. The file object
        // is made outside, which keeps that step out of the timed part.
        auto stream = [&] {
            if (c.write) {
                file->getOutputStream();
            } else {
                file->getInputStream();
            }
        };
        EXPECT_EQ(boundedOpen(stream, fifo), c.outcome);
    }
    // A FIFO with a reader opens for writing at once, and is refused before a byte goes in.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Without a reader, a non-blocking open for writing fails by itself with ENXIO. The descriptor
    // held here removes that cause, which leaves the file type as the ground for refusal.
    EXPECT_EQ(boundedOpen([&] { open->getFile("pipe")->getOutputStream(); }, fifo), refusedFifo);
    ::close(reader);

    // A regular file reads from the start and is emptied for writing; the descriptors wait as
    // ordinary ones do.
    auto in = open->getFile("inside/f.txt")->getInputStream();
    EXPECT_EQ(::fcntl(in->fd(), F_GETFL) & O_NONBLOCK, 0);
    std::uint8_t byte = 0;
    // This read has to come before the output stream is opened, since that empties the file.
    EXPECT_EQ(in->read(std::span<std::uint8_t>(&byte, 1)), 1);
    EXPECT_EQ(byte, 'f');
    auto out = open->getFile("inside/f.txt")->getOutputStream();
    EXPECT_EQ(::fcntl(out->fd(), F_GETFL) & O_NONBLOCK, 0);
    // Nothing has been written and the stream is still open, so the size of 0 comes from the
    // opening alone.
    EXPECT_EQ(fs::file_size(root / "inside" / "f.txt"), 0u);
}

// Another user's link on a path fails whatever reads, writes or lists through it, naming it; the
// link itself can still be looked at, and this user's links (here root's) lead where they point.
TEST_F(NioFileTest, AnotherUsersLinkIsFollowedByNoOperation) {
    // Giving a link to another owner takes root's rights, so the test is skipped for ordinary
    // users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's link needs root to make";
    // The result points to static storage that a later lookup may overwrite. Its ids are used just
    // below, before any operation under test runs.
    const passwd* other = ::getpwnam(tarnwell::test::localAccount("tarnwellflip").user.c_str());
    ASSERT_NE(other, nullptr);
    fs::create_symlink(base / "elsewhere", root / "theirs");
    fs::create_symlink(base / "elsewhere" / "secret", root / "their-file");
    for (const char* link : {"theirs", "their-file"}) {
        // lchown changes the owner of the link itself; chown would follow it and hand over the
        // target instead.
        ASSERT_EQ(::lchown((root / link).c_str(), other->pw_uid, other->pw_gid), 0);
    }
    // This link keeps the owner running the test, and its target passes through ".." before ending
    // at inside.
    fs::create_symlink("inside/../inside", root / "mine");
    // The link points to itself, so following it can never reach a file.
    fs::create_symlink("self", root / "self");

    // The error names the link that stopped the walk, not the full path: asking for theirs/secret
    // reports theirs.
    const std::string theirs = (root / "theirs").string() +
                               " is a symbolic link that another user made; it is not followed";
    const std::string theirFile = (root / "their-file").string() +
                                  " is a symbolic link that another user made; it is not followed";
    const struct {
        const char* what;
        std::function<void()> op;
        std::string error;  // "" when it goes through
    } cases[] = {
        {"exists, on the way", [&] { open->getFile("theirs/secret")->exists(); }, theirs},
        {"exists, the last element", [&] { open->getFile("their-file")->exists(); }, theirFile},
        {"isDirectory", [&] { open->getFile("theirs")->isDirectory(); }, theirs},
        {"length", [&] { open->getFile("their-file")->length(); }, theirFile},
        {"read", [&] { open->getFile("their-file")->getInputStream(); }, theirFile},
        {"write", [&] { open->getFile("theirs/new")->getOutputStream(); }, theirs},
        {"list", [&] { open->getFile("theirs")->getChildren(1000); }, theirs},
        {"make a folder", [&] { open->getFile("theirs/made")->createFolder(); }, theirs},
        {"the link's own attributes", [&] { open->getFile("their-file")->getAttributes(); }, ""},
        {"our link, with .. in it", [&] { open->getFile("mine/f.txt")->getInputStream(); }, ""},
        {"a loop", [&] { open->getFile("self")->exists(); },
         (root / "self").string() + ": Too many levels of symbolic links"},
    };
    // Even questions such as exists and isDirectory have to throw on a foreign link; a plain false
    // would pass it off as a missing file or one of another kind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty when the operation goes through, matching the "" in the table. Only an
        // IOException is turned into text; other exceptions fail the test.
        std::string error;
        try {
            c.op();
        } catch (const IOException& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
    // An operation that created its target first and threw afterwards would satisfy the table, so
    // the folder behind the link is checked for leftovers.
    EXPECT_FALSE(fs::exists(base / "elsewhere" / "new"));
    EXPECT_FALSE(fs::exists(base / "elsewhere" / "made"));
    // Listing through our own link works and finds the one file in inside.
    EXPECT_EQ(open->getFile("mine")->getChildren(1000).size(), 1u);
}

}  // namespace
}  // namespace tarnwell::ssh
