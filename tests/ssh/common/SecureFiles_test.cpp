// State folders and files are private whatever the umask; a folder others can write is tightened
// when it is ours and refused when it is not.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SecureFiles.h"
#include "support/SshTestServer.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class SecureFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tw-securefiles-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
        oldMask = ::umask(0);
    }
    void TearDown() override {
        ::umask(oldMask);
        fs::remove_all(dir);
    }
    fs::path dir;
    mode_t oldMask = 0;
};

TEST_F(SecureFilesTest, NewFoldersAndFilesArePrivateUnderAnOpenUmask) {
    const fs::path state = dir / "a" / "b" / "state";
    SecureFiles::ensurePrivateDirectory(state);
    for (const fs::path& p : {dir / "a", dir / "a" / "b", state}) {
        EXPECT_EQ(modeOf(p), 0700u) << p;
    }
    SecureFiles::writeAtomically(state / "file.json", std::string_view("{}"));
    EXPECT_EQ(modeOf(state / "file.json"), 0600u);
    const std::uint8_t secret[] = {1, 2, 3};
    EXPECT_TRUE(SecureFiles::createExclusively(state / "secret", secret));
    EXPECT_EQ(modeOf(state / "secret"), 0600u);
    SecureFiles::ensureDirectories(dir / "logs" / "x");
    EXPECT_EQ(modeOf(dir / "logs"), 0700u);
    EXPECT_EQ(modeOf(dir / "logs" / "x"), 0700u);
    // Only the files asked for are left: no temporary file beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 2);
    // Restricting a file never reaches through a link at its name.
    std::ofstream(dir / "elsewhere") << "x";
    ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0644), 0);
    fs::create_symlink(dir / "elsewhere", state / "link");
    SecureFiles::restrictPermissions(state / "link");
    EXPECT_EQ(modeOf(dir / "elsewhere"), 0644u);
}

TEST_F(SecureFilesTest, AnOpenFolderOfOursIsTightened) {
    const fs::path state = dir / "state";
    for (mode_t wide : {0777, 0775, 01777, 0722}) {
        fs::create_directories(state);
        ASSERT_EQ(::chmod(state.c_str(), wide), 0);
        SecureFiles::ensurePrivateDirectory(state);
        EXPECT_EQ(modeOf(state), 0700u) << std::oct << wide;
        ASSERT_EQ(::chmod(state.c_str(), wide), 0);
        SecureFiles::checkPrivateDirectory(state);
        EXPECT_EQ(modeOf(state), 0700u) << std::oct << wide;
    }
    // A folder only the owner writes keeps its mode.
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    SecureFiles::ensurePrivateDirectory(state);
    EXPECT_EQ(modeOf(state), 0755u);
}

// Whoever owns the folder can put anything in it, whatever its mode says today.
TEST_F(SecureFilesTest, AFolderOrFileOfAnotherUserIsRefusedAndLeftAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    const fs::path state = dir / "state";
    const std::string writable =
        ": other users can write to it and it belongs to another user; "
        "make it private (chmod 700) or choose another folder";
    const std::string foreign = ": it belongs to another user; choose another folder";
    const struct {
        uid_t owner;
        mode_t mode;
        std::string refusal;  // empty: used
    } cases[] = {
        {65534, 0777, writable},
        {65534, 0755, foreign},
        {65534, 0700, foreign},
        {0, 0755, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
        fs::create_directories(state);
        ASSERT_EQ(::chown(state.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
        for (auto check :
             {&SecureFiles::ensurePrivateDirectory, &SecureFiles::checkPrivateDirectory}) {
            try {
                check(state);
                EXPECT_EQ(c.refusal, "");
            } catch (const IOException& e) {
                EXPECT_EQ(std::string(e.what()), "Refusing to use " + state.string() + c.refusal);
            }
            EXPECT_EQ(modeOf(state), c.mode);
        }
        fs::remove_all(state);
    }

    // A file of theirs in a folder of ours is neither read nor trusted; a missing one is no matter.
    fs::create_directories(state);
    const fs::path file = state / "known_hosts";
    SecureFiles::checkPrivateFile(file);
    SecureFiles::writeAtomically(file, std::string_view("theirs"));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const std::string refused = "Refusing to use " + file.string() + ": it belongs to another user";
    for (const auto& use : {std::function<void()>([&] { SecureFiles::checkPrivateFile(file); }),
                            std::function<void()>([&] { SecureFiles::read(file); })}) {
        try {
            use();
            ADD_FAILURE() << "accepted";
        } catch (const IOException& e) {
            EXPECT_EQ(std::string(e.what()), refused);
        }
    }
}

// Another local user, in a folder it owns, takes each folder as it is made and puts a link to a
// folder of ours at its name: no mode changes there, and nothing is created through the link.
TEST_F(SecureFilesTest, AFolderSwappedForALinkOfAnotherUserChangesNothingElsewhere) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as a second local user needs root";
    }
    const passwd* other = ::getpwnam(tarnwell::test::localAccount("tarnwellflip").user.c_str());
    ASSERT_NE(other, nullptr);
    const fs::path theirs = dir / "theirs";
    const fs::path canary = dir / "canary";
    fs::create_directories(theirs);
    fs::create_directories(canary);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), other->pw_uid, other->pw_gid), 0);
    ASSERT_EQ(::chmod(canary.c_str(), 0755), 0);
    const fs::path made = theirs / "state";
    const std::string taken = (theirs / "taken").string();
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        // Only system calls from here: the test process has threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(other->pw_gid) != 0 ||
            ::setuid(other->pw_uid) != 0) {
            ::_exit(1);
        }
        char name[512];
        const size_t stem = taken.size();
        std::memcpy(name, taken.c_str(), stem);
        for (unsigned n = 0;; n = (n + 1) % 100) {
            name[stem] = static_cast<char>('0' + n / 10);
            name[stem + 1] = static_cast<char>('0' + n % 10);
            name[stem + 2] = '\0';
            ::unlink(name);
            ::rmdir(name);
            if (::rename(made.c_str(), name) == 0) {
                ::symlink(canary.c_str(), made.c_str());
            }
        }
    }
    ASSERT_GT(swapper, 0);
    int refused = 0;
    for (int round = 0; round < 1000; ++round) {
        try {
            SecureFiles::ensureDirectories(made / "inner");
        } catch (const IOException&) {
            ++refused;
        }
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_EQ(modeOf(canary), 0755u);
    EXPECT_TRUE(fs::is_empty(canary));
    EXPECT_GT(refused, 0);
    // Our own link is followed.
    fs::remove_all(theirs);
    fs::create_directory_symlink(canary, dir / "ours");
    SecureFiles::ensureDirectories(dir / "ours" / "inner");
    EXPECT_EQ(modeOf(canary / "inner"), 0700u);
}

// An ordinary user's state lies below folders it may pass through but not list (a /home of mode
// 0711, say): walking them needs only that.
TEST_F(SecureFilesTest, FoldersThatMayOnlyBeSearchedArePassedThrough) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as a second local user needs root";
    }
    const passwd* user = ::getpwnam(tarnwell::test::localAccount("tarnwellflip").user.c_str());
    ASSERT_NE(user, nullptr);
    const fs::path home = dir / "home" / "user";
    fs::create_directories(home);
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod((dir / "home").c_str(), 0711), 0);
    ASSERT_EQ(::chown(home.c_str(), user->pw_uid, user->pw_gid), 0);
    fs::create_directories(home / "open");
    ASSERT_EQ(::chown((home / "open").c_str(), user->pw_uid, user->pw_gid), 0);
    ASSERT_EQ(::chmod((home / "open").c_str(), 0777), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
            ::setuid(user->pw_uid) != 0) {
            ::_exit(10);
        }
        int step = 11;
        try {
            SecureFiles::ensurePrivateDirectory(home / "state" / "inner");
            ++step;
            SecureFiles::checkPrivateDirectory(home / "state");
            ++step;
            ::close(SecureFiles::openDirectory(home / "state" / "inner"));
            ++step;
            SecureFiles::ensurePrivateDirectory(home / "open");  // tightened
            ++step;
            SecureFiles::ensureDirectories(home / "logs");
        } catch (...) {
            ::_exit(step);
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no second user; 11 and up: the step that failed";
    EXPECT_EQ(modeOf(home / "state" / "inner"), 0700u);
    EXPECT_EQ(modeOf(home / "open"), 0700u);
    EXPECT_EQ(modeOf(home / "logs"), 0700u);
}

TEST_F(SecureFilesTest, ReadingChecksCreateNothingAndAFileInTheWayIsReported) {
    SecureFiles::checkPrivateDirectory(dir / "missing");
    EXPECT_FALSE(fs::exists(dir / "missing"));
    std::ofstream(dir / "plain") << "x";
    SecureFiles::checkPrivateDirectory(dir / "plain");
    EXPECT_THROW(SecureFiles::ensurePrivateDirectory(dir / "plain"), IOException);
}

}  // namespace
}  // namespace tarnwell::ssh
