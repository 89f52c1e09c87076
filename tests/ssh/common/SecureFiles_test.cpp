// State folders and files are private whatever the umask; a folder others can write is tightened
// when it is ours and refused when it is not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ssh/common/Exceptions.h"
#include "ssh/common/SecureFiles.h"

namespace tarnwell::ssh {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
    struct stat st{};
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

TEST_F(SecureFilesTest, AnOpenFolderOfAnotherUserIsRefusedAndLeftAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    const fs::path state = dir / "state";
    fs::create_directories(state);
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    for (auto check : {&SecureFiles::ensurePrivateDirectory, &SecureFiles::checkPrivateDirectory}) {
        try {
            check(state);
            ADD_FAILURE() << "accepted";
        } catch (const IOException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Refusing to use " + state.string() +
                          ": other users can write to it and it belongs to another user; make it "
                          "private (chmod 700) or choose another folder");
        }
        EXPECT_EQ(modeOf(state), 0777u);
    }
    // Not writable by others: another user's folder is used as it is.
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    EXPECT_NO_THROW(SecureFiles::checkPrivateDirectory(state));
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
